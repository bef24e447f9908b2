// Tokens and key sets come from outside: the compact JWS parser, the JWK and
// JWK Set parsers, and verification with whatever keys parse. The first
// byte picks the parser; nothing may crash, and whatever parses must keep
// its invariants.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jose/jwk.hpp"
#include "jose/jws.hpp"
#include "jose/jwt.hpp"

namespace {

// One fixed key of each family, to run tokens through the verifier.
const nw::jose::JWK& FixedKey(int i) {
  static const nw::jose::JWK keys[] = {
      *nw::jose::ParseJWK(R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})"),
      *nw::jose::ParseJWK(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"),
  };
  return keys[i % 2];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto jws = nw::jose::ParseCompact(in);
      if (!jws) return 0;
      if (!jws->Header.is_object() || jws->SigningInput.size() >= in.size()) std::abort();
      for (int i = 0; i < 2; ++i) {
        auto r = nw::jose::VerifySignature(*jws, FixedKey(i).Public);
        (void)r;
      }
      auto jwt = nw::jose::ParseClaims(*jws);
      if (jwt && !jwt->Claims.is_object()) std::abort();
      break;
    }
    case 1: {
      auto k = nw::jose::ParseJWK(in);
      if (!k) return 0;
      if (!k->Public) std::abort();
      // A key that parses has a thumbprint and a public form that reads back.
      auto again = nw::jose::JWKFromJSON(nlohmann::json::parse(k->PublicJSON().dump()));
      if (!again || again->ThumbprintBase64URL() != k->ThumbprintBase64URL()) std::abort();
      break;
    }
    case 2: {
      auto set = nw::jose::ParseJWKSet(in);
      if (set)
        for (const auto& k : set->Keys)
          if (!k.Public) std::abort();
      break;
    }
  }
  return 0;
}
