#include "inventory/devices/models.hpp"

#include <algorithm>
#include <array>

namespace nw::devices {

namespace {

constexpr std::string_view kBrandPrefix = "VEXO ";

// One series letter: the range of the character after it (none when the
// series is recognised by prefixes only), one further capital letter
// accepted there, and whole model-name prefixes that qualify on their own.
struct Series {
  char letter;
  char low, high;   // '\0': no range
  char alsoLetter;  // '\0': none
  std::array<std::string_view, 2> prefixes;
};

constexpr std::array<Series, 10> kSeries{{
    {'A', '\0', '\0', '\0', {"VEXO A71", "VEXO A81"}},
    {'C', '1', '8', '\0', {}},
    {'D', '2', '9', '\0', {}},
    {'F', '1', '9', 'L', {}},
    {'I', '\0', '\0', '\0', {"VEXO I7106", "VEXO I8116"}},
    {'M', '1', '7', '\0', {}},
    {'P', '1', '9', '\0', {}},
    {'Q', '1', '9', '\0', {}},
    {'S', '1', '3', '\0', {"VEXO S71", "VEXO S72"}},
    {'T', '6', '9', '\0', {}},
}};

// Three-character hardware IDs of the access-control models (door
// controllers and readers).
constexpr std::array<std::string_view, 6> kAccessControlHardwareIDs{"2B9", "2BA", "2BB", "2C1", "2C2", "2C3"};

}  // namespace

bool isModelNameSupported(std::string_view name) {
  if (name.size() <= 6 || !name.starts_with(kBrandPrefix)) return false;
  char letter = name[5];
  if (letter < 'A' || letter > 'V') return false;
  auto s = std::find_if(kSeries.begin(), kSeries.end(), [&](const Series& x) { return x.letter == letter; });
  if (s == kSeries.end()) return false;
  char next = name[6];
  if (s->low != '\0' && next >= s->low && next <= s->high) return true;
  if (s->alsoLetter != '\0' && next == s->alsoLetter) return true;
  for (std::string_view p : s->prefixes)
    if (!p.empty() && name.starts_with(p)) return true;
  return false;
}

bool isAccessControlHardwareID(std::string_view majorHardwareID) {
  return std::find(kAccessControlHardwareIDs.begin(), kAccessControlHardwareIDs.end(), majorHardwareID) !=
         kAccessControlHardwareIDs.end();
}

}  // namespace nw::devices
