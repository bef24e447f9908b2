#include "remote/signaling/log.hpp"

#include <utility>

#include "log/sinks.hpp"
#include "util/sync.hpp"

namespace nw::signaling::log {
namespace {

struct State {
  Mutex mu;
  std::shared_ptr<CustomLogger> custom NW_GUARDED_BY(mu);
  std::shared_ptr<nw::log::Handler> def NW_GUARDED_BY(mu), second NW_GUARDED_BY(mu);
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
  State& s = S();
  MutexLock g(s.mu);
  old = std::exchange(s.custom, std::move(l));
  g.Unlock();
}

std::shared_ptr<CustomLogger> GetCustomLogger() {
  State& s = S();
  MutexLock g(s.mu);
  return s.custom;
}

std::shared_ptr<nw::log::Handler> DefaultHandler() {
  State& s = S();
  MutexLock g(s.mu);
  if (!s.def) s.def = Console();
  return s.def;
}

std::shared_ptr<nw::log::Handler> SecondHandler() {
  State& s = S();
  MutexLock g(s.mu);
  if (!s.second) s.second = Console();
  return s.second;
}

void SetHandlers(std::shared_ptr<nw::log::Handler> def, std::shared_ptr<nw::log::Handler> second) {
  std::shared_ptr<nw::log::Handler> old_def, old_second;
  {
    State& s = S();
    MutexLock g(s.mu);
    old_def = std::exchange(s.def, std::move(def));
    old_second = std::exchange(s.second, std::move(second));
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
