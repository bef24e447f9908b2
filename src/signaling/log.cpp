#include "signaling/log.hpp"

#include <mutex>

#include "log/sinks.hpp"

namespace nw::signaling::log {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<CustomLogger> custom;
  std::shared_ptr<nw::log::Handler> def, second;
};

State& S() {
  static State* s = new State;  // lives as long as the process: loggers may log during exit
  return *s;
}

std::shared_ptr<nw::log::Handler> Console() {
  return nw::log::Handler::New(LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()});
}

}  // namespace

void SetCustomLogger(std::shared_ptr<CustomLogger> l) {
  std::shared_ptr<CustomLogger> old;  // released outside the lock
  std::lock_guard g(S().mu);
  old = std::exchange(S().custom, std::move(l));
}

std::shared_ptr<CustomLogger> GetCustomLogger() {
  std::lock_guard g(S().mu);
  return S().custom;
}

std::shared_ptr<nw::log::Handler> DefaultHandler() {
  std::lock_guard g(S().mu);
  if (!S().def) S().def = Console();
  return S().def;
}

std::shared_ptr<nw::log::Handler> SecondHandler() {
  std::lock_guard g(S().mu);
  if (!S().second) S().second = Console();
  return S().second;
}

void SetHandlers(std::shared_ptr<nw::log::Handler> def, std::shared_ptr<nw::log::Handler> second) {
  std::shared_ptr<nw::log::Handler> old_def, old_second;
  {
    std::lock_guard g(S().mu);
    old_def = std::exchange(S().def, std::move(def));
    old_second = std::exchange(S().second, std::move(second));
  }
  if (old_def) old_def->Close();
  if (old_second) old_second->Close();
}

namespace detail {

void Emit(Op op, LogLevel level, const std::source_location& at, const std::string_view* format, Values v) {
  if (auto h = DefaultHandler(); h && h->Enabled(level)) {
    std::string msg;
    if (format) {
      fmtx::Format(msg, *format, v, nullptr);
    } else {
      fmtx::Sprint(msg, v);
    }
    h->LogWithVarCallerLine(level, at, std::move(msg));
  }
  auto c = GetCustomLogger();
  if (!c) return;
  switch (op) {
    case Op::Debug: c->Debug(at, v); break;
    case Op::Debugf: c->Debugf(at, *format, v); break;
    case Op::Info: c->Info(at, v); break;
    case Op::Infof: c->Infof(at, *format, v); break;
    case Op::Warn: c->Warn(at, v); break;
    case Op::Warnf: c->Warnf(at, *format, v); break;
    case Op::Errorf: c->Errorf(at, *format, v); break;
  }
}

}  // namespace detail
}  // namespace nw::signaling::log
