#pragma once
// The event stream of one device, kept open for as long as the collector
// wants it: an RTSP session inside an RTSP-over-HTTP tunnel (a GET leg that
// carries everything the device sends, a POST leg that carries the RTSP
// requests), its events cut out of the GET leg and handed to the sender,
// and after any failure a new attempt after an exponential back-off.
//
// Every stream runs on a few shared I/O threads (StreamIO): the legs are
// asynchronous connections and the pauses are timers on the injectable
// clock, so a site of a thousand devices holds no thread per device. The
// only blocking step of an attempt, asking the device whether it wants
// authenticated tunnel legs, runs on the StreamIO's small worker pool.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "deviceevents/metadataevents/backoff.hpp"
#include "deviceevents/metadataevents/cloudevents.hpp"
#include "deviceevents/metadataevents/device.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"
#include "util/workerpool.hpp"

namespace boost::asio {
class io_context;
}

namespace nw::metadataevents {

struct StreamIOOptions {
  size_t Threads = 2;
  // The asks of the devices' parameters (a few seconds each at most).
  size_t CheckWorkers = 16;
  size_t CheckQueue = 4096;
};

// The I/O threads of every stream and the pool of their blocking asks.
class StreamIO {
 public:
  explicit StreamIO(StreamIOOptions options = {});
  ~StreamIO();
  StreamIO(const StreamIO&) = delete;
  StreamIO& operator=(const StreamIO&) = delete;

  // Starts the threads; they end when `ctx` ends or at Stop, and every
  // stream with them.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  boost::asio::io_context& IOContext();
  WorkerPool& Checks() { return checks_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  WorkerPool checks_;
  size_t threads_;
  Group group_;
};

struct StreamDeviceParams {
  std::shared_ptr<const Device> device;
  std::shared_ptr<eventSender> sender;
  std::shared_ptr<const NiceNames> names;
  // Whether the device wants the tunnel's HTTP legs authenticated; none:
  // never.
  std::function<bool(const std::string& deviceID)> authRtspOverHTTPFunc{};
  std::shared_ptr<StreamIO> io;
  TimeSourcePtr time = SystemTime();
  // The nonce of the challenge assumed before the device sent one; empty:
  // kDefaultFallbackNonce.
  std::string fallbackNonce{};
  // An attempt that reads nothing from the device for this long (dialling
  // included) is given up and the stream starts again after the back-off;
  // zero: kDefaultStreamReadDeadline.
  Nanos readDeadline{};
};

// Twice the usual RTSP session time-out: a playing device sends at least
// its session's keep-alive traffic within it.
inline constexpr Nanos kDefaultStreamReadDeadline = std::chrono::seconds(120);
// TCP keep-alive of both legs: probes after 30 s of silence, every 10 s, and
// the connection is dead after 3 unanswered ones.
inline constexpr int kStreamKeepAliveIdleSeconds = 30;
inline constexpr int kStreamKeepAliveIntervalSeconds = 10;
inline constexpr int kStreamKeepAliveProbes = 3;

// The session identifier of an RTSP answer line ("Session: 12345678;
// timeout=60" gives "12345678"), or none for any other line.
std::optional<std::string> sessionIDOfLine(std::string_view line);

// The RTSP requests of the stream; `host` is the device's host (and port).
std::string describeRequest(std::string_view host);
std::string setupRequest(std::string_view host);
std::string playRequest(std::string_view host, std::string_view session);

class streamDevice : public std::enable_shared_from_this<streamDevice> {
 public:
  static std::shared_ptr<streamDevice> New(StreamDeviceParams p);

  const Device& device() const { return *p_.device; }

  // Runs the stream until `ctx` ends and returns at once: the stream lives
  // on the I/O threads. `ctx` ending ends an attempt in progress or the
  // pause between two, with no further attempt.
  void StartMetadataStreamRoutineWithRetry(const Context& ctx);

  // Attempts begun so far (all runs).
  uint64_t Attempts() const { return attempts_.load(); }

  struct Run;
  struct Attempt;

 private:
  explicit streamDevice(StreamDeviceParams p) : p_(std::move(p)) {}

  StreamDeviceParams p_;
  std::atomic<uint64_t> attempts_{0};

  friend struct StreamTasks;
};

}  // namespace nw::metadataevents
