// The software-delivery service's device-software answer as the deployer
// reads it: decoded as a stream (the first byte sets a small size limit
// or none) and applied to a fixed batch of devices. Any input gives a value
// or an error; every desired list comes out sorted by app ID.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deployment/deviceinfoprovider/handler.hpp"

namespace dip = nw::deviceinfoprovider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t limit = data[0] & 1 ? static_cast<size_t>(data[0]) * 4 : dip::kDeviceSwInfoLimit;
  auto answer = dip::decodeDeviceSwInfo(text, limit);
  if (!answer) return 0;
  std::vector<dip::DeviceWithPolicies> batch(3);
  const char* versions[] = {"1.0", "", "11.1"};
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].Info.Device.DeviceID = "D" + std::to_string(i);
    if (!answer->models.empty()) batch[i].Info.Device.HardwareID = answer->models.begin()->first + ".1";
    batch[i].Info.Device.FirmwareVersion = versions[i];
    batch[i].ApplicationPolicySettings = nw::types::ApplicationDeploySetting{{1, 2, 3, 5, 7}};
  }
  std::vector<nw::types::SupportedApplication> supported = {{5, "five", false, true, false}};
  (void)dip::setDeviceSwInfoInDevice(batch, *answer, supported);
  for (const auto& d : batch) {
    if (!d.Info.Device.DesiredApplications) continue;
    const auto& list = *d.Info.Device.DesiredApplications;
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i - 1].ID > list[i].ID) std::abort();
  }
  return 0;
}
