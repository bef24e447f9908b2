#pragma once
// The one process-wide log handler and its facade.
//
//   nw::log::Infof("[%s] device added", id);     format form
//   nw::log::Info("started ", 3, " workers");     print form
//   nw::log::Metric({{"k", "v"}});                 METRIC line, JSON object
//
// Callers on any thread hand an entry to a bounded queue (1000 entries; a
// full queue makes the caller wait, nothing is dropped); one writer thread
// passes each entry, in order, to every sink.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/format.hpp"
#include "util/group.hpp"
#include "util/timeutil.hpp"

namespace nw::log {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Metric = 4 };
std::string_view EnumName(LogLevel l);  // "DEBUG", "INFO", "WARN", "ERROR", "METRIC"

struct LogEntry {
  TimePoint Time;  // UTC, nanoseconds
  LogLevel Level = LogLevel::Info;
  std::string Caller;  // "src/inventory/devices/handler(123)"
  std::string Message;

  // {"time": RFC 3339 nano UTC, "logLevel": n, "caller": ..., "message": ...}
  nlohmann::ordered_json ToJSON() const;
};

// A sink.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Close() = 0;
  virtual void Log(const LogEntry& e) = 0;
  // Called by the writer thread when the queue has run empty, so that a
  // buffering sink can push its lines out.
  virtual void Flush() {}
};

class Handler {
 public:
  static std::shared_ptr<Handler> New(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers);
  ~Handler();

  LogLevel Level() const { return level_; }
  bool Enabled(LogLevel l) const { return l >= level_; }

  // Queues one entry whose message is already built; `caller` names the
  // source position to record.
  void LogWithVarCallerLine(LogLevel level, const std::source_location& caller, std::string message);

  // Writes every queued entry, closes the sinks; later entries are dropped.
  // Waits at most `bound` for the writer (a sink that blocks cannot hold the
  // caller longer); true when it ended in time.
  bool Close(Nanos bound = Nanos::max());
  // Waits until every entry queued so far has been handed to the sinks, or
  // `timeout` has passed. True when drained.
  bool Drain(std::chrono::milliseconds timeout);

 private:
  Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers);
  void Run();

  const LogLevel level_;
  std::vector<std::shared_ptr<Logger>> loggers_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_, drained_;
  std::deque<LogEntry> queue_;
  uint64_t queued_ = 0, written_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  std::atomic<std::thread::id> writer_thread_{};
  Group writer_;
};

// The process-wide handler (level INFO, console only until SetDefault).
std::shared_ptr<Handler> Default();
// Closes (drains) the current handler and installs `h`.
void SetDefault(std::shared_ptr<Handler> h);
// Closes the process-wide handler, waiting at most `bound` for its writer;
// true when it ended in time.
bool Close(Nanos bound = Nanos::max());

// "debug" 0, "info" 1, "warn" 2, "error" 3 (any case); anything else or
// unset: `def`.
LogLevel GetLogLevelFromEnviron(const char* name, LogLevel def);

// Caller text for a source position: the path relative to the source root,
// without its extension, and the line: "src/inventory/devices/handler(123)".
std::string CallerText(const std::source_location& loc);

// --- facade ---------------------------------------------------------------

// A format text that remembers where it was written.
struct Fmt {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  Fmt(std::string_view s, std::source_location l, int) : text(s), loc(l) {}
};
// For a format that is not a literal (rare): nw::log::Infof(nw::log::RuntimeFmt(f), ...).
inline Fmt RuntimeFmt(std::string_view s, std::source_location l = std::source_location::current()) {
  return Fmt(s, l, 0);
}

template <class... A>
void LogAt(LogLevel level, const std::source_location& loc, std::string_view format, const A&... args) {
  auto h = Default();
  if (!h || !h->Enabled(level)) return;
  h->LogWithVarCallerLine(level, loc, Sprintf(format, args...));
}

template <class... A>
void Debugf(Fmt f, const A&... a) { LogAt(LogLevel::Debug, f.loc, f.text, a...); }
template <class... A>
void Infof(Fmt f, const A&... a) { LogAt(LogLevel::Info, f.loc, f.text, a...); }
template <class... A>
void Warnf(Fmt f, const A&... a) { LogAt(LogLevel::Warn, f.loc, f.text, a...); }
template <class... A>
void Errorf(Fmt f, const A&... a) { LogAt(LogLevel::Error, f.loc, f.text, a...); }
template <class... A>
void Logf(LogLevel level, Fmt f, const A&... a) { LogAt(level, f.loc, f.text, a...); }

// Print forms: nw::log::Info("started ", n, " workers"). The first value
// carries the caller's position.
struct First {
  fmtx::Arg arg;
  std::source_location loc;
  template <class T>
  First(const T& v, std::source_location l = std::source_location::current()) : arg(fmtx::MakeArg(v)), loc(l) {}
};

template <class... A>
void PrintAt(LogLevel level, const First& first, const A&... rest) {
  auto h = Default();
  if (!h || !h->Enabled(level)) return;
  std::array<fmtx::Arg, 1 + sizeof...(A)> args{first.arg, fmtx::MakeArg(rest)...};
  std::string msg;
  fmtx::Sprint(msg, args);
  h->LogWithVarCallerLine(level, first.loc, std::move(msg));
}

template <class... A>
void Debug(First first, const A&... rest) { PrintAt(LogLevel::Debug, first, rest...); }
template <class... A>
void Info(First first, const A&... rest) { PrintAt(LogLevel::Info, first, rest...); }
template <class... A>
void Warn(First first, const A&... rest) { PrintAt(LogLevel::Warn, first, rest...); }
template <class... A>
void Error(First first, const A&... rest) { PrintAt(LogLevel::Error, first, rest...); }

// The raise of Panic/Panicf: its text begins "log.Panic: ".
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void PanicMessage(const std::source_location& loc, std::string message);

// Logs at ERROR, closes the process-wide handler, raises PanicError.
template <class... A>
[[noreturn]] void Panicf(Fmt f, const A&... a) {
  PanicMessage(f.loc, Sprintf(f.text, a...));
}
template <class... A>
[[noreturn]] void Panic(First first, const A&... rest) {
  std::array<fmtx::Arg, 1 + sizeof...(A)> args{first.arg, fmtx::MakeArg(rest)...};
  std::string msg;
  fmtx::Sprint(msg, args);
  PanicMessage(first.loc, std::move(msg));
}

// One METRIC entry: the map as a JSON object, keys sorted, no spaces.
void Metric(const std::map<std::string, std::string>& m, std::source_location loc = std::source_location::current());

}  // namespace nw::log
