#pragma once
// The provisioned start-up: the site-dependent components of every
// subsystem, made in a fixed order once the nodeward belongs to a site,
// with the cloud side only where the site has an organisation CA
// certificate (a test site has none). Each step that a component of this
// build serves is wired; the others say once that their component is not
// in this build. A later component is wired by filling in its step here.

#include <memory>
#include <vector>

#include "app/frame.hpp"
#include "app/steps.hpp"

namespace nw::app {

// The steps in their order; the phase of those that need the organisation
// CA certificate is decided by the step that reads it.
std::vector<Step> ProvisionedSteps(ProvisionedFrame& f);

// The own-device client's Basic-authentication switch as the site handler
// sets it; null for a null client.
std::shared_ptr<site::BasicAuthSwitch> BasicAuthSwitchOf(std::shared_ptr<quiranew::Quira> devices);

}  // namespace nw::app
