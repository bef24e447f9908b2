#include "storage/eventsource/sealing.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <openssl/crypto.h>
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

// Contexts kept per direction beyond this are freed.
constexpr size_t kPooledContexts = 16;

// Counts the forks this process made; a child's buffered nonces are its
// parent's, so it draws its own.
std::atomic<uint64_t> forks{0};

uint64_t ForkGeneration() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }); });
  return forks.load();
}

std::string AAD(std::string_view context) { return "nodeward-secret:" + std::string(context); }

// The cipher fetched once: an implicit fetch at every init costs more than
// sealing a short value.
const EVP_CIPHER* AES256GCM() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c ? c : EVP_aes_256_gcm();
}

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

KeyFileSealer::~KeyFileSealer() {
  for (auto& pool : pool_)
    for (auto* c : pool) EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(nonces_.data(), nonces_.size());
}

bool KeyFileSealer::NextNonce(unsigned char* out) {
  const uint64_t generation = ForkGeneration();
  std::lock_guard l(poolMu_);
  // The two processes of a fork must not share nonces.
  if (noncesUsed_ + kNonce > nonces_.size() || generation != noncesGeneration_) {
    if (RAND_bytes(nonces_.data(), static_cast<int>(nonces_.size())) != 1) return false;
    noncesUsed_ = 0;
    noncesGeneration_ = generation;
  }
  std::copy_n(nonces_.data() + noncesUsed_, kNonce, out);
  // Each nonce is handed out once.
  OPENSSL_cleanse(nonces_.data() + noncesUsed_, kNonce);
  noncesUsed_ += kNonce;
  return true;
}

EVP_CIPHER_CTX* KeyFileSealer::TakeContext(bool seal, const Key& key) {
  {
    std::lock_guard l(poolMu_);
    auto& pool = pool_[seal ? 1 : 0];
    if (!pool.empty()) {
      EVP_CIPHER_CTX* c = pool.back();
      pool.pop_back();
      return c;
    }
  }
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c && EVP_CipherInit_ex(c, AES256GCM(), nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  return c;
}

void KeyFileSealer::GiveBack(EVP_CIPHER_CTX* ctx, bool seal) {
  {
    std::lock_guard l(poolMu_);
    auto& pool = pool_[seal ? 1 : 0];
    if (pool.size() < kPooledContexts) {
      pool.push_back(ctx);
      return;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

Result<std::string> KeyFileSealer::Seal(std::string_view plain, std::string_view context) {
  auto key = LoadKey(true);
  if (!key) return Unexpected(key.error());
  std::string out(1 + kNonce + plain.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kFormat;
  if (!NextNonce(p + 1)) return Err("could not make a nonce");
  std::string aad = AAD(context);
  EVP_CIPHER_CTX* ctx = TakeContext(true, *key);
  int len = 0;
  // Only the nonce is set per value; the key stays set up.
  bool ok = ctx && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, p + 1, 1) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, p + 1 + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, p + 1 + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, p + 1 + kNonce + plain.size()) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return Err("could not seal a value");
  }
  GiveBack(ctx, true);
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
  EVP_CIPHER_CTX* ctx = TakeContext(false, *key);
  int len = 0;
  unsigned char tag[kTag];
  std::copy(p + 1 + kNonce + n, p + sealed.size(), tag);
  bool ok = ctx && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, p + 1, 0) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, p + 1 + kNonce,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1;
  // A tag that does not match leaves the context fit for the next value.
  bool opened = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (ok)
    GiveBack(ctx, false);
  else
    EVP_CIPHER_CTX_free(ctx);
  if (!opened) {
    OPENSSL_cleanse(out.data(), out.size());
    return Err("the sealed value does not open with the key in %s", path_);
  }
  return out;
}

void KeyFileSealer::OpenFailed(std::string_view context, const Error& e) {
  if (failures_.fetch_add(1) == 0)
    nw::log::Errorf("sealed secret field %s could not be opened and reads as absent (later ones are not logged): %v",
                    std::string(context), e);
}

}  // namespace nw::eventsource
