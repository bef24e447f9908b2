// The "Authorization" field and the token inside it come from outside: the
// credential classification, the header check of both schemes, the
// unverified issuer read and the organisation of a resource name. Nothing
// may crash; a header that passes the check yields a bounded token.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accessproxy/deviceaccess/authorization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace da = nw::deviceaccess;
  auto kind = da::GetAuthType(in);
  if (static_cast<int>(kind) < 0 || static_cast<int>(kind) > 6) std::abort();
  for (std::string_view scheme : {"Bearer", "DPoP"}) {
    auto t = da::validateAuthHeader(in, scheme);
    if (t && (t->empty() || t->size() > da::kMaxTokenBytes)) std::abort();
  }
  (void)da::GetIssuer(in);
  auto org = da::getOrganizationFromARN(in);
  if (org && org->size() != 36) std::abort();
  return 0;
}
