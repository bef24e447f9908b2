#pragma once
// The contract between the policy engine and the settings handlers. The
// engine never reads or writes a device setting itself: every kind of
// setting of a policy's settings block is served by exactly one handler,
// registered before the engine starts, which checks one device against one
// policy and, where adjusting is allowed, changes the device.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/types/device.hpp"
#include "storage/types/policy.hpp"
#include "util/context.hpp"

namespace nw::policy {

// What a check found.
enum class deviceCheckStatus : int {
  DeviceSettingMatch = 0,               // the device already has the policy's value
  DeviceSettingMismatchAdjust = 1,      // differs, and the handler can adjust it
  DeviceSettingMismatchNoAdjust = 2,    // differs, and cannot be adjusted
  DeviceSettingCheckFailed = 3,         // the check itself failed
  DeviceSettingDeviceNotSupported = 4,  // the device lacks the feature: nothing to do
  DeviceSettingDeviceNotAvailable = 5,  // the device did not answer
};
// The status's name in log lines; "UNKNOWN STATUS" for any other value.
std::string_view EnumName(deviceCheckStatus s);
// Whether the engine counts the status as satisfied (match, or not
// supported); any other value is not, and an unknown one logs at ERROR.
bool deviceCheckStatusOk(deviceCheckStatus s);

enum class deviceAdjustStatus : int {
  DeviceAdjustSuccess = 0,
  DeviceAdjustFailed = 1,
  DeviceAdjustDeviceNotAvailable = 2,
};
std::string_view EnumName(deviceAdjustStatus s);  // "UNKNOWN STATUS" for any other value

struct CheckResult {
  deviceCheckStatus Status = deviceCheckStatus::DeviceSettingMatch;
  std::string Error;  // the reason users see as the setting's detailed status text
};

struct AdjustResult {
  deviceAdjustStatus Status = deviceAdjustStatus::DeviceAdjustSuccess;
  std::string Error;
};

// A test on a device record before and after a stored change: true calls
// for an immediate re-check of the device's policies that carry the setting.
using TriggerCondition = std::function<bool(const types::Device& before, const types::Device& after)>;

struct SettingsHandlerOptions {
  // Jobs whose policy carries the setting that may run at once, over all
  // devices; 0 counts as 1.
  uint32_t MaxParallelJobs = 0;
  // A job of a policy that carries the setting starts only while every
  // device with a running job is of the same execution category.
  bool UtilizePolicyExecutionCategories = false;
  TriggerCondition ExtraTriggerCondition;  // may be empty
};

// Why a job runs, handed to both execute operations.
struct Trigger : types::NamedText<Trigger> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "Trigger";
};
namespace trigger {
inline const Trigger API = "API";  // requested through the API: adjusting is always allowed
inline const Trigger MaintenanceWindow = "MAINTENANCE_WINDOW";  // the device's window is open
inline const Trigger Schedule = "SCHEDULE";                    // periodic checks and changes
}  // namespace trigger

// A settings handler. The execute operations may run for different devices
// at once (never two for one device); Options, the trigger condition,
// SettingsHasOverlap and String are called while the engine holds its queue
// lock, so they are quick and never call back into the engine.
class SettingsHandler {
 public:
  virtual ~SettingsHandler() = default;
  // Changes the device towards the policy's value; gives up when `ctx` ends.
  // `check` is what this handler's ExecuteCheck returned for the setting
  // earlier in the same job.
  virtual AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                                     const CheckResult& check, const Trigger& trigger) = 0;
  // Reads the device's state; changes nothing.
  virtual CheckResult ExecuteCheck(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                                   const Trigger& trigger) = 0;
  virtual SettingsHandlerOptions Options() = 0;
  // Whether one device must not carry both blocks, for this handler.
  virtual bool SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) = 0;
  // The display name in log lines.
  virtual std::string String() = 0;
};

// One entry of the registration table: a handler serving one setting kind,
// and the jobs now running whose policy carries that kind.
struct registeredSettingHandler {
  std::shared_ptr<SettingsHandler> handler;
  uint32_t threadsRunning = 0;
};

}  // namespace nw::policy
