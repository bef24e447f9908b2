#pragma once
// Firmware upload and the device's firmware management CGI: status, commit
// and rollback. A device with the management CGI receives the image with an
// upgrade command (how to roll back, reset and commit); one without it
// receives the image through the older upgrade CGI.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/jsonread.hpp"
#include "util/clock.hpp"
#include "util/timeutil.hpp"

namespace nw::quira::firmwaredeploy {

inline constexpr std::chrono::seconds kCommandTimeout{10};
inline constexpr const char* kManagementPath = "vexo-cgi/admin/firmwaremanagement.cgi";
inline constexpr const char* kUpgradePath = "vexo-cgi/admin/firmwareupgrade.cgi";

struct FirmwareManagementStatusData {
  std::string ActiveFirmwareVersion;
  std::string ActiveFirmwarePart;
  std::string InactiveFirmwareVersion;
  bool IsCommitted = false;  // a JSON boolean; any other JSON type fails the decoding
  std::optional<TimePoint> LastUpgradeAt;
};

using FirmwareManagementStatusError = jsonread::APIError;

// The management CGI's answer.
struct FirmwareManagementStatus {
  std::string APIVersion;
  std::string Context;
  std::string Method;
  std::optional<FirmwareManagementStatusData> Data;
  std::optional<FirmwareManagementStatusError> Error;
};

Result<FirmwareManagementStatus> ParseFirmwareManagementStatus(std::string_view json);

struct Options {
  int maxCommitAttempts = 10;
  std::chrono::nanoseconds commitRetryDuration = std::chrono::seconds(20);
  std::chrono::nanoseconds clientTimeout = std::chrono::seconds(1200);  // of an upload
  // Ends the pauses between commit attempts (the process's root context).
  nw::Context ctx = nw::Context::Background();
  // The clock of those pauses.
  nw::TimeSourcePtr time = nw::SystemTime();
};

// Whether the management CGI took the image, and how the upload ended.
struct InstallResult {
  bool UsedFirmwareManagement = false;
  Result<void> Status;
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::CgiHandler> httpClient, Options options = {})
      : httpClient_(std::move(httpClient)), options_(std::move(options)) {}

  // Streams `size` bytes of the image; a stream that fails, ends early or
  // runs longer fails the upload.
  InstallResult InstallFirmware(const Device& device, std::shared_ptr<httpclient::BodyReader> stream, int64_t size,
                                bool factoryDefault) const;
  Result<void> CommitInstall(const Device& device, bool retry) const;
  Result<void> RollbackFirmware(const Device& device) const;
  Result<FirmwareManagementStatusData> FirmwareManagementStatus(const Device& device) const;

  void LockDeploymentStart() { deploymentLock_.lock(); }
  void UnlockDeploymentStart() { deploymentLock_.unlock(); }

  // The result of one management command; on a device-reported error both
  // the failure and the decoded answer.
  struct CommandResult {
    std::optional<firmwaredeploy::FirmwareManagementStatus> Answer;
    std::optional<nw::Error> Err;
  };
  CommandResult firmwareManagementCommand(const Device& device, std::string_view method) const;

 private:
  std::shared_ptr<const cgi::CgiHandler> httpClient_;
  Options options_;
  std::mutex deploymentLock_;
};

// {"apiVersion":"1.0","method":"upgrade","params":{...}}: with a factory
// default autoRollback "never", factoryDefaultMode "hard", autoCommit
// "started"; without one "15", "none", "never".
std::string UpgradeCommand(bool factoryDefault);

// The upload answer of the management CGI: its "error" message (one leading
// blank removed) is the failure.
Result<void> parseManagementErr(std::string_view answer);
// The upload answer of the older CGI: the text after the first "Error:" up
// to a carriage return, another "Error:" or the end (one leading blank
// removed) is the failure.
Result<void> parseUpgradeErr(std::string_view answer);

}  // namespace nw::quira::firmwaredeploy
