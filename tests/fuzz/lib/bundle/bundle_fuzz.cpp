// Update bundles come from the network: the bundle reader over an archive
// held in memory (libzip's buffer source), with small limits so that size
// bombs end quickly. Nothing may crash; what reads must hold a digest.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nw::bundle::Limits limits;
  limits.MaxEntries = 64;
  limits.MaxEntrySize = 1 << 20;
  limits.MaxTotalSize = 4 << 20;
  auto s = nw::bundle::getSignatureFromMemory(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (s && s->Digest.size() != 32) std::abort();
  return 0;
}
