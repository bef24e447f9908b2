// Firmware uploads reach the simulated devices from any client: the
// manifest reader over any bytes, fed in pieces whose size the first byte
// picks. Nothing may crash and the line stays bounded.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devicesim/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  nw::devicesim::ManifestReader r;
  for (size_t at = 0; at < in.size(); at += piece) r.Feed(in.substr(at, piece));
  if (r.Line().size() > 4096) std::abort();
  return 0;
}
