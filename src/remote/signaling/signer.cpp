#include "remote/signaling/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "crypto/pem.hpp"
#include "jose/jwt.hpp"
#include "remote/signaling/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::signaling {

namespace {

Error Errno(const std::string& what) { return Errorf("%s: %s", what, std::string(std::strerror(errno))); }

std::string KeyPath(const JwtSignerOptions& o) {
  return o.KeyDir.empty() ? std::string(kKeyFileName) : (std::filesystem::path(o.KeyDir) / kKeyFileName).string();
}

// Makes the key file: a new RSA key written to a temporary file beside it
// (mode 0600 from the start), which is then renamed.
Result<crypto::PrivateKey> CreateKeyFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Err("keys already exist");
  auto key = crypto::GenerateRSA(2048);
  if (!key) return Unexpected(key.error());
  auto pem = key->PKCS1PEM();
  if (!pem) return Unexpected(pem.error());
  std::string tmpl = path + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // 0600
  if (fd < 0) return Unexpected(Errno("create temporary key file"));
  auto fail = [&](Error e) -> Result<crypto::PrivateKey> {
    ::unlink(tmpl.c_str());
    return Unexpected(std::move(e));
  };
  size_t off = 0;
  while (off < pem->size()) {
    ssize_t n = ::write(fd, pem->data() + off, pem->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Errno("write key file");
      ::close(fd);
      return fail(e);
    }
    off += static_cast<size_t>(n);
  }
  OPENSSL_cleanse(pem->data(), pem->size());
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(Errno("close key file"));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(Errno("rename key file"));
  return key;
}

Result<crypto::PrivateKey> ReadKeyFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err("failed to get pemfileinfo fileinfo, err: %w", Errno("stat"));
  if (st.st_size > 1 << 20) return Err("key file too large: %d bytes", static_cast<int64_t>(st.st_size));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::read(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errno("read key file"));
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  text.resize(off);
  auto block = crypto::DecodePEM(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!block) return Err("no PEM block found in key file %s", kKeyFileName);
  auto key = crypto::ParsePKCS1PrivateKey(block->Block.Bytes);
  OPENSSL_cleanse(block->Block.Bytes.data(), block->Block.Bytes.size());
  return key;
}

Result<crypto::PrivateKey> KeyFromFile(const JwtSignerOptions& o) {
  std::string path = KeyPath(o);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return CreateKeyFile(path);
    return Unexpected(Errno("open " + std::string(kKeyFileName)));
  }
  auto key = ReadKeyFile(fd);
  if (::close(fd) != 0) log::Infof("Failed to close privateKeyFile, err: %s", std::string(std::strerror(errno)));
  return key;
}

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* k) {
  EVP_PKEY_up_ref(k);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

}  // namespace

Result<std::shared_ptr<JwtSigner>> NewJwtSigner(std::shared_ptr<EVP_PKEY> key, JwtSignerOptions o) {
  auto s = std::shared_ptr<JwtSigner>(new JwtSigner());
  s->clock_ = o.Clock ? o.Clock : SystemTime();
  if (!key) {
    auto k = KeyFromFile(o);
    if (!k) return Unexpected(k.error());
    s->rsa_ = std::move(*k);
    return s;
  }
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: {
      auto k = crypto::PrivateKey::FromNative(key);
      if (!k) return Unexpected(k.error());
      s->rsa_ = std::move(*k);
      return s;
    }
    case EVP_PKEY_EC:
      s->ec_ = std::move(key);
      return s;
    default:
      return Err("private key type is not supported. Only RSA and ECDSA private keys are supported");
  }
}

Result<std::shared_ptr<JwtSigner>> NewJwtSigner(const crypto::PrivateKey& key, JwtSignerOptions o) {
  return NewJwtSigner(key ? Share(key.Native()) : nullptr, std::move(o));
}

Result<std::string> JwtSigner::GenerateSignedToken(const std::string& targetID, const std::string& orgID) {
  if (targetID.empty()) return Err("targetID was empty");
  if (orgID.empty()) return Err("orgID was empty");
  std::optional<crypto::PrivateKey> ec;
  jose::Algorithm alg = jose::Algorithm::RS512;
  if (ec_) {
    int bits = EVP_PKEY_get_bits(ec_.get());
    switch (bits) {
      case 256: alg = jose::Algorithm::ES256; break;
      case 384: alg = jose::Algorithm::ES384; break;
      case 521: alg = jose::Algorithm::ES512; break;
      default: return Err("unsupported key size: %d", bits);
    }
    auto k = crypto::PrivateKey::FromNative(ec_);
    if (!k) return Unexpected(k.error());
    ec = std::move(*k);
  }
  const crypto::PrivateKey* key = ec ? &*ec : rsa_ ? &*rsa_ : nullptr;
  if (!key) return Err("private key missing");
  auto exp = std::chrono::duration_cast<std::chrono::seconds>((clock_->Now() + kTokenLifetime).time_since_epoch());
  nlohmann::ordered_json claims;
  claims["exp"] = exp.count();
  claims["targetId"] = targetID;
  claims["orgId"] = orgID;
  return jose::SignJWT(alg, *key, {{"typ", "JWT"}}, claims);
}

std::string JwtSigner::PublicKey() {
  MutexLock l(mu_);
  if (!pub_.empty()) return pub_;
  if (ec_) {
    auto k = crypto::PrivateKey::FromNative(ec_);
    if (!k) {
      log::Errorf("Failed to marshal public key: %s", k.error());
      return "";
    }
    pub_ = Base64Encode(k->Public().PKIXDER());
  } else if (rsa_) {
    auto der = rsa_->Public().PKCS1DER();
    if (!der) return "";
    pub_ = Base64Encode(*der);
  }
  return pub_;
}

}  // namespace nw::signaling
