#include "deployment/devicesoftwarestorage/cache.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "crypto/digest.hpp"
#include "log/log.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesoftwarestorage {

const Error ErrNotFound = Error::Sentinel("404 Not found");

namespace {

constexpr size_t kChunk = 8192;

bool ValidKind(std::string_view kind) { return kind == kFirmwareKind || kind == kApplicationsKind; }

// A name of the cache: a hash, or a hash with the uncompressed suffix.
Result<void> CheckName(std::string_view name) {
  std::string_view hash = name;
  if (hash.ends_with(kUncompressedSuffix)) hash.remove_suffix(kUncompressedSuffix.size());
  if (!ValidHash(hash)) return Err("invalid file hash %q", name);
  return {};
}

Result<std::string> FilePath(const std::string& root, std::string_view name, std::string_view kind) {
  if (auto r = CheckName(name); !r) return Unexpected(r.error());
  if (!ValidKind(kind)) return Err("invalid cache kind %q", kind);
  return root + "/" + std::string(kind) + "/" + std::string(name);
}

Error SysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

// Makes a folder and its missing parents, each 0700; an existing folder
// is narrowed to 0700 as well.
Result<void> MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(SysErr("mkdir", it->string(), errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Unexpected(SysErr("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(SysErr("mkdir", dir, ENOTDIR));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Unexpected(SysErr("chmod", dir, errno));
  return {};
}

Result<File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Unexpected(SysErr("open", path, errno));
  return File(fd, path);
}

// Creates or truncates the file, 0600, open for reading and writing.
Result<File> OpenWrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(SysErr("open", path, errno));
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Unexpected(SysErr("chmod", path, e));
  }
  return File(fd, path);
}

// A private file that no name reaches: unlinked from the start.
Result<File> OpenStaging(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return File(fd, dir + "/(staged download)");
  std::string tmpl = dir + "/nw-download-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(SysErr("create", dir, errno));
  ::unlink(tmpl.c_str());
  return File(fd, tmpl);
}

Result<void> WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Err("write: %s", ErrnoText(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<void> CopyStream(File& f, httpclient::BodyReader& stream) {
  std::vector<char> buf(1u << 16);
  for (;;) {
    auto n = stream.Read(buf.data(), buf.size());
    if (!n) return Unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = WriteAll(f.Fd(), buf.data(), *n); !w) return Unexpected(w.error());
  }
}

// The hash of the whole file, computed on its descriptor, which is left at
// its start.
Result<std::string> HashOpenFile(File& f) {
  if (auto r = f.Rewind(); !r) return Unexpected(r.error());
  auto size = f.Size();
  if (!size) return Unexpected(size.error());
  auto hash = CalculateHash(f, *size);
  if (!hash) return Unexpected(hash.error());
  if (auto r = f.Rewind(); !r) return Unexpected(r.error());
  return hash;
}

// Verifies an open file against the expected hash; the file stays open at
// its start when it matches.
Result<void> Verify(File& f, std::string_view expected) {
  auto hash = HashOpenFile(f);
  if (!hash) return Unexpected(hash.error());
  if (*hash != expected) return Err("stored hash and cached file's hash differ: File: %s Stored: %s", *hash, expected);
  return {};
}

// The URL as log lines and errors show it: no query, no fragment, no
// password.
std::string ShownURL(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  return RedactURL(u);
}

// An error of the client, which names the URL it fetched, with that URL
// shown without its query (which may carry a signature).
Error WithoutQuery(std::string_view prefix, const Error& err, const std::string& url) {
  std::string text = ReplaceAll(err.Message(), Sprintf("%q", RedactURL(url)), Sprintf("%q", ShownURL(url)));
  return Error::Wrapping(std::string(prefix) + text, {err});
}

struct ParsedURL {
  std::string scheme, host, port, full;
};

Result<ParsedURL> ParseURL(const std::string& url, const std::string* base = nullptr) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Err("out of memory");
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return Err("invalid URL");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Err("invalid URL %q: %s", ShownURL(url), curl_url_strerror(rc));
  auto part = [&](CURLUPart p, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  ParsedURL out{ToLower(part(CURLUPART_SCHEME)), ToLower(part(CURLUPART_HOST)),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT), part(CURLUPART_URL)};
  return out;
}

}  // namespace

std::shared_ptr<const httpclient::Client> NewDownloadClient(httpclient::ProxyFunc proxy, httpclient::TLSConfig tls,
                                                            std::chrono::nanoseconds timeout) {
  httpclient::TransportOptions o;
  o.Proxy = std::move(proxy);
  o.TLS = std::move(tls);
  o.FollowRedirects = false;
  return std::make_shared<httpclient::Client>(httpclient::MustNewCurlTransport(std::move(o)), timeout);
}

bool ValidHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string UncompressedName(std::string_view hash) { return std::string(hash) + std::string(kUncompressedSuffix); }

// --- File ------------------------------------------------------------------------

File::File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
File::~File() { (void)Close(); }
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

std::string PackageFileName(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return Err("read %s: file already closed", path_);
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Err("read %s: %s", path_, ErrnoText(errno));
    return static_cast<size_t>(r);
  }
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) const {
  if (fd_ < 0) return Err("read %s: file already closed", path_);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Err("read %s: %s", path_, ErrnoText(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<int64_t> File::Size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return Err("stat %s: %s", path_, ErrnoText(fd_ < 0 ? EBADF : errno));
  return static_cast<int64_t>(st.st_size);
}

Result<void> File::Rewind() {
  if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return Err("seek %s: %s", path_, ErrnoText(fd_ < 0 ? EBADF : errno));
  return {};
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Err("close %s: %s", path_, ErrnoText(errno));
  return {};
}

// --- FileLock --------------------------------------------------------------------

FileLock::FileLock(FileLock&& o) noexcept : mu_(std::move(o.mu_)) {}
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    mu_ = std::move(o.mu_);
  }
  return *this;
}
void FileLock::Unlock() {
  if (auto mu = std::move(mu_)) mu->unlock();
}

// --- free functions --------------------------------------------------------------

Result<std::string> CalculateHash(File& file, int64_t size) {
  if (size <= 0) return std::string();
  crypto::Hasher h(crypto::Hash::SHA256);
  std::vector<char> buf(kChunk);
  int64_t left = size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kChunk));
    size_t got = 0;
    while (got < want) {
      auto n = file.Read(buf.data() + got, want - got);
      if (!n) return Unexpected(n.error());
      if (*n == 0) return Err("read %s: unexpected EOF", file.Path());
      got += *n;
    }
    h.Write(std::string_view(buf.data(), want));
    left -= static_cast<int64_t>(want);
  }
  return Sprintf("%x", h.Sum());
}

std::string GetCacheRootPath(std::string_view suffix) {
  auto wd = Getwd();
  if (!wd) Raise("Could not get current working directory: %v", wd.error());
  return *wd + "/" + std::string(kCacheFolderName) + std::string(suffix);
}

namespace {

Result<void> createCacheFolders(const std::string& root) {
  for (auto kind : {kFirmwareKind, kApplicationsKind})
    if (auto r = MakeDirs(root + "/" + std::string(kind)); !r) return r;
  return {};
}

Result<File> getCachedFile(const std::string& root, std::string_view name, std::string_view kind) {
  auto path = FilePath(root, name, kind);
  if (!path) return Unexpected(path.error());
  return OpenRead(*path);
}

// Stores the stream and hands the open file on, at its start.
Result<File> putCachedFile(const std::string& root, std::string_view name, std::string_view kind,
                           httpclient::BodyReader& stream) {
  auto path = FilePath(root, name, kind);
  if (!path) return Unexpected(path.error());
  auto f = OpenWrite(*path);
  if (!f) return Unexpected(f.error());
  if (auto r = CopyStream(*f, stream); !r) return Unexpected(r.error());
  if (auto r = f->Rewind(); !r) return Unexpected(r.error());
  return f;
}

Result<void> deleteCachedFile(const std::string& root, std::string_view name, std::string_view kind) {
  auto path = FilePath(root, name, kind);
  if (!path) return Unexpected(path.error());
  if (::unlink(path->c_str()) != 0) return Err("failed to remove %q : %v", *path, SysErr("remove", *path, errno));
  nw::log::Debugf("Removed %q from cache", name);
  return {};
}

}  // namespace

Result<void> CreateCacheFolders(std::string_view suffix) { return createCacheFolders(GetCacheRootPath(suffix)); }

Result<File> GetCachedFile(std::string_view name, std::string_view kind, std::string_view suffix) {
  if (auto r = CheckName(name); !r) return Unexpected(r.error());
  return getCachedFile(GetCacheRootPath(suffix), name, kind);
}

Result<void> PutCachedFile(std::string_view name, std::string_view kind, httpclient::BodyReader& stream,
                           std::string_view suffix) {
  if (auto r = CheckName(name); !r) return Unexpected(r.error());
  auto f = putCachedFile(GetCacheRootPath(suffix), name, kind, stream);
  if (!f) return Unexpected(f.error());
  if (auto c = f->Close(); !c) nw::log::Warnf("Failed to close file %q: %v", name, c.error());
  return {};
}

Result<void> DeleteCachedFile(std::string_view name, std::string_view kind, std::string_view suffix) {
  if (auto r = CheckName(name); !r) return Unexpected(r.error());
  return deleteCachedFile(GetCacheRootPath(suffix), name, kind);
}

// --- Handler ---------------------------------------------------------------------

Handler::Handler(Options options) : options_(std::move(options)) {
  root_ = options_.Base.empty() ? GetCacheRootPath(options_.Suffix)
                                : options_.Base + "/" + std::string(kCacheFolderName) + options_.Suffix;
  if (options_.StagingDir.empty()) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    options_.StagingDir = ec ? "/tmp" : tmp.string();
  }
}

std::string Handler::RootPath() const { return root_; }
Result<void> Handler::CreateCacheFolders() const { return createCacheFolders(root_); }
Result<File> Handler::GetCachedFile(std::string_view name, std::string_view kind) const {
  return getCachedFile(root_, name, kind);
}
Result<void> Handler::PutCachedFile(std::string_view name, std::string_view kind, httpclient::BodyReader& stream) const {
  auto f = putCachedFile(root_, name, kind, stream);
  if (!f) return Unexpected(f.error());
  if (auto c = f->Close(); !c) nw::log::Warnf("Failed to close file %q: %v", name, c.error());
  return {};
}
Result<void> Handler::DeleteCachedFile(std::string_view name, std::string_view kind) const {
  return deleteCachedFile(root_, name, kind);
}

bool Handler::CacheIsEnabled() const {
  MutexLock l(cacheMutex_);
  return useFileCache_;
}
void Handler::DisableCache() {
  MutexLock l(cacheMutex_);
  useFileCache_ = false;
}
void Handler::EnableCache() {
  MutexLock l(cacheMutex_);
  useFileCache_ = true;
}

std::shared_ptr<NameLock> Handler::fileMutex(std::string_view name) {
  MutexLock l(cacheMutex_);
  auto& mu = fileMutexes_[std::string(name)];
  if (!mu) mu = std::make_shared<NameLock>();
  return mu;
}

Result<FileLock> Handler::LockFile(std::string_view name) {
  if (auto r = CheckName(name); !r) return Unexpected(r.error());
  auto mu = fileMutex(name);
  mu->lock();
  return FileLock(std::move(mu));
}

Result<Binary> Handler::GetFirmwareBinary(const Context& ctx, std::string_view url, std::string_view accessKey,
                                          std::string_view expectedHash) {
  return getBinary(ctx, url, accessKey, expectedHash, kFirmwareKind);
}

Result<Binary> Handler::GetApplicationBinary(const Context& ctx, std::string_view url, std::string_view accessKey,
                                             std::string_view expectedHash) {
  return getBinary(ctx, url, accessKey, expectedHash, kApplicationsKind);
}

namespace {

// The download: GET with the bearer key, following redirects to https
// only and sending the key to the first URL's host and port alone.
Result<httpclient::Response> getFromPubAPI(const Context& ctx, const httpclient::Client& client,
                                           const std::string& firstURL, std::string_view accessKey, int maxRedirects,
                                           const std::vector<std::string>& redirectHosts, std::string* finalURL) {
  auto first = ParseURL(firstURL);
  if (!first) return Err("failed to create request: %v", first.error());
  if (first->scheme != "https") return Err("failed to create request: download URL must use https");
  ParsedURL at = *first;
  for (int hop = 0;; ++hop) {
    httpclient::Request req;
    req.Method = "GET";
    req.URL = at.full;
    req.Ctx = ctx;
    if (!accessKey.empty() && at.host == first->host && at.port == first->port)
      req.Header.Set("Authorization", "Bearer " + std::string(accessKey));
    *finalURL = at.full;
    auto resp = client.Do(std::move(req));
    if (!resp) return Unexpected(WithoutQuery("failed to do request: ", resp.error(), at.full));
    int s = resp->StatusCode;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      std::string location(resp->Header.Get("Location"));
      resp->Body->Close();
      if (location.empty()) return Err("failed to do request: redirect %s without a location", resp->Status);
      if (hop >= maxRedirects) return Err("failed to do request: stopped after %d redirects", maxRedirects);
      auto next = ParseURL(location, &at.full);
      if (!next) return Err("failed to do request: redirect: %v", next.error());
      if (next->scheme != "https") return Err("failed to do request: redirect refused: download URL must use https");
      if (!redirectHosts.empty() && std::none_of(redirectHosts.begin(), redirectHosts.end(), [&](const std::string& h) {
            return ToLower(h) == next->host;
          }))
        return Err("failed to do request: redirect refused: %q is not a download host", next->host);
      nw::log::Debugf("Download %s redirected to %s", ShownURL(at.full), ShownURL(next->full));
      at = *next;
      continue;
    }
    if (s == 200) return resp;
    resp->Body->Close();
    if (s == 404) return Unexpected(ErrNotFound);
    return Unexpected(Error(resp->Status));
  }
}

}  // namespace

Result<Binary> Handler::getBinary(const Context& ctx, std::string_view url, std::string_view accessKey,
                                  std::string_view expectedHash, std::string_view kind) {
  if (!ValidHash(expectedHash)) return Err("invalid file hash %q", expectedHash);
  if (!options_.Client) return Err("failed to do request: no HTTP client");
  bool cacheOn = CacheIsEnabled();
  Binary out;
  if (cacheOn) {
    auto lock = LockFile(expectedHash);
    if (!lock) return Unexpected(lock.error());
    out.lock = std::move(*lock);
    // A cached file is used when its content still has its name's hash.
    if (auto f = getCachedFile(root_, expectedHash, kind)) {
      if (auto v = Verify(*f, expectedHash)) {
        auto size = f->Size();
        if (size) {
          out.file = std::move(*f);
          out.size = *size;
          return out;
        }
      } else {
        nw::log::Infof("Cached file %s is not valid: %v", expectedHash, v.error());
      }
    }
  }

  nw::log::Debugf("Downloading %s", ShownURL(url));
  std::string finalURL(url);
  auto resp = getFromPubAPI(ctx, *options_.Client, std::string(url), accessKey, options_.MaxRedirects,
                            options_.RedirectHosts, &finalURL);
  if (!resp) return Unexpected(resp.error());

  Result<File> stored = cacheOn ? putCachedFile(root_, expectedHash, kind, *resp->Body) : [&]() -> Result<File> {
    auto f = OpenStaging(options_.StagingDir);
    if (!f) return Unexpected(f.error());
    if (auto r = CopyStream(*f, *resp->Body); !r) return Unexpected(r.error());
    return f;
  }();
  resp->Body->Close();
  if (!stored) {
    Error why = WithoutQuery("", stored.error(), finalURL);
    nw::log::Warnf("Failed to store file %q: %v", expectedHash, why);
    return Err("failed to store file %q: %w", expectedHash, why);
  }
  if (auto v = Verify(*stored, expectedHash); !v) return Unexpected(v.error());
  auto size = stored->Size();
  if (!size) return Unexpected(size.error());
  out.file = std::move(*stored);
  out.size = *size;
  return out;
}

int Handler::PurgeFirmwareCache(const std::set<std::string, std::less<>>& keep) { return purge(kFirmwareKind, keep); }
int Handler::PurgeApplicationCache(const std::set<std::string, std::less<>>& keep) {
  return purge(kApplicationsKind, keep);
}

int Handler::purge(std::string_view kind, const std::set<std::string, std::less<>>& keep) {
  std::string dir = root_ + "/" + std::string(kind);
  MutexLock l(cacheMutex_);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    nw::log::Warnf("purgeCachedFiles failed. Error when reading %s : %v", dir, SysErr("open", dir, errno));
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  int deleted = 0;
  for (const auto& n : names) {
    if (keep.contains(n)) continue;
    // A file in use (its lock held) stays; the next purge takes it.
    std::string_view hash = n;
    if (hash.ends_with(kUncompressedSuffix)) hash.remove_suffix(kUncompressedSuffix.size());
    std::unique_lock<NameLock> held;
    if (auto it = fileMutexes_.find(std::string(hash)); it != fileMutexes_.end()) {
      held = std::unique_lock<NameLock>(*it->second, std::try_to_lock);
      if (!held.owns_lock()) continue;
    }
    if (auto it = fileMutexes_.find(n); it != fileMutexes_.end() && n != hash) {
      std::unique_lock<NameLock> own(*it->second, std::try_to_lock);
      if (!own.owns_lock()) continue;
    }
    std::string path = dir + "/" + n;
    if (::unlink(path.c_str()) != 0) {
      nw::log::Warnf("%v", Errorf("failed to remove %q : %v", path, SysErr("remove", path, errno)));
      break;
    }
    ++deleted;
  }
  return deleted;
}

Result<void> Handler::DeleteFirmwareCacheFile(std::string_view name) {
  auto lock = LockFile(name);
  if (!lock) return Unexpected(lock.error());
  auto r = deleteCachedFile(root_, name, kFirmwareKind);
  lock->Unlock();
  return r;
}

}  // namespace nw::devicesoftwarestorage
