#include "accessproxy/deviceaccess/log.hpp"

#include "log/sinks.hpp"
#include "util/sync.hpp"

namespace nw::deviceaccess {
namespace {

struct State {
  Mutex mu;
  std::shared_ptr<nw::log::Handler> handler NW_GUARDED_BY(mu);
  bool made NW_GUARDED_BY(mu) = false;
  std::shared_ptr<CustomLogger> custom NW_GUARDED_BY(mu);
};

State& S() {
  static State* s = new State;  // lines may come while the process exits
  return *s;
}

}  // namespace

void SetCustomLogger(std::shared_ptr<CustomLogger> logger) {
  State& s = S();
  std::shared_ptr<CustomLogger> old;  // released after the lock
  {
    MutexLock lock(s.mu);
    old = std::exchange(s.custom, std::move(logger));
  }
}

std::shared_ptr<CustomLogger> GetCustomLogger() {
  State& s = S();
  MutexLock lock(s.mu);
  return s.custom;
}

std::shared_ptr<nw::log::Handler> DefaultHandler() {
  State& s = S();
  MutexLock lock(s.mu);
  if (!s.made) {
    s.made = true;
    s.handler = nw::log::Handler::New(LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()});
  }
  return s.handler;
}

void SetDefaultHandler(std::shared_ptr<nw::log::Handler> h) {
  State& s = S();
  std::shared_ptr<nw::log::Handler> old;  // closed after the lock
  {
    MutexLock lock(s.mu);
    s.made = true;
    old = std::exchange(s.handler, std::move(h));
  }
  if (old) old->Close();
}

void Close() {
  // A closed handler drops every later line; closing twice is harmless.
  if (auto h = DefaultHandler()) h->Close();
}

void LogLine(LogLevel level, const std::source_location& caller, const std::string& message) {
  if (auto h = DefaultHandler(); h && h->Enabled(level)) h->LogWithVarCallerLine(level, caller, message);
  auto custom = GetCustomLogger();
  if (!custom) return;
  switch (level) {
    case LogLevel::Debug:
      custom->Debugf(caller, message);
      break;
    case LogLevel::Info:
      custom->Infof(caller, message);
      break;
    case LogLevel::Warn:
      custom->Warnf(caller, message);
      break;
    default:
      custom->Errorf(caller, message);
      break;
  }
}

void FatalLine(const std::source_location& caller, const std::string& message) {
  if (auto h = DefaultHandler()) {
    h->LogWithVarCallerLine(LogLevel::Error, caller, message);
    h->Close();
  }
  if (auto custom = GetCustomLogger()) custom->Fatalf(caller, message);
  throw FatalError("fatal: " + message);
}

size_t ForwardToLogWriter::Write(std::string_view bytes, const std::source_location& caller) {
  LogLine(LogLevel::Error, caller, std::string(bytes));
  return bytes.size();
}

}  // namespace nw::deviceaccess
