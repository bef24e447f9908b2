#pragma once

namespace nw {

// The cores this process may run on (its CPU affinity, as `nproc` counts
// them), at least 1. Threads sized by the machine's whole count would
// crowd a service that was given a few of its cores.
int UsableCores();

}  // namespace nw
