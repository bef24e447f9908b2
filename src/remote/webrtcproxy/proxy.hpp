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
// direction) for its life, never a worker of the WebRTC stack; at most
// MaxJoinedChannels pairs run at once for the site and MaxChannelsPerClient
// for one client, a channel beyond that is closed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
#include "util/syncpipe.hpp"  // ErrClosedPipe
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
  // Gives `bytes` of delivered messages back to the channel's receive
  // window once they were read.
  virtual void Release(size_t bytes) = 0;
};
std::shared_ptr<DataChannelSendCloseBuffer> ChannelBuffer(std::shared_ptr<webrtc::DataChannel> dc);

// A data channel as a byte stream: Read gives its messages' bytes in order,
// Write sends one binary message, waiting while the channel's queue is
// above the high-water mark until its low event.
//
// Delivery never waits: the stack's workers that deliver serve every other
// connection too. A message waits in the stream until read, and its bytes
// stay counted against the connection's receive window until then, so a
// reader that falls behind (a slow local endpoint) closes SCTP's window and
// slows its own sender instead of every session of the site.
class Stream {
 public:
  Stream(std::shared_ptr<DataChannelSendCloseBuffer> dc, std::string label);
  // Up to `n` bytes, waiting for a message; 0 once the peer closed the
  // channel and everything before its close was read; ErrClosedPipe once
  // the stream is closed.
  Result<size_t> Read(char* buf, size_t n) NW_EXCLUDES(rmu_);
  // Fails with ErrClosedPipe once the stream is closed (or the peer closed
  // the channel), also while it waits.
  Result<size_t> Write(std::string_view data) NW_EXCLUDES(mu_);
  // The channel's buffered-amount-low event.
  void OnBufferLow() NW_EXCLUDES(mu_);
  // A message of the channel, queued for Read; a closed stream drops it
  // (and gives its bytes back).
  void Deliver(std::string data) NW_EXCLUDES(rmu_);
  // The peer closed the channel: reads get what is queued, then the end;
  // writes fail.
  void PeerClosed() NW_EXCLUDES(mu_, rmu_);
  // Ends reads and writes (a waiting write fails at once), drops what is
  // queued and closes the channel; idempotent.
  void Close() NW_EXCLUDES(mu_, rmu_);
  bool IsClosed() const { return closed_.load() > 0; }
  const std::string& Label() const { return label_; }
  // Bytes delivered and not read yet.
  size_t Queued() NW_EXCLUDES(rmu_);
  // Both addresses of a stream.
  static constexpr std::string_view kNetwork = "webrtc";
  static constexpr std::string_view kAddress = "webrtc://datachannel";
  int32_t WaitBuf() const { return waitBuf_.load(); }

 private:
  void WakeWriters() NW_EXCLUDES(mu_);

  std::shared_ptr<DataChannelSendCloseBuffer> dc_;
  const std::string label_;
  std::atomic<int32_t> waitBuf_{0};
  std::atomic<int32_t> closed_{0};
  std::atomic<bool> peerClosed_{false};
  Mutex mu_;  // the write gate
  CondVar cv_;
  bool gateUp_ NW_GUARDED_BY(mu_) = false;
  Mutex rmu_;  // the read queue
  CondVar rcv_;
  std::deque<std::string> queue_ NW_GUARDED_BY(rmu_);
  size_t offset_ NW_GUARDED_BY(rmu_) = 0;  // read of queue_.front()
  size_t queued_ NW_GUARDED_BY(rmu_) = 0;
};

struct ProxyOptions {
  // Pairs joined at once for the whole site (two workers each).
  size_t MaxJoinedChannels = 32;
  // Pairs joined at once for one client (a remote user's sessions
  // together), so that one user cannot take the site's capacity; 0: only
  // the site's bound.
  size_t MaxChannelsPerClient = 8;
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
  // gets the bytes of both directions once both copies have ended. The
  // pair counts against the site's bound and `client`'s.
  Result<void> JoinConns(const Context& ctx, const std::string& label, UniqueFd local, std::shared_ptr<Stream> remote,
                         std::function<void(int64_t)> done, const std::string& client = "") NW_EXCLUDES(capMu_);
  // Wraps `dc` (at once: what the channel delivers from now on waits in
  // the stream), takes a place of the site's and `client`'s, then dials
  // `address` and joins them on the proxy's workers; the pair's bytes go to
  // `stats` when it ends. No place or a failed dial closes the channel.
  Result<void> ProxyLocalConn(const Context& ctx, std::shared_ptr<webrtc::DataChannel> dc, const std::string& address,
                              std::shared_ptr<StatsCollector> stats, const std::string& client = "")
      NW_EXCLUDES(capMu_);
  // Our own channel of a session, with a fresh UUID label, joined once it
  // opens: a session takes no place before the peer has answered and the
  // channel is up.
  Result<void> CreateDataChannel(const Context& ctx, const std::string& address, webrtc::PeerConnection& pc,
                                 std::shared_ptr<StatsCollector> stats, const std::string& client = "");
  // The handler of the channels the peer opens.
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> GenDataChannelProxyCb(
      const Context& ctx, const std::string& address, std::shared_ptr<StatsCollector> stats,
      const std::string& client = "");

  // Pairs joined (or dialing) now: all, and `client`'s.
  size_t Joined() const { return joined_.load(); }
  size_t JoinedBy(const std::string& client) NW_EXCLUDES(capMu_);

 private:
  Result<void> Reserve(const std::string& client) NW_EXCLUDES(capMu_);
  void Unreserve(const std::string& client) NW_EXCLUDES(capMu_);
  Result<void> Join(const Context& ctx, const std::string& label, UniqueFd local, std::shared_ptr<Stream> remote,
                    std::function<void(int64_t)> done, std::function<void()> release, const Context* inPlace);

  ProxyOptions o_;
  WorkerPool pool_;
  std::atomic<size_t> joined_{0};
  Mutex capMu_;
  std::map<std::string, size_t> perClient_ NW_GUARDED_BY(capMu_);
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
// Runs a task on a worker; false when it could not be queued.
using Runner = std::function<bool(std::function<void()>)>;
// A candidate that came before the answer: every 20 ms asks `ready`; once
// ready, adds it and gives `done` the stack's result; after 5 s "gave up
// adding ice candidate"; when `ctx` ends first, success. Asks on `clock`'s
// timers and returns at once; the add (which waits for the stack) and
// `done` run through `run` when given, so the timers never wait.
void TryAddRemoteICECandidate(TimeSourcePtr clock, const Context& ctx, webrtc::ICECandidateInit candidate,
                              ReadinessCheck ready, std::function<void(Result<void>)> done, Runner run = nullptr);

}  // namespace nw::webrtcproxy
