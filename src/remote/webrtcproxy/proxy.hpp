#pragma once
// Data channels of a WebRTC session joined, byte for byte, to TCP
// connections of their own to a local address (the local HTTPS API), with
// flow control both ways; the offering peer connection of a session; and
// the candidate helpers of the signaling.
//
//   Proxy proxy({});
//   proxy.Start(ctx);
//   auto o = NewOfferer(engine, onCandidate, networkProxy, config);   // channel "first" inside
//   proxy.CreateDataChannel(sessionCtx, "127.0.0.1:37443", o->PC, stats); // our own channel, joined
//   o->PC->OnDataChannel(proxy.GenDataChannelProxyCb(sessionCtx, "127.0.0.1:37443", stats));
//
// Threads: each joined pair takes two workers of the proxy's pool (one per
// direction) for its life; at most MaxJoinedChannels pairs run at once, a
// channel beyond that is closed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/signaling/proxydialer.hpp"
#include "remote/webrtcproxy/stats.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"
#include "util/syncpipe.hpp"
#include "util/workerpool.hpp"
#include "webrtc/peerconnection.hpp"

namespace nw::webrtcproxy {

// A write waits while more than this is queued on the channel.
inline constexpr uint64_t kHighWaterMark = 10'240'000;
// The channel's buffered-amount-low threshold; its event releases writes.
inline constexpr uint64_t kLowWaterMark = 10'240;
// Each read of the local connection goes out as one message of at most this.
inline constexpr size_t kCopyBuffer = 32'768;
inline constexpr Nanos kCandidatePoll = std::chrono::milliseconds(20);
inline constexpr Nanos kCandidateGiveUp = std::chrono::seconds(5);

// What a stream needs of its data channel.
class DataChannelSendCloseBuffer {
 public:
  virtual ~DataChannelSendCloseBuffer() = default;
  virtual uint64_t BufferedAmount() const = 0;
  virtual void Close() = 0;
  virtual Result<void> Send(std::string_view data) = 0;
};
std::shared_ptr<DataChannelSendCloseBuffer> ChannelBuffer(std::shared_ptr<webrtc::DataChannel> dc);

// A data channel as a byte stream: Read gives its messages' bytes in order
// (held back until read: the channel's delivery waits for the reader),
// Write sends one binary message, waiting while the channel's queue is
// above the high-water mark until its low event.
class Stream {
 public:
  Stream(std::shared_ptr<DataChannelSendCloseBuffer> dc, std::string label);
  Result<size_t> Read(char* buf, size_t n);
  // Fails with ErrClosedPipe once the stream is closed, also while it waits.
  Result<size_t> Write(std::string_view data) NW_EXCLUDES(mu_);
  // The channel's buffered-amount-low event.
  void OnBufferLow() NW_EXCLUDES(mu_);
  // A message of the channel: waits until Read has taken it; a closed
  // stream closes (again) and drops it.
  void Deliver(std::string_view data);
  // Ends reads and writes (a waiting write fails at once) and closes the
  // channel; idempotent.
  void Close() NW_EXCLUDES(mu_);
  bool IsClosed() const { return closed_.load() > 0; }
  const std::string& Label() const { return label_; }
  // Both addresses of a stream.
  static constexpr std::string_view kNetwork = "webrtc";
  static constexpr std::string_view kAddress = "webrtc://datachannel";
  int32_t WaitBuf() const { return waitBuf_.load(); }

 private:
  std::shared_ptr<DataChannelSendCloseBuffer> dc_;
  const std::string label_;
  SyncPipe pipe_;
  std::atomic<int32_t> waitBuf_{0};
  std::atomic<int32_t> closed_{0};
  Mutex mu_;
  CondVar cv_;
  bool gateUp_ NW_GUARDED_BY(mu_) = false;
};

struct ProxyOptions {
  // Pairs joined at once (two workers each).
  size_t MaxJoinedChannels = 32;
  // Dials the local address; the operating system's direct dialer when unset.
  std::shared_ptr<signaling::ForwardDialer> Dialer;
};

class Proxy {
 public:
  explicit Proxy(ProxyOptions o = {});
  ~Proxy();
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = std::chrono::seconds(5));

  // Joins `local` and `remote` until either ends or `ctx` ends; `done`
  // gets the bytes of both directions once both copies have ended.
  Result<void> JoinConns(const Context& ctx, const std::string& label, UniqueFd local, std::shared_ptr<Stream> remote,
                         std::function<void(int64_t)> done);
  // Wraps `dc`, dials `address` and joins them; the pair's bytes go to
  // `stats` when it ends. A failed dial closes the channel.
  Result<void> ProxyLocalConn(const Context& ctx, std::shared_ptr<webrtc::DataChannel> dc, const std::string& address,
                              std::shared_ptr<StatsCollector> stats);
  // Our own channel of a session, with a fresh UUID label, joined.
  Result<void> CreateDataChannel(const Context& ctx, const std::string& address, webrtc::PeerConnection& pc,
                                 std::shared_ptr<StatsCollector> stats);
  // The handler of the channels the peer opens.
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> GenDataChannelProxyCb(
      const Context& ctx, const std::string& address, std::shared_ptr<StatsCollector> stats);

  size_t Joined() const { return joined_.load(); }

 private:
  ProxyOptions o_;
  WorkerPool pool_;
  std::atomic<size_t> joined_{0};
};

// The stream of a data channel: its messages feed the stream, its low event
// releases waiting writes, its close closes the stream.
std::shared_ptr<Stream> WrapDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc);

// A random (version 4) UUID in its 36-character text form.
Result<std::string> GetUUID();

struct Offerer {
  std::shared_ptr<webrtc::PeerConnection> PC;
  webrtc::SessionDescription Offer;
};

// The peer connection of a session, with the HTTP proxy (if any) for its
// TCP connections to TURN servers.
Result<std::shared_ptr<webrtc::PeerConnection>> NewPeerConnection(webrtc::Engine& engine,
                                                                  const std::string& networkProxy,
                                                                  webrtc::Configuration config);
// The offering side: channel "first", the candidate handler, the offer set
// as local description (gathering starts).
Result<Offerer> NewOfferer(webrtc::Engine& engine,
                           std::function<void(std::optional<webrtc::ICECandidateInit>)> onCandidate,
                           const std::string& networkProxy, const webrtc::Configuration& config);

// 169.254.0.0/16 (also IPv4-mapped) or fe80::/10; "unable to parse address
// %s" for a text that is not an IP address.
Result<bool> IsLocalLinkAddr(std::string_view address);

// {"sessionId", "candidate": {"candidate", "sdpMLineIndex", "sdpMid"}}.
std::string MarshalICECandidate(const webrtc::ICECandidateInit& c, const std::string& sessionID);

using ReadinessCheck = std::function<std::pair<std::shared_ptr<webrtc::PeerConnection>, bool>()>;
// A candidate that came before the answer: every 20 ms asks `ready`; once
// ready, adds it and gives `done` the stack's result; after 5 s "gave up
// adding ice candidate"; when `ctx` ends first, success. Runs on `clock`'s
// timers and returns at once.
void TryAddRemoteICECandidate(TimeSourcePtr clock, const Context& ctx, webrtc::ICECandidateInit candidate,
                              ReadinessCheck ready, std::function<void(Result<void>)> done);

}  // namespace nw::webrtcproxy
