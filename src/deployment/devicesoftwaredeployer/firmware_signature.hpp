#pragma once
// The signature check of a cached firmware image before it is sent to a
// device: the image's signature block names a camera group, whose RSA key
// the cloud hands out, and holds an RSASSA-PSS (SHA-256, MGF1-SHA-256, salt
// length read from the signature) signature over the SHA-256 digest of the
// signed content.
//
// Two container versions: version 2 signs every byte before its last 328
// (the signature block); version 4 is a tar archive whose member "sign.bin"
// is the signature block and whose member "sums.bin" is the signed content:
// the SHA-256 of every other member in the sha256sum form. Each member's
// digest must be the listed one, each listed member must be there, and a
// name counts once however it is spelled ("./x", "a/../x").
// Either may come gzip-compressed; then the check runs on an uncompressed
// copy in the cache, which exists only while the check runs.
//
//   SignatureChecker check(keys, copies);
//   if (auto ok = check.verifySignature(ctx, fd, hash, size); !ok) ...   // fd is back at 0

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/key.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace nw::devicesoftwaredeployer {

inline constexpr int64_t kMinFirmwareSize = 852;  // 512 + 12 + the signature block
inline constexpr size_t kSignatureBlockSize = 328;
inline constexpr size_t kSignatureHeaderSize = 72;
inline constexpr uint32_t kAlgorithmID = 0x2491D96C;

// What the check needs of the cloud's software-delivery client.
class FirmwareKeys {
 public:
  virtual ~FirmwareKeys() = default;
  // The RSA public key of a camera group.
  virtual Result<crypto::PublicKey> FirmwarePublicKey(const Context& ctx, std::string_view cameraGroup) = 0;
};

// A new private file for an uncompressed copy; the check removes it through
// its path when it ends.
struct ScratchFile {
  UniqueFd Fd;  // open for reading and writing
  std::string Path;
};

// What the check needs of the binary cache: where the uncompressed copy of
// a cached file goes. The caller of the check holds the cached file's lock,
// so no two copies of one name are made at once.
class UncompressedCopies {
 public:
  virtual ~UncompressedCopies() = default;
  // A new 0600 file for the copy of the cached file `name` (its validated
  // hash), named after it with "_uncompressed" appended.
  virtual Result<ScratchFile> CreateUncompressedCopy(std::string_view name) = 0;
};

// The copies kept in one folder (the cache's firmware folder). A leftover of
// the same name (a crash during an earlier check) is replaced.
class FolderCopies : public UncompressedCopies {
 public:
  explicit FolderCopies(std::string folder) : folder_(std::move(folder)) {}
  Result<ScratchFile> CreateUncompressedCopy(std::string_view name) override;

 private:
  std::string folder_;
};

inline constexpr std::string_view kUncompressedSuffix = "_uncompressed";
// Removes the uncompressed copies that a crash left in `folder` (regular
// files whose names end with "_uncompressed"); for the cache's set-up at
// start. Returns how many went.
Result<int> RemoveUncompressedLeftovers(const std::string& folder);

struct SignatureCheckOptions {
  // Bound of an uncompressed copy, against a compressed stream that would
  // fill the disk.
  uint64_t MaxUncompressedSize = uint64_t{2} << 30;
};

// What a container reader finds.
struct FimageSignature {
  std::string Digest;       // SHA-256 of the signed content
  std::string CameraGroup;  // from the signature block's header
  std::string Signature;    // the 256 signature bytes
};

class SignatureChecker {
 public:
  SignatureChecker(FirmwareKeys& keys, UncompressedCopies& copies, SignatureCheckOptions options = {})
      : keys_(keys), copies_(copies), options_(options) {}

  // Checks the open cached firmware file `fd` of `size` bytes, cached under
  // `name`. Success means the signature is valid. Whatever the outcome, the
  // file's read position is at its start afterwards and no uncompressed
  // copy remains.
  // `ctx` bounds the key's fetch from the cloud.
  Result<void> verifySignature(const Context& ctx, int fd, std::string_view name, int64_t size);

 private:
  FirmwareKeys& keys_;
  UncompressedCopies& copies_;
  SignatureCheckOptions options_;
};

// An uncompressed copy, closed and deleted when it goes.
class UncompressedCopy {
 public:
  explicit UncompressedCopy(ScratchFile f) : file_(std::move(f)) {}
  ~UncompressedCopy();
  UncompressedCopy(UncompressedCopy&& o) noexcept
      : file_{std::move(o.file_.Fd), std::exchange(o.file_.Path, std::string())} {}
  UncompressedCopy& operator=(UncompressedCopy&&) = delete;
  int Fd() const { return file_.Fd.Get(); }
  const std::string& Path() const { return file_.Path; }

 private:
  ScratchFile file_;
};

// The gzip stream of `fd` (read from offset 0) decompressed into a new copy
// for `name`, bounded by `maxSize`.
Result<UncompressedCopy> uncompressGzip(int fd, std::string_view name, UncompressedCopies& copies, uint64_t maxSize);

// The container readers; both read `fd` from offset 0 by position, so the
// read position stays where it is.
Result<FimageSignature> readFimageV2(int fd, int64_t size);
Result<FimageSignature> readFimageV4(int fd);

// The camera group of a 72-byte signature block header.
Result<std::string> verifySignatureHeader(std::string_view header);

}  // namespace nw::devicesoftwaredeployer
