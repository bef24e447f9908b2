#include "policies/coresettings/handler.hpp"

#include "policies/coresettings/retryer.hpp"
#include "policies/coresettings/settings_handlers.hpp"
#include "policies/policy/handler.hpp"

namespace nw::coresettings {

namespace {

using types::VexoSettings;

// A template in which only the served field is set.
template <class T>
VexoSettings Template(std::optional<T> VexoSettings::*field, T value) {
  VexoSettings s;
  s.*field = std::move(value);
  return s;
}

}  // namespace

Result<Settings> SettingsFromJSON(const nlohmann::json& j) {
  Settings s;
  if (!j.is_object()) return Err("core settings: expected an object");
  for (const auto& [key, value] : j.items()) {
    if (key == "korviExemptModels") {
      if (!value.is_array()) return Err("core settings: %q must be a list of texts", key);
      s.KorviExemptModels.clear();
      for (const auto& m : value) {
        if (!m.is_string() || m.get_ref<const std::string&>().empty())
          return Err("core settings: %q must be a list of texts", key);
        s.KorviExemptModels.push_back(m.get<std::string>());
      }
    } else if (key == "factoryDefaultRootPassword") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return Err("core settings: %q must be a text", key);
      s.FactoryDefaultRootPassword = value.get<std::string>();
    } else {
      return Err("core settings: unknown member %q", key);
    }
  }
  return s;
}

Handler::Handler(HandlerDeps d)
    : events_(std::move(d.events)),
      cgiParamHandler_(std::move(d.cgiParamHandler)),
      policies_(std::move(d.policies)),
      users_(std::move(d.users)),
      devices_(std::move(d.devices)),
      options_(std::move(d.options)),
      time_(options_.Time ? options_.Time : SystemTime()) {}

std::shared_ptr<Handler> Handler::New(HandlerDeps deps) { return std::shared_ptr<Handler>(new Handler(std::move(deps))); }

Result<void> Handler::Retry(const std::function<Result<void>()>& call, const std::string& deviceID) const {
  return retryer(call, kRetryCount, options_.RetryDelay, deviceID, *time_, RequestContext());
}

std::vector<Registration> Handler::Handlers() {
  auto self = shared_from_this();
  auto flag = [&](const char* name, std::optional<bool> VexoSettings::*field, const char* param, const char* yes,
                  const char* no) {
    return Registration{std::make_shared<boolSettingHandler>(self, name, field, param, yes, no),
                        Template(field, true)};
  };
  std::vector<settingConfig> audio{{"AudioSource.A0.AudioSupport", true, "yes", "no"},
                                   {"Audio.A0.Enabled", true, "yes", "no"}};
  for (int i = 1; i <= 7; ++i) audio.push_back({"Audio.A" + std::to_string(i) + ".Enabled", false, "yes", "no"});
  audio.push_back({"Audio.DuplexMode", false, "full", "get"});

  return {
      flag("Bonjour", &VexoSettings::Bonjour, "Network.Bonjour.Enabled", "yes", "no"),
      flag("Ftp", &VexoSettings::Ftp, "Network.FTP.Enabled", "yes", "no"),
      flag("SSH", &VexoSettings::SSH, "Network.SSH.Enabled", "yes", "no"),
      {std::make_shared<korviSettingHandler>(self), Template(&VexoSettings::KorviV2, types::KorviSetting::Off)},
      flag("Upnp", &VexoSettings::Upnp, "Network.UPnP.Enabled", "yes", "no"),
      flag("UpnpNatTraversal", &VexoSettings::UpnpNatTraversal, "Network.UPnP.NATTraversal.Enabled", "yes", "no"),
      flag("ZeroConf", &VexoSettings::ZeroConf, "Network.ZeroConf.Enabled", "yes", "no"),
      {std::make_shared<httpAuthenticationSettingHandler>(self),
       Template(&VexoSettings::HTTPAuthentication, types::HTTPAuthentication::Basic)},
      flag("AnonymousLogin", &VexoSettings::AnonymousLogin, "System.BoaProtViewer", "anonymous", "password"),
      flag("SystemLog", &VexoSettings::SystemLog, "System.AccessLog", "On", "Off"),
      {std::make_shared<listSettingHandler>(self, "Audio", &VexoSettings::Audio, std::move(audio)),
       Template(&VexoSettings::Audio, true)},
      {std::make_shared<rootPasswordSetting>(self), Template(&VexoSettings::RootPassword, std::string("marker"))},
  };
}

void Handler::RegisterHandlers(policy::Handler& engine) {
  for (auto& r : Handlers()) engine.RegisterHandler(std::move(r.handler), r.tmpl);
}

}  // namespace nw::coresettings
