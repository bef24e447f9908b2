#include "remote/edgelinkws/handler.hpp"

#include <deque>
#include <map>

#include "remote/edgelink/routes.hpp"
#include "remote/signaling/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/workerpool.hpp"

namespace nw::edgelinkws {

namespace log = signaling::log;
using Writer = signaling::SignalingServiceWriter;

namespace {
const Error ErrSessionClosed = Error::Sentinel("session is closed");
}

class Session;

// The session table and what its sessions share.
struct MessageHandler::Table : std::enable_shared_from_this<MessageHandler::Table> {
  Table(std::shared_ptr<Connector> c, HandlerSettings s)
      : connector(std::move(c)),
        settings(std::move(s)),
        clock(settings.Clock ? settings.Clock : SystemTime()),
        pool(std::make_shared<WorkerPool>(
            WorkerPoolOptions{.Name = "edgelinkws", .Workers = settings.Workers, .QueueCapacity = 1u << 16})) {}

  // Takes the session out of the table when it is still the entry of its
  // client ID.
  void Remove(const std::string& id, const Session* s) NW_EXCLUDES(mu);
  void Sweep(bool final) NW_EXCLUDES(mu);
  void ReconnectedToCloud(std::shared_ptr<Writer> w) NW_EXCLUDES(mu);
  void CleanUpRoutine(const Context& ctx) NW_EXCLUDES(mu);
  void SessionDone() NW_EXCLUDES(mu);

  Result<void> StartMsg(std::string_view message);
  Result<void> WriteWSMsg(std::string_view message);
  Result<void> CloseMsg(std::string_view message);

  const std::shared_ptr<Connector> connector;
  const HandlerSettings settings;
  const TimeSourcePtr clock;
  // Shared with the sessions: a session's read callback may still be
  // handing work over on an event loop while the handler goes away, and
  // the pool (stopped by then, so the work is refused) must outlive that.
  std::shared_ptr<WorkerPool> pool;

  mutable Mutex mu;  // the sessions lock
  CondVar cv;
  std::shared_ptr<Writer> sswr NW_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Session>> ongoing NW_GUARDED_BY(mu);
  bool isCleanUpRunning NW_GUARDED_BY(mu) = false;
  bool stopping NW_GUARDED_BY(mu) = false;
  size_t live NW_GUARDED_BY(mu) = 0;  // sessions whose read side has not finished
};

// One remote websocket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::weak_ptr<MessageHandler::Table> table, TimeSourcePtr clock, DownlinkInitWebsocketRequest msg,
          std::shared_ptr<Writer> w)
      : table_(std::move(table)), clock_(std::move(clock)), msg_(std::move(msg)), cw_(std::move(w)) {
    std::tie(ctx_, cancel_) = WithTimeoutOn(Context::Background(), kSessionLifetime, *clock_);
  }
  ~Session() { ping_.Stop(); }

  const Context& Ctx() const { return ctx_; }
  const DownlinkInitWebsocketRequest& Msg() const { return msg_; }
  bool IsRunning() const { return !ctx_.Done(); }
  void Cancel() { cancel_(); }
  void SetConn(std::shared_ptr<WebsocketConn> c) { conn_ = std::move(c); }
  void SetWriter(std::shared_ptr<Writer> w) NW_EXCLUDES(reconnectLock_) {
    MutexLock l(reconnectLock_);
    cw_ = std::move(w);
  }

  // The read and write sides begin; the end of the session's context
  // closes the device connection and takes the session out of the table.
  void Start(std::shared_ptr<WorkerPool> pool) {
    pool_ = std::move(pool);
    std::weak_ptr<Session> weak = weak_from_this();
    conn_->SetPongHandler([weak](std::string_view payload) {
      auto s = weak.lock();
      if (!s) return;
      if (auto r = s->conn_->SetReadDeadline(s->clock_->Steady() + kReadDeadline); !r)
        log::Warnf("Failed to set deadline for read deadline (for message and control messages)");
      log::Debugf("Received pong: %s", payload);
    });
    ping_ = Ticker(*clock_, kPingInterval, [weak] {
      if (auto s = weak.lock()) {
        // The ping waits for the network: not on the timer thread.
        (void)s->pool_->TrySubmit([weak](const Context&) {
          if (auto s = weak.lock()) s->Ping();
        });
      }
    });
    ping_.StopWhenDone(ctx_);
    ended_ = ctx_.OnDone([weak] {
      if (auto s = weak.lock()) s->OnEnded();
    });
    ReadNext();
  }

  // Hands one frame to the write side, waiting until it takes it.
  Result<void> Write(std::string data) NW_EXCLUDES(wmu_) {
    if (auto t = table_.lock(); t && data.size() > t->settings.MaxFrameBytes) {
      // Beyond what the device side takes: the session ends with 1009.
      conn_->Close(http::CloseMessageTooBig);
      cancel_();
      return Err("frame of %d bytes is over the limit of %d bytes", data.size(), t->settings.MaxFrameBytes);
    }
    {
      MutexLock l(wmu_);
      wcv_.Wait(wmu_, [&]() NW_REQUIRES(wmu_) { return !writing_ || ctx_.Done(); });
      if (ctx_.Done()) return Unexpected(ErrSessionClosed);
      writing_ = true;
    }
    conn_->WriteMessage(std::move(data), [self = shared_from_this()](Result<void> r) {
      {
        MutexLock l(self->wmu_);
        self->writing_ = false;
        self->wcv_.NotifyAll();
      }
      if (!r) self->WriterFailed(Errorf("failed to write message: %w", r.error()));
    });
    return {};
  }

  void SendCloseMsg() NW_EXCLUDES(reconnectLock_) {
    DownlinkWebsocketResponse m{
        .APIVersion = "", .Traceparent = msg_.Traceparent, .Client = msg_.Client, .Closed = true, .Data = std::nullopt};
    std::shared_ptr<Writer> w;
    {
      MutexLock l(reconnectLock_);
      w = cw_;
    }
    auto r = w ? w->WriteJSON(m.ToJSON()) : Result<void>(Err("no signaling link"));
    if (!r) log::Infof("Failed to send close message: %s", r.error());
  }

  // The new link's writer; the responses kept for the cloud go first,
  // oldest first. The lock is held while they go, so that the read side's
  // next responses follow them.
  void Reconnected(std::shared_ptr<Writer> w) NW_EXCLUDES(reconnectLock_) {
    MutexLock l(reconnectLock_);
    cw_ = std::move(w);
    for (auto& m : cache_) {
      if (auto r = cw_->WriteJSON(m); !r) log::Infof("Failed to write cached message to cloud: %s", r.error());
    }
    cache_.clear();
  }

  size_t Cached() const NW_EXCLUDES(reconnectLock_) {
    MutexLock l(reconnectLock_);
    return cache_.size();
  }

 private:
  void OnEnded() NW_EXCLUDES(wmu_) {
    conn_->Close(http::CloseNormal);
    {
      MutexLock l(wmu_);
      wcv_.NotifyAll();
    }
    if (auto t = table_.lock()) t->Remove(msg_.Client.ID, this);
  }

  void ReadNext() {
    if (ctx_.Done()) return Finish();
    if (auto r = conn_->SetReadDeadline(clock_->Steady() + kReadDeadline); !r)
      return ReaderFailed(Errorf("failed to set read deadline: %w", r.error()));
    conn_->ReadMessage([self = shared_from_this()](Result<http::Message> m) {
      // Sending to the cloud may wait: not on the connection's loop.
      auto r = self->pool_->TrySubmit(
          [self, m = std::move(m)](const Context&) mutable { self->OnMessage(std::move(m)); });
      if (!r) self->Finish();  // the handler is going away
    });
  }

  void OnMessage(Result<http::Message> m) NW_EXCLUDES(reconnectLock_) {
    if (!m) {
      if (m.error().Is(ErrConnectionClosed)) return ReaderFailed(ErrConnectionClosed);
      return ReaderFailed(Errorf("failed to read message: %w", m.error()));
    }
    if (m->Type == http::MessageType::Text) {
      DownlinkWebsocketResponse resp{.APIVersion = "",
          .Traceparent = msg_.Traceparent, .Client = msg_.Client, .Closed = false, .Data = Base64Encode(m->Data)};
      auto j = resp.ToJSON();
      std::shared_ptr<Writer> w;
      {
        MutexLock l(reconnectLock_);
        w = cw_;
      }
      auto r = w ? w->WriteJSON(j) : Result<void>(Err("no signaling link"));
      if (!r) {
        MutexLock l(reconnectLock_);
        if (cache_.size() >= kMaxCachedResponses) {
          l.Unlock();
          return ReaderFailed(Errorf("failed to write wsMsg to cloud: %w", r.error()));
        }
        cache_.push_back(std::move(j));
      }
    }
    ReadNext();
  }

  void ReaderFailed(const Error& e) {
    log::Infof("Error in ws reader: %s", e);
    cancel_();
    SendCloseMsg();
    Finish();
  }

  void WriterFailed(const Error& e) {
    if (ctx_.Done()) return;  // the session ended first: its connection was closed
    log::Infof("Error in ws writer: %s", e);
    cancel_();
  }

  void Ping() {
    if (ctx_.Done()) return;
    if (auto r = conn_->WritePing("ping", kPingWriteDeadline); !r) WriterFailed(Errorf("failed to send ping: %w", r.error()));
  }

  // The read side has stopped.
  void Finish() {
    if (finished_.exchange(true)) return;
    cancel_();
    conn_->SetPongHandler(nullptr);
    if (auto t = table_.lock()) t->SessionDone();
  }

  const std::weak_ptr<MessageHandler::Table> table_;
  const TimeSourcePtr clock_;
  const DownlinkInitWebsocketRequest msg_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<WebsocketConn> conn_;
  std::shared_ptr<WorkerPool> pool_;
  Ticker ping_;
  DoneRegistration ended_;
  std::atomic<bool> finished_{false};

  mutable Mutex reconnectLock_;
  std::shared_ptr<Writer> cw_ NW_GUARDED_BY(reconnectLock_);
  std::deque<nlohmann::ordered_json> cache_ NW_GUARDED_BY(reconnectLock_);

  Mutex wmu_;  // the hand-over to the write side
  CondVar wcv_;
  bool writing_ NW_GUARDED_BY(wmu_) = false;
};

void MessageHandler::Table::Remove(const std::string& id, const Session* s) {
  std::shared_ptr<Session> dropped;  // released after the lock
  MutexLock l(mu);
  auto it = ongoing.find(id);
  if (it == ongoing.end() || it->second.get() != s) return;
  dropped = std::move(it->second);
  ongoing.erase(it);
}

void MessageHandler::Table::SessionDone() {
  MutexLock l(mu);
  if (live > 0) --live;
  cv.NotifyAll();
}

void MessageHandler::Table::Sweep(bool final) {
  std::vector<std::shared_ptr<Session>> ended;
  {
    MutexLock l(mu);
    for (auto it = ongoing.begin(); it != ongoing.end();) {
      if (final || !it->second->IsRunning()) {
        ended.push_back(std::move(it->second));
        it = ongoing.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) {
    s->Cancel();
    s->SendCloseMsg();
  }
}

void MessageHandler::Table::ReconnectedToCloud(std::shared_ptr<Writer> w) {
  std::vector<std::shared_ptr<Session>> all;
  {
    MutexLock l(mu);
    sswr = w;
    for (auto& [_, s] : ongoing) all.push_back(s);
  }
  for (auto& s : all) s->Reconnected(w);
}

void MessageHandler::Table::CleanUpRoutine(const Context& ctx) {
  {
    MutexLock l(mu);
    // The previous link's routine finishes its final sweep first.
    cv.Wait(mu, [&]() NW_REQUIRES(mu) { return !isCleanUpRunning; });
    isCleanUpRunning = true;
  }
  while (clock->Sleep(ctx, kCleanUpPeriod)) Sweep(false);
  Sweep(true);
  MutexLock l(mu);
  isCleanUpRunning = false;
  cv.NotifyAll();
}

Result<void> MessageHandler::Table::StartMsg(std::string_view message) {
  auto m = ParseInit(message);
  if (!m) return Err("failed to unmarshal initWsMsg: %w", m.error());
  if (m->Client.ID.empty()) return Err("init WS message is missing clientId");
  if (m->URL.empty()) return Err("init WS message is missing url");
  const std::string id = m->Client.ID;
  std::shared_ptr<Writer> w;
  {
    MutexLock l(mu);
    if (ongoing.contains(id)) return Err("session %s already exists", id);
    w = sswr;
  }
  auto s = std::make_shared<Session>(weak_from_this(), clock, std::move(*m), std::move(w));
  // The device paths the HTTP tunnel refuses are refused here too.
  std::string_view path = s->Msg().URL;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (auto refused = edgelink::CheckQuiraPath(path)) {
    s->SendCloseMsg();
    s->Cancel();
    return Unexpected(*refused);
  }
  auto [window, endWindow] = WithTimeoutOn(s->Ctx(), kConnectWindow, *clock);
  auto conn = connector->Connect(window, s->Msg().Headers, s->Msg().URL);
  endWindow();
  if (!conn) {
    s->SendCloseMsg();
    s->Cancel();
    return Err("failed to connect to websocket: %w", conn.error());
  }
  s->SetConn(*conn);
  bool entered = false;
  {
    MutexLock l(mu);
    if (!stopping) {
      entered = ongoing.try_emplace(id, s).second;
      if (entered) {
        ++live;
        s->SetWriter(sswr);  // the link may have changed while connecting
      }
    }
  }
  if (!entered) {
    // Another init for the same client ID got there first.
    (*conn)->CloseAndWait(http::CloseNormal);
    s->Cancel();
    return Err("session %s already exists", id);
  }
  s->Start(pool);
  log::SecondInfof("Connected to websocket %s, sessionId: %s", s->Msg().URL, id);
  return {};
}

Result<void> MessageHandler::Table::WriteWSMsg(std::string_view message) {
  auto m = ParseDefault(message);
  if (!m) return Err("failed to unmarshal wsMsg: %w", m.error());
  std::shared_ptr<Session> s;
  {
    MutexLock l(mu);
    auto it = ongoing.find(m->Client.ID);
    if (it != ongoing.end()) s = it->second;
  }
  if (!s) return Err("session %s not found", m->Client.ID);
  if (auto r = s->Write(std::move(m->Data)); !r) return Err("failed to write wsMsg: %w", r.error());
  return {};
}

Result<void> MessageHandler::Table::CloseMsg(std::string_view message) {
  auto m = ParseEnd(message);
  if (!m) return Err("failed to unmarshal closeWsMsg: %w", m.error());
  std::shared_ptr<Session> s;
  {
    MutexLock l(mu);
    auto it = ongoing.find(m->Client.ID);
    if (it != ongoing.end()) {
      s = std::move(it->second);
      ongoing.erase(it);
    }
  }
  if (!s) return {};
  s->Cancel();
  log::SecondInfof("Closed websocket session %s", m->Client.ID);
  return {};
}

MessageHandler::MessageHandler(std::shared_ptr<Connector> connector, HandlerSettings s)
    : table_(std::make_shared<Table>(std::move(connector), std::move(s))) {
  // Without workers no session can run: each init then fails on its own.
  if (auto r = table_->pool->Start(Context::Background()); !r)
    log::Errorf("Failed to start the websocket tunnel's workers: %s", r.error());
}

MessageHandler::~MessageHandler() {
  (void)cleanUps_.Stop();  // each routine's final sweep ends its sessions
  {
    MutexLock l(table_->mu);
    table_->stopping = true;
  }
  table_->Sweep(true);
  {
    MutexLock l(table_->mu);
    // The read sides hear of their closed connections on the event loops.
    table_->cv.WaitFor(table_->mu, std::chrono::seconds(5), [&]() NW_REQUIRES(table_->mu) { return table_->live == 0; });
  }
  (void)table_->pool->Stop(std::chrono::seconds(5));
}

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<Connector> connector, HandlerSettings s) {
  return std::make_shared<MessageHandler>(std::move(connector), std::move(s));
}

signaling::Handling MessageHandler::HandleMessage(std::string_view message) {
  {
    MutexLock l(inUseLock_);
    if (!made_) return signaling::Handling{false, Error("handler has not been setup")};
  }
  std::string type = MsgType(message);
  Result<void> r;
  if (type == kInitRequest) {
    r = table_->StartMsg(message);
  } else if (type == kDefaultRequest) {
    r = table_->WriteWSMsg(message);
  } else if (type == kEndRequest) {
    r = table_->CloseMsg(message);
  } else {
    return signaling::Handling::Declined();
  }
  if (!r) return signaling::Handling::Failed(r.error());
  return signaling::Handling::Done();
}

void MessageHandler::OnDisconnect() {
  MutexLock l(inUseLock_);
  inUse_ = false;
}

Result<void> MessageHandler::Setup(const Context& ctx, std::shared_ptr<signaling::SignalingServiceWriter> writer,
                                   const std::string&, const std::string&) {
  MutexLock l(inUseLock_);
  if (inUse_) return Err("edgelink websocket message handler is already in use");
  if (!made_) {
    MutexLock t(table_->mu);
    table_->sswr = writer;
    made_ = true;
  } else {
    table_->ReconnectedToCloud(writer);
  }
  cleanUps_.Reap();
  auto table = table_;
  if (auto r = cleanUps_.Go(ctx, "edgelinkws-clean", [table](const Context& c) { table->CleanUpRoutine(c); }); !r)
    return r;
  inUse_ = true;
  return {};
}

std::vector<std::string> MessageHandler::SessionIDs() const {
  std::vector<std::string> out;
  MutexLock l(table_->mu);
  for (const auto& [id, _] : table_->ongoing) out.push_back(id);
  return out;
}

size_t MessageHandler::CachedResponses(const std::string& clientID) const {
  std::shared_ptr<Session> s;
  {
    MutexLock l(table_->mu);
    auto it = table_->ongoing.find(clientID);
    if (it != table_->ongoing.end()) s = it->second;
  }
  return s ? s->Cached() : 0;
}

}  // namespace nw::edgelinkws
