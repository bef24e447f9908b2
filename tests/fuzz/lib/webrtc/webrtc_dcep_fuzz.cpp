// The data-channel control messages a peer sends: none may crash, and what
// parses writes back to bytes that parse to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtc/dcep.hpp"

using namespace nw::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = ParseControlMessage(in)) {
    auto back = ParseControlMessage(FormatControlMessage(*m));
    if (!back || !(*back == *m)) std::abort();
  }
  return 0;
}
