#include "remote/signaling/roots.hpp"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "crypto/pem.hpp"
#include "remote/signaling/log.hpp"

namespace nw::signaling {

const std::vector<std::string>& BuiltinRootsPEM() {
  static const std::vector<std::string> roots = {
#include "remote/signaling/builtin_roots.inc"
  };
  return roots;
}

namespace {

bool ParsesAsCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (c == nullptr) return false;
  X509_free(c);
  return true;
}

void AppendCertificates(std::string& out, std::string_view text) {
  for (const auto& b : crypto::DecodeAllPEM(text))
    if (b.Type == "CERTIFICATE" && ParsesAsCertificate(b.Bytes)) out += crypto::EncodePEM(b);
}

void CheckSystemStore() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto where = [](const char* env, const char* def) {
      const char* e = std::getenv(env);
      return std::string(e && *e ? e : def);
    };
    std::string file = where(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    std::string dir = where(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !std::filesystem::is_directory(dir, ec))
      log::Warnf("Failed to use system cert pool: %s", "no system root certificates at " + file + " or " + dir);
  });
}

}  // namespace

std::string TrustPoolPEM(const std::string& extraPEM) {
  CheckSystemStore();
  std::string out;
  for (const auto& pem : BuiltinRootsPEM()) AppendCertificates(out, pem);
  AppendCertificates(out, extraPEM);
  return out;
}

}  // namespace nw::signaling
