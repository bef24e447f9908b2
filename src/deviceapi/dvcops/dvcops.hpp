#pragma once
// Operations clients for the task workers that set and remove device
// accounts: one client per device and task, all over one authentication
// transport for the whole process, so that a later client for a device
// sends its credentials at once.
//
//   auto c = dvcops::NewClient(ctx, user, password, "https://192.0.2.7/");
//   if (c) c->SetUser(ctx, "op", pw, ops::Role::ViewerOperator, "");

#include <chrono>
#include <memory>
#include <string_view>

#include "deviceapi/deviceops/fetch.hpp"
#include "deviceapi/deviceops/ops.hpp"

namespace nw::dvcops {

// The time-out of every request of a factory client.
inline constexpr std::chrono::seconds kTimeout{15};

// The transport all factory clients share: over the device transport,
// Basic credentials over plain http refused.
std::shared_ptr<deviceops::fetch::AuthTransport> Transport();

// A client for the device at `baseURL` (a text that does not parse fails
// with the parser's error), with the header "Vexo-Orig-sw": "true"; the
// device's API support is detected before it returns.
Result<deviceops::ops::Client> NewClient(const Context& ctx, std::string_view username, std::string_view password,
                                         std::string_view baseURL);

}  // namespace nw::dvcops
