#pragma once
// Readable failure messages for the discovery records.

#include <ostream>

#include "inventory/discovery/discovered_device.hpp"
#include "util/format.hpp"

namespace nw::discovery {
inline void PrintTo(const DiscoveredDevice& d, std::ostream* os) { *os << nw::Sprintf("%+v", d); }
}  // namespace nw::discovery
