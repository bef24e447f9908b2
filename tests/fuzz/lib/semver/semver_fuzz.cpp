// The version texts the update server's manifest and the installer hand
// over: any bytes give a version or an error, a version reads back the same
// from its canonical text, and the release comparison answers 0, 1 or 2.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/log.hpp"
#include "semver/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = nw::semver::Parse(text)) {
    auto again = nw::semver::Parse(v->String());
    if (!again || nw::semver::Compare(*v, *again) != 0 || again->String() != v->String()) std::abort();
  }
  (void)nw::semver::NewOldVersion(text);
  // The halves of the input as local and remote, both ways round.
  auto a = text.substr(0, size / 2), b = text.substr(size / 2);
  int r = nw::semver::CompareVersions(a, b);
  if (r < 0 || r > 2) std::abort();
  if (nw::semver::Parse(a) && nw::semver::Parse(b) && nw::semver::CompareVersions(b, a) != 2 - r) std::abort();
  return 0;
}
