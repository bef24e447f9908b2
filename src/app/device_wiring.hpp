#pragma once
// The device-side components of the provisioned start-up take what they
// need of the site, the warranty registration and the event store through
// small interfaces of their own; these are the process's implementations.

#include <memory>

#include "api/devicemanagement/interfaces.hpp"
#include "cloudlink/site/handler.hpp"
#include "cloudlink/warranty/handler.hpp"
#include "host/deviceauth/observer.hpp"
#include "inventory/devices/handler.hpp"
#include "inventory/devices/interfaces.hpp"
#include "policies/policy/handler.hpp"
#include "storage/eventsource/store.hpp"

namespace nw::app {

// The site record's change events as the authentication observer follows
// them, from the moment the source is made.
std::shared_ptr<deviceauth::SiteEventSource> SiteEventsOf(std::shared_ptr<eventsource::Handler> store);

// The site record and its device limit, for the device registry.
std::shared_ptr<devices::SiteHandler> RegistrySiteOf(std::shared_ptr<site::Handler> site);

// The warranty registration of added devices, for the device registry.
std::shared_ptr<devices::WarrantyHandler> RegistryWarrantyOf(std::shared_ptr<warranty::Handler> warranty);

// The policy engine's device connections, for the device registry's
// repository. The engine holds its settings handlers and they hold the
// registry, so the registry holds the engine weakly; a call after the
// engine is gone raises.
std::shared_ptr<devices::PolicyHandler> RegistryPoliciesOf(std::shared_ptr<policy::Handler> engine);

// The registry's discover-now, for the API's triggerDeviceDiscovery.
std::shared_ptr<devicemanagement::DiscoveryRegistry> DiscoveryOf(std::shared_ptr<devices::Handler> registry);

// The registry's discovery-done value, for the API's discovery
// subscription; it keeps the registry.
std::shared_ptr<observable::Property<bool>> DiscoverDoneOf(const std::shared_ptr<devices::Handler>& registry);

}  // namespace nw::app
