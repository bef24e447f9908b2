// The device's WWW-Authenticate values are outside input. Whatever parses
// must build an answer whose quoted values read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/deviceauth/digest.hpp"

namespace da = nw::deviceauth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)da::ParseChallenges(in);
  // One header value per line, as several WWW-Authenticate fields.
  nw::httpclient::Header h;
  size_t start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    h.Add("WWW-Authenticate", in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto c = da::GetResponseDigestComponents(h);
  if (!c) return 0;
  (*c)["uri"] = "/vexo-cgi/param.cgi?action=list";
  (*c)["method"] = "GET";
  (*c)["username"] = "root";
  (*c)["password"] = "pass";
  auto header = da::BuildAuthHeaderDigestWith(*c, "00000001", "0123456789abcdef");
  if (!header) return 0;  // a value that cannot be quoted is refused
  auto back = da::ParseChallenges(*header);
  if (!back || back->size() != 1) std::abort();
  for (const char* k : {"realm", "nonce", "opaque"}) {
    const std::string* v = (*back)[0].Param(k);
    if (c->count(k) != (v != nullptr)) std::abort();
    if (v && *v != c->at(k)) std::abort();
  }
  return 0;
}
