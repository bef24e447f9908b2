#pragma once
// Message digests, one-shot and streamed.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::crypto {

enum class Hash { MD5, SHA1, SHA256, SHA384, SHA512 };

std::string_view EnumName(Hash h);  // "SHA-256", ...
size_t HashSize(Hash h);            // bytes of the digest

// The digest of `data` (raw bytes).
std::string Digest(Hash h, std::string_view data);
inline std::string SHA256(std::string_view data) { return Digest(Hash::SHA256, data); }
inline std::string SHA512(std::string_view data) { return Digest(Hash::SHA512, data); }

// A digest fed in pieces: Write any number of times, then Sum once.
class Hasher {
 public:
  explicit Hasher(Hash h);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Write(std::string_view data);
  // The digest of everything written; the hasher starts again afterwards.
  std::string Sum();
  Hash Algorithm() const { return hash_; }

 private:
  struct Impl;
  Hash hash_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nw::crypto
