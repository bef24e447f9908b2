#pragma once
// The three sinks: console, size-rotated file, and the in-memory ring that
// feeds the cloud log publisher and carries a crashed run's standard error.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace nw::log {

// "2024-05-01 12:00:00.05 +0000 UTC INFO src/x(1): message\n" on stdout.
class ConsoleLogger : public Logger {
 public:
  void Close() override {}
  void Log(const LogEntry& e) override;
  void Flush() override;
  static std::string Line(const LogEntry& e);

 private:
  std::string buf_;
};

// "2024-05-01 12:00:00,050  INFO  [-]  [-] src/x(1),  - <-> -  message\r\n",
// rotated into .1 (newest) ... .(filesToKeep-1) when the file passes
// maxFileSize. A failed write or rotation never ends the process: the entry
// is counted as lost, the failure is reported (see FailureText), and the
// next entry tries again.
class FileLogger : public Logger {
 public:
  // Opens the file; raises MustError when it cannot be opened.
  static std::shared_ptr<FileLogger> New(std::string dirPath, std::string fileName, int64_t maxFileSize,
                                         int filesToKeep);
  ~FileLogger() override;
  void Close() override;
  void Log(const LogEntry& e) override;
  void Flush() override;
  static std::string Line(const LogEntry& e);

  int64_t CurrentFileSize() const;
  uint64_t Failures() const;
  // Takes the text of a failure that happened since the last call, if any.
  std::optional<std::string> TakeFailure();

 private:
  FileLogger(std::string dir, std::string name, int64_t max, int keep);
  Result<void> Open();
  Result<void> WritePending();
  Result<void> Rotate();
  std::string Path() const;

  mutable std::mutex fileLock_;
  int fd_ = -1;
  std::string dirPath_, fileName_;
  int64_t maxFileSize_;
  int64_t currentFileSize_ = 0;
  int filesToKeep_;
  std::string pending_;  // lines not yet written
  uint64_t failures_ = 0;
  bool failing_ = false;
  std::optional<std::string> failure_;
};

class MemLogger : public Logger {
 public:
  static constexpr size_t kCapacity = 1000;
  static std::shared_ptr<MemLogger> New() { return std::make_shared<MemLogger>(); }
  void Close() override {}
  void Log(const LogEntry& e) override;

  // Removes and returns the up to n oldest entries, oldest first.
  std::vector<LogEntry> Logs(int n);
  size_t Size() const;

  bool PanicExists() const;
  std::string Panic() const;
  void ResetPanic();

  // Logs and keeps what a previous run wrote to the standard-error file,
  // deletes the file, then sends this process's standard error into it.
  void EnablePanicToLogHandling(const std::string& path);

 private:
  mutable std::mutex lock_;
  std::deque<LogEntry> buffer_;
  std::string panic_;
};

// Opens `path` for appending (0660) and makes it the standard-error handle
// (descriptor 2).
Result<void> RedirectStandardErrorToFile(const std::string& path);

}  // namespace nw::log
