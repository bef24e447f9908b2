#include "log/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "log/sinks.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"

namespace nw::log {

std::string_view EnumName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Metric: return "METRIC";
  }
  return "UNKNOWN";
}

nlohmann::ordered_json LogEntry::ToJSON() const {
  return {{"time", FormatRFC3339Nano(Time)},
          {"logLevel", static_cast<int>(Level)},
          {"caller", Caller},
          {"message", Message}};
}

namespace {

// Characters cut from every caller path: everything before the source root,
// found from this file's own path ("<root>/lib/log/log.cpp").
size_t CallerBaseLength() {
  static const size_t n = [] {
    std::string_view self = std::source_location::current().file_name();
    size_t p = self.find("/lib/log/");
    return (p != std::string_view::npos && p > 0) ? p + 1 : 0;
  }();
  return n;
}

std::mutex g_default_mu;
std::shared_ptr<Handler>& DefaultSlot() {
  static std::shared_ptr<Handler> h = Handler::New(LogLevel::Info, {std::make_shared<ConsoleLogger>()});
  return h;
}

}  // namespace

std::string CallerText(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  if (path.empty()) return "";
  size_t base = CallerBaseLength();
  if (path.size() > base) path.remove_prefix(base);
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) path = path.substr(0, dot);
  std::string out(path);
  out += '(';
  out += std::to_string(loc.line());
  out += ')';
  return out;
}

std::shared_ptr<Handler> Handler::New(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers) {
  std::shared_ptr<Handler> h(new Handler(level, std::move(loggers)));
  auto started = h->writer_.Go(Context::Background(), "log-writer", [raw = h.get()](const Context&) { raw->Run(); });
  if (!started) {
    // Without a writer nothing could leave the queue: entries are dropped
    // instead of making their callers wait for ever.
    std::string text = "log: " + started.error().Message() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::lock_guard l(h->mu_);
    h->closed_ = true;
  }
  return h;
}

Handler::Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers)
    : level_(level), loggers_(std::move(loggers)) {}

Handler::~Handler() { Close(); }

void Handler::LogWithVarCallerLine(LogLevel level, const std::source_location& caller, std::string message) {
  if (level < level_) return;
  LogEntry e;
  e.Level = level;
  e.Caller = CallerText(caller);
  // The last line of defence: a password in a URL that a caller formatted
  // into its message never reaches a sink.
  if (message.find('@') != std::string::npos) message = RedactUserInfoInText(message);
  e.Message = std::move(message);
  std::unique_lock l(mu_);
  if (closed_) return;
  e.Time = Clock::now();
  not_full_.wait(l, [&] { return queue_.size() < 1000 || closed_; });
  if (closed_) return;
  queue_.push_back(std::move(e));
  ++queued_;
  if (queue_.size() == 1) not_empty_.notify_one();
}

void Handler::Run() {
  writer_thread_ = std::this_thread::get_id();
  std::deque<LogEntry> batch;
  for (;;) {
    {
      std::unique_lock l(mu_);
      not_empty_.wait(l, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty() && stopping_) break;
      batch.swap(queue_);
    }
    not_full_.notify_all();
    for (const auto& e : batch)
      for (auto& s : loggers_) s->Log(e);
    size_t n = batch.size();
    batch.clear();
    bool idle;
    {
      std::lock_guard l(mu_);
      idle = queue_.empty();
    }
    if (idle) {
      for (auto& s : loggers_) s->Flush();
      // A sink that failed reports it once on the other sinks.
      for (auto& s : loggers_) {
        auto* f = dynamic_cast<FileLogger*>(s.get());
        if (!f) continue;
        if (auto text = f->TakeFailure()) {
          LogEntry e{Clock::now(), LogLevel::Error, CallerText(std::source_location::current()), *text};
          for (auto& o : loggers_)
            if (o != s) {
              o->Log(e);
              o->Flush();
            }
        }
      }
    }
    {
      std::lock_guard l(mu_);
      written_ += n;
    }
    drained_.notify_all();
  }
  for (auto& s : loggers_) {
    s->Flush();
    s->Close();
  }
}

bool Handler::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  uint64_t target = queued_;
  return drained_.wait_for(l, timeout, [&] { return written_ >= target; });
}

bool Handler::Close(Nanos bound) {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  // A close from the writer itself (a sink that raises) cannot wait for it:
  // the writer ends once its batch is written, and the destructor joins it.
  if (writer_thread_ == std::this_thread::get_id()) return true;
  return static_cast<bool>(writer_.Stop(bound));
}

std::shared_ptr<Handler> Default() {
  std::lock_guard l(g_default_mu);
  return DefaultSlot();
}

void SetDefault(std::shared_ptr<Handler> h) {
  std::shared_ptr<Handler> old;
  {
    std::lock_guard l(g_default_mu);
    old = std::move(DefaultSlot());
    DefaultSlot() = std::move(h);
  }
  if (old) old->Close();
}

bool Close(Nanos bound) {
  if (auto h = Default()) return h->Close(bound);
  return true;
}

LogLevel GetLogLevelFromEnviron(const char* name, LogLevel def) {
  const char* v = std::getenv(name);
  if (!v) return def;
  std::string l = ToLower(v);
  if (l == "debug") return LogLevel::Debug;
  if (l == "info") return LogLevel::Info;
  if (l == "warn") return LogLevel::Warn;
  if (l == "error") return LogLevel::Error;
  return def;
}

void PanicMessage(const std::source_location& loc, std::string message) {
  if (auto h = Default()) {
    h->LogWithVarCallerLine(LogLevel::Error, loc, message);
    // A blocked sink must not hold the raise for ever.
    (void)h->Close(std::chrono::seconds(5));
  }
  throw PanicError("log.Panic: " + message);
}

void Metric(const std::map<std::string, std::string>& m, std::source_location loc) {
  auto h = Default();
  if (!h) return;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map: keys in byte order
  h->LogWithVarCallerLine(LogLevel::Metric, loc, JSONText(j));
}

}  // namespace nw::log

#include "log/helpers.hpp"

namespace nw::log {
namespace {
std::atomic<const nw::Error*> g_tx_done{nullptr};
}
const nw::Error* TxDoneError() { return g_tx_done.load(); }
void SetTxDoneError(const nw::Error* e) { g_tx_done.store(e); }
}  // namespace nw::log
