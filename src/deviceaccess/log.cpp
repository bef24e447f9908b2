#include "deviceaccess/log.hpp"

#include <mutex>

#include "log/sinks.hpp"

namespace nw::deviceaccess {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<nw::log::Handler> handler;
  bool made = false;
  std::shared_ptr<CustomLogger> custom;
};

State& S() {
  static State* s = new State;  // lines may come while the process exits
  return *s;
}

}  // namespace

void SetCustomLogger(std::shared_ptr<CustomLogger> logger) {
  std::shared_ptr<CustomLogger> old;
  {
    std::lock_guard lock(S().mu);
    old = std::exchange(S().custom, std::move(logger));
  }
}

std::shared_ptr<CustomLogger> GetCustomLogger() {
  std::lock_guard lock(S().mu);
  return S().custom;
}

std::shared_ptr<nw::log::Handler> DefaultHandler() {
  std::lock_guard lock(S().mu);
  if (!S().made) {
    S().made = true;
    S().handler = nw::log::Handler::New(LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()});
  }
  return S().handler;
}

void SetDefaultHandler(std::shared_ptr<nw::log::Handler> h) {
  std::shared_ptr<nw::log::Handler> old;
  {
    std::lock_guard lock(S().mu);
    S().made = true;
    old = std::exchange(S().handler, std::move(h));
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
