#pragma once
// One device's core-dump listener and the upload of what it receives.
//
// The device holds a long poll ("vexo-cgi/debug/debug.tgz?listen") open
// until it has a core dump, then answers 200 with the dump as its body; 504
// means no dump came. A listener keeps such a poll open (renewed at once
// after 172 s on HTTPS, 1200 s on HTTP; after 120 s when answered 504),
// reads the device's properties for the dump's metadata (5 tries, pauses 5,
// 10, 20, 40 s), hands the open answer to the upload function, and then
// waits for the next tick of its four-hour pacing ticker before it listens
// again. It stops when its context ends.
//
// A listener is a chain of steps on a shared bounded pool; every pause is a
// timer on the injectable clock, so a listener that waits holds no thread.
// The poll waits on the device transport, holding no thread either: its
// answer's head comes to a callback, which hands the rest to the pool. A
// step that waits on the device otherwise (the 504 answer's drain, the
// property reads, the upload) holds one worker while it runs.
//
// The uploader asks the gateway for a presigned address (https only: a dump
// is device memory) and streams the dump from the device's answer into the
// PUT, without holding it: up to 3 attempts, pauses 200 ms and 400 ms; once
// any byte of the dump was read, the dump cannot be sent again.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/logger.hpp"
#include "devicemetrics/metrics/servicemetrics.hpp"
#include "devicemetrics/metrics/target.hpp"
#include "devicemetrics/metrics/workunit.hpp"
#include "httpclient/http.hpp"
#include "util/clock.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::metrics {

extern const Error ErrDevice504;         // "device returned 504"
extern const Error ErrRequestRateLimited;  // "request was rate limited"

using Metadata = std::map<std::string, std::string>;
using CoreUploadFunc =
    std::function<Result<bool>(const Context&, std::shared_ptr<httpclient::ResponseBody>, const Metadata&)>;

// Firmware 11.1.9 or later names its dump's file.
Result<bool> FirmwareHasCorefileID(std::string_view firmwareVersion);
// The file name of a "Content-Disposition" header ("no filename found in
// content-disposition: %s").
Result<std::string> ParseOutCorefileID(std::string_view contentDisposition);

// The metadata of a dump from the device's properties: "timestamp",
// "feature_diff" (10.10 or later), "Env", "endpoint", "device_profile_id",
// "core_file_id" (11.1.9 or later). Failures of the extra reads are logged.
Metadata CompleteMetadata(Metadata props, TimePoint receivedAt, std::string_view contentDisposition,
                          const WorkUnit& unit, const std::string& env, TargetListener& device, Logger* log);

struct ListenerTimings {
  Nanos HTTPSPollLimit = std::chrono::seconds(172);
  Nanos HTTPPollLimit = std::chrono::seconds(1200);
  Nanos PauseAfter504 = std::chrono::seconds(120);
  Nanos Pacing = std::chrono::hours(4);
  std::vector<Nanos> MetadataPauses{std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20),
                                    std::chrono::seconds(40)};
};

// What the listeners of one collector share.
struct ListenerEnv {
  std::shared_ptr<WorkerPool> Pool;
  TimeSourcePtr Time;
  std::shared_ptr<Emitter> Metrics;
  ListenerTimings Timings{};
};

class CoredumpListener : public std::enable_shared_from_this<CoredumpListener> {
 public:
  CoredumpListener(std::shared_ptr<TargetListener> device, WorkUnit unit, std::string env, CoreUploadFunc upload,
                   ListenerEnv shared, std::shared_ptr<Logger> log);

  // Runs the listener until `ctx` ends (returns at once); `onEnd` runs once
  // when it has stopped.
  void CollectCoredumps(const Context& ctx, std::function<void()> onEnd = {});

 private:
  struct Dump {
    CancelFunc cancel;
    httpclient::Response response;
    TimePoint receivedAt;
    SteadyTime loadStart;
    std::string disposition;
  };

  void collect();
  void poll();
  // The poll's answer, on the pool.
  void answered(const Context& pollCtx, const CancelFunc& cancel, Result<httpclient::Response> resp);
  void fetchMetadata(std::shared_ptr<Dump> dump, size_t attempt);
  void collectEnded(std::optional<Error> err);
  // Runs `step` on the pool now or after `wait` (a timer), unless the
  // listener has stopped.
  void schedule(Nanos wait, std::function<void()> step) NW_EXCLUDES(mu_);
  // Runs `step` on the pool now; a pool that refuses ends the listener.
  void submit(std::function<void()> step);
  void onCancel() NW_EXCLUDES(mu_);
  void finish();

  const std::shared_ptr<TargetListener> device_;
  const WorkUnit unit_;
  const std::string env_;
  const CoreUploadFunc upload_;
  const ListenerEnv shared_;
  const std::shared_ptr<Logger> log_;
  Context ctx_ = Context::Background();
  std::function<void()> onEnd_;
  SteadyTime pacingStart_{};
  SteadyTime collectStart_{};
  std::atomic<bool> finished_{false};
  Mutex mu_;
  TimerHandle timer_ NW_GUARDED_BY(mu_);
  bool stopped_ NW_GUARDED_BY(mu_) = false;
  DoneRegistration watch_;
};

// Counts what is read through it.
class readCountTracker : public httpclient::BodyReader {
 public:
  explicit readCountTracker(std::shared_ptr<httpclient::ResponseBody> body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() {
    if (body_) body_->Close();
  }
  bool BodyHasBeenRead() const { return readBytesCount_.load() > 0; }
  int64_t ReadBytes() const { return readBytesCount_.load(); }

 private:
  std::shared_ptr<httpclient::ResponseBody> body_;
  std::atomic<int64_t> readBytesCount_{0};
};

// The PUT of a dump to the presigned address: "request was rate limited",
// "presigned upload URL must use https".
Result<httpclient::Request> CreateRequest(const Presigner& presigner, std::shared_ptr<httpclient::BodyReader> body);

class UploadUrlGetter {
 public:
  virtual ~UploadUrlGetter() = default;
  virtual Result<Presigner> CoredumpUploadUrl(const Context& ctx, const Metadata& metadata) = 0;
};

class coreUploader {
 public:
  coreUploader(std::shared_ptr<UploadUrlGetter> gateway, std::shared_ptr<Doer> cloud, TimeSourcePtr time,
               std::shared_ptr<Logger> log)
      : apiGWClient_(std::move(gateway)), cloudClient_(std::move(cloud)), time_(std::move(time)), log_(std::move(log)) {}
  // True when uploaded; false without error when the gateway refused to
  // presign. The dump stream is closed whatever happens.
  Result<bool> UploadCore(const Context& ctx, std::shared_ptr<httpclient::ResponseBody> stream,
                          const Metadata& metadata);

 private:
  std::shared_ptr<UploadUrlGetter> apiGWClient_;
  std::shared_ptr<Doer> cloudClient_;
  TimeSourcePtr time_;
  std::shared_ptr<Logger> log_;
};

void dumpResponseBody(httpclient::Response* response, Logger* log);

}  // namespace nw::metrics
