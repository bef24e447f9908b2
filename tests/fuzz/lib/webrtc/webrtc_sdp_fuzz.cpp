// What a remote peer and the signaling hand the WebRTC stack: session
// descriptions, candidate attributes, fingerprints, ICE server URLs. None
// may crash; whatever parses must write back to text that parses to the
// same value.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webrtc/config.hpp"
#include "webrtc/sdp.hpp"

using namespace nw::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = ParseDescription(in)) {
    for (const auto& c : d->Candidates) {
      auto back = ParseCandidate(FormatCandidate(c));
      if (!back || !(*back == c)) std::abort();
    }
    auto again = ParseDescription(FormatDescription(*d, 1, 1));
    if (!again || again->ICEUfrag != d->ICEUfrag || again->Fingerprints != d->Fingerprints) std::abort();
  }
  auto line = in.substr(0, in.find('\n'));
  if (auto c = ParseCandidate(line)) {
    auto back = ParseCandidate(FormatCandidate(*c));
    if (!back || !(*back == *c)) std::abort();
  }
  if (auto f = ParseFingerprint(line)) {
    auto back = ParseFingerprint(FormatFingerprint(*f));
    if (!back || !(*back == *f)) std::abort();
  }
  (void)ParseICEURL(line);
  (void)ParseHTTPProxy(line);
  return 0;
}
