// The POST rewriter over RTSP request chunks (with a challenge line from the
// device's stream in front).
#include <cstdint>
#include <string>
#include <string_view>

#include "deviceevents/metadataevents/rewriter.hpp"

namespace me = nw::metadataevents;

// Runs one rewriter over all chunks of an input in order, so what it keeps from one chunk can
// affect the next, while nothing in it outlasts the input. Text before the first line feed goes to
// getRtspResource; the text after it is cut into the chunks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string challenge(nl == std::string_view::npos ? in : in.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  me::rtspPostRewriter rw({.destinationWriter = [](std::string_view) -> nw::Result<void> { return {}; },
                           .username = "root",
                           .getPassword = [] { return std::string("pass"); },
                           .session = nullptr,
                           .realm = "VEXO_D",
                           .useLineTransformer = false,
                           .fallbackNonce = me::kDefaultFallbackNonce});
  // Chunks split at NUL bytes.
  size_t start = 0;
  // With nothing after the first line this still runs once, with an empty chunk.
  while (start <= rest.size()) {
    size_t z = rest.find('\0', start);
    // If the first line is not empty, the chunk is passed as a copy that lives until the call
    // ends.
    std::string_view chunk = rest.substr(start, z == std::string_view::npos ? std::string_view::npos : z - start);
    (void)rw.replaceDigest(challenge.empty() ? chunk : std::string(chunk));
    if (z == std::string_view::npos) break;
    start = z + 1;
  }
  (void)me::getRtspResource(challenge);
  return 0;
}
