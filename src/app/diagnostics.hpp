#pragma once
// The start-up's diagnostics: the profiling server that NW_PROFILING turns
// on, and the resource watchdog with the profile publisher it sends
// before a restart.

#include "app/frame.hpp"
#include "app/steps.hpp"

namespace nw::app {

// With NW_PROFILING "true" (any case): the profiling server on
// 127.0.0.1:6060. A bind failure, or serving that ends with an error,
// restarts the service after 300 s.
Step ProfilingServerStep();

// In service mode: the profile publisher over the frame's cloud
// publisher, handed to the resource watchdog thread.
Step ResourceWatchdogStep(ProvisionedFrame& f);

}  // namespace nw::app

namespace nw::app {

// Once the site is known: the start-up banner, and the one-shot TLS check of
// the cloud storage test object through the cloud client.
Step BannerStep(ProvisionedFrame& f);

// The status report at start and every 600 s, on a thread of its own, from
// the registry's devices, the engine's policies, the database and the event
// store's counts.
Step StatusReportStep(ProvisionedFrame& f);

}  // namespace nw::app
