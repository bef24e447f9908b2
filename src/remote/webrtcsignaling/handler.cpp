#include "remote/webrtcsignaling/handler.hpp"

#include "remote/signaling/log.hpp"
#include "webrtc/candidategate.hpp"

namespace nw::webrtcsignaling {

namespace log = signaling::log;
using signaling::Handling;

namespace {

std::string CandidateText(const webrtc::ICECandidateInit& c) {
  return Sprintf("{%s %s %d}", c.Candidate, c.SDPMid, static_cast<uint64_t>(c.SDPMLineIndex));
}

}  // namespace

struct MessageHandler::Life {
  std::string sessionID, clientID;
  std::weak_ptr<webrtc::PeerConnection> conn;
  std::atomic<bool> ended{false};
  SteadyTime start;
  Context link = Context::Background();
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::shared_ptr<webrtcproxy::PeerConnectionLogger> logger;
  std::shared_ptr<webrtcproxy::CloudLogger> cloud;
  Mutex mu;
  TimerHandle cleanup NW_GUARDED_BY(mu);
  DoneRegistration cleanupStop NW_GUARDED_BY(mu);
};

void WriteICECandidate(signaling::SignalingServiceWriter& w, const std::string& sessionID,
                       const std::string& clientID, const webrtc::ICECandidateInit& c) {
  std::string address;
  if (auto parsed = webrtc::ParseCandidate(c.Candidate)) address = parsed->Address;
  auto local = webrtcproxy::IsLocalLinkAddr(address);
  if (!local) {
    log::Warnf("Unable to check if address '%s' is a local link address, err: %s", address, local.error());
  } else if (*local) {
    log::Debugf("Address %s was a link local address, prevented it from being sent as an ice candidate", address);
    return;
  }
  log::Debugf("Trickle ICEcandidates: %q", c.Candidate);
  auto payload = nlohmann::ordered_json::parse(webrtcproxy::MarshalICECandidate(c, sessionID), nullptr, false);
  if (payload.is_discarded()) {
    log::Warnf("Failed to marshal ice candidate");
    return;
  }
  if (auto r = w.WriteJSON(SignalingEnvelope(clientID, std::move(payload), GetCorrID(sessionID))); !r)
    log::Warnf("Failed to signal ice candidate: %s", r.error());
}

MessageHandler::MessageHandler(HandlerOptions o)
    : o_([&] {
        if (!o.Clock) o.Clock = SystemTime();
        if (!o.Engine.Time) o.Engine.Time = o.Clock;
        return std::move(o);
      }()),
      engine_(o_.Engine),
      proxy_(o_.Proxy),
      reports_({.Name = "icestats", .Workers = 2, .QueueCapacity = 1024}) {}

MessageHandler::~MessageHandler() { (void)Stop(); }

std::shared_ptr<MessageHandler> NewMessageHandler(HandlerOptions o) {
  return std::make_shared<MessageHandler>(std::move(o));
}

HandlerOptions StartupOptions(int apiPort, std::function<std::string()> proxyURL) {
  HandlerOptions o;
  o.DataProxyAddress = Sprintf("127.0.0.1:%d", apiPort);
  o.NetworkProxy = std::move(proxyURL);
  return o;
}

Result<void> MessageHandler::Start(const Context& ctx) {
  if (auto r = engine_.Start(ctx); !r) return r;
  if (auto r = proxy_.Start(ctx); !r) return r;
  return reports_.Start(ctx);
}

Result<void> MessageHandler::Stop(Nanos bound) {
  RemoveAllSessions();
  auto e = engine_.Stop(bound);
  auto p = proxy_.Stop(bound);
  auto r = reports_.Stop(bound);
  if (!e) return e;
  if (!p) return p;
  return r;
}

Result<void> MessageHandler::Setup(const Context& ctx, std::shared_ptr<signaling::SignalingServiceWriter> writer,
                                   const std::string& orgID, const std::string& targetID) {
  MutexLock l(mu_);
  if (inUse_) return Err("webrtc message handler is already in use");
  inUse_ = true;
  ssrw_ = writer;
  ctx_ = ctx;
  cloudLogger_ = webrtcproxy::NewCloudLogger(std::move(writer), orgID, targetID);
  return {};
}

void MessageHandler::OnDisconnect() {
  RemoveAllSessions();
  MutexLock l(mu_);
  inUse_ = false;
}

size_t MessageHandler::SessionCount() {
  MutexLock l(sessionLock_);
  return sessions_.size();
}

std::optional<Session> MessageHandler::Lookup(const std::string& sessionID) {
  MutexLock l(sessionLock_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session;
}

Handling MessageHandler::HandleMessage(std::string_view message) {
  auto type = MsgType(message);
  if (!type) {
    log::Warnf("Failed to unmarshal baseMsg: %s", type.error());
    return Handling::Declined();
  }
  if (*type == kSignaling) return HandleSignaling(message);
  if (*type == kInitSession) return HandleInitSession(message);
  return Handling::Declined();
}

Handling MessageHandler::HandleSignaling(std::string_view message) {
  auto m = UnmarshalSignalingMsg(message);
  if (!m) return Handling::Failed(Errorf("failed to read signal: %w", m.error()));
  auto d = UnmarshalSignalingData(*m);
  if (!d) return Handling::Failed(Errorf("failed to read signaling data: %w", d.error()));
  if (!d->SdpAnswer.SDP.empty()) {
    if (auto r = HandleAnswer(*d); !r) {
      log::Warnf("Failed to handle answer, removing session: %s", r.error());
      RemoveSession(d->SessionID);
      return Handling::Failed(r.error());
    }
    return Handling::Done();
  }
  if (!d->Candidate.Candidate.empty()) {
    if (auto r = HandleICECandidate(*d); !r) return Handling::Failed(r.error());
    return Handling::Done();
  }
  log::Infof("Received unsupported signal data: %+v", *d);
  return Handling::Done();
}

Result<void> MessageHandler::HandleAnswer(const ClientData& d) {
  auto s = Lookup(d.SessionID);
  if (!s) {
    log::Infof("Received answer for a non-existing session: %s", d.SessionID);
    return {};
  }
  if (auto r = s->connection->SetRemoteDescription({webrtc::SDPType::Answer, d.SdpAnswer.SDP}); !r)
    return Err("failed to set answer: %w", r.error());
  return {};
}

Result<void> MessageHandler::HandleICECandidate(const ClientData& d) {
  auto s = Lookup(d.SessionID);
  if (!s) {
    log::Infof("Received ice candidate for a non-existing session: %s", d.SessionID);
    return {};
  }
  webrtc::ICECandidateInit c{d.Candidate.Candidate, d.Candidate.SDPMid, d.Candidate.SDPMLineIndex};
  if (s->connection && s->connection->RemoteDescription()) {
    log::Debugf("Adding icecandidate: %v", CandidateText(c));
    return s->connection->AddICECandidate(c);
  }
  // Before the answer: added once it is applied, or given up. Their number
  // is bounded: each waits up to 5 s, and a client may send any number.
  if (early_.fetch_add(1) >= kMaxEarlyCandidates) {
    early_.fetch_sub(1);
    return Err("failed to add ice candidate: %d candidates wait for their answers already", kMaxEarlyCandidates);
  }
  std::weak_ptr<MessageHandler> weak = weak_from_this();
  std::string id = d.SessionID;
  webrtcproxy::TryAddRemoteICECandidate(
      o_.Clock, Context::Background(), c,
      [weak, id]() -> std::pair<std::shared_ptr<webrtc::PeerConnection>, bool> {
        auto self = weak.lock();
        if (!self) return {nullptr, false};
        auto s = self->Lookup(id);
        if (!s || !s->connection) return {nullptr, false};
        return {s->connection, s->connection->RemoteDescription().has_value()};
      },
      [weak](Result<void> r) {
        if (!r) log::Warnf("Failed to try and add ice candidate: %s", r.error());
        if (auto self = weak.lock()) self->early_.fetch_sub(1);
      },
      [weak](std::function<void()> f) {
        auto self = weak.lock();
        return self && self->reports_.TrySubmit([f = std::move(f)](const Context&) { f(); }).has_value();
      });
  return {};
}

Handling MessageHandler::HandleInitSession(std::string_view message) {
  log::Debugf("Handling target ice config response");
  auto m = UnmarshalInitSessionMsg(message);
  if (!m) return Handling::Failed(Errorf("failed to read init session: %w", m.error()));
  if (m->Data.SessionRequest.SessionType != "data" || m->Data.SessionID.empty()) {
    log::Warnf("Received unsupported init session data: %+v", m->Data);
    return Handling::Done();
  }
  if (auto r = AddNewSession(m->Data.SessionID, m->ClientID, ConvertToICEServers(*m)); !r)
    return Handling::Failed(Errorf("signaling routine failed to add session: %w", r.error()));
  log::Debugf("Added new session: %s", m->Data.SessionID);
  return Handling::Done();
}

Result<void> MessageHandler::AddNewSession(const std::string& sessionID, const std::string& clientID,
                                           std::vector<webrtc::ICEServer> servers) {
  auto start = o_.Clock->Steady();
  Context link = Context::Background();
  std::shared_ptr<signaling::SignalingServiceWriter> writer;
  std::shared_ptr<webrtcproxy::CloudLogger> cloud;
  {
    MutexLock l(mu_);
    if (!inUse_) return Err("failed to add new session: %w", Error("the signaling link is not set up"));
    link = ctx_;
    writer = ssrw_;
    cloud = cloudLogger_;
  }
  webrtc::Configuration config;
  config.ICEServers = std::move(servers);
  config.TransportPolicy = o_.ForceRelay ? webrtc::ICETransportPolicy::Relay : webrtc::ICETransportPolicy::All;
  config.LocalAddresses = o_.LocalAddresses;

  // The session: its connection, its offer.
  auto gate = std::make_shared<webrtc::CandidateGate>([writer, sessionID, clientID](const webrtc::ICECandidateInit& c) {
    WriteICECandidate(*writer, sessionID, clientID, c);
  });
  auto off = webrtcproxy::NewOfferer(
      engine_, [gate](std::optional<webrtc::ICECandidateInit> c) { gate->Candidate(c); },
      o_.NetworkProxy ? o_.NetworkProxy() : std::string(), config);
  if (!off) return Err("failed to add new session: %w", Errorf("failed to create session connection: %w", off.error()));
  auto pc = off->PC;
  auto life = std::make_shared<Life>();
  life->sessionID = sessionID;
  life->clientID = clientID;
  life->conn = pc;
  life->start = start;
  life->link = link;
  life->cloud = cloud;
  std::weak_ptr<webrtc::PeerConnection> weakPC = pc;
  std::weak_ptr<MessageHandler> weakSelf = weak_from_this();
  webrtcproxy::LoggerOptions lo;
  lo.Clock = o_.Clock;
  lo.JoinedWait = o_.JoinedWait;
  lo.Run = [weakSelf](std::function<void()> f) {
    auto self = weakSelf.lock();
    return self && self->reports_.TrySubmit([f = std::move(f)](const Context&) { f(); }).has_value();
  };
  std::vector<webrtcproxy::ItemLogger> consumers;
  consumers.push_back([cloud](const webrtcproxy::LogItem& i) {
    if (cloud) cloud->Log(i);
  });
  consumers.push_back([](const webrtcproxy::LogItem& i) { webrtcproxy::LocalLog(i); });
  life->logger = webrtcproxy::NewPeerConnectionLogger(
      [weakPC]() -> Result<webrtc::StatsReport> {
        auto p = weakPC.lock();
        if (!p) return Err("peer connection is gone");
        return p->GetStats();
      },
      webrtcproxy::NewCollector(), std::move(consumers), std::move(lo));
  std::tie(life->ctx, life->cancel) = WithCancel(link);
  UpdateSession(Session{sessionID, clientID, pc, writer}, life);

  pc->OnConnectionStateChange([weakSelf, life](webrtc::PeerConnectionState s) {
    if (auto self = weakSelf.lock()) self->OnState(life, s);
  });
  pc->OnDataChannel(proxy_.GenDataChannelProxyCb(life->ctx, o_.DataProxyAddress, life->logger, clientID));
  if (auto r = proxy_.CreateDataChannel(life->ctx, o_.DataProxyAddress, *pc, life->logger, clientID); !r)
    log::Warnf("Failed to create data channel: %s", r.error());
  // The session is known before its offer leaves: a quick client's answer
  // or candidate finds it.
  Offer offer{sessionID, {off->Offer.SDP}};
  log::Debugf("writing offer: %#v", offer);
  if (auto w = writer->WriteJSON(SignalingEnvelope(clientID, OfferPayload(sessionID, off->Offer.SDP),
                                                   GetCorrID(sessionID)));
      !w) {
    End(life);
    return Err("failed to add new session: %w", Errorf("write offer error: %w", w.error()));
  }
  log::Debugf("sent offer to %s", clientID);
  gate->Open();
  log::Debugf("Created new session: %s", sessionID);
  CleanupRoutine(life);
  return {};
}

void MessageHandler::OnState(const std::shared_ptr<Life>& life, webrtc::PeerConnectionState s) {
  using S = webrtc::PeerConnectionState;
  switch (s) {
    case S::Connected: {
      auto type = life->logger->GetConnType();
      if (!type) {
        log::Info(type.error().Message());
      } else if (life->cloud) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o_.Clock->Since(life->start)).count();
        life->cloud->LogConnectionSetupDuration(ms, *type);
      }
      if (o_.ICELogInterval != Nanos::zero()) {
        log::Debugf("Logging ice connection status every: %s", o_.ICELogInterval);
        life->logger->LogRoutine(life->link, life->ctx, o_.ICELogInterval);
      }
      break;
    }
    case S::Disconnected:
    case S::Failed:
    case S::Closed:
      log::Debugf("Lost connection with client: %s, %s", life->clientID, webrtc::EnumName(s));
      End(life);
      break;
    default:
      break;
  }
}

void MessageHandler::CleanupRoutine(const std::shared_ptr<Life>& life) {
  std::weak_ptr<MessageHandler> weakSelf = weak_from_this();
  std::weak_ptr<Life> weakLife = life;
  auto timer = o_.Clock->AfterFunc(o_.SetupTimeout, [weakSelf, weakLife] {
    auto self = weakSelf.lock();
    auto l = weakLife.lock();
    if (!self || !l || l->ctx.Done()) return;
    auto pc = l->conn.lock();
    if (!pc || pc->RemoteDescription()) return;
    log::Infof("Connection was not established, removing session: %s", l->sessionID);
    self->End(l);
  });
  auto stop = life->ctx.OnDone([timer] { timer.Stop(); });
  MutexLock l(life->mu);
  life->cleanup = timer;
  life->cleanupStop = std::move(stop);
}

void MessageHandler::UpdateSession(Session s, std::shared_ptr<Life> life) {
  std::shared_ptr<Life> replaced;
  {
    MutexLock l(sessionLock_);
    auto& e = sessions_[s.sessionID];
    replaced = std::move(e.life);
    e = Entry{std::move(s), std::move(life)};
  }
  if (replaced) End(replaced);
}

void MessageHandler::End(const std::shared_ptr<Life>& life) {
  if (life->ended.exchange(true)) return;
  {
    MutexLock l(sessionLock_);
    auto it = sessions_.find(life->sessionID);
    // A replaced session's end leaves its replacement alone.
    if (it != sessions_.end() && it->second.life == life) sessions_.erase(it);
  }
  // With the lock released: on the connection's own strand Close() reports
  // "closed" at once, and that report comes back here.
  // Our close cannot fail: it only starts the connection's end.
  if (auto pc = life->conn.lock()) pc->Close();
  life->cancel();
}

void MessageHandler::RemoveSession(const std::string& sessionID) {
  std::shared_ptr<Life> life;
  {
    MutexLock l(sessionLock_);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return;
    life = it->second.life;
  }
  if (life) End(life);
}

void MessageHandler::RemoveAllSessions() {
  std::map<std::string, Entry> gone;
  {
    MutexLock l(sessionLock_);
    gone.swap(sessions_);
  }
  for (auto& [id, e] : gone)
    if (e.life) End(e.life);
}

}  // namespace nw::webrtcsignaling
