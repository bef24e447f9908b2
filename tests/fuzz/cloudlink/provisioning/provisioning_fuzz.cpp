// What provisioning reads from outside: the two request bodies of the
// provisioning API, the one-time token, the cloud's answer and its host
// resource name. The first byte picks the parser; nothing may crash, and no
// error may carry the parser library's own text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloudlink/provisioning/errors.hpp"
#include "cloudlink/provisioning/requests.hpp"

namespace {

void CheckError(const nw::Error& e) {
  if (e.Message().find("json.exception") != std::string::npos) std::abort();
  if (e.Message().find("last read") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace nw::provisioning;
  switch (data[0] % 5) {
    case 0: {
      auto r = DecodeOTPRequest(in);
      if (!r) CheckError(r.error());
      break;
    }
    case 1: {
      auto r = DecodeProvisionRequest(in);
      if (!r) {
        CheckError(r.error());
        break;
      }
      auto certs = parseCerts(*r);
      if (certs)
        for (const auto& [id, pem] : *certs)
          if (pem.find('\r') != std::string::npos) std::abort();
      auto m = createFieldsMetric(*r);
      if (!m || m->find("\":") == std::string::npos) std::abort();
      break;
    }
    case 2: {
      auto t = decodeOTP(in);
      if (!t) {
        CheckError(t.error());
        if (!t.error().Is(ErrInvalidOTP)) std::abort();
      } else if (t->ProvisionKey.empty()) {
        std::abort();
      }
      break;
    }
    case 3: {
      auto r = DecodeDMResponse(in);
      if (!r) {
        CheckError(r.error());
        break;
      }
      auto certs = certsFromDMResp(*r);
      if (certs && certs->size() != 5) std::abort();
      break;
    }
    case 4: {
      auto ids = parseHostARN(in);
      if (ids && (ids->first.empty() || ids->second.empty() ||
                  in.find(":" + ids->first + ":") == std::string_view::npos))
        std::abort();
      break;
    }
  }
  return 0;
}
