#include "remote/edgelink/handler.hpp"

#include "httpclient/curl_transport.hpp"
#include "remote/signaling/log.hpp"
#include "util/format.hpp"

namespace nw::edgelink {

namespace log = signaling::log;
using json = nlohmann::ordered_json;

namespace {
// When the last link of the process ended, Unix nanoseconds; 0 at start,
// so the first link always reloads the schedules. Shared by every handler.
std::atomic<int64_t> gLastDisconnect{0};

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

httpclient::Client WithTimeout(const httpclient::Client& c) { return httpclient::Client(c.Transport(), kLocalRequestTimeout); }
}  // namespace

void ResetLastDisconnectTime() { gLastDisconnect = 0; }

Option WithNodewardGQLHTTPClient(const httpclient::Client& c) {
  return [c](HandlerSettings& s) { s.NodewardGQL = WithTimeout(c); };
}
Option WithQuiraHTTPClient(const httpclient::Client& c) {
  return [c](HandlerSettings& s) { s.Quira = WithTimeout(c); };
}
Option WithVMSHTTPClient(const httpclient::Client& c) {
  return [c](HandlerSettings& s) { s.VMS = WithTimeout(c); };
}
Option WithGetOtelParentCtxFunc(OtelParentFunc f) {
  return [f = std::move(f)](HandlerSettings& s) { s.GetOtelParentCtx = f; };
}
Option WithClock(TimeSourcePtr clock) {
  return [clock](HandlerSettings& s) { s.Clock = clock; };
}
Option WithRegistry(std::shared_ptr<IntValueGetter> reg) {
  return [reg](HandlerSettings& s) { s.Registry = reg; };
}
Option WithMaxRequests(size_t n) {
  return [n](HandlerSettings& s) { s.MaxRequests = n ? n : kMaxRequests; };
}

std::shared_ptr<MessageHandler> NewMessageHandler(std::string downlinkAddr, std::optional<std::string> kelAddr,
                                                  std::shared_ptr<SchedulesUpdater> mes, Nanos disconnectedLimit,
                                                  std::vector<Option> options) {
  HandlerSettings s;
  s.GetOtelParentCtx = [](RequestContext rc, const HeaderList&) { return rc; };
  for (auto& o : options) o(s);
  if (!s.VMS) s.VMS = httpclient::Client(httpclient::MustNewCurlTransport({}), kLocalRequestTimeout);
  if (!s.Quira) {
    httpclient::TransportOptions o;
    o.TLS.InsecureSkipVerify = true;
    s.Quira = httpclient::Client(httpclient::MustNewCurlTransport(o), kLocalRequestTimeout);
  }
  if (!s.NodewardGQL) s.NodewardGQL = s.Quira;
  if (!s.Clock) s.Clock = SystemTime();
  if (!s.Registry) s.Registry = PlatformRegistry();
  if (!s.GetOtelParentCtx) s.GetOtelParentCtx = [](RequestContext rc, const HeaderList&) { return rc; };
  return std::make_shared<MessageHandler>(std::move(downlinkAddr), std::move(kelAddr), std::move(mes),
                                          disconnectedLimit, std::move(s));
}

MessageHandler::MessageHandler(std::string downlinkAddr, std::optional<std::string> kelAddr,
                               std::shared_ptr<SchedulesUpdater> mes, Nanos disconnectedLimit, HandlerSettings settings)
    : downlinkAddr_(std::move(downlinkAddr)),
      kelAddr_(std::move(kelAddr)),
      mes_(mes ? std::move(mes) : Nop()),
      disconnectedLimit_(disconnectedLimit.count() == 0 ? kDefaultDisconnectedLimit : disconnectedLimit),
      s_(std::move(settings)),
      pool_(WorkerPoolOptions{.Name = "edgelink", .Workers = s_.MaxRequests, .QueueCapacity = 1024}) {
  std::tie(root_, cancelRoot_) = WithCancel(Context::Background());
  // Failing to start threads leaves a pool that refuses work: every request
  // is then answered with that failure.
  if (auto r = pool_.Start(root_); !r) log::Errorf("Failed to start the edge link's request workers: %s", r.error());
}

MessageHandler::~MessageHandler() {
  cancelRoot_();
  (void)pool_.Stop();  // joins every request routine; a bound would leave threads behind
  std::shared_ptr<EdgeLinker> l;
  {
    MutexLock g(mu_);
    l = std::move(linker_);
  }
}

std::shared_ptr<EdgeLinker> MessageHandler::Linker() {
  MutexLock l(mu_);
  return linker_;
}

Result<void> MessageHandler::Setup(const Context& ctx, std::shared_ptr<signaling::SignalingServiceWriter> writer,
                                   const std::string&, const std::string&) {
  bool free = false;
  if (!inUse_.compare_exchange_strong(free, true)) return Err("edgelink message handler is already in use");
  VMSConfig vms{.Reg = s_.Registry, .Clock = s_.Clock};
  Routes routes{GraphQLRoute(downlinkAddr_, *s_.NodewardGQL), QuiraRoute(kelAddr_, *s_.Quira),
                VMSRoute(std::move(vms), *s_.VMS), ReloadRoute(mes_)};
  auto linker = std::make_shared<EdgeLinker>(ctx, std::move(writer), std::move(routes), s_.Clock, root_, &pool_);
  linker->Start();
  std::shared_ptr<EdgeLinker> old;
  {
    MutexLock l(mu_);
    old = std::exchange(linker_, linker);
    linkCtx_ = ctx;
  }
  old.reset();
  int64_t now = UnixNanos(s_.Clock->Now());
  if (Nanos(now - gLastDisconnect.load()) > disconnectedLimit_) mes_->UpdateAllSchedules();
  return {};
}

void MessageHandler::OnDisconnect() {
  gLastDisconnect = UnixNanos(s_.Clock->Now());
  inUse_ = false;
}

signaling::Handling MessageHandler::HandleMessage(std::string_view message) {
  json j = json::parse(message, nullptr, false);
  std::string type;
  if (j.is_discarded() || !j.is_object()) {
    log::Warnf("Failed to unmarshal baseMsg: %s", j.is_discarded() ? "invalid JSON" : "not a JSON object");
  } else if (const json* t = FindKeyFold(j, "type"); t && !t->is_null()) {
    if (t->is_string()) type = t->get<std::string>();
    else log::Warnf("Failed to unmarshal baseMsg: %s", "json: cannot unmarshal into field type of type string");
  }
  if (type != kDownlinkRequest) return signaling::Handling::Declined();
  auto linker = Linker();
  if (!linker) return signaling::Handling{false, Error("handler has not been setup")};
  return HandleRequest(linker, j);
}

signaling::Handling MessageHandler::HandleRequest(const std::shared_ptr<EdgeLinker>& linker, const json& message) {
  DownlinkRequest req;
  if (auto d = DecodeDownlinkRequest(message, req); !d) {
    Error e = Errorf("failed to read downlink request msg, err: %w", d.error());
    linker->RespondWithError(e, 0, req);
    return signaling::Handling::Failed(e);
  }
  if (req.SeqNumber == 0) {
    std::optional<Error> bad;
    if (req.Method.empty()) bad = Error("invalid method. method cannot be empty");
    else if (req.URL.empty()) bad = Error("invalid url. url cannot be empty");
    else if (req.Headers.empty()) bad = Error("invalid number of headers. There must be at least one (auth) header");
    if (bad) {
      linker->RespondWithError(*bad, 0, req);
      return signaling::Handling::Failed(*bad);
    }
  }
  RequestContext rc = s_.GetOtelParentCtx(RequestContext{root_, {}}, req.Headers);
  if (!req.IsSingleMessage()) {
    // A piece is only handed over; the request runs on the pool.
    linker->HandleChunkedMessage(rc, std::move(req));
    return signaling::Handling::Done();
  }
  Context linkCtx = Context::Background();
  {
    MutexLock l(mu_);
    linkCtx = linkCtx_;
  }
  auto shared = std::make_shared<DownlinkRequest>(std::move(req));
  auto submitted = pool_.Submit(linkCtx, [linker, shared, rc](const Context&) {
    auto [status, err] = linker->HandleOnlyMessage(rc, *shared);
    if (err) {
      log::Warnf("Failed to DoRequest for request, err: %s", *err);
      linker->RespondWithError(*err, status, *shared);
    }
  });
  if (!submitted) {
    linker->RespondWithError(submitted.error(), 0, *shared);
    return signaling::Handling::Failed(submitted.error());
  }
  return signaling::Handling::Done();
}

}  // namespace nw::edgelink
