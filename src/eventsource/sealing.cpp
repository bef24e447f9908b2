#include "eventsource/sealing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "log/log.hpp"
#include "util/files.hpp"

namespace nw::eventsource {

namespace {

constexpr unsigned char kFormat = 1;
constexpr size_t kNonce = 12, kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string AAD(std::string_view context) { return "nodeward-secret:" + std::string(context); }

}  // namespace

Result<KeyFileSealer::Key> KeyFileSealer::LoadKey(bool create) {
  bool made = false;
  Result<Key> key;
  {
    MutexLock l(mu_);
    key = LoadKeyLocked(create, &made);
  }
  if (made) nw::log::Infof("made the sealing key %s", path_);
  return key;
}

Result<KeyFileSealer::Key> KeyFileSealer::LoadKeyLocked(bool create, bool* made) {
  if (key_) return *key_;
  Key key{};
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Err("could not make a sealing key");
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
      ::close(fd);
      if (!ok) {
        ::unlink(path_.c_str());
        return Err("could not write the sealing key %s: %s", path_, ErrnoText(errno));
      }
      *made = true;
      key_ = key;
      return key;
    }
    if (errno != EEXIST) return Err("could not make the sealing key %s: %s", path_, ErrnoText(errno));
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return Err("could not read the sealing key %s: %s", path_, ErrnoText(errno));
  unsigned char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  struct stat st{};
  bool wide = ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) return Err("the sealing key %s is damaged", path_);
  if (wide) ::chmod(path_.c_str(), 0600);
  std::copy(buf, buf + key.size(), key.begin());
  key_ = key;
  return key;
}

Result<std::string> KeyFileSealer::Seal(std::string_view plain, std::string_view context) {
  auto key = LoadKey(true);
  if (!key) return Unexpected(key.error());
  std::string out(1 + kNonce + plain.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kFormat;
  if (RAND_bytes(p + 1, kNonce) != 1) return Err("could not make a nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string aad = AAD(context);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), p + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), p + 1 + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), p + 1 + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, p + 1 + kNonce + plain.size()) != 1)
    return Err("could not seal a value");
  return out;
}

Result<std::string> KeyFileSealer::Open(std::string_view sealed, std::string_view context) {
  if (sealed.size() < 1 + kNonce + kTag || static_cast<unsigned char>(sealed[0]) != kFormat)
    return Err("sealed value of an unknown form");
  auto key = LoadKey(false);
  if (!key) return Unexpected(key.error());
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t n = sealed.size() - 1 - kNonce - kTag;
  std::string out(n, '\0');
  std::string aad = AAD(context);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  unsigned char tag[kTag];
  std::copy(p + 1 + kNonce + n, p + sealed.size(), tag);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), p + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, p + 1 + kNonce,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return Err("the sealed value does not open with the key in %s", path_);
  return out;
}

void KeyFileSealer::OpenFailed(std::string_view context, const Error& e) {
  if (failures_.fetch_add(1) == 0)
    nw::log::Errorf("sealed secret field %s could not be opened and reads as absent (later ones are not logged): %v",
                    std::string(context), e);
}

}  // namespace nw::eventsource
