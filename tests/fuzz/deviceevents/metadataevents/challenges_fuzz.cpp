// Both challenge parsers: the HTTP one over WWW-Authenticate values and the
// RTSP rewriter's over a challenge line.
#include <cstdint>
#include <string>
#include <string_view>

#include "deviceevents/metadataevents/digest.hpp"
#include "deviceevents/metadataevents/rewriter.hpp"

namespace me = nw::metadataevents;

// Gives the same bytes to both parsers: cut at line feeds into header values for the first, whole
// for the second. Components that parse are completed with fixed request values and built into an
// answer header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  nw::httpclient::Header h;
  size_t start = 0;
  // Using <= keeps the empty last value: "a\n" adds "a" and then "".
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    h.Add("WWW-Authenticate", in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (auto p = me::getResponseDigestComponents(h)) {
    (*p)["uri"] = "/x";
    (*p)["method"] = "GET";
    (*p)["username"] = "u";
    (*p)["password"] = "p";
    (void)me::buildAuthHeader(*p);
  }
  (void)me::getPartsValues(in, {"realm", "nonce"});
  return 0;
}
