#pragma once
// The download cache of firmware images and app packages, named by the
// SHA-256 of their content.
//
//   devicesoftwarestorage::Handler cache({.Client = cloudClient});
//   auto got = cache.GetFirmwareBinary(ctx, fw.URLToBin, fw.APIKeyToBin, fw.Hash);
//   if (!got) return got.error();
//   // got->file is open at its start, verified against the hash, and stays
//   // ours until got->lock goes (or Unlock()): stream it to the device.
//   device.Upload(got->file);
//
// Layout: <base>/device_deploy_cache<suffix>/{firmware,applications}/<hash>,
// files 0600 and folders 0700. A hash names a file only when it is 64
// lower-case hexadecimal characters ("invalid file hash %q" otherwise, before
// any file operation), so no text from the cloud ever chooses a path. The
// uncompressed copy of a compressed firmware image is "<hash>_uncompressed"
// (UncompressedName) in the same folder.
//
// Every file is guarded by a lock of its own (per name, shared by the two
// kinds) from the fetch until its user is done with it; a second fetch or a
// deletion of the same name waits. A purge passes over files whose lock is
// held.
//
// The hash is always computed on the descriptor that is handed out (read,
// rewound, handed on; never opened again by name). With the cache off the
// download goes to a private unlinked 0600 temporary file and is verified
// the same way, so nothing unverified ever reaches a device.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "httpclient/curl_transport.hpp"
#include "httpclient/http.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::devicesoftwarestorage {

inline constexpr std::string_view kCacheFolderName = "device_deploy_cache";
inline constexpr std::string_view kFirmwareKind = "firmware";
inline constexpr std::string_view kApplicationsKind = "applications";
inline constexpr std::string_view kUncompressedSuffix = "_uncompressed";

// A download answered 404 ("404 Not found"); compare with Is.
extern const Error ErrNotFound;

// True for exactly 64 lower-case hexadecimal characters.
bool ValidHash(std::string_view hash);
// The name of the uncompressed copy of the file named `hash`.
std::string UncompressedName(std::string_view hash);
// The file name a package is uploaded to a device under: the last path
// segment of its download URL, without query or fragment.
std::string PackageFileName(std::string_view url);

// An open file of the cache (or a staged download). Owns the descriptor;
// moves, never copies. Read continues from the current position; ReadAt
// leaves it where it is. As a BodyReader it can be a request body as it
// stands.
class File final : public httpclient::BodyReader {
 public:
  File() = default;
  File(int fd, std::string path);
  ~File() override;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Where the file is; for a staged download the name it had.
  const std::string& Path() const { return path_; }

  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const;
  Result<int64_t> Size() const;
  // Back to the first byte.
  Result<void> Rewind();
  Result<void> Close();

 private:
  int fd_ = -1;
  std::string path_;
};

class Handler;

// Holds one name's lock; the lock goes with the last move of it, or with
// Unlock (idempotent).
// The lock of one file name. Any thread may release it: a fetch takes it
// on its own thread and hands it out with the file, and whoever holds the
// file gives it back (a std::mutex must be unlocked by its locking thread).
class NameLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Unlock(); }
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  explicit operator bool() const { return mu_ != nullptr; }
  void Unlock();

 private:
  friend class Handler;
  explicit FileLock(std::shared_ptr<NameLock> mu) : mu_(std::move(mu)) {}
  std::shared_ptr<NameLock> mu_;
};

// What a fetch hands out: the verified file at its start, its size, and
// the lock of its name (empty when the cache is off: a staged download is
// the caller's alone).
struct Binary {
  File file;
  int64_t size = 0;
  FileLock lock;
};

struct Options {
  // The client of the downloads (the deployer's cloud client). It must
  // not follow redirects itself: the cache follows them, to https only,
  // and keeps the bearer key to the host it was meant for.
  std::shared_ptr<const httpclient::Client> Client;
  // Appended to "device_deploy_cache".
  std::string Suffix{};
  // Where the cache folder lives; empty: the working directory (the data
  // folder of the service).
  std::string Base{};
  // Where a download is staged while the cache is off; empty: the
  // system's temporary folder.
  std::string StagingDir{};
  // Redirects followed at most.
  int MaxRedirects = 10;
  // The hosts a redirect may lead to (any case); empty: any https host.
  std::vector<std::string> RedirectHosts{};
};

// The client of the downloads as the site wires it: the proxy and trust
// anchors of the cloud client, one request at most `timeout` long, and no
// redirect followed by the transport (the cache follows them itself).
std::shared_ptr<const httpclient::Client> NewDownloadClient(httpclient::ProxyFunc proxy, httpclient::TLSConfig tls,
                                                            std::chrono::nanoseconds timeout);

class Handler {
 public:
  explicit Handler(Options options);

  // Fetch: the cached file when its hash is right, else the download,
  // stored and verified. Kinds "firmware" and "applications".
  Result<Binary> GetFirmwareBinary(const Context& ctx, std::string_view url, std::string_view accessKey,
                                   std::string_view expectedHash);
  Result<Binary> GetApplicationBinary(const Context& ctx, std::string_view url, std::string_view accessKey,
                                      std::string_view expectedHash);

  // Deletes the kind's files whose names are not in `keep` and whose lock
  // is free; returns how many went.
  int PurgeFirmwareCache(const std::set<std::string, std::less<>>& keep);
  int PurgeApplicationCache(const std::set<std::string, std::less<>>& keep);
  // Takes the name's lock, deletes the firmware file, releases the lock.
  Result<void> DeleteFirmwareCacheFile(std::string_view name);

  // The name's lock (a valid hash, or a hash with the uncompressed suffix);
  // waits while another holder has it.
  Result<FileLock> LockFile(std::string_view name);

  // The file operations of this handler's folder (see the free functions).
  std::string RootPath() const;
  Result<void> CreateCacheFolders() const;
  Result<File> GetCachedFile(std::string_view name, std::string_view kind) const;
  Result<void> PutCachedFile(std::string_view name, std::string_view kind, httpclient::BodyReader& stream) const;
  Result<void> DeleteCachedFile(std::string_view name, std::string_view kind) const;

  bool CacheIsEnabled() const;
  void DisableCache();
  void EnableCache();

 private:
  Result<Binary> getBinary(const Context& ctx, std::string_view url, std::string_view accessKey,
                           std::string_view expectedHash, std::string_view kind);
  int purge(std::string_view kind, const std::set<std::string, std::less<>>& keep);
  std::shared_ptr<NameLock> fileMutex(std::string_view name);

  Options options_;
  std::string root_;
  mutable Mutex cacheMutex_;
  bool useFileCache_ NW_GUARDED_BY(cacheMutex_) = true;
  std::unordered_map<std::string, std::shared_ptr<NameLock>> fileMutexes_ NW_GUARDED_BY(cacheMutex_);
};

// Free functions over the folder in the working directory, each with the
// folder suffix given.

// <working directory>/device_deploy_cache<suffix>; raises "Could not get
// current working directory: %v" when there is none.
std::string GetCacheRootPath(std::string_view suffix);
// Makes "firmware" and "applications" (0700, with missing parents).
Result<void> CreateCacheFolders(std::string_view suffix);
// The file opened for reading, at its start.
Result<File> GetCachedFile(std::string_view name, std::string_view kind, std::string_view suffix);
// Creates or truncates the file (0600) and copies the whole stream into it.
Result<void> PutCachedFile(std::string_view name, std::string_view kind, httpclient::BodyReader& stream,
                           std::string_view suffix);
Result<void> DeleteCachedFile(std::string_view name, std::string_view kind, std::string_view suffix);

// SHA-256 of `size` bytes from the file's current position, in 8192-byte
// chunks, as lower-case hexadecimal ("" for an empty file).
Result<std::string> CalculateHash(File& file, int64_t size);

}  // namespace nw::devicesoftwarestorage
