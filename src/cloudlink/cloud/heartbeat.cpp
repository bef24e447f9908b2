#include "cloudlink/cloud/heartbeat.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "observable/select.hpp"
#include "util/signal.hpp"

namespace nw::cloud {

namespace {
// A 404 answer is read up to this much.
constexpr size_t kMax404Body = 64 * 1024;
}  // namespace

PublishData HeartbeatData(const Publisher& p, std::string_view service, const Context& ctx) {
  PublishData d;
  d.URL = p.ServiceURL(service);
  d.HTTPRequestMethod = "POST";
  d.ContentType = "application/json";
  d.Ctx = ctx;
  return d;
}

std::shared_ptr<HeartbeatConnection> HeartbeatConnection::New(TLSPublisher publisher,
                                                               std::shared_ptr<httpproxy::Handler> proxy,
                                                               Options opts) {
  std::shared_ptr<HeartbeatConnection> h(new HeartbeatConnection());
  h->publisher_ = publisher.publisher();
  h->proxy_ = std::move(proxy);
  if (h->proxy_) h->proxyEventStream_.emplace(h->proxy_->Observe());
  if (!opts.Time) opts.Time = SystemTime();
  h->opts_ = std::move(opts);
  h->connectedProperty_.Update(false);
  return h;
}

HeartbeatConnection::~HeartbeatConnection() { (void)group_.Stop(); }

Result<void> HeartbeatConnection::Start(const Context& ctx) {
  return group_.Go(ctx, "heartbeat", [this](const Context& c) { publishHeartbeatsRoutine(c); });
}

Result<void> HeartbeatConnection::StartV3(const Context& ctx) {
  return group_.Go(ctx, "heartbeat-v3", [this](const Context& c) { PublishHeartbeatV3(c); });
}

Result<void> HeartbeatConnection::Stop(Nanos bound) { return group_.Stop(bound); }

Result<void> HeartbeatConnection::publishHeartbeat(const Context& ctx, std::string_view service) {
  auto resp = TLSPublisher(publisher_).PublishSignedRequestAndReturnBody(HeartbeatData(*publisher_, service, ctx));
  if (!resp) return Err("could not publish heartbeat due to %v", resp.error());
  const int status = resp->StatusCode;
  if (IsSuccess(status)) {
    resp->Body->Close();
    return {};
  }
  if (status != 404) {
    resp->Body->Close();
    return Err("clould not publish heartbeat, status code : %v returned", status);
  }
  auto body = resp->Body->ReadAll(kMax404Body);
  resp->Body->Close();
  if (!body) {
    nw::log::Warnf("could not read the heartbeat 404 response body %v", body.error());
    return Unexpected(body.error());
  }
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Error e = j.is_discarded() ? Errorf("invalid character in the 404 answer: not JSON")
                               : Errorf("json: cannot unmarshal the 404 answer into a reset site body");
    nw::log::Warnf("could not unmarshal the heartbeat 404 response body %v", e);
    return Unexpected(e);
  }
  resetSiteBody reset;
  if (auto it = j.find("siteId"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      Error e = Errorf("json: cannot unmarshal %s into the member \"siteId\" of type string", it->type_name());
      nw::log::Warnf("could not unmarshal the heartbeat 404 response body %v", e);
      return Unexpected(e);
    }
    reset.SiteID = it->get<std::string>();
  }
  if (reset.SiteID == publisher_->SiteID()) return Unexpected(ErrSiteRemoved);
  nw::log::Warnf("the nw siteID (%s) does not match with the one in the reset site body (%s)", publisher_->SiteID(),
                 reset.SiteID);
  return {};
}

void HeartbeatConnection::PublishHeartbeatV3(const Context& ctx) {
  Error last = Errorf("not tried");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto r = publishHeartbeat(ctx, cloudenv::service::HeartbeatV3);
    if (r) {
      nw::log::Infof("[heartbeat]: heartbeat v3 published successfully");
      return;
    }
    last = r.error();
    if (ctx.Done()) return;
    if (attempt < 3 && !opts_.Time->Sleep(ctx, opts_.V3RetryPause)) return;
  }
  nw::log::Errorf("[heartbeat]: could not publish heartbeat v3 after 3 attempts, error: %v", last);
}

void HeartbeatConnection::publishHeartbeatsRoutine(const Context& ctx) {
  auto& time = *opts_.Time;
  bool connected = false;
  int failures = 0;
  bool firstAttempt = true;

  // The timer raises a signal the loop waits on beside the proxy changes.
  auto fired = std::make_shared<Signal>();
  TimerHandle timer;
  auto arm = [&](Nanos d) {
    timer.Stop();
    fired->Take();
    if (d <= Nanos::zero()) {
      fired->Raise();
    } else {
      timer = time.AfterFunc(d, [fired] { fired->Raise(); });
    }
  };
  observable::Select sel;
  const size_t timerIndex = sel.Add(*fired);
  std::optional<size_t> proxyIndex;
  if (proxyEventStream_) proxyIndex = sel.Add(*proxyEventStream_);

  arm(Nanos::zero());
  while (auto i = sel.Wait(ctx)) {
    if (proxyIndex && *i == *proxyIndex) {
      if (!proxyEventStream_->HasNext()) continue;
      while (proxyEventStream_->HasNext()) proxyEventStream_->Next();
      nw::log::Infof("Proxy changed");
      arm(Nanos::zero());
      continue;
    }
    if (*i != timerIndex || !fired->Take()) continue;

    auto r = publishHeartbeat(ctx, cloudenv::service::Heartbeat);
    if (ctx.Done()) break;
    if (!r) {
      if (r.error().Is(ErrSiteRemoved))
        nw::log::Infof("the reset of a heartbeat returning 404 with the nw id in the body is reverted for now");
      if (firstAttempt) nw::log::Debugf("could not connect to the cloud on its first attempt");
      ++failures;
      if (connected && failures == 3) {
        connected = false;
        connectedProperty_.Update(false);
        nw::log::Warnf("Disconnected from cloud after 3 failing attempts");
      }
    } else if (!connected) {
      connected = true;
      connectedProperty_.Update(true);
      nw::log::Debugf("connected to cloud after %d failing attempts", failures);
      failures = 0;
    }
    firstAttempt = false;
    arm(opts_.Period);
  }
  timer.Stop();
}

}  // namespace nw::cloud
