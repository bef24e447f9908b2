#pragma once
// What firmware deployment needs beside the deployer's own state: the
// device's firmware operations (one interface, so a deployment can run
// against a recording fake as well as a device), the plan of versions to
// install, and the bookkeeping of one running deployment.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deviceapi/quira/device.hpp"
#include "deviceapi/quira/factorydefault.hpp"
#include "deviceapi/quira/firmwaredeploy.hpp"
#include "httpclient/http.hpp"
#include "storage/types/device.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::devicesoftwaredeployer {

// The device's firmware operations.
class FirmwareDeviceClient {
 public:
  virtual ~FirmwareDeviceClient() = default;
  // Streams `size` bytes of the image; `downgrade` sends it with a hard
  // factory default where the device manages its firmware.
  virtual quira::firmwaredeploy::InstallResult InstallFirmware(const quira::Device& device,
                                                               std::shared_ptr<httpclient::BodyReader> image,
                                                               int64_t size, bool downgrade) = 0;
  // Commits the running firmware, retrying as the upload client bounds it.
  virtual Result<void> CommitInstall(const quira::Device& device) = 0;
  virtual Result<void> RollbackFirmware(const quira::Device& device) = 0;
  virtual Result<quira::firmwaredeploy::FirmwareManagementStatusData> FirmwareManagementStatus(
      const quira::Device& device) = 0;
  virtual Result<void> HardFactoryDefault(const quira::Device& device) = 0;
};

// The device API's firmware upload client and factory default as that
// interface.
std::shared_ptr<FirmwareDeviceClient> DeviceFirmwareClient(
    std::shared_ptr<quira::firmwaredeploy::Handler> upload,
    std::shared_ptr<const quira::factorydefault::Handler> factoryDefault);

// The versions to install on the way to `target`: the selectable entries
// strictly between the current version and the target that are supported,
// recommended or mandatory for the device's major hardware ID, in the
// list's order, then the target.
std::vector<types::SelectableFirmware> versionsToDeploy(const std::vector<types::SelectableFirmware>& selectables,
                                                        const types::Device& device,
                                                        const types::SelectableFirmware& target);

// "firmware deployment cancelled": a cancel written after the deployment
// began; the deployment ends at its next step boundary.
extern const Error ErrFirmwareDeploymentCancelled;

// One running deployment: when it began (a cancel stored after that is
// never overwritten), what ends its waits, and whether a transition found
// it cancelled.
struct deployRun {
  TimePoint began{};
  Context ctx = Context::Background();
  bool cancelled = false;
};

}  // namespace nw::devicesoftwaredeployer
