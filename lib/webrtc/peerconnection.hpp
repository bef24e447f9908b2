#pragma once
// Peer connections of a data-only WebRTC stack: ICE (libnice) with STUN and
// TURN, DTLS 1.2 (OpenSSL) above it, SDP offer and answer with trickle ICE,
// the standard connection states and a statistics report.
//
//   webrtc::Engine engine({});
//   engine.Start(ctx);
//   auto pc = engine.NewPeerConnection({.ICEServers = {{{"stun:stun.example.org"}}}});
//   (*pc)->OnICECandidate([](std::optional<webrtc::ICECandidateInit> c) { ... });
//   (*pc)->OnConnectionStateChange([](webrtc::PeerConnectionState s) { ... });
//   auto offer = (*pc)->CreateOffer();
//   (*pc)->SetLocalDescription(*offer);              // gathering starts
//   (*pc)->SetRemoteDescription({SDPType::Answer, answerText});
//   (*pc)->AddICECandidate({candidateText, "", 0});
//   auto dc = (*pc)->CreateDataChannel("api");      // opens once connected
//   (*pc)->OnDataChannel([](std::shared_ptr<webrtc::DataChannel> dc) { ... });
//   (*pc)->Close();
//
// Threads: one thread runs the ICE agents of every connection of an
// engine (a GLib main context); each connection's DTLS and SCTP work and
// its state events run on the connection's strand, a serial executor on the
// engine's bounded worker pool; its data-channel events run on a second
// strand of its own (see datachannel.hpp). Events never run under a lock of the stack,
// so a handler may call any operation of its connection, Close included.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "webrtc/config.hpp"
#include "webrtc/datachannel.hpp"
#include "webrtc/sdp.hpp"

namespace nw::webrtc {

enum class SDPType { Offer, Answer };
std::string_view EnumName(SDPType t);  // "offer", "answer"

struct SessionDescription {
  SDPType Type = SDPType::Offer;
  std::string SDP;
};

// A candidate as the signaling carries it ("candidate:..." text).
struct ICECandidateInit {
  std::string Candidate;
  std::string SDPMid;
  uint16_t SDPMLineIndex = 0;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view EnumName(PeerConnectionState s);  // "new", "connecting", ...

enum class ICEConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
std::string_view EnumName(ICEConnectionState s);  // "new", "checking", ...

struct CandidatePairStats {
  std::string ID;
  std::string State;  // "succeeded" for the selected pair
  bool Nominated = false;
  std::string LocalCandidateID;
  std::string RemoteCandidateID;
};

struct CandidateStats {
  std::string ID;
  bool Remote = false;
  std::string IP;
  uint16_t Port = 0;
  CandidateType Type = CandidateType::Host;
  std::string NetworkType;  // "udp4", "udp6", "tcp4", "tcp6"
  std::string Protocol;     // "udp", "tcp"
  uint32_t Priority = 0;
};

struct StatsReport {
  std::vector<CandidatePairStats> CandidatePairs;
  std::vector<CandidateStats> Candidates;
};

struct EngineOptions {
  // Workers of the pool that serves every connection's strand.
  size_t Workers = 4;
  // Connections open at once; more are refused.
  size_t MaxConnections = 1024;
  // Events and timer tasks waiting on one connection's strand. Received
  // datagrams wait apart, up to 4 MiB a connection; beyond it they are
  // dropped (the protocols above retransmit).
  size_t ConnectionQueue = 1024;
  // A connection whose checks found no pair this long after the remote
  // description was applied fails (a trickling peer may never say that
  // its candidates have ended).
  Nanos ICECheckingTimeout = std::chrono::seconds(30);
  // The DTLS handshake must end this long after ICE connected.
  Nanos DTLSHandshakeTimeout = std::chrono::seconds(30);
  // The names of one connection's servers and proxy are looked up within
  // this; a name without an answer by then is passed over (a server) or
  // fails the connection (the proxy).
  Nanos ResolveTimeout = std::chrono::seconds(5);
  // Looks a name up (an address as text); the system's resolver when unset.
  std::function<Result<std::string>(const std::string& host)> Resolver = nullptr;
  TimeSourcePtr Time = SystemTime();
};

class PeerConnection;
struct EngineCore;

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the ICE thread and the worker pool; they end when `ctx` ends or
  // at Stop.
  Result<void> Start(const Context& ctx);
  // Closes every connection and joins the threads.
  Result<void> Stop(Nanos bound = std::chrono::seconds(10));

  // A new connection. Fails on a malformed ICE server URL or proxy URL, when
  // the engine does not run, or when MaxConnections are open.
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& config);
  // Connections not closed yet.
  size_t Connections() const;

 private:
  std::shared_ptr<EngineCore> core_;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Our offer: one data section, trickle, our fingerprint, "actpass".
  Result<SessionDescription> CreateOffer();
  // Our answer to the remote offer ("active": we are the DTLS client).
  Result<SessionDescription> CreateAnswer();
  // Applies the description last made by CreateOffer or CreateAnswer and
  // starts gathering; candidates then reach OnICECandidate one by one, and
  // one last call without a candidate ends them.
  Result<void> SetLocalDescription(const SessionDescription& d);
  // Applies the peer's answer (or, answering, its offer): its credentials,
  // DTLS role and fingerprints, and the candidates it carries.
  Result<void> SetRemoteDescription(const SessionDescription& d);
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  // Adds a candidate of the peer; an empty candidate text says that the
  // peer's candidates have ended. Fails before a remote description.
  Result<void> AddICECandidate(const ICECandidateInit& c);

  void OnICECandidate(std::function<void(std::optional<ICECandidateInit>)> f);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> f);
  void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> f);

  PeerConnectionState ConnectionState() const;
  ICEConnectionState ICEState() const;

  // The selected candidate pair and every candidate, local and remote.
  Result<StatsReport> GetStats();

  // A channel of ours with the default options (reliable, ordered,
  // protocol ""); made before the connection is up, it opens once it is.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label);
  // Channels that the peer opens; runs on the connection's event strand,
  // before the channel's OnOpen.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f);

  // Ends the connection: every data channel closed (each OnClose), the
  // SCTP association aborted, close_notify to the peer, the ICE agent freed,
  // "closed" reported once. May be called from any event handler, and more
  // than once.
  void Close();

  struct Impl;

 private:
  friend class Engine;
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nw::webrtc
