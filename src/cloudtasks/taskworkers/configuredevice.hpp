#pragma once
// Task 8 CONFIGURE_DEVICE: a site device's time zone, time source and text
// overlay, written straight through the device operations library (no
// policy engine).

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudtasks/taskworkers/registry.hpp"
#include "deviceapi/deviceops/ops.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/context.hpp"

namespace nw::taskworkers {

// The configuration operations of one device's operations client.
class ConfigurationClient {
 public:
  virtual ~ConfigurationClient() = default;
  virtual bool Supports(std::initializer_list<deviceops::ops::Operation> operations) const = 0;
  virtual Result<void> SetTimeZone(const Context& ctx, std::string_view zone) = 0;
  virtual Result<void> SetNTP(const Context& ctx, bool disable, bool dhcp, const std::vector<std::string>& servers) = 0;
  virtual Result<void> SetTextOverlay(const Context& ctx, const deviceops::ops::TextOverlay& overlay) = 0;
};

// A client for one device and task from an already parsed base URL; it asks
// the device which API features it offers before it returns.
using ConfigurationClientFactory = std::function<Result<std::unique_ptr<ConfigurationClient>>(
    const Context& ctx, std::string_view username, std::string_view password, std::string_view baseURL)>;

// The library's numbers for the payload's overlay texts: 0 (unset) for an
// absent or unknown text.
deviceops::ops::TextOverlayColor LibraryColor(
    const std::optional<types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>& c);
deviceops::ops::TextOverlayPosition LibraryPosition(
    const std::optional<types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition>& p);

// The collected failures of one configuration, in step order: none is
// success, else "<n>error(s) occurred, <step>: <text>, ...".
struct StepFailure {
  std::string step;
  std::string text;
};
Result<void> CombineErrors(const std::vector<StepFailure>& failures);

// The configuration worker's own "unsupported": the device cannot do one of
// the three operations, and nothing was sent.
extern const Error ErrConfigurationUnsupported;

struct ConfigureDeviceOptions {
  Context Root = Context::Background();  // the device calls end with it
};

class ConfigureDevice : public types::TaskWorker<types::ConfigureDeviceTaskPayload> {
 public:
  ConfigureDevice(std::shared_ptr<AccountDevicesHandler> devices, ConfigurationClientFactory clients,
                  ConfigureDeviceOptions options = {});
  types::TaskEndStatus Perform(const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task) override;

 private:
  Result<void> configureDevice(const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task);

  std::shared_ptr<AccountDevicesHandler> devicesHandler;
  ConfigurationClientFactory clients_;
  ConfigureDeviceOptions o_;
};

// The real clients: over the process's device transport, with a 40 s limit
// per request and the header "Vexo-Orig-sw": "true".
inline constexpr std::chrono::seconds kConfigurationRequestTimeout{40};
ConfigurationClientFactory DeviceConfigurationClients();

}  // namespace nw::taskworkers
