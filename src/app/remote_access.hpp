#pragma once
// Remote access's steps of the provisioned start-up (remote_access.cpp).

#include "app/frame.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::app {

// Makes the remote-access handler; starts remote access (the caller logs a
// failure and goes on); stops it.
Result<void> MakeRemoteAccess(ProvisionedFrame& f, const Context& root);
Result<void> StartRemoteAccess(ProvisionedFrame& f, const Context& root);
void StopRemoteAccess(ProvisionedFrame& f, Nanos bound);

}  // namespace nw::app
