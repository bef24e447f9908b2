#include "deviceapi/quira/restart.hpp"

#include "util/format.hpp"

namespace nw::quira::restart {

Result<void> Handler::RestartDevice(const Context& ctx, const Device& device) const {
  auto r = cgiClient_->GetTextRequest(ctx, kTimeout, device, "vexo-cgi/restart.cgi");
  if (!r) return Err("could not restart device: %s", r.error().Message());
  return {};
}

}  // namespace nw::quira::restart
