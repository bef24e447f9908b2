#include "deviceapi/quira/factorydefault.hpp"

#include "deviceapi/quira/form.hpp"
#include "util/format.hpp"

namespace nw::quira::factorydefault {

Result<void> Handler::HardFactoryDefault(const Device& device) const {
  httpclient::Request req;
  req.URL = device.URL + "vexo-cgi/hardfactorydefault.cgi";
  if (auto ok = ParseURL(req.URL); !ok) return Err("failed to create request: %w", ok.error());
  auto answer = CgiClient->Send(std::move(req), kTimeout, device);
  if (!answer) return Err("failed to send request: %w", answer.error());
  if (answer->StatusCode != 200) return Err("incorrect status code %v", answer->StatusCode);
  return {};
}

}  // namespace nw::quira::factorydefault
