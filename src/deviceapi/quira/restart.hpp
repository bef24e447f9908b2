#pragma once
// Reboots a device.

#include <chrono>
#include <memory>

#include "deviceapi/quira/cgi.hpp"

namespace nw::quira::restart {

inline constexpr std::chrono::seconds kTimeout{10};

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::CgiHandler> cgiClient) : cgiClient_(std::move(cgiClient)) {}

  // Any 200 answer is success. A failure is the plain error "could not
  // restart device: <cause's text>" (the device error is not kept).
  Result<void> RestartDevice(const Context& ctx, const Device& device) const;

 private:
  std::shared_ptr<const cgi::CgiHandler> cgiClient_;
};

}  // namespace nw::quira::restart
