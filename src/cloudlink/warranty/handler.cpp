#include "cloudlink/warranty/handler.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "crypto/digest.hpp"
#include "host/cloudenv/table.hpp"
#include "log/log.hpp"
#include "record/json.hpp"
#include "storage/types/logentry.hpp"
#include "util/strings.hpp"

namespace nw::warranty {

Result<RegisterResponse> ParseRegisterResponse(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("the answer is not a JSON object");
  RegisterResponse out;
  try {
    if (auto e = j.find("estimatedSecondsUntilRegistrationIsReady"); e != j.end() && !e->is_null())
      out.estimatedSecondsUntilRegistrationIsReady = e->get<int64_t>();
    if (auto d = j.find("devices"); d != j.end() && !d->is_null()) {
      for (const auto& dev : d->get<std::vector<nlohmann::json>>()) {
        ResponseDevice rd;
        if (!dev.is_object()) return Err("a device of the answer is not an object");
        rd.serial = dev.value("serial", std::string());
        if (auto w = dev.find("warranty"); w != dev.end() && w->is_object()) {
          rd.warranty.warrantyYears = w->value("warrantyYears", int64_t{0});
          rd.warranty.infoMissing = w->value("infoMissing", false);
          rd.warranty.startDate = w->value("startDate", std::string());
          rd.warranty.endDate = w->value("endDate", std::string());
        }
        out.devices.push_back(std::move(rd));
      }
    }
  } catch (const std::exception& e) {
    return Err("%s", std::string(e.what()));
  }
  return out;
}

std::string RegisterBody(const std::vector<types::Device>& devices, const std::string& orgID,
                         const std::string& nwVersion) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["serial"] = d.DeviceID;
    e["model"] = d.ModelName.value_or("");
    e["firmware"] = d.FirmwareVersion.value_or("");
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["devices"] = std::move(list);
  body["orgId"] = orgID;
  body["nwVersion"] = nwVersion;
  return JSONText(body);
}

types::Warranty WarrantyFacts(const Warranty& w) {
  types::Warranty out;
  out.WarrantyStartDate = w.startDate;
  out.WarrantyDate = w.endDate;
  out.WarrantyYears = static_cast<int>(w.warrantyYears);
  out.Registered = true;
  out.InfoMissing = w.infoMissing;
  out.State = out.AppropriateState();
  return out;
}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<eventsource::Handler> events, std::string siteID,
                                      std::string organizationID, std::string siteVersion, Options opts) {
  std::shared_ptr<Handler> h(new Handler());
  h->events_ = std::move(events);
  h->siteID_ = std::move(siteID);
  h->organizationID_ = std::move(organizationID);
  h->siteVersion_ = std::move(siteVersion);
  h->opts_ = std::move(opts);
  if (!h->opts_.Time) h->opts_.Time = SystemTime();
  return h;
}

Handler::~Handler() { (void)group_.Stop(); }

void Handler::SetTLSPublisher(cloud::TLSPublisher p) {
  bool started;
  {
    std::lock_guard l(mu_);
    tlsPublisher_.emplace(std::move(p));
    started = started_;
  }
  // What waited for it goes now. Before the start, the start's own first
  // run takes it: a wake from here as well could make that a second run
  // right after the first, asking the service again for the same devices.
  if (started) wake_.Raise();
}

Result<void> Handler::Start(const Context& ctx) {
  logStream_.emplace(events_->ObserveRealtime<types::LogEntry>());
  {
    std::lock_guard l(mu_);
    started_ = true;
  }
  if (auto r = group_.Go(ctx, "warranty", [this](const Context& c) { worker(c); }); !r) return r;
  // The first run at once: what was handed over before, and what earlier
  // runs of the process left unregistered.
  wake_.Raise();
  return group_.Go(ctx, "warranty-syslog", [this](const Context& c) { observeSystemLogEvents(c); });
}

Result<void> Handler::Stop(Nanos bound) { return group_.Stop(bound); }

size_t Handler::Busy() const {
  std::lock_guard l(mu_);
  return busy_ + pending_.size();
}

void Handler::RegisterDevices(const std::vector<std::string>& ids) {
  {
    std::lock_guard l(mu_);
    std::set<std::string> have(pending_.begin(), pending_.end());
    for (const auto& id : ids)
      if (have.insert(id).second) pending_.push_back(id);
  }
  wake_.Raise();  // outside the lock: it wakes the worker's waiters
}

std::vector<std::string> Handler::UnregisteredDevices(const std::string& after, int64_t limit) {
  std::vector<std::string> ids;
  auto tx = events_->Begin(false);
  if (!tx) {
    nw::log::Errorf("Failed to iterate over devices: %v", tx.error());
    return ids;
  }
  // A device that never had a warranty part has no value in the column.
  auto it = tx->IterateWhere<types::Device>(limit, -1, "", "id",
                                            "IsPartOfSite AND (Warranty_Registered IS NULL OR NOT Warranty_Registered) "
                                            "AND id > ?",
                                            {after});
  if (!it) {
    nw::log::Errorf("Failed to iterate over devices: %v", it.error());
    (void)tx->Rollback();
    return ids;
  }
  while (it->Next()) {
    auto d = it->Value();
    if (!d) {
      nw::log::Errorf("Iterator Value error: %v", d.error());
      continue;
    }
    ids.push_back(d->DeviceID);
  }
  bool failed = false;
  if (auto e = it->Err(); !e) {
    nw::log::Errorf("Failed to iterate over devices: %v", e.error());
    failed = true;
  }
  (void)it->Close();
  (void)tx->Rollback();
  // A listing that failed sends nothing.
  if (failed) ids.clear();
  return ids;
}

std::vector<types::Device> Handler::readDevices(const std::vector<std::string>& ids) {
  std::vector<types::Device> out;
  const std::set<std::string> wanted(ids.begin(), ids.end());
  auto tx = events_->Begin(false);
  if (!tx) {
    nw::log::Errorf("Failed to iterate over devices: %v", tx.error());
    return out;
  }
  auto it = tx->Iterate<types::Device>();
  if (!it) {
    nw::log::Errorf("Failed to iterate over devices: %v", it.error());
    (void)tx->Rollback();
    return out;
  }
  std::map<std::string, types::Device> found;
  while (it->Next()) {
    auto d = it->Value();
    if (!d) {
      nw::log::Errorf("Iterator Value error: %v", d.error());
      continue;
    }
    if (wanted.count(d->DeviceID)) found.emplace(d->DeviceID, std::move(*d));
  }
  if (auto e = it->Err(); !e) nw::log::Errorf("Failed to iterate over devices: %v", e.error());
  (void)it->Close();
  (void)tx->Rollback();
  // In the order handed over.
  for (const auto& id : ids)
    if (auto f = found.find(id); f != found.end()) out.push_back(std::move(f->second));
  return out;
}

void Handler::worker(const Context& ctx) {
  Nanos pause = opts_.RetryMin;
  TimerHandle retry;
  while (wake_.Wait(ctx)) {
    retry.Stop();
    const bool ok = run(ctx);
    {
      std::lock_guard l(mu_);
      busy_ = 0;
    }
    if (ctx.Done()) break;
    if (ok) {
      pause = opts_.RetryMin;
      continue;
    }
    retry = opts_.Time->AfterFunc(pause, [this] { wake_.Raise(); });
    pause = std::min<Nanos>(pause * 2, std::max<Nanos>(opts_.RetryMax, opts_.RetryMin));
  }
  retry.Stop();
}

bool Handler::run(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (!tlsPublisher_) {
      // Nothing can go before the publisher is set: the IDs wait for it.
      nw::log::Warnf("Failed to register devices for extended warranty: %v",
                     Errorf("unable to register warranty. tlsPublisher is nil"));
      return true;
    }
  }
  for (;;) {
    std::vector<std::string> ids;
    {
      std::lock_guard l(mu_);
      ids.swap(pending_);
      busy_ = 1;
    }
    if (ids.empty()) break;
    auto devices = readDevices(ids);
    if (auto r = registerDevicesRequest(ctx, devices); !r) {
      nw::log::Warnf("Failed to register devices for extended warranty: %v", r.error());
      // Tried again with the next run, before anything handed over since.
      std::lock_guard l(mu_);
      std::set<std::string> have(ids.begin(), ids.end());
      for (auto& id : pending_)
        if (have.insert(id).second) ids.push_back(std::move(id));
      pending_ = std::move(ids);
      return false;
    }
    if (ctx.Done()) return true;
  }
  // The site devices still unregistered, a page at a time. A device the
  // service did not answer stays for a later run.
  std::string after;
  for (;;) {
    auto ids = UnregisteredDevices(after, std::max<int64_t>(opts_.SweepPage, 1));
    if (ids.empty()) return true;
    after = ids.back();
    if (auto r = registerDevicesRequest(ctx, readDevices(ids)); !r) {
      nw::log::Warnf("Failed to register devices for extended warranty: %v", r.error());
      return false;
    }
    if (ctx.Done()) return true;
  }
}

void Handler::observeSystemLogEvents(const Context& ctx) {
  while (auto ev = logStream_->WaitNext(ctx)) {
    if (ev->EventOperation == eventsource::eventOperation::Deleted) continue;
    const auto* e = ev->AfterAs<types::LogEntry>();
    if (!e || !e->Why || *e->Why != types::LogEntryWhy::USER_ATTACHED_TO_NW || !e->Who) continue;
    // The run's search finds the unregistered devices.
    wake_.Raise();
  }
}

Result<RegisterResponse> Handler::registerDevicesSingleRequest(const Context& ctx,
                                                               const std::vector<types::Device>& devices) {
  std::optional<cloud::TLSPublisher> pub;
  {
    std::lock_guard l(mu_);
    pub = tlsPublisher_;
  }
  if (!pub) return Err("unable to register warranty. tlsPublisher is nil");
  if (devices.empty()) return RegisterResponse{};
  std::string body;
  try {
    body = RegisterBody(devices, organizationID_, siteVersion_);
  } catch (const std::exception& e) {
    return Err("failed to marshal body: %w", Errorf("%s", std::string(e.what())));
  }
  std::string base =
      opts_.BaseURL.empty() ? pub->publisher()->ServiceURL(cloudenv::service::SoftwareDelivery) : opts_.BaseURL;
  cloud::PublishData d{.Data = body, .Digest = Base64Encode(crypto::SHA512(body)),
                       .URL = base + "/warranty-register-device-v1", .HTTPRequestMethod = "POST",
                       .ContentType = "", .ContentEncoding = false, .Ctx = ctx};
  auto resp = pub->PublishSignedRequestAndReturnBody(d);
  if (!resp) return Err("failed to do request: %w", resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    std::string text = cloud::ReadBodyPrefix(*resp);
    return Err("got non-200 status: %d, error: %s", resp->StatusCode, text);
  }
  auto text = resp->Body->ReadAll(16u << 20);
  resp->Body->Close();
  if (!text) return Err("failed to decode response body: %v", text.error());
  auto parsed = ParseRegisterResponse(*text);
  if (!parsed) return Err("failed to decode response body: %v", parsed.error());
  return parsed;
}

Result<void> Handler::registerDevicesRequest(const Context& ctx, const std::vector<types::Device>& devices) {
  std::vector<types::Device> pending = devices;
  Nanos estimated = std::chrono::seconds(1);
  int counter = 0;
  bool first = true;
  while (estimated > Nanos::zero() && !pending.empty()) {
    auto answer = registerDevicesSingleRequest(ctx, pending);
    if (!answer) return Unexpected(answer.error());
    estimated = std::chrono::seconds(answer->estimatedSecondsUntilRegistrationIsReady);
    std::map<std::string, const ResponseDevice*> bySerial;
    for (const auto& d : answer->devices) bySerial.emplace(d.serial, &d);
    std::vector<types::Device> still;
    for (auto& d : pending) {
      auto it = bySerial.find(ToUpper(d.DeviceID));
      if (it == bySerial.end()) {
        still.push_back(std::move(d));
        continue;
      }
      types::Device facts;
      facts.DeviceID = d.DeviceID;
      facts.Warranty = WarrantyFacts(it->second->warranty);
      nw::log::Debugf("Registered device %s for extended warranty, InfoMissing %v", d.DeviceID, facts.Warranty->InfoMissing);
      auto tx = events_->MustBegin(true);
      tx.MustPut(facts);
      tx.MustCommit();
    }
    pending = std::move(still);
    // Nothing left to ask for: the run ends now instead of after a wait
    // that would only hold up the next run.
    if (estimated <= Nanos::zero() || pending.empty()) break;

    Nanos wait;
    if (counter >= 10) {
      nw::log::Warnf("Asked for Warranty info %d times. Waiting %v before asking again", counter, opts_.LongPause);
      counter = 0;
      wait = opts_.LongPause;
    } else {
      wait = first ? estimated : std::max(estimated, Nanos(opts_.MinimumRetryDuration));
      ++counter;
    }
    first = false;
    if (!opts_.Time->Sleep(ctx, wait)) return {};
  }
  nw::log::Debugf("Registered %d devices for extended warranty", devices.size());
  return {};
}

}  // namespace nw::warranty
