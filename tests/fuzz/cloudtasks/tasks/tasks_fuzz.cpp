// What reaches the task machinery from outside: the secrets the cloud
// encrypts for the site (base64 of an RSA-OAEP cipher text), private key
// PEM texts, and stored payloads with sealed fields. The first byte picks
// the reader (and the payload's task type); nothing may crash, and a payload
// that reads is of its type.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloudlink/sitekey/sitekey.hpp"
#include "cloudtasks/tasks/credentials.hpp"
#include "log/log.hpp"
#include "record/json.hpp"
#include "storage/types/payloads.hpp"

namespace {

const nw::crypto::PrivateKey& Key() {
  static auto k = *nw::sitekey::CreateKeyRSA();
  return k;
}

// A sealer whose values never open: every sealed field takes the failure path.
class NoKey : public nw::record::Sealer {
 public:
  nw::Result<std::string> Seal(std::string_view, std::string_view) override { return nw::Err("no key"); }
  nw::Result<std::string> Open(std::string_view, std::string_view) override { return nw::Err("no key"); }
  void OpenFailed(std::string_view, const nw::Error&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));  // no sink: the lines would slow it
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      (void)nw::sitekey::Decrypt(in, Key());
      break;
    }
    case 1: {
      (void)nw::sitekey::PrivateKey(in);
      break;
    }
    default: {
      auto type = static_cast<nw::types::TaskType>(data[0] / 3 % 21);
      auto j = nw::record::ParseJSON(in);
      if (!j) break;
      static NoKey sealer;
      nw::tasks::OpenCredentials(type, *j, &sealer, "fuzz");
      if (nw::types::HasPayloadRecord(type)) {
        auto p = nw::types::ParsePayloadJSON(type, *j);
        if (p && (*p)->TaskType() != type) std::abort();
      }
    }
  }
  return 0;
}
