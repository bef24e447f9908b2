// Proofs of possession come from outside (the "DPoP" field): the proof
// parser with its header key, and the key reader on its own. The first
// byte picks the parser; nothing may crash, and a proof that parses has a
// thumbprint and the claims its checks required.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jose/dpop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    nw::jose::ProofParseOptions o;
    o.SkipTimeChecks = (data[0] & 2) != 0;
    o.FutureTolerance = std::chrono::hours(1);
    auto p = nw::jose::ParseProof(in, "GET", "http://127.0.0.1:4144/x", o);
    if (!p) return 0;
    if (p->HashedPublicKey.empty() || p->Claims.Method != "GET" || !p->Claims.Registered.ID) std::abort();
  } else {
    auto j = nlohmann::ordered_json::parse(in, nullptr, false);
    if (j.is_discarded()) return 0;
    auto k = nw::jose::ProofKey(j);
    if (k && !*k) std::abort();
  }
  return 0;
}
