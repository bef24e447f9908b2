#include "bundle/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "crypto/signature.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::bundle {

namespace {

constexpr size_t kBufferSize = 256 << 10;
// MS-DOS attribute bit of a folder, as FAT, VFAT and NTFS creators store it.
constexpr uint32_t kDOSFolder = 0x10;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

std::string ZipErrorText(zip_error_t* e) { return zip_error_strerror(e); }

// One entry as the central directory describes it, checked against the
// layout rules.
struct Entry {
  uint64_t index = 0;
  std::string name;  // the bytes as stored
  uint64_t size = 0;
  bool folder = false;
  bool signature = false;
  unsigned mode = 0644;  // what Extract gives it
};

// A clean relative path: no empty, "." or ".." component (a folder's name
// may end with "/"), no leading "/", no backslash, no control character.
bool CleanName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  if (name.back() == '/') name.remove_suffix(1);
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<std::vector<Entry>> Scan(zip_t* z, const Limits& limits) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) return Err("could not read FileHeader from zip: %s", ZipErrorText(zip_get_error(z)));
  if (static_cast<uint64_t>(n) > limits.MaxEntries) return Err("bundle has more than %d entries", limits.MaxEntries);
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(n));
  std::set<std::string, std::less<>> names;
  uint64_t total = 0;
  size_t signatures = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    Entry e;
    e.index = static_cast<uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, e.index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      return Err("could not read FileHeader from zip: %s", ZipErrorText(zip_get_error(z)));
    e.name = st.name;
    e.size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, e.index, 0, &opsys, &attr) != 0)
      return Err("could not read FileHeader from zip: %s", ZipErrorText(zip_get_error(z)));
    bool unixMode = opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X;
    mode_t mode = unixMode ? static_cast<mode_t>(attr >> 16) : 0;
    if (unixMode && S_ISLNK(mode)) return Err("bundle entry %q is a symbolic link", e.name);
    e.folder = e.name.back() == '/' || (unixMode && S_ISDIR(mode)) ||
               ((opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) &&
                (attr & kDOSFolder));
    if (!CleanName(e.name)) return Err("bundle entry %q is not a clean relative path", e.name);
    e.signature = e.name == kSignatureEntry;
    if (e.signature && ++signatures > 1) return Err("bundle has more than one %q entry", kSignatureEntry);
    std::string key = e.name.back() == '/' ? e.name.substr(0, e.name.size() - 1) : e.name;
    if (!names.insert(key).second) return Err("bundle has more than one entry named %q", key);
    if (e.size > limits.MaxEntrySize)
      return Err("bundle entry %q has %d bytes, more than %d", e.name, e.size, limits.MaxEntrySize);
    total += e.size;
    if (total > limits.MaxTotalSize) return Err("bundle holds more than %d bytes", limits.MaxTotalSize);
    e.mode = e.folder || (mode & 0111) ? 0755 : 0644;
    out.push_back(std::move(e));
  }
  return out;
}

Result<ZipFilePtr> OpenEntry(zip_t* z, const Entry& e) {
  ZipFilePtr f(zip_fopen_index(z, e.index, 0));
  if (!f) return Err("open %q: %s", e.name, ZipErrorText(zip_get_error(z)));
  return f;
}

// Streams an entry's content to `sink` through the buffer; the content must
// have exactly the size the directory gives (libzip checks the CRC at the
// end).
template <typename Sink>
Result<void> Copy(zip_t* z, const Entry& e, std::string& buf, Sink&& sink) {
  auto f = OpenEntry(z, e);
  if (!f) return Unexpected(f.error());
  uint64_t got = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f->get(), buf.data(), buf.size());
    if (n < 0) return Err("read %q: %s", e.name, zip_file_strerror(f->get()));
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
    if (got > e.size) return Err("read %q: longer than its %d bytes", e.name, e.size);
    if (auto ok = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !ok) return ok;
  }
  if (got != e.size) return Err("read %q: %d bytes instead of %d", e.name, got, e.size);
  return {};
}

Result<SignatureAndDigest> Sign(zip_t* z, const std::vector<Entry>& entries, const std::string& path,
                                const Limits& limits) {
  crypto::Hasher h(crypto::Hash::SHA256);
  std::string buf(kBufferSize, '\0');
  std::optional<std::string> signature;
  for (const auto& e : entries) {
    if (e.signature) {
      auto f = OpenEntry(z, e);
      if (!f) return Unexpected(f.error());
      zip_file_t* file = f->get();
      auto line = readHexLine(
          [&](char* out, size_t n) -> Result<size_t> {
            zip_int64_t got = zip_fread(file, out, n);
            if (got < 0) return Err("read %q: %s", e.name, zip_file_strerror(file));
            return static_cast<size_t>(got);
          },
          limits.MaxSignatureLine);
      if (!line) return Unexpected(line.error());
      signature = std::move(*line);
      continue;
    }
    h.Write(e.name);
    if (e.folder) continue;
    auto copied = Copy(z, e, buf, [&](std::string_view data) -> Result<void> {
      h.Write(data);
      return {};
    });
    if (!copied) return Unexpected(copied.error());
  }
  if (!signature) return Err("could not find signature file in bundle %s", path);
  return SignatureAndDigest{std::move(*signature), h.Sum()};
}

Result<UniqueFd> OpenFolder(int parent, const std::string& name, const std::string& shown) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err("open %q: %s", shown, ErrnoText(errno));
  return fd;
}

std::vector<std::string> Components(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    out.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<void> ExtractEntry(zip_t* z, int destination, const Entry& e, std::string_view programName,
                          std::string& buf) {
  auto parts = Components(e.name);
  UniqueFd owned;
  int dir = destination;
  std::string walked;
  size_t folders = e.folder ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < folders; ++i) {
    walked += (walked.empty() ? "" : "/") + parts[i];
    if (e.folder && ::mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return Err("make folder %q: %s", walked, ErrnoText(errno));
    auto next = OpenFolder(dir, parts[i], walked);
    if (!next) return Unexpected(next.error());
    owned = std::move(*next);
    dir = owned.Get();
  }
  if (e.folder) {
    if (::fchmod(dir, e.mode) != 0) return Err("chmod %q: %s", e.name, ErrnoText(errno));
    return {};
  }
  std::string leaf = parts.back();
  if (!programName.empty() && e.name == programName) leaf += ".new";
  std::string shown = walked.empty() ? leaf : walked + "/" + leaf;
  UniqueFd out(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Err("open %q: %s", shown, ErrnoText(errno));
  if (::fchmod(out.Get(), e.mode) != 0) return Err("chmod %q: %s", shown, ErrnoText(errno));
  auto copied = Copy(z, e, buf, [&](std::string_view data) -> Result<void> {
    while (!data.empty()) {
      ssize_t n = ::write(out.Get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err("write %q: %s", shown, ErrnoText(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  });
  if (!copied) return copied;
  if (out.Close() != 0) return Err("close %q: %s", shown, ErrnoText(errno));
  return {};
}

Result<void> ExtractAll(zip_t* z, const std::vector<Entry>& entries, const std::string& destination,
                        std::string_view programName, std::string_view skip = {}) {
  UniqueFd dest(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest) return Err("open %s: %s", destination, ErrnoText(errno));
  std::string buf(kBufferSize, '\0');
  for (const auto& e : entries) {
    if (e.signature || (!skip.empty() && e.name == skip)) continue;
    if (auto ok = ExtractEntry(z, dest.Get(), e, programName, buf); !ok) return ok;
  }
  return {};
}

// An opened bundle with its checked directory.
struct Opened {
  ZipPtr zip;
  std::vector<Entry> entries;
};

Result<Opened> Open(zip_source_t* src, const Limits& limits) {
  zip_error_t err;
  zip_error_init(&err);
  ZipPtr z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    // libzip refuses an archive with a repeated name when it opens it.
    std::string text = zip_error_code_zip(&err) == ZIP_ER_EXISTS ? "bundle has more than one entry of the same name"
                                                                 : ZipErrorText(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return Err("open bundle: %s", text);
  }
  zip_error_fini(&err);
  auto entries = Scan(z.get(), limits);
  if (!entries) return Unexpected(entries.error());
  return Opened{std::move(z), std::move(*entries)};
}

Result<Opened> OpenPath(const std::string& path, const Limits& limits) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err("open %s: %s", path, ErrnoText(errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Err("stat %s: %s", path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Err("open %s: not a regular file", path);
  FILE* f = ::fdopen(fd.Get(), "rb");
  if (!f) return Err("open %s: %s", path, ErrnoText(errno));
  fd.Release();
  zip_error_t err;
  zip_error_init(&err);
  // The source owns the stream from here on and closes it with the archive.
  zip_source_t* src = zip_source_filep_create(f, 0, -1, &err);
  if (!src) {
    std::fclose(f);
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return Err("open %s: %s", path, text);
  }
  zip_error_fini(&err);
  return Open(src, limits);
}

}  // namespace

Result<std::string> readHexLine(const ReadFunc& read, size_t maxLine) {
  std::string line;
  char chunk[256];
  for (;;) {
    size_t want = std::min(sizeof chunk, maxLine + 1 - std::min(line.size(), maxLine));
    auto n = read(chunk, want);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return Err("EOF");
    std::string_view got(chunk, *n);
    size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
      line.append(got.substr(0, lf));
      break;
    }
    line.append(got);
    if (line.size() > maxLine) return Err("signature line is longer than %d bytes", maxLine);
  }
  if (line.size() > maxLine) return Err("signature line is longer than %d bytes", maxLine);
  std::string_view text = line;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.size() % 2 != 0) return Err("encoding/hex: odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Err("encoding/hex: invalid byte: %q", std::string(1, text[hi < 0 ? i : i + 1]));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<void> unsign(std::string_view key, std::string_view digest, std::string_view signature) {
  auto pub = crypto::ParseFirstPEMPublicKey(key);
  if (!pub) {
    if (pub.error().Is(crypto::ErrNoPEMBlock)) return Err("no PEM-block found in public key file");
    return Unexpected(pub.error());
  }
  if (pub->Type() != crypto::KeyType::RSA) return Err("public key is a %s key, not RSA", EnumName(pub->Type()));
  return crypto::VerifyDigest(*pub, crypto::SignatureScheme::RSAPKCS1(crypto::Hash::SHA256), digest, signature);
}

Result<SignatureAndDigest> getSignature(const std::string& path, const Limits& limits) {
  auto b = OpenPath(path, limits);
  if (!b) return Unexpected(b.error());
  return Sign(b->zip.get(), b->entries, path, limits);
}

Result<SignatureAndDigest> getSignatureFromMemory(std::string_view data, const Limits& limits) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) {
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return Err("open bundle: %s", text);
  }
  zip_error_fini(&err);
  auto b = Open(src, limits);
  if (!b) return Unexpected(b.error());
  return Sign(b->zip.get(), b->entries, "(memory)", limits);
}

Result<void> Verify(const std::string& path, std::string_view key, const Limits& limits) {
  auto s = getSignature(path, limits);
  if (!s) return Unexpected(s.error());
  return unsign(key, s->Digest, s->Signature);
}

Result<void> Extract(const std::string& path, const std::string& destination, std::string_view programName,
                     const Limits& limits) {
  auto b = OpenPath(path, limits);
  if (!b) return Unexpected(b.error());
  return ExtractAll(b->zip.get(), b->entries, destination, programName);
}

Result<void> VerifyAndExtract(const std::string& path, std::string_view key, const std::string& destination,
                              std::string_view programName, const Limits& limits) {
  return VerifyAcceptAndExtract(path, key, destination, programName, {}, nullptr, limits);
}

Result<void> VerifyAcceptAndExtract(const std::string& path, std::string_view key, const std::string& destination,
                                    std::string_view programName, std::string_view member, const AcceptFunc& accept,
                                    const Limits& limits) {
  auto b = OpenPath(path, limits);
  if (!b) return Unexpected(b.error());
  auto s = Sign(b->zip.get(), b->entries, path, limits);
  if (!s) return Unexpected(s.error());
  if (auto ok = unsign(key, s->Digest, s->Signature); !ok) return ok;
  if (accept) {
    std::optional<std::string> content;
    for (const auto& e : b->entries) {
      if (e.name != member || e.folder) continue;
      if (e.size > limits.MaxMemberSize)
        return Err("bundle entry %q has %d bytes, more than %d", e.name, e.size, limits.MaxMemberSize);
      std::string buf(kBufferSize, '\0');
      std::string text;
      auto copied = Copy(b->zip.get(), e, buf, [&](std::string_view data) -> Result<void> {
        text.append(data);
        return {};
      });
      if (!copied) return Unexpected(copied.error());
      content = std::move(text);
    }
    if (auto ok = accept(content); !ok) return ok;
  }
  return ExtractAll(b->zip.get(), b->entries, destination, programName, accept ? member : std::string_view{});
}

}  // namespace nw::bundle
