/*
 * Wraps the system's file, folder and environment calls and turns their failures into Result
 * errors that name the operation and the reason; the Must variants raise instead. WriteFile and
 * ReplaceFile share one writer, which differs for them only in whether the data is flushed to the
 * disk.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace nw {

std::string ErrnoText(int err) {
  // Lower-case first letter, as the system's messages read in error chains.
  std::string s = std::strerror(err);
  // "No such file or directory" becomes "no such file or directory", while a text that starts with
  // two capitals, such as an acronym, stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be examined.
bool FileExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

void MustChdir(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) Raise("Couldn't change working directory to %s: %v", dir, Sprintf("chdir %s: %s", dir, ErrnoText(errno)));
}

Result<std::string> Getwd() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return Err("getwd: %s", ErrnoText(errno));
  return std::string(buf);
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Err("readlink /proc/self/exe: %s", ErrnoText(errno));
  // readlink adds no terminating zero, so the length has to come from `n`.
  return std::string(buf, static_cast<size_t>(n));
}

std::string MustGetExecutablePath() {
  auto p = ExecutablePath();
  if (!p) Raise("Could not get path of currently executing binary: %s", p.error());
  return *p;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open %s: %s", path, ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Err("read %s: %s", path, ErrnoText(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {
// WriteFile, optionally flushed to the disk before the file is closed.
Result<void> Write(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Err("open %s: %s", path, ErrnoText(errno));
  // The mode given to open is reduced by the umask and ignored for a file that exists; fchmod sets
  // it exactly in both cases.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return Err("chmod %s: %s", path, ErrnoText(e));
  }
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from `off` until all of it is handed
  // over.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err("write %s: %s", path, ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Err("sync %s: %s", path, ErrnoText(e));
  }
  if (::close(fd) != 0) return Err("close %s: %s", path, ErrnoText(errno));
  return {};
}
}  // namespace

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return Write(path, data, mode, false);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing entry gives nullopt; other failures, such as a denied folder, stay errors.
    if (errno == ENOENT) return std::optional<std::string>();
    return Err("stat %s: %s", path, ErrnoText(errno));
  }
  auto text = ReadFile(path);
  if (!text) return Unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::error_code ec;
  // The result in `ec` is not looked at: if the folder could not be made, opening the temporary
  // file fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  // The flush comes before the rename, so the name does not move to data that is still only in
  // memory. The temporary file sits in the same folder because rename cannot cross file systems.
  if (auto r = Write(tmp, data, mode, true); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err("rename %s: %s", tmp, ErrnoText(errno));
  return {};
}

Result<void> CreateProxyFile(std::string_view proxy) { return WriteFile(kProxyFileName, proxy, 0600); }

Result<std::chrono::nanoseconds> EnvVarTime(const char* name, std::chrono::nanoseconds def) {
  const char* v = std::getenv(name);
  if (!v) return def;
  return ParseDuration(v);
}

std::chrono::nanoseconds MustEnvVarTime(const char* name, std::chrono::nanoseconds def) {
  auto d = EnvVarTime(name, def);
  // getenv cannot be null here: an unset variable returns the default and never fails.
  if (!d) Raise("Couldn't parse string '%s' as a duration: %v", std::getenv(name), d.error());
  return *d;
}

}  // namespace nw
