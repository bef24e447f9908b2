#include "remote/signaling/target.hpp"

#include "crypto/random.hpp"
#include "http/url.hpp"
#include "remote/signaling/envelope.hpp"
#include "remote/signaling/log.hpp"
#include "util/format.hpp"
#include "util/group.hpp"
#include "util/strings.hpp"

namespace nw::signaling {

nlohmann::ordered_json Config::ToJSON() const {
  return {{"targetId", TargetID},
          {"orgId", OrgID},
          {"signalingAddr", SignalingAddr},
          {"networkProxy", RedactURL(NetworkProxy)},
          {"cloudfrontHeader", CloudfrontHeader.empty() ? "" : "xxxxx"}};
}

Result<std::string> SignalingURL(const Config& c) {
  if (!c.Signer) return Err("failed to generate JWT token: %w", Error("private key missing"));
  auto token = c.Signer->GenerateSignedToken(c.TargetID, c.OrgID);
  if (!token) return Err("failed to generate JWT token: %w", token.error());
  return Sprintf("%s?targetId=%s&orgId=%s&token=%s", c.SignalingAddr, http::QueryEscape(c.TargetID),
                 http::QueryEscape(c.OrgID), http::QueryEscape(*token));
}

namespace {

std::string NewUID() {
  auto b = crypto::RandomBytes(16);
  std::string r = b ? *b : std::string(16, '\0');
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  std::string hex = Sprintf("%x", r);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

struct Targets::Target {
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::shared_ptr<Connection> conn;
  std::string id, uid, networkProxy;
  std::vector<std::shared_ptr<MessageHandler>> handlers;
  Mutex errLock;
  std::optional<Error> err NW_GUARDED_BY(errLock);
  Group routines;
};

Targets::Targets(LinkOptions o) : o_(std::move(o)), clock_(o_.Clock ? o_.Clock : SystemTime()) {}

Targets::~Targets() {
  std::shared_ptr<Target> t;
  {
    MutexLock l(mu_);
    t = std::move(current_);
  }
  if (t) t->cancel();
  std::unique_ptr<WorkerPool> pool;
  {
    MutexLock l(pool_mu_);
    pool = std::move(pool_);
  }
  if (pool) (void)pool->Stop(std::chrono::seconds(5));
}

Result<void> Targets::EnsurePool() {
  MutexLock l(pool_mu_);
  if (pool_) return {};
  auto p = std::make_unique<WorkerPool>(WorkerPoolOptions{"signaling", o_.DispatchWorkers, o_.DispatchQueue});
  if (auto r = p->Start(Context::Background()); !r) return r;
  pool_ = std::move(p);
  return {};
}

bool Targets::Connected() const {
  MutexLock l(mu_);
  return current_ != nullptr;
}

Result<void> Targets::Connect(std::function<void()> onConnected, std::shared_ptr<Uplinker> uplinker,
                              std::vector<std::shared_ptr<MessageHandler>> handlers, const Config& config) {
  return Connect(Context::Background(), std::move(onConnected), std::move(uplinker), std::move(handlers), config);
}

Result<void> Targets::Connect(const Context& parent, std::function<void()> onConnected,
                              std::shared_ptr<Uplinker> uplinker, std::vector<std::shared_ptr<MessageHandler>> handlers,
                              const Config& config) {
  if (auto e = parent.Err()) return Unexpected(*e);
  {
    // One connect at a time: a second one waits for the first to come up
    // or fail, and then finds its link.
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return !connecting_; });
    if (current_) {
      lock.Unlock();
      log::Infof("Target already running, leaving...");
      return {};
    }
    if (handlers.empty()) return Err("no message handlers specified");
    connecting_ = true;
  }
  // Ends the connecting phase; the target becomes current unless its link
  // has already ended.
  auto finish = [this](const std::shared_ptr<Target>& t) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    connecting_ = false;
    if (t && !t->ctx.Done()) current_ = t;
    cv_.NotifyAll();
  };
  auto fail = [&](Error e) -> Result<void> {
    finish(nullptr);
    return Unexpected(std::move(e));
  };

  auto url = SignalingURL(config);
  if (!url) return fail(url.error());
  http::Header header;
  if (!config.CloudfrontHeader.empty()) header.Set("x-vexo-cloudfront-secret", config.CloudfrontHeader);
  if (auto r = EnsurePool(); !r) return fail(Errorf("failed to start the message dispatch: %w", r.error()));

  DialSettings ds;
  ds.Clock = clock_;
  ds.ExtraRootsPEM = o_.ExtraRootsPEM;
  ds.Timeout = o_.DialTimeout;
  auto ws = Dial(parent, config.NetworkProxy, *url, header, ds);
  if (!ws) return fail(ws.error());

  auto t = std::make_shared<Target>();
  auto [ctx, cancel] = WithCancel(parent);
  t->ctx = ctx;
  t->cancel = cancel;
  t->conn = std::make_shared<Connection>(std::move(*ws), clock_);
  t->id = config.TargetID;
  t->uid = NewUID();
  t->networkProxy = config.NetworkProxy;
  t->handlers = std::move(handlers);

  // Everything is set up before the first message is read, so that none
  // arrives at a handler that is not ready for it.
  size_t ready = 0;
  Result<void> setup;
  for (; ready < t->handlers.size(); ++ready) {
    if (auto r = t->handlers[ready]->Setup(t->ctx, t->conn, config.OrgID, config.TargetID); !r) {
      setup = Err("failed to setup message handler: %w", r.error());
      break;
    }
  }
  if (setup && uplinker) {
    if (auto r = uplinker->Setup(t->ctx, t->conn); !r) setup = Err("failed to setup uplinker: %w", r.error());
  }
  // The routines hold the target only while they run: it owns them.
  std::weak_ptr<Target> weak = t;
  auto startRoutines = [&]() -> Result<void> {
    auto read = [this, weak](const Context&) {
      if (auto self = weak.lock()) ReadRoutine(self);
    };
    auto ping = [this, weak](const Context&) {
      if (auto self = weak.lock()) PingRoutine(self);
    };
    if (auto r = t->routines.Go(t->ctx, "signaling-read", read); !r) return r;
    return t->routines.Go(t->ctx, "signaling-ping", ping);
  };
  if (setup) {
    if (auto r = startRoutines(); !r) setup = Err("failed to start the link: %w", r.error());
  }
  if (!setup) {
    for (size_t i = 0; i < ready; ++i) t->handlers[i]->OnDisconnect();
    t->cancel();
    t->conn->Close();
    (void)t->routines.Stop();
    return fail(setup.error());
  }
  finish(t);

  if (onConnected) onConnected();
  log::Infof("Target %s, orgId: %s connected", config.TargetID, config.OrgID);
  t->ctx.Wait();
  for (auto& h : t->handlers) h->OnDisconnect();
  if (uplinker) uplinker->OnDisconnect();
  t->conn->Close();
  // Both routines have recorded why they ended once they are joined: the
  // first error is then known whichever side ended the link.
  (void)t->routines.Stop();
  std::optional<Error> err;
  {
    MutexLock l(t->errLock);
    err = t->err;
  }
  if (!err) err = t->ctx.Err();
  if (err) return Unexpected(*err);
  return {};
}

void Targets::Disconnect() {
  log::Infof("Disconnecting target");
  std::shared_ptr<Target> t;
  {
    // A connect under way is waited for, and its new link ended.
    MutexLock l(mu_);
    cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return !connecting_; });
    t = std::move(current_);
    current_ = nullptr;
  }
  if (t) t->cancel();
}

void Targets::RecordEnd(const std::shared_ptr<Target>& t, const Error& err) {
  {
    MutexLock l(t->errLock);
    if (t->err) return;
    t->err = err;
  }
  // Cancelled before the current target is cleared: a connect that is
  // about to make this target current sees it ended and leaves it.
  t->cancel();
  std::shared_ptr<Target> old;  // released outside the lock
  {
    MutexLock l(mu_);
    if (current_ && current_->uid == t->uid) old = std::move(current_);
  }
}

void Targets::ReadRoutine(const std::shared_ptr<Target>& t) {
  while (!t->ctx.Done()) {
    if (auto r = t->conn->SetReadDeadline(clock_->Steady() + o_.ReadTimeout); !r) {
      log::Warnf("Failed to set read deadline: %s", r.error());
      RecordEnd(t, r.error());
      return;
    }
    auto m = t->conn->ReadMessage(t->ctx);
    if (!m) {
      if (t->ctx.Done()) break;
      auto code = t->conn->Socket().CloseCode();
      bool peerClosed = m.error().Is(http::ErrWebSocketClosed) && code && *code != http::CloseAbnormal;
      if (!peerClosed) log::Infof("ReadMessage returned an unexpected error: %s", m.error());
      RecordEnd(t, m.error());
      return;
    }
    std::string data = std::move(m->Data);
    Result<void> queued;
    WorkerPool* pool;  // made before the link, kept as long as this object
    {
      MutexLock l(pool_mu_);
      pool = pool_.get();
    }
    // Waits while the queue is full: the peer then waits on TCP.
    queued = pool->Submit(t->ctx, [this, t, data = std::move(data)](const Context&) { Dispatch(t, data); });
    if (!queued) break;
  }
  RecordEnd(t, t->ctx.Err().value_or(ErrCanceled));
}

void Targets::PingRoutine(const std::shared_ptr<Target>& t) {
  while (clock_->Sleep(t->ctx, o_.PingInterval)) {
    if (auto r = t->conn->WritePing(); !r) {
      RecordEnd(t, Errorf("ping failed: %w", r.error()));
      log::Debugf("Leaving ping");
      return;
    }
  }
  RecordEnd(t, t->ctx.Err().value_or(ErrCanceled));
  log::Debugf("Leaving ping");
}

void Targets::Dispatch(const std::shared_ptr<Target>& t, const std::string& message) {
  Envelope e = OpenEnvelope(message);
  if (e.Problem) log::Warnf("Failed to unmarshal baseMsg: %s", *e.Problem);
  Result<void> result;
  if (e.Type == "ping" || e.Type == "hello") return;
  if (e.Type == "error") {
    result = Unexpected(ServiceError(e.Body));
  } else {
    bool handled = false;
    for (auto& h : t->handlers) {
      Handling r = h->HandleMessage(message);
      if (!r.Handled) continue;
      handled = true;
      if (r.Err) result = Unexpected(*r.Err);
      break;
    }
    if (!handled) log::Warnf("Message was not handled: %s", DescribeMessage(e, message.size()));
  }
  if (!result) log::Warnf("%s", result.error());
}

namespace {
struct Process {
  Mutex mu;
  LinkOptions options NW_GUARDED_BY(mu);
  std::unique_ptr<Targets> targets NW_GUARDED_BY(mu);
};
Process& P() {
  static Process* p = new Process;  // lives as long as the process
  return *p;
}
}  // namespace

void Configure(LinkOptions o) {
  Process& p = P();
  MutexLock l(p.mu);
  p.options = std::move(o);
}

Targets& DefaultTargets() {
  Process& p = P();
  MutexLock l(p.mu);
  if (!p.targets) p.targets = std::make_unique<Targets>(p.options);
  return *p.targets;
}

Result<void> TargetConnect(std::function<void()> onConnected, std::shared_ptr<Uplinker> uplinker,
                           std::vector<std::shared_ptr<MessageHandler>> messageHandlers, const Config& config) {
  return DefaultTargets().Connect(std::move(onConnected), std::move(uplinker), std::move(messageHandlers), config);
}

Result<void> TargetConnect(const Context& ctx, std::function<void()> onConnected, std::shared_ptr<Uplinker> uplinker,
                           std::vector<std::shared_ptr<MessageHandler>> messageHandlers, const Config& config) {
  return DefaultTargets().Connect(ctx, std::move(onConnected), std::move(uplinker), std::move(messageHandlers), config);
}

void TargetDisconnect() { DefaultTargets().Disconnect(); }

}  // namespace nw::signaling
