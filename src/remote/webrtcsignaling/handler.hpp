#pragma once
// WebRTC sessions of remote users, announced over the signaling link: on
// "initSession" this program makes the offer and trickles its candidates as
// "signaling" messages, applies the client's answer and candidates, and
// joins every data channel of the session to a TCP connection of its own to
// the local API. Set-up time and the connection's facts go up as "icestats".
//
//   auto h = NewMessageHandler({.NetworkProxy = [&] { return proxies.ProxyURLString(); },
//                               .DataProxyAddress = "127.0.0.1:37443"});
//   h->Start(ctx);                       // the stack and the proxy's workers
//   signaling::TargetConnect(..., {httpTunnel, wsTunnel, h}, config);

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/signaling/target.hpp"
#include "remote/webrtcproxy/proxy.hpp"
#include "remote/webrtcproxy/stats.hpp"
#include "remote/webrtcsignaling/messages.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"
#include "webrtc/peerconnection.hpp"

namespace nw::webrtcsignaling {

struct HandlerOptions {
  // Statistics of a connected session every this long; 0: none.
  Nanos ICELogInterval = std::chrono::hours(1);
  // Only TURN relay candidates.
  bool ForceRelay = false;
  // The HTTP proxy URL for TURN over TCP, read as each session starts
  // ("" for none); none when unset.
  std::function<std::string()> NetworkProxy;
  // "host:port" every data channel is joined to.
  std::string DataProxyAddress;
  // A session without an answer this long after it was added is removed.
  Nanos SetupTimeout = std::chrono::seconds(30);
  TimeSourcePtr Clock;  // the system's when unset
  // Addresses to gather host candidates on; every interface when empty.
  std::vector<std::string> LocalAddresses;
  webrtc::EngineOptions Engine;
  webrtcproxy::ProxyOptions Proxy;
  // How long a session's final report waits for its channels' byte counts.
  Nanos JoinedWait = std::chrono::seconds(2);
};

// One table entry.
struct Session {
  std::string sessionID;
  std::string clientID;
  std::shared_ptr<webrtc::PeerConnection> connection;
  std::shared_ptr<signaling::SignalingServiceWriter> signalingServer;
};

class MessageHandler : public signaling::MessageHandler, public std::enable_shared_from_this<MessageHandler> {
 public:
  explicit MessageHandler(HandlerOptions o);
  ~MessageHandler() override;

  // Starts the WebRTC stack, the proxy's workers and the report worker.
  Result<void> Start(const Context& ctx);
  // Closes every session and stops them.
  Result<void> Stop(Nanos bound = std::chrono::seconds(10));

  Result<void> Setup(const Context& ctx, std::shared_ptr<signaling::SignalingServiceWriter> writer,
                     const std::string& orgID, const std::string& targetID) override NW_EXCLUDES(mu_);
  signaling::Handling HandleMessage(std::string_view message) override;
  void OnDisconnect() override NW_EXCLUDES(mu_, sessionLock_);
  size_t SessionCount() NW_EXCLUDES(sessionLock_);

  // The entry of a session (tests).
  std::optional<Session> Lookup(const std::string& sessionID) NW_EXCLUDES(sessionLock_);
  webrtcproxy::Proxy& DataProxy() { return proxy_; }

 private:
  struct Life;
  signaling::Handling HandleSignaling(std::string_view message);
  signaling::Handling HandleInitSession(std::string_view message);
  Result<void> HandleAnswer(const ClientData& d);
  Result<void> HandleICECandidate(const ClientData& d);
  Result<void> AddNewSession(const std::string& sessionID, const std::string& clientID,
                             std::vector<webrtc::ICEServer> servers) NW_EXCLUDES(mu_, sessionLock_);
  // Puts `s` in the table; a session it replaces ends.
  void UpdateSession(Session s, std::shared_ptr<Life> life) NW_EXCLUDES(sessionLock_);
  // The one end of a session, whatever ends it (its connection's state,
  // the set-up time-out, a refused answer, a replacement, the link's end):
  // runs once, takes the entry out of the table if it is still this
  // session's, closes the connection and ends the session's context (its
  // channels, reports and timers), with no lock held.
  void End(const std::shared_ptr<Life>& life) NW_EXCLUDES(sessionLock_);
  // Ends the session in the table under `sessionID`, if any.
  void RemoveSession(const std::string& sessionID) NW_EXCLUDES(sessionLock_);
  void RemoveAllSessions() NW_EXCLUDES(sessionLock_);
  void OnState(const std::shared_ptr<Life>& life, webrtc::PeerConnectionState s);
  void CleanupRoutine(const std::shared_ptr<Life>& life);

  HandlerOptions o_;
  webrtc::Engine engine_;
  webrtcproxy::Proxy proxy_;
  WorkerPool reports_;

  // Candidates that came before their session's answer, waiting.
  static constexpr size_t kMaxEarlyCandidates = 256;
  std::atomic<size_t> early_{0};

  Mutex mu_;  // the link's state
  bool inUse_ NW_GUARDED_BY(mu_) = false;
  std::shared_ptr<signaling::SignalingServiceWriter> ssrw_ NW_GUARDED_BY(mu_);
  Context ctx_ NW_GUARDED_BY(mu_) = Context::Background();
  std::shared_ptr<webrtcproxy::CloudLogger> cloudLogger_ NW_GUARDED_BY(mu_);

  struct Entry {
    Session session;
    std::shared_ptr<Life> life;
  };
  Mutex sessionLock_;
  std::map<std::string, Entry> sessions_ NW_GUARDED_BY(sessionLock_);
};

std::shared_ptr<MessageHandler> NewMessageHandler(HandlerOptions o);

// The settings the remote-access start-up gives the handler: every data
// channel joined to the local API at 127.0.0.1 and the configured API port,
// the proxy URL read from `proxyURL` as each session starts, statistics
// hourly, no forced relay, 30 s for the answer.
HandlerOptions StartupOptions(int apiPort, std::function<std::string()> proxyURL);

// Sends one local candidate of a session, unless its address is
// link-local.
void WriteICECandidate(signaling::SignalingServiceWriter& w, const std::string& sessionID,
                       const std::string& clientID, const webrtc::ICECandidateInit& c);

}  // namespace nw::webrtcsignaling
