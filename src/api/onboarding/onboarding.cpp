#include "api/onboarding/onboarding.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "api/middleware/middleware.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::onboarding {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::vector<std::string_view> kAcceptedFirmwareRules = {
    "LTS",
    "LATEST",
    "LATEST_LTS",
    "TUZO_MASTER",
    "TUZO_WEEKLY_ASAP",
    "TUZO_WEEKLY_CANDIDATE",
    "VEXOOS_BETA",
    "VEXOOS_ALPHA_DAILY",
    "VEXOOS_ALPHA_WEEKLY",
    "VEXOOS_ALPHA_WEEKLY_CANDIDATE",
    "VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE",
    "BETA_CHANNEL_ASAP",
    "BETA_CHANNEL_NIGHTLY",
    "LTS_2020_WEEKLY_CANDIDATE",
    "LTS_2022_WEEKLY_CANDIDATE",
    "LTS_2024_WEEKLY_CANDIDATE",
};

namespace {

constexpr auto kFieldPoll = std::chrono::seconds(2);
constexpr auto kFieldWait = std::chrono::minutes(5);
constexpr auto kPerAppWait = std::chrono::minutes(5);
constexpr auto kRemoteAccessPoll = std::chrono::seconds(5);
constexpr auto kRemoteAccessWait = std::chrono::minutes(5);

// --- decoding: keys without regard to case, null as absent --------------------------

const json* Member(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), name)) return i->is_null() ? nullptr : &*i;
  return nullptr;
}

Error TypeError(const json& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), field, want);
}

Result<void> Text(const json& obj, std::string_view name, std::string& out) {
  const json* v = Member(obj, name);
  if (!v) return {};
  if (!v->is_string()) return Unexpected(TypeError(*v, name, "string"));
  out = v->get<std::string>();
  return {};
}
Result<void> OptText(const json& obj, std::string_view name, std::optional<std::string>& out) {
  const json* v = Member(obj, name);
  if (!v) return {};
  if (!v->is_string()) return Unexpected(TypeError(*v, name, "string"));
  out = v->get<std::string>();
  return {};
}
Result<void> Bool(const json& obj, std::string_view name, bool& out) {
  const json* v = Member(obj, name);
  if (!v) return {};
  if (!v->is_boolean()) return Unexpected(TypeError(*v, name, "bool"));
  out = v->get<bool>();
  return {};
}
Result<void> Int(const json& obj, std::string_view name, int64_t& out) {
  const json* v = Member(obj, name);
  if (!v) return {};
  if (!v->is_number_integer()) return Unexpected(TypeError(*v, name, "int"));
  out = v->get<int64_t>();
  return {};
}
// The object under `name`, or none; a value that is no object fails.
Result<const json*> Object(const json& obj, std::string_view name) {
  const json* v = Member(obj, name);
  if (!v) return nullptr;
  if (!v->is_object()) return Unexpected(TypeError(*v, name, "object"));
  return v;
}

#define NW_TRY(expr)                             \
  do {                                           \
    if (auto r_ = (expr); !r_) return Unexpected(r_.error()); \
  } while (0)

Result<Parameters> DecodeParameters(const json& p) {
  Parameters out;
  NW_TRY(OptText(p, "id", out.OnboardingID));
  auto site = Object(p, "siteSettings");
  if (!site) return Unexpected(site.error());
  if (*site) {
    SiteSettings s;
    NW_TRY(OptText(**site, "siteName", s.SiteName));
    NW_TRY(Bool(**site, "enableCommunicationAgent", s.EnableCommunicationAgent));
    if (const json* dm = Member(**site, "deviceManagement")) {
      if (!dm->is_array()) return Unexpected(TypeError(*dm, "deviceManagement", "[]string"));
      std::vector<std::string> list;
      for (const auto& e : *dm) {
        if (!e.is_string()) return Unexpected(TypeError(e, "deviceManagement", "string"));
        list.push_back(e.get<std::string>());
      }
      s.DeviceManagement = std::move(list);
    }
    out.siteSettings = std::move(s);
  }
  auto rtc = Object(p, "webRtc");
  if (!rtc) return Unexpected(rtc.error());
  if (*rtc) {
    WebRTCSettings w;
    NW_TRY(Bool(**rtc, "webRtcDataTunnelEnabled", w.WebRtcDataTunnelEnabled));
    NW_TRY(Bool(**rtc, "webRtcAudioEnabled", w.WebRtcAudioEnabled));
    NW_TRY(Bool(**rtc, "webRtcExportEnabled", w.WebRtcExportEnabled));
    out.webRTCSettings = w;
  }
  auto fw = Object(p, "firmware");
  if (!fw) return Unexpected(fw.error());
  if (*fw) {
    FirmwareSettings f;
    NW_TRY(Text(**fw, "firmwarePolicyRule", f.FirmwarePolicyRule));
    NW_TRY(Bool(**fw, "useTrackedVexoOs", f.UseTrackedVexoOs));
    NW_TRY(Int(**fw, "deviceSoftwareUpdateDelayMinutes", f.DeviceSoftwareUpdateDelayMinutes));
    if (f.DeviceSoftwareUpdateDelayMinutes < 0 || f.DeviceSoftwareUpdateDelayMinutes > 1'000'000)
      return Err("json: deviceSoftwareUpdateDelayMinutes %d out of range", f.DeviceSoftwareUpdateDelayMinutes);
    out.firmwareSettings = std::move(f);
  }
  auto uv = Object(p, "uvros");
  if (!uv) return Unexpected(uv.error());
  if (*uv) {
    UvroSettings u;
    if (const json* ids = Member(**uv, "ids")) {
      if (!ids->is_array()) return Unexpected(TypeError(*ids, "ids", "[]int"));
      for (const auto& e : *ids) {
        if (!e.is_number_integer() || e.get<int64_t>() < INT32_MIN || e.get<int64_t>() > INT32_MAX)
          return Unexpected(TypeError(e, "ids", "int"));
        u.IDs.push_back(static_cast<int>(e.get<int64_t>()));
      }
    }
    out.uvroSettings = std::move(u);
  }
  return out;
}

// Whether two records list the same installed apps (IDs, versions, states).
bool SameApps(const types::Device& a, const types::Device& b) {
  static const std::vector<types::InstalledApplication> none;
  const auto& x = a.InstalledApplications ? *a.InstalledApplications : none;
  const auto& y = b.InstalledApplications ? *b.InstalledApplications : none;
  if (a.InstalledApplications.has_value() != b.InstalledApplications.has_value() || x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i].ID != y[i].ID || x[i].Name != y[i].Name || x[i].Version != y[i].Version || x[i].Status != y[i].Status)
      return false;
  return true;
}

ojson StepsJSON(const StepStatus& s) {
  ojson o = ojson::object();
  if (!s.SiteSettingsStep.empty()) o["siteSettings"] = s.SiteSettingsStep;
  if (!s.WebRTCStep.empty()) o["webRtcSettings"] = s.WebRTCStep;
  if (!s.UvroStep.empty()) o["uvroSettings"] = s.UvroStep;
  if (!s.FirmwareStep.empty()) o["firmwareSettings"] = s.FirmwareStep;
  return o;
}

void abort(http::ResponseWriter& w, const std::string& message) {
  nw::log::Warnf("%s", message);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(http::StatusBadRequest);
  (void)w.Write(message + "\n");
}

std::string Closed() { return JSONText(ojson{{"closed", true}}); }

}  // namespace

Result<Input> DecodeInput(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Err("invalid character in JSON input");
  if (!j.is_object()) return Unexpected(TypeError(j, "", "onboarding.Input"));
  Input in;
  NW_TRY(Text(j, "action", in.Action));
  auto p = Object(j, "parameters");
  if (!p) return Unexpected(p.error());
  if (*p) {
    auto params = DecodeParameters(**p);
    if (!params) return Unexpected(params.error());
    in.parameters = std::move(*params);
  }
  return in;
}

Result<void> verifyOnboardingInput(const Parameters& p) {
  auto refuse = [](Error e) -> Result<void> {
    nw::log::Warnf("%v", e);
    return Unexpected(std::move(e));
  };
  if (!p.siteSettings) return refuse(Errorf("siteSettings is a required input field"));
  for (const auto& v : p.siteSettings->DeviceManagement.value_or(std::vector<std::string>{}))
    if (v != types::kDeviceManagementMandatoryUpdate && v != types::kDeviceManagementUnmanaged)
      return refuse(Errorf("invalid deviceManagement value %q", v));
  if (p.firmwareSettings &&
      std::find(kAcceptedFirmwareRules.begin(), kAcceptedFirmwareRules.end(), p.firmwareSettings->FirmwarePolicyRule) ==
          kAcceptedFirmwareRules.end())
    return refuse(Errorf("firmware rule %s is not a valid option", p.firmwareSettings->FirmwarePolicyRule));
  if (p.uvroSettings)
    for (int id : p.uvroSettings->IDs)
      if (types::makers::IsNodewardAppID(id))
        return refuse(Errorf("selected appID %d is the quaybox or cellbox app id. We do not allow installing it as an "
                             "additional UVRO",
                             id));
  return {};
}

std::shared_ptr<Handler> Handler::New(Deps deps) {
  if (!deps.time) deps.time = SystemTime();
  return std::shared_ptr<Handler>(new Handler(std::move(deps)));
}

Handler::~Handler() { (void)Stop(); }

Result<void> Handler::Stop(Nanos bound) { return runs_.Stop(bound); }

std::pair<std::string, http::Handler> Handler::Routes() {
  auto router = std::make_shared<http::Router>();
  // The handler lives as long as the route group: the start-up keeps both.
  router->Handle("POST", "/", [this](http::ResponseWriter& w, http::Request& r) { Onboard(w, r); });
  router->Handle("POST", "", [this](http::ResponseWriter& w, http::Request& r) { Onboard(w, r); });
  http::Handler h = router->AsHandler();
  return {"/onboard", apimiddleware::MaxPostBodySizeAllowed(std::move(h))};
}

void Handler::Onboard(http::ResponseWriter& w, http::Request& r) {
  auto closed = [&] {
    nw::log::Debugf("Received request to %v but api is closed, ignoring request", r.Target);
    (void)w.Write(Closed());
  };
  {
    MutexLock l(lock_);
    if (!apiActive_) return closed();
  }
  // The body is read and checked before the lock is taken, and the answer
  // written after it is let go: a slow client holds up no other request,
  // nor the firmware deployments that wait on a run.
  auto body = http::ReadAll(r.Body());
  if (!body) return abort(w, Sprintf("unable to parse HTTP request: %v", body.error()));
  auto in = DecodeInput(*body);
  if (!in) return abort(w, Sprintf("cant unmarshal json request: %v", in.error()));

  auto needAdmin = [&]() -> bool {
    if (userauthorization::CallerIsValidatedAdmin(r)) return true;
    const auto* ops = userauthorization::Operations(r);
    std::string text = Sprintf("Insufficient privileges. User is %v, required %v",
                               ops ? *ops : std::vector<std::string>{}, userauthorization::kAdminOperation);
    nw::log::Warnf("%s", text);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(http::StatusForbidden);
    (void)w.Write(text + "\n");
    return false;
  };
  if (in->Action != "status" && in->Action != "onboard" && in->Action != "close")
    return abort(w, Sprintf("action '%s' is not a valid option. Valid actions are 'onboard' and 'status'", in->Action));
  if (in->Action != "status" && !needAdmin()) return;
  if (in->Action == "onboard") {
    if (auto ok = verifyOnboardingInput(in->parameters); !ok)
      return abort(w, Sprintf("invalid onboarding input: %v", ok.error()));
  }

  std::string answer;
  bool releaseDeployments = false;
  {
    MutexLock l(lock_);
    if (!apiActive_) {
      l.Unlock();
      return closed();
    }
    if (in->Action == "status") {
      answer = getStatus();
      // Firmware deployments wait while a run goes on; a finished run lets
      // them go (the run itself also switches the flag off when it ends).
      releaseDeployments = complete_ && !running_ && d_.dsdHandler;
    } else if (in->Action == "onboard") {
      auto started = startOnboard(in->parameters);
      if (!started) {
        l.Unlock();
        return abort(w, Sprintf("unable to start onboarding process: %v", started.error()));
      }
      answer = *started;
    } else {
      apiActive_ = false;
      answer = Closed();
    }
  }
  if (releaseDeployments) d_.dsdHandler->SetOnboardingRunning(false);
  if (auto wr = w.Write(answer); !wr) return abort(w, Sprintf("unable to write HTTP request: %v", wr.error()));
  nw::log::Debugf("Successful %s request to onboarding API", in->Action);
}

Result<std::string> Handler::startOnboard(const Parameters& p) {
  std::string answer = JSONText(ojson{{"started", true}, {"details", ""}, {"version", "1"}});
  if (!d_.dsdHandler) return Err("neither dsdHandler nor mdsdHandler are set");
  // One run at a time: a second run would write over the first one's steps.
  if (running_) return Err("an onboarding run is already in progress");
  runs_.Reap();
  // Every run starts from nothing: no earlier statuses, keys or error.
  status_ = {};
  edgeLinkPublicKey_.clear();
  webRtcPublicKey_.clear();
  errorMessage_.clear();
  complete_ = false;
  if (p.OnboardingID) deviceProfileID_ = *p.OnboardingID;
  running_ = true;
  auto started = runs_.Go(d_.ctx, "onboarding", [this, p](const Context& ctx) { runOnQuaybox(ctx, p); });
  if (!started) {
    running_ = false;
    return Err("error when starting the onboarding run: %w", started.error());
  }
  return answer;
}

void Handler::writeOnboarding(std::string_view state) {
  std::string profile;
  {
    MutexLock l(lock_);
    profile = deviceProfileID_;
  }
  types::Site s;
  s.Onboarding = types::Onboarding{profile, types::OnboardingStatus(std::string(state))};
  d_.siteHandler->MustUpdateSite(std::move(s));
}

void Handler::setStep(const std::string& step, const std::string& status) {
  if (step == kStepSite)
    status_.SiteSettingsStep = status;
  else if (step == kStepWebRTC)
    status_.WebRTCStep = status;
  else if (step == kStepFirmware)
    status_.FirmwareStep = status;
  else if (step == kStepUvro)
    status_.UvroStep = status;
  else
    nw::log::Warnf("this message should not be triggered, a non existent step %s with key %s was given to updateStatus",
                   status, step);
}

void Handler::updateStatus(const std::vector<std::pair<std::string, std::string>>& steps) {
  MutexLock l(lock_);
  for (const auto& [step, status] : steps) setStep(step, status);
}

void Handler::markComplete() {
  {
    MutexLock l(lock_);
    complete_ = true;
  }
  writeOnboarding(types::kOnboardingCompleted);
}

void Handler::updateStatusWithErrorMessage(const std::string& step, const std::string& message) {
  {
    MutexLock l(lock_);
    setStep(step, kError);
    complete_ = true;
    errorMessage_ = message;
  }
  // A failed run is "FAILED" only: never a passing "COMPLETED" first.
  writeOnboarding(types::kOnboardingFailed);
}

void Handler::finish() {
  std::function<void()> done;
  {
    MutexLock l(lock_);
    running_ = false;
    if (!doneGiven_) {
      doneGiven_ = true;
      done = d_.done;
    }
  }
  if (done) done();
  // Firmware deployments go ahead once the run has ended, whatever its
  // outcome and whether anybody asks for its status.
  d_.dsdHandler->SetOnboardingRunning(false);
}

void Handler::runOnQuaybox(const Context& ctx, Parameters p) {
  struct Finish {
    Handler* h;
    ~Finish() { h->finish(); }
  } finishing{this};
  const SteadyTime start = d_.time->Steady();

  // initializeOnboardingStates
  writeOnboarding(types::kOnboardingInProgress);
  {
    MutexLock l(lock_);
    if (p.siteSettings)
      setStep(kStepSite, kPending);
    else
      nw::log::Warnf("this message should not be triggered. Site settings in onboarding must be non-nil according to "
                     "inputValidator");
    if (p.webRTCSettings) setStep(kStepWebRTC, kPending);
    if (p.firmwareSettings) setStep(kStepFirmware, kPending);
    if (p.uvroSettings) setStep(kStepUvro, kPending);
  }
  d_.dsdHandler->SetOnboardingRunning(true);
  if (!p.siteSettings) {
    updateStatusWithErrorMessage(kStepSite, "siteSettings is a required input field");
    return;
  }

  std::vector<std::string> deviceManagement = p.siteSettings->DeviceManagement.value_or(std::vector<std::string>{});
  if (deviceManagement.empty()) deviceManagement = {std::string(types::kDeviceManagementUnmanaged)};
  d_.dsdHandler->ApplyDeviceManagement(deviceManagement);

  auto ids = d_.devicesHandler->GetAllSiteDeviceIDs();
  if (ids.size() != 1) {
    std::string msg = Sprintf(
        "It is required that exactly one device (the host) device is added to the site in order to run onboarding "
        "(count: %d)",
        ids.size());
    nw::log::Warnf("%s", msg);
    updateStatusWithErrorMessage(kStepSite, msg);
    return;
  }
  const std::string host = ids.front();

  if (auto ok = waitForDeviceFieldsToBeSet(ctx, host); !ok) {
    std::string msg = Sprintf("Failed while waiting for necessary device fields to be set: %v", ok.error());
    nw::log::Errorf("%s", msg);
    updateStatusWithErrorMessage(kStepSite, msg);
    return;
  }

  nw::log::Infof("Begin onboarding site setup");
  updateStatus({{kStepSite, kStarted}});
  auto key = runSiteSettings(*p.siteSettings, deviceManagement);
  if (!key) {
    nw::log::Warnf("%v", key.error());
    updateStatusWithErrorMessage(kStepSite, key.error().Message());
    return;
  }
  {
    MutexLock l(lock_);
    edgeLinkPublicKey_ = *key;
    setStep(kStepSite, kCompleted);
  }

  if (p.uvroSettings) {
    updateStatus({{kStepUvro, kStarted}});
    if (auto ok = runUvroSettings(ctx, host, p.uvroSettings->IDs); !ok) {
      nw::log::Warnf("%v", ok.error());
      updateStatusWithErrorMessage(kStepUvro, ok.error().Message());
      return;
    }
    updateStatus({{kStepUvro, kCompleted}});
  }

  if (p.firmwareSettings) {
    nw::log::Infof("Begin onboarding FW setup");
    updateStatus({{kStepFirmware, kStarted}});
    if (auto ok = runFirmwareSettings(*p.firmwareSettings); !ok) {
      nw::log::Warnf("%v", ok.error());
      updateStatusWithErrorMessage(kStepFirmware, ok.error().Message());
      return;
    }
    updateStatus({{kStepFirmware, kCompleted}});
  }

  if (p.webRTCSettings) {
    nw::log::Infof("Begin onboarding WebRTC setup");
    updateStatus({{kStepWebRTC, kStarted}});
    auto rtcKey = runWebRtcSettings(ctx, host, *p.webRTCSettings);
    if (!rtcKey) {
      nw::log::Warnf("%v", rtcKey.error());
      updateStatusWithErrorMessage(kStepWebRTC, rtcKey.error().Message());
      return;
    }
    MutexLock l(lock_);
    webRtcPublicKey_ = *rtcKey;
    setStep(kStepWebRTC, kCompleted);
  }

  markComplete();
  double seconds = std::chrono::duration<double>(d_.time->Since(start)).count();
  nw::log::Infof("All configured onboarding steps completed successfully in %f seconds", seconds);
}

Result<void> Handler::waitForDeviceFieldsToBeSet(const Context& ctx, const std::string& deviceID) {
  const SteadyTime first = d_.time->Steady();
  for (;;) {
    auto [device, found] = d_.devicesHandler->GetDevice(deviceID);
    if (!found) return Err("device not obtainable from database");
    if (!device.HardwareID.value_or("").empty() && !device.FirmwareVersion.value_or("").empty()) return {};
    if (d_.time->Since(first) >= kFieldWait) return Err("timed out after 5 minutes");
    if (!d_.time->Sleep(ctx, kFieldPoll)) {
      if (ctx.Done()) return Unexpected(ctx.Err().value_or(Errorf("context canceled")));
    }
  }
}

Result<std::string> Handler::runSiteSettings(const SiteSettings& s, const std::vector<std::string>& deviceManagement) {
  if (!d_.remoteAccessHandler) return Err("error when generating public key for EdgeLink (remote access): %v",
                                         Errorf("remote access is not available"));
  auto key = d_.remoteAccessHandler->ProvisionNewKeys();
  if (!key) return Err("error when generating public key for EdgeLink (remote access): %v", key.error());

  types::Site site;
  site.ID = d_.siteHandler->SiteID();
  if (s.SiteName) site.Name = *s.SiteName;
  if (s.EnableCommunicationAgent) site.CommunicationAgentEnabled = true;
  site.DeviceManagement = deviceManagement;
  auto tx = d_.eventSourceHandler->MustBegin(true);
  if (auto put = tx.Put(site); !put) {
    (void)tx.Rollback();
    return Err("issue starting eventsource tx when updating siteName %v", put.error());
  }
  tx.MustCommit();
  return *key;
}

Result<void> Handler::runUvroSettings(const Context& ctx, const std::string& hostDevice, const std::vector<int>& ids) {
  // Opened before anything is deployed, so that no change is missed.
  auto stream = d_.eventSourceHandler->ObserveRealtime<types::Device>();
  if (auto ok = d_.dsdHandler->DeployApplications({{hostDevice, ids}}); !ok)
    return Err("failed to deploy additional applications: %v", ok.error());
  // removePrebundledApplications: IDs the supported list does not know stay.
  std::vector<int> verify;
  auto supported = d_.dsdHandler->SupportedApplications();
  for (int id : ids) {
    bool prebundled = std::any_of(supported.begin(), supported.end(),
                                  [id](const types::SupportedApplication& a) { return a.ID == id && a.IsPrebundled; });
    if (!prebundled) verify.push_back(id);
  }
  return verifyApplicationInstall(ctx, stream, hostDevice, verify);
}

Result<void> Handler::verifyApplicationInstall(const Context& ctx, eventsource::EventStream& stream,
                                               const std::string& deviceID, const std::vector<int>& appIDs) {
  auto [deadline, cancel] = WithTimeoutOn(ctx, kPerAppWait * static_cast<int64_t>(appIDs.size()), *d_.time);
  std::map<int, std::string> statuses;
  for (int id : appIDs) statuses[id] = "";
  auto refresh = [&](const types::Device& d) {
    for (const auto& a : d.InstalledApplications.value_or(std::vector<types::InstalledApplication>{}))
      if (statuses.count(a.ID)) statuses[a.ID] = std::string(a.Status);
  };
  auto allRunning = [&] {
    return std::all_of(statuses.begin(), statuses.end(), [](const auto& kv) { return kv.second == "Running"; });
  };
  if (auto [d, found] = d_.devicesHandler->GetDevice(deviceID); found) refresh(d);
  for (;;) {
    if (allRunning()) {
      cancel();
      return {};
    }
    auto ev = stream.WaitNext(deadline);
    if (!ev) break;
    if (ev->EventOperation != eventsource::eventOperation::Updated) continue;
    const auto* before = ev->BeforeAs<types::Device>();
    const auto* after = ev->AfterAs<types::Device>();
    if (!after || after->DeviceID != deviceID) continue;
    if (before && SameApps(*before, *after)) continue;
    refresh(*after);
  }
  cancel();
  if (ctx.Done()) return Unexpected(ctx.Err().value_or(Errorf("context canceled")));
  auto [d, found] = d_.devicesHandler->GetDevice(deviceID);
  if (found) refresh(d);
  if (allRunning()) return {};
  std::map<std::string, std::string> shown;
  for (const auto& [id, st] : statuses) shown[std::to_string(id)] = st;
  nw::log::Infof("Stats on timed out uvro install %v", shown);
  std::vector<std::string> installed;
  for (const auto& a : d.InstalledApplications.value_or(std::vector<types::InstalledApplication>{}))
    installed.push_back(a.String());
  return Err("verification of application install timed out: installed applications: %v", installed);
}

Result<void> Handler::runFirmwareSettings(const FirmwareSettings& f) {
  dsddbsettings::saveDBSetting(*d_.db, "DSD.UseTrackedVexoOs", f.UseTrackedVexoOs);
  if (!f.FirmwarePolicyRule.empty()) {
    auto rule = types::ConvertStringToRecommendedFirmwareRule(f.FirmwarePolicyRule);
    std::string text(rule);
    if (text == "LTS" || text == "LATEST" || text == "LATEST_LTS")
      dsddbsettings::SaveRecommendedFirmwareRule(*d_.db, text);
    else
      nw::log::Warnf("Onboarding template tried to set firmware policy rule %q which is not supported on an Quaybox",
                     f.FirmwarePolicyRule);
  }
  d_.dsdHandler->SetDeviceSoftwareUpdateDelay(std::chrono::minutes(f.DeviceSoftwareUpdateDelayMinutes));
  if (auto ok = d_.dsdHandler->SetAutomatedFirmwareUpgrades(true); !ok)
    return Err("unable to set automated fiw upgrades on cellbox: %v", ok.error());
  return {};
}

Result<std::string> Handler::runWebRtcSettings(const Context& ctx, const std::string& hostDevice,
                                               const WebRTCSettings& w) {
  types::DeviceRemoteAccessStatusAndConfig config;
  config.RemoteAccessID = hostDevice;
  config.Status = types::RemoteAccessStatus::EnabledOffline;
  config.AccessPermissions = types::DeviceRemoteAccessPermissions{true, w.WebRtcAudioEnabled, w.WebRtcDataTunnelEnabled};
  auto [device, found] = d_.devicesHandler->GetDevice(hostDevice);
  if (!found) return Err("unable to find device in repository despite being successfully added to the site");
  nw::log::Infof("Installing and configuring WebRTC UVRO for device remote access");
  if (!d_.remoteAccessDeviceHandler) return Err("remote access of devices is not available");
  d_.remoteAccessDeviceHandler->InstallAndProvisionDeviceRemoteAccess(config, device);

  // waitForRemoteAccessProvisioned
  const SteadyTime first = d_.time->Steady();
  for (;;) {
    auto [d, ok] = d_.devicesHandler->GetDevice(hostDevice);
    if (!ok)
      return Err("unable to find device in repository despite being successfully added to the site (post-WebRTC UVRO "
                 "kickoff)");
    if (d.RemoteAccessStatus && !d.RemoteAccessStatus->PubKey.value_or("").empty()) return *d.RemoteAccessStatus->PubKey;
    if (d_.time->Since(first) >= kRemoteAccessWait) break;
    if (!d_.time->Sleep(ctx, kRemoteAccessPoll) && ctx.Done()) return Unexpected(ctx.Err().value_or(Errorf("context canceled")));
  }
  return Err("timeout reached when installing WebRTC UVRO for device remote access");
}

std::string Handler::statusErrorForm() {
  return JSONText(ojson{{"complete", complete_},
                        {"connectedToCloud", false},
                        {"onboardingStatus", StepsJSON(status_)},
                        {"details", errorMessage_},
                        {"onboardingId", deviceProfileID_},
                        {"edgeLinkPublicKey", ""},
                        {"webRtcPublicKey", ""}});
}

std::string Handler::getStatus() {
  if (!errorMessage_.empty()) return statusErrorForm();
  ojson out{{"complete", complete_},
            {"connectedToCloud", d_.siteHandler && d_.siteHandler->CloudConnected()},
            {"onboardingStatus", StepsJSON(status_)},
            {"details", ""},
            {"onboardingId", deviceProfileID_},
            {"edgeLinkPublicKey", ""},
            {"webRtcPublicKey", ""}};
  if (complete_ && !running_) {
    if (!edgeLinkPublicKey_.empty()) {
      out["edgeLinkPublicKey"] = edgeLinkPublicKey_;
      if (d_.remoteAccessHandler && d_.remoteAccessHandler->Status() == 0) {
        d_.remoteAccessHandler->Stop();
        auto ok = d_.remoteAccessHandler->EnableKey(edgeLinkPublicKey_);
        if (!ok) {
          nw::log::Warnf("%v", ok.error());
          setStep(kStepSite, kError);
          errorMessage_ = ok.error().Message();
          return statusErrorForm();
        }
        d_.remoteAccessHandler->Start();
      }
    }
    if (!webRtcPublicKey_.empty()) out["webRtcPublicKey"] = webRtcPublicKey_;
  }
  return JSONText(out);
}

}  // namespace nw::onboarding
