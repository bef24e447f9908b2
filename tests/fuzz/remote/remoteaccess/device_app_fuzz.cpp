// Answers of the on-device remote-access app through the checks the
// provisioning reads them with. The first byte picks the check.

#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/remoteaccess/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    (void)nw::remoteaccess::DeviceHandler::checkPassCredsResponseError(in);
  else
    (void)nw::remoteaccess::DeviceHandler::checkGetPublicKeyResponse(in);
  return 0;
}
