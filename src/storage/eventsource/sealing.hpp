#pragma once
// Sealing of secret record fields at rest: AES-256-GCM under a 256-bit key
// kept in an owner-only file in the data folder, made at the first seal.
//
// A sealed value is: one format byte (1), a fresh 12-byte nonce, the
// ciphertext, and the 16-byte tag; the field's name is bound as additional
// data. A missing or wrong key makes a sealed value unreadable: it reads as
// absent, and one ERROR line says so (never the value).

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "record/msgpack.hpp"
#include "util/sync.hpp"

namespace nw::eventsource {

inline constexpr const char* kSealingKeyFileName = "nodeward.secrets.key";

class KeyFileSealer : public record::Sealer {
 public:
  explicit KeyFileSealer(std::string keyPath) : path_(std::move(keyPath)) {}
  ~KeyFileSealer() override;
  KeyFileSealer(const KeyFileSealer&) = delete;
  KeyFileSealer& operator=(const KeyFileSealer&) = delete;

  Result<std::string> Seal(std::string_view plain, std::string_view context) override;
  Result<std::string> Open(std::string_view sealed, std::string_view context) override;
  void OpenFailed(std::string_view context, const Error& e) override;

  const std::string& KeyPath() const { return path_; }
  // How many sealed values could not be opened.
  uint64_t OpenFailures() const { return failures_.load(); }

 private:
  using Key = std::array<unsigned char, 32>;
  // The key, read once; made when `create` and there is no key file yet.
  Result<Key> LoadKey(bool create) NW_EXCLUDES(mu_);
  // LoadKey's work under the lock; `made` tells that a new key file was
  // written, which LoadKey logs once the lock is let go.
  Result<Key> LoadKeyLocked(bool create, bool* made) NW_REQUIRES(mu_);

  // Cipher contexts with the key set up, for sealing (1) and opening (0),
  // kept for reuse: setting up the key costs more than sealing a short
  // value. A context is used by one call at a time.
  EVP_CIPHER_CTX* TakeContext(bool seal, const Key& key);
  void GiveBack(EVP_CIPHER_CTX* ctx, bool seal);
  // A fresh random nonce, from random bytes drawn many nonces at a time.
  bool NextNonce(unsigned char* out);

  const std::string path_;
  std::mutex poolMu_;
  std::vector<EVP_CIPHER_CTX*> pool_[2];
  std::array<unsigned char, 12 * 64> nonces_{};
  size_t noncesUsed_ = sizeof(nonces_);
  uint64_t noncesGeneration_ = ~uint64_t{0};
  Mutex mu_;
  std::optional<Key> key_ NW_GUARDED_BY(mu_);
  std::atomic<uint64_t> failures_{0};
};

}  // namespace nw::eventsource
