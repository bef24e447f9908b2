#include "log/sinks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::log {

namespace {
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
constexpr size_t kFlushAt = 64 * 1024;
}  // namespace

// --- console -----------------------------------------------------------------

std::string ConsoleLogger::Line(const LogEntry& e) {
  std::string s = FormatStdTime(e.Time, true);
  s += ' ';
  s += EnumName(e.Level);
  s += ' ';
  s += e.Caller;
  s += ": ";
  s += e.Message;
  s += '\n';
  return s;
}

void ConsoleLogger::Log(const LogEntry& e) {
  buf_ += Line(e);
  if (buf_.size() >= kFlushAt) Flush();
}

void ConsoleLogger::Flush() {
  if (buf_.empty()) return;
  (void)WriteAll(STDOUT_FILENO, buf_);  // console failures are ignored
  buf_.clear();
}

// --- file --------------------------------------------------------------------

std::string FileLogger::Line(const LogEntry& e) {
  CivilTime c = ToCivil(e.Time, true);
  char ts[40];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02d %02d:%02d:%02d,%03d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.nanos / 1000000));
  std::string s(ts);
  s += "  ";
  s += EnumName(e.Level);
  s += "  [-]  [-] ";
  s += e.Caller;
  s += ",  - <-> -  ";
  s += e.Message;
  s += "\r\n";
  return s;
}

FileLogger::FileLogger(std::string dir, std::string name, int64_t max, int keep)
    : dirPath_(std::move(dir)), fileName_(std::move(name)), maxFileSize_(max), filesToKeep_(keep) {}

FileLogger::~FileLogger() { Close(); }

std::shared_ptr<FileLogger> FileLogger::New(std::string dirPath, std::string fileName, int64_t maxFileSize,
                                            int filesToKeep) {
  std::shared_ptr<FileLogger> f(new FileLogger(std::move(dirPath), std::move(fileName), maxFileSize, filesToKeep));
  if (auto r = f->Open(); !r) throw MustError(r.error());
  return f;
}

std::string FileLogger::Path() const {
  if (dirPath_.empty()) return fileName_;
  return dirPath_ + "/" + fileName_;
}

Result<void> FileLogger::Open() {
  std::string p = Path();
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Err("open %s: %s", p, ErrnoText(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err("stat %s: %s", p, ErrnoText(e));
  }
  fd_ = fd;
  currentFileSize_ = st.st_size;
  return {};
}

Result<void> FileLogger::WritePending() {
  if (pending_.empty()) return {};
  if (fd_ < 0) {
    if (auto r = Open(); !r) return r;
  }
  if (!WriteAll(fd_, pending_)) return Err("write %s: %s", Path(), ErrnoText(errno));
  pending_.clear();
  return {};
}

Result<void> FileLogger::Rotate() {
  if (auto r = WritePending(); !r) return r;
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Err("close %s: %s", Path(), ErrnoText(errno));
  }
  std::string base = Path();
  for (int n = filesToKeep_ - 2; n >= 0; --n) {
    std::string from = n == 0 ? base : base + "." + std::to_string(n);
    std::string to = base + "." + std::to_string(n + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return Err("rename %s %s: %s", from, to, ErrnoText(errno));
    }
  }
  if (!dirPath_.empty() || true) {
    // Make the renames durable before the new file starts.
    int dfd = ::open(dirPath_.empty() ? "." : dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return Open();
}

void FileLogger::Log(const LogEntry& e) {
  std::lock_guard l(fileLock_);
  std::string line = Line(e);
  pending_ += line;
  currentFileSize_ += static_cast<int64_t>(line.size());
  Result<void> r;
  if (maxFileSize_ != -1 && currentFileSize_ > maxFileSize_)
    r = Rotate();
  else if (pending_.size() >= kFlushAt)
    r = WritePending();
  if (!r) {
    ++failures_;
    if (!failing_) failure_ = "log file sink failed: " + r.error().Message();
    failing_ = true;
    pending_.clear();  // the lines are lost; the next entry tries again
    if (fd_ < 0) currentFileSize_ = 0;
  }
}

void FileLogger::Flush() {
  std::lock_guard l(fileLock_);
  auto r = WritePending();
  if (!r) {
    ++failures_;
    if (!failing_) failure_ = "log file sink failed: " + r.error().Message();
    failing_ = true;
    pending_.clear();
  } else if (fd_ >= 0) {
    failing_ = false;
  }
}

void FileLogger::Close() {
  std::lock_guard l(fileLock_);
  // A closing sink has no one left to tell of a failed last write; the
  // failure was reported when the write first failed.
  (void)WritePending();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int64_t FileLogger::CurrentFileSize() const {
  std::lock_guard l(fileLock_);
  return currentFileSize_;
}

uint64_t FileLogger::Failures() const {
  std::lock_guard l(fileLock_);
  return failures_;
}

std::optional<std::string> FileLogger::TakeFailure() {
  std::lock_guard l(fileLock_);
  auto f = std::move(failure_);
  failure_.reset();
  return f;
}

// --- memory ------------------------------------------------------------------

void MemLogger::Log(const LogEntry& e) {
  std::lock_guard l(lock_);
  buffer_.push_back(e);
  if (buffer_.size() > kCapacity) buffer_.pop_front();
}

std::vector<LogEntry> MemLogger::Logs(int n) {
  std::vector<LogEntry> out;
  if (n <= 0) return out;
  std::lock_guard l(lock_);
  size_t k = std::min(static_cast<size_t>(n), buffer_.size());
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    out.push_back(std::move(buffer_.front()));
    buffer_.pop_front();
  }
  return out;
}

size_t MemLogger::Size() const {
  std::lock_guard l(lock_);
  return buffer_.size();
}

bool MemLogger::PanicExists() const {
  std::lock_guard l(lock_);
  return !panic_.empty();
}

std::string MemLogger::Panic() const {
  std::lock_guard l(lock_);
  return panic_;
}

void MemLogger::ResetPanic() {
  std::lock_guard l(lock_);
  panic_.clear();
}

void MemLogger::EnablePanicToLogHandling(const std::string& path) {
  auto content = ReadFile(path);
  if (content) {
    {
      std::lock_guard l(lock_);
      panic_ = *content;
    }
    if (!content->empty()) {
      TimePoint mod = Clock::now();
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0)
        mod = TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      log::Errorf("Detected redirected stderr file, with error text from previous running instance at %v:", mod);
      for (const auto& line : Split(*content, "\n")) log::Error(line);
    }
    ::unlink(path.c_str());
  }
  if (auto r = RedirectStandardErrorToFile(path); !r) log::Errorf("redirecting stderr stream to file, %v", r.error());
}

Result<void> RedirectStandardErrorToFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Err("could not open file for stderr redirection: %s", Sprintf("open %s: %s", path, ErrnoText(errno)));
  if (::dup2(fd, STDERR_FILENO) < 0) {
    int e = errno;
    ::close(fd);
    return Err("failed to redirect stderr to file: %v", ErrnoText(e));
  }
  ::close(fd);
  return {};
}

}  // namespace nw::log
