#include "deployment/devicesoftwaredeployer/firmware_signature.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "compress/gzip.hpp"
#include "crypto/digest.hpp"
#include "crypto/signature.hpp"
#include "log/log.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::devicesoftwaredeployer {

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr uint32_t kImageMagic = 0xA930EBF3;
constexpr std::string_view kHeaderMagic = "pgnf";

uint32_t LE32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint32_t BE32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// One read at `offset` of up to `n` bytes (a system read may return fewer).
Result<size_t> ReadAt(int fd, char* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Err("%s", ErrnoText(errno));
  }
}

// Exactly `n` bytes at `offset`: "EOF" when none are there, "unexpected EOF"
// when fewer.
Result<std::string> ReadFullAt(int fd, size_t n, int64_t offset) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto got = ReadAt(fd, out.data() + have, n - have, offset + static_cast<int64_t>(have));
    if (!got) return Unexpected(got.error());
    if (*got == 0) return Err(have == 0 ? "EOF" : "unexpected EOF");
    have += *got;
  }
  return out;
}

bool ValidName(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// libarchive over a descriptor read by position from offset 0.
struct TarSource {
  explicit TarSource(int f) : fd(f) {}
  int fd;
  int64_t offset = 0;
  std::unique_ptr<char[]> buf{new char[kChunk]};
  std::string error;

  static la_ssize_t Read(struct archive*, void* p, const void** out) {
    auto* s = static_cast<TarSource*>(p);
    auto got = ReadAt(s->fd, s->buf.get(), kChunk, s->offset);
    if (!got) {
      s->error = got.error().Message();
      return -1;
    }
    s->offset += static_cast<int64_t>(*got);
    *out = s->buf.get();
    return static_cast<la_ssize_t>(*got);
  }
  static la_int64_t Skip(struct archive*, void* p, la_int64_t request) {
    static_cast<TarSource*>(p)->offset += request;
    return request;
  }
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string ArchiveError(struct archive* a, const TarSource& src) {
  if (!src.error.empty()) return src.error;
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

// A member name in one spelling: "./x", "x" and "a/../x" are all "x". A
// name that is absolute or climbs out of the archive has no spelling.
Result<std::string> MemberName(std::string_view name) {
  if (name.empty() || name.front() == '/') return Err("firmware archive member %q has no valid name", name);
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= name.size();) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return Err("firmware archive member %q has no valid name", name);
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return Err("firmware archive member %q has no valid name", name);
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

constexpr std::string_view kSums = "sums.bin";
constexpr std::string_view kSign = "sign.bin";
constexpr size_t kMaxSumsSize = 1 << 20;

// The signed list: one line per member, "<sha256 hex>  <name>" (the
// sha256sum form; "*" before the name marks binary mode). Each name once.
Result<std::map<std::string, std::string>> ParseSums(std::string_view sums) {
  std::map<std::string, std::string> out;
  int line = 0;
  while (!sums.empty()) {
    ++line;
    size_t end = sums.find('\n');
    std::string_view l = sums.substr(0, end);
    sums.remove_prefix(end == std::string_view::npos ? sums.size() : end + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    if (l.size() < 67 || !ValidName(l.substr(0, 64)) || l[64] != ' ' || (l[65] != ' ' && l[65] != '*'))
      return Err("%q line %d is malformed", kSums, line);
    auto name = MemberName(l.substr(66));
    if (!name) return Err("%q line %d: %w", kSums, line, name.error());
    if (!out.emplace(*name, std::string(l.substr(0, 64))).second)
      return Err("%q lists %q more than once", kSums, *name);
  }
  return out;
}

}  // namespace

Result<ScratchFile> FolderCopies::CreateUncompressedCopy(std::string_view name) {
  if (!ValidName(name)) return Err("invalid file hash %q", name);
  std::string path = folder_ + "/" + std::string(name) + std::string(kUncompressedSuffix);
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return ScratchFile{std::move(fd), path};
    // A leftover of a crash: the caller holds the file's lock, so no check
    // of this name runs.
    if (errno != EEXIST || attempt > 0 || ::unlink(path.c_str()) != 0)
      return Err("create %s: %s", path, ErrnoText(errno));
  }
}

Result<int> RemoveUncompressedLeftovers(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return Err("open %s: %s", folder, ErrnoText(errno));
  int removed = 0;
  while (auto* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n.size() <= kUncompressedSuffix.size() || !n.ends_with(kUncompressedSuffix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(dir.get()), e->d_name, 0) != 0)
      return Err("remove %s/%s: %s", folder, e->d_name, ErrnoText(errno));
    ++removed;
  }
  return removed;
}

UncompressedCopy::~UncompressedCopy() {
  if (file_.Path.empty()) return;  // moved from
  if (file_.Fd.Close() != 0) nw::log::Infof("Error when closing file: %v", ErrnoText(errno));
  if (::unlink(file_.Path.c_str()) != 0)
    nw::log::Errorf("Error while deleting cached file: %v", Sprintf("failed to remove %q : %s", file_.Path, ErrnoText(errno)));
}

Result<UncompressedCopy> uncompressGzip(int fd, std::string_view name, UncompressedCopies& copies, uint64_t maxSize) {
  auto scratch = copies.CreateUncompressedCopy(name);
  if (!scratch) return Err("failed to put uncompressed file to cache: %w", scratch.error());
  UncompressedCopy copy(std::move(*scratch));
  int64_t in = 0, out = 0;
  bool writeFailed = false;
  auto n = compress::GunzipStream(
      [&](char* buf, size_t len) -> Result<size_t> {
        auto got = ReadAt(fd, buf, len, in);
        if (got) in += static_cast<int64_t>(*got);
        return got;
      },
      [&](std::string_view data) -> Result<void> {
        while (!data.empty()) {
          ssize_t w = ::pwrite(copy.Fd(), data.data(), data.size(), out);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            writeFailed = true;
            return Err("%s", ErrnoText(errno));
          }
          out += w;
          data.remove_prefix(static_cast<size_t>(w));
        }
        return {};
      },
      maxSize);
  if (!n) {
    if (writeFailed) return Err("failed to put uncompressed file to cache: %w", n.error());
    if (n.error().Is(compress::ErrGunzipLimit)) return Err("uncompressed firmware exceeds %d bytes", maxSize);
    return Unexpected(n.error());
  }
  return copy;
}

Result<std::string> verifySignatureHeader(std::string_view header) {
  if (header.size() != kSignatureHeaderSize) return Err("incorrect length");
  if (header.substr(0, 4) != kHeaderMagic) return Err("incorrect signature header magic number");
  if (BE32(header, 4) != kAlgorithmID) {
    std::vector<int> id;
    for (size_t i = 4; i < 8; ++i) id.push_back(static_cast<unsigned char>(header[i]));
    return Err("unsupported algorithm ID %v", id);
  }
  std::string_view group = header.substr(8);
  return std::string(group.substr(0, group.find('\0')));
}

Result<FimageSignature> readFimageV2(int fd, int64_t size) {
  if (size < static_cast<int64_t>(kSignatureBlockSize)) return Err("unable to read file: EOF");
  int64_t signedSize = size - static_cast<int64_t>(kSignatureBlockSize);
  crypto::Hasher h(crypto::Hash::SHA256);
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (int64_t at = 0; at < signedSize;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, signedSize - at));
    auto got = ReadAt(fd, buf.get(), want, at);
    if (!got) return Err("unable to read file: %w", got.error());
    if (*got == 0) return Err("unable to read file: EOF");
    h.Write(std::string_view(buf.get(), *got));
    at += static_cast<int64_t>(*got);
  }
  std::string block(kSignatureBlockSize, '\0');
  auto got = ReadAt(fd, block.data(), block.size(), signedSize);
  if (!got) return Err("failed to read signature at the end of firmware: %w", got.error());
  if (*got == 0) return Err("failed to read signature at the end of firmware: EOF");
  if (*got < kSignatureBlockSize)
    return Err("failed to read signature at the end of firmware: read %d bytes, expected to read %d", *got,
               kSignatureBlockSize);
  auto group = verifySignatureHeader(std::string_view(block).substr(0, kSignatureHeaderSize));
  if (!group) return Unexpected(group.error());
  return FimageSignature{h.Sum(), std::move(*group), block.substr(kSignatureHeaderSize)};
}

Result<FimageSignature> readFimageV4(int fd) {
  TarSource src(fd);
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return Err("failed to read tar file: out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_set_read_callback(a.get(), &TarSource::Read);
  archive_read_set_skip_callback(a.get(), &TarSource::Skip);
  archive_read_set_callback_data(a.get(), &src);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return Err("failed to read tar file: %s", ArchiveError(a.get(), src));

  std::string block;
  uint64_t blockLength = 0;
  std::optional<std::string> digest;
  std::string sums;
  bool haveSign = false;
  // Every other member's digest by its one spelling: each must be the one
  // the signed list gives, so that no byte the device installs is unsigned.
  std::map<std::string, std::string> members;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // The content of the current member through `take`; a read failure is
  // returned as the library's text.
  auto readMember = [&](auto&& take) -> Result<void> {
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.get(), kChunk);
      if (n < 0) return Err("%s", ArchiveError(a.get(), src));
      if (n == 0) return {};
      if (auto r = take(std::string_view(buf.get(), static_cast<size_t>(n))); !r) return r;
    }
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Err("failed to read tar file: %s", ArchiveError(a.get(), src));
    const char* path = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;  // carries no content
    auto name = MemberName(path ? path : "");
    if (!name) return Unexpected(name.error());
    // A link would install content under a second name.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
      return Err("firmware archive member %q is not a regular file", *name);
    // A device's tar reader may take the first of two; refuse instead of
    // guessing which one is checked.
    if (*name == kSign) {
      if (haveSign) return Err("firmware archive has more than one %q", *name);
      haveSign = true;
      auto ok = readMember([&](std::string_view d) -> Result<void> {
        blockLength += d.size();
        if (block.size() < kSignatureBlockSize) block.append(d.substr(0, kSignatureBlockSize - block.size()));
        return {};
      });
      if (!ok) return Err("unable to read signature: %w", ok.error());
    } else if (*name == kSums) {
      if (digest) return Err("firmware archive has more than one %q", *name);
      crypto::Hasher h(crypto::Hash::SHA256);
      auto ok = readMember([&](std::string_view d) -> Result<void> {
        if (sums.size() + d.size() > kMaxSumsSize) return Err("%q exceeds %d bytes", kSums, kMaxSumsSize);
        h.Write(d);
        sums.append(d);
        return {};
      });
      if (!ok) return Err("unable to read firmware: %w", ok.error());
      digest = h.Sum();
    } else {
      if (members.contains(*name)) return Err("firmware archive has more than one %q", *name);
      crypto::Hasher h(crypto::Hash::SHA256);
      auto ok = readMember([&](std::string_view d) -> Result<void> {
        h.Write(d);
        return {};
      });
      if (!ok) return Err("unable to read firmware: %w", ok.error());
      members.emplace(std::move(*name), Sprintf("%x", h.Sum()));
    }
  }
  if (blockLength != kSignatureBlockSize)
    return Err("signature has the incorrect length %d (should be %d)", blockLength, kSignatureBlockSize);
  size_t digestLength = digest ? digest->size() : 0;
  if (digestLength != crypto::HashSize(crypto::Hash::SHA256))
    return Err("hash has the incorrect length %d (should be %d)", digestLength, crypto::HashSize(crypto::Hash::SHA256));
  auto listed = ParseSums(sums);
  if (!listed) return Unexpected(listed.error());
  for (const auto& [name, sum] : members) {
    auto it = listed->find(name);
    if (it == listed->end()) return Err("firmware archive member %q is not listed in %q", name, kSums);
    if (it->second != sum) return Err("firmware archive member %q does not match %q", name, kSums);
  }
  for (const auto& [name, sum] : *listed)
    if (!members.contains(name)) return Err("%q lists %q, which the firmware archive does not carry", kSums, name);
  auto group = verifySignatureHeader(std::string_view(block).substr(0, kSignatureHeaderSize));
  if (!group) return Unexpected(group.error());
  return FimageSignature{std::move(*digest), std::move(*group), block.substr(kSignatureHeaderSize)};
}

Result<void> SignatureChecker::verifySignature(const Context& ctx, int fd, std::string_view name, int64_t size) {
  if (fd < 0) return Err("file can not be nil");
  // Every way out leaves the file at its start, ready to be sent, a file
  // refused for its size included.
  struct Rewind {
    int fd;
    ~Rewind() {
      if (::lseek(fd, 0, SEEK_SET) != 0) nw::log::Errorf("Could not reset file: %v", ErrnoText(errno));
    }
  } rewind{fd};
  if (size < kMinFirmwareSize) return Err("file is too small to be a firmware");

  auto magic = ReadFullAt(fd, 3, 0);
  if (!magic) return Err("failed to read file: %w", magic.error());
  int image = fd;
  std::optional<UncompressedCopy> copy;
  if (*magic == std::string_view("\x1f\x8b\x08", 3)) {
    auto c = uncompressGzip(fd, name, copies_, options_.MaxUncompressedSize);
    if (!c) return Err("failed to uncompress gzipped firmware: %w", c.error());
    copy.emplace(std::move(*c));
    image = copy->Fd();
    struct stat st;
    if (::fstat(image, &st) != 0) return Err("failed to uncompress gzipped firmware: %s", ErrnoText(errno));
    size = st.st_size;
  }

  auto header = ReadFullAt(image, 12, 512);
  if (!header) return Unexpected(header.error());
  if (LE32(*header, 0) != kImageMagic) return Err("missing manifest");
  uint32_t version = LE32(*header, 4);
  Result<FimageSignature> found = Err("either no signature or unsupported fimage version %d", version);
  if (version == 2) {
    found = readFimageV2(image, size);
  } else if (version == 4) {
    found = readFimageV4(image);
  } else {
    return Unexpected(found.error());
  }
  if (!found) return Err("failed to read firmware signature of fimage v%d: %w", version, found.error());
  if (found->Signature.empty())
    return Err("failed to read firmware signature of fimage v%d: read signature is empty", version);

  auto key = keys_.FirmwarePublicKey(ctx, found->CameraGroup);
  if (!key) return Err("failed to obtain public firmware key from cloud: %w", key.error());
  auto ok = crypto::VerifyDigest(
      *key, crypto::SignatureScheme::RSAPSS(crypto::Hash::SHA256, crypto::SignatureScheme::kSaltLengthAuto),
      found->Digest, found->Signature);
  if (!ok) return Err("firmware signature is incorrect: %w", ok.error());
  return {};
}

}  // namespace nw::devicesoftwaredeployer
