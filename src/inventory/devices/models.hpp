#pragma once
// The product identifiers the registry decides by: which model names are
// supported device models, and which hardware IDs are access-control
// devices. Both tables live in models.cpp, and only there.

#include <string_view>

namespace nw::devices {

// Longer than six characters, the brand prefix "VEXO " and a series letter
// from A to V, and then the condition of that series letter: the next
// character in the series' range, or the name beginning with one of the
// series' model prefixes. Series without a condition are not supported; an
// empty name is not.
bool isModelNameSupported(std::string_view modelName);

// The major hardware ID (three characters, as "2B9" of "2B9.1") is one of
// an access-control device model. Exact and case-sensitive.
bool isAccessControlHardwareID(std::string_view majorHardwareID);

}  // namespace nw::devices
