#pragma once
// Resets a device completely to its factory state.

#include <chrono>
#include <memory>

#include "deviceapi/quira/cgi.hpp"

namespace nw::quira::factorydefault {

inline constexpr std::chrono::seconds kTimeout{10};

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::CgiHandler> cgiClient) : CgiClient(std::move(cgiClient)) {}

  // Status 200 is success; "incorrect status code N" otherwise; a request
  // failure is "failed to send request: " around the device error.
  Result<void> HardFactoryDefault(const Device& device) const;

  std::shared_ptr<const cgi::CgiHandler> CgiClient;
};

}  // namespace nw::quira::factorydefault
