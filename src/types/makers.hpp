#pragma once
// Fixed identifiers of the maker's products that the system's rules name:
// hardware-ID prefixes, app IDs, version keys. One table per kind, each a
// constant array with its lookup beside it, so every subsystem reads the
// same values from one place; a new kind joins as a new table with its own
// comment saying what the rule that reads it does.

#include <array>
#include <cstddef>
#include <string_view>

namespace nw::types::makers {

// Whether the first `N`-character part of `text` is one of `table`'s
// entries (all entries of a prefix table have one length).
template <size_t N>
constexpr bool HasTablePrefix(std::string_view text, const std::array<std::string_view, N>& table) {
  for (std::string_view p : table)
    if (text.size() >= p.size() && text.substr(0, p.size()) == p) return true;
  return false;
}

// --- hardware-ID prefixes ------------------------------------------------------

// Devices with a built-in network switch (recorders with powered ports for
// the cameras behind them), by the first three characters of the hardware
// ID. A settings handler that keeps execution categories apart never runs a
// job on such a device beside a job on a device without one, so a recorder
// that restarts does not take down cameras being changed at the same time.
// "4F7" is the simulated recorder of tools/devicesim.
inline constexpr std::array<std::string_view, 8> kSwitchHardwareIDPrefixes{
    "4F7", "4F8", "4FA", "52C", "52D", "6E3", "6E4", "7B0",
};

// The hardware ID has at least three characters and begins with one of
// kSwitchHardwareIDPrefixes.
constexpr bool HasSwitch(std::string_view hardwareID) {
  return hardwareID.size() >= 3 && HasTablePrefix(hardwareID, kSwitchHardwareIDPrefixes);
}

}  // namespace nw::types::makers
