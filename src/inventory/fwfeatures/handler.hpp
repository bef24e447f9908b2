#pragma once
// Firmware feature flags on the "alpha" track: the flags of every site
// device's firmware follow what the feature-flag service says for that
// device. For each site device with stored credentials the component reads
// the device's flags (featureflag.cgi), asks the service for the flags of
// the identity named by the device's serial number (with traits that
// describe the device and the site), and switches the device flags whose
// value differs. Once at start, then about once a day (22 h to 26 h apart).
// Nothing is stored in the nodeward.
//
//   fwfeatures::Handler h(registry, site.MachineID, mode::Current(), track, cloudClient,
//                         {.ServiceURL = table.MustServiceURL(cloudenv::service::FeatureFlags, env),
//                          .EnvironmentKey = *table.APIKey(cloudenv::service::FeatureFlags, env)});
//   if (track.Alpha()) h.Start(ctx);   // the first Start of the process runs; later ones do nothing

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deviceapi/deviceops/fetch.hpp"
#include "host/mode/mode.hpp"
#include "host/track/track.hpp"
#include "httpclient/http.hpp"
#include "storage/types/devicemodel.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::fwfeatures {

// What the component needs of the device registry: every site device with
// its catalogue entries, read from the store at each call.
class SiteDevices {
 public:
  virtual ~SiteDevices() = default;
  virtual std::vector<types::DeviceWithModel> AllDevicesPartOfSite() = 0;
};

struct featureFlag {
  std::string Name;
  bool Value = false;
  bool operator==(const featureFlag&) const = default;
};

// A trait of the service's identity; its value is a text, a boolean or an
// integer.
struct trait {
  std::string Key;
  nlohmann::ordered_json Value;
};

struct Options {
  // The feature-flag service's base URL; its identities endpoint is
  // "/api/v1/identities/" below it.
  std::string ServiceURL{};
  // Sent as "X-Environment-Key"; never logged.
  std::string EnvironmentKey{};
  TimeSourcePtr Time = SystemTime();
  // The extra minutes of the daily pause, 0 to 239; null: random.
  std::function<int()> ExtraMinutes{};
  // The authentication transport of the device requests; null: the
  // component's own, one for the whole process.
  std::shared_ptr<deviceops::fetch::AuthTransport> AuthTransport{};
  std::chrono::nanoseconds DeviceTimeout = std::chrono::seconds(60);
};

class Handler {
 public:
  Handler(std::shared_ptr<SiteDevices> devicesHandler, std::string machineID, mode::Mode mode, track::Track track,
          std::shared_ptr<const httpclient::Client> httpClient, Options options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The first call in the process starts the synchronisation loop under
  // `ctx`; every later call, on this or another handler, does nothing.
  // True when this call started it.
  bool Start(const Context& ctx);
  // Ends the loop (a request under way ends with it) and joins it.
  Result<void> Stop(Nanos bound = Nanos::max());

  // One synchronisation pass over the site devices.
  void syncOnce(const Context& ctx);
  Result<void> syncFlagsForDevice(const Context& ctx, const types::DeviceWithModel& device);
  std::vector<trait> buildTraitsList(const types::DeviceWithModel& device);
  Result<std::vector<featureFlag>> getFlagsmithFlags(const Context& ctx, const std::string& identifier,
                                                     const std::vector<trait>& traits);
  Result<std::vector<featureFlag>> getLocalFeatureFlags(const Context& ctx, const types::DeviceWithModel& device);
  Result<void> setLocalFeatureFlags(const Context& ctx, const std::vector<featureFlag>& flags,
                                    const types::DeviceWithModel& device);
  Result<deviceops::fetch::Client> newDeviceClient(const std::string& user, const std::string& password,
                                                   const std::string& address);

  // The pause before the next run: 1320 minutes and the extra ones.
  std::chrono::minutes nextPause();

 private:
  void syncRoutine(const Context& ctx);

  std::shared_ptr<SiteDevices> devicesHandler_;
  std::string machineID_;
  mode::Mode mode_;
  track::Track track_;
  std::shared_ptr<const httpclient::Client> httpClient_;
  Options options_;
  Group group_;
};

// The body of the service request: {"identifier", "traits": [{"trait_key",
// "trait_value"}...]}, members in ascending order of their names.
Result<std::string> buildFlagsmithJSON(const std::string& identifier, const std::vector<trait>& traits);
// "name(before -> after), ..." for every flag of `before` that `after`
// lists with another value.
std::string diffFlags(const std::vector<featureFlag>& before, const std::vector<featureFlag>& after);
// The local time in RFC 850 form: "Monday, 05-Jan-26 10:00:00 CET".
std::string RFC850(TimePoint t);
// A JSON value in the default text form of a decoded value ("map[code:1
// message:x]", "[a b]", "<nil>").
std::string ValueText(const nlohmann::json& v);

// The device's list answer: {"data": {"flags": [{"name", "value"}]}}, or
// its "error"; an entry that cannot be read refuses the whole list.
Result<std::vector<featureFlag>> parseFlagList(std::string_view text);
// The service's answer: {"flags": [{"feature": {"name"}, "enabled"}]}.
Result<std::vector<featureFlag>> parseFlagsmithAnswer(std::string_view text);

// The process-wide authentication transport of the component's device
// requests.
std::shared_ptr<deviceops::fetch::AuthTransport> SharedAuthTransport();

}  // namespace nw::fwfeatures
