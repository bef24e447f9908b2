#pragma once
// The remote-access library's own logging. Every message goes to the
// library's handler (level INFO, the console), and, once the host program
// has set a custom logger, also to that logger, whatever its level: the
// nodeward plugs its own log in there before the first connect, so library
// messages reach its log. A second, independent handler writes to the
// console only (the websocket tunnel's session lines).
//
//   signaling::log::Infof("Target %s, orgId: %s connected", id, org);
//   signaling::log::Warn("odd value ", v);

#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::signaling::log {

using nw::log::LogLevel;
using Values = std::span<const fmtx::Arg>;

// The host's logger. The non-"f" operations get the values as they were
// passed, the "f" ones the format too; `at` is the library code that
// logged. Called on the logging thread, from many threads at once.
class CustomLogger {
 public:
  virtual ~CustomLogger() = default;
  virtual void Debug(const std::source_location& at, Values v) = 0;
  virtual void Debugf(const std::source_location& at, std::string_view format, Values v) = 0;
  virtual void Error(const std::source_location& at, Values v) = 0;
  virtual void Errorf(const std::source_location& at, std::string_view format, Values v) = 0;
  virtual void Fatal(const std::source_location& at, Values v) = 0;
  virtual void Fatalf(const std::source_location& at, std::string_view format, Values v) = 0;
  virtual void Info(const std::source_location& at, Values v) = 0;
  virtual void Infof(const std::source_location& at, std::string_view format, Values v) = 0;
  virtual void Warn(const std::source_location& at, Values v) = 0;
  virtual void Warnf(const std::source_location& at, std::string_view format, Values v) = 0;
};

// Sets (or with null clears) the custom logger.
void SetCustomLogger(std::shared_ptr<CustomLogger> l);
std::shared_ptr<CustomLogger> GetCustomLogger();

// The library's handler: INFO, the console, made at first use.
std::shared_ptr<nw::log::Handler> DefaultHandler();
// The second handler: INFO, the console only; never reaches the custom
// logger.
std::shared_ptr<nw::log::Handler> SecondHandler();
// Replaces the handlers (tests); null restores the console ones.
void SetHandlers(std::shared_ptr<nw::log::Handler> def, std::shared_ptr<nw::log::Handler> second);

namespace detail {
enum class Op { Debug, Debugf, Info, Infof, Warn, Warnf, Errorf };
void Emit(Op op, LogLevel level, const std::source_location& at, const std::string_view* format, Values v);
}  // namespace detail

template <class... A>
void Debugf(nw::log::Fmt f, const A&... a) {
  std::array<fmtx::Arg, sizeof...(A)> v{fmtx::MakeArg(a)...};
  detail::Emit(detail::Op::Debugf, LogLevel::Debug, f.loc, &f.text, v);
}
template <class... A>
void Infof(nw::log::Fmt f, const A&... a) {
  std::array<fmtx::Arg, sizeof...(A)> v{fmtx::MakeArg(a)...};
  detail::Emit(detail::Op::Infof, LogLevel::Info, f.loc, &f.text, v);
}
template <class... A>
void Warnf(nw::log::Fmt f, const A&... a) {
  std::array<fmtx::Arg, sizeof...(A)> v{fmtx::MakeArg(a)...};
  detail::Emit(detail::Op::Warnf, LogLevel::Warn, f.loc, &f.text, v);
}
template <class... A>
void Errorf(nw::log::Fmt f, const A&... a) {
  std::array<fmtx::Arg, sizeof...(A)> v{fmtx::MakeArg(a)...};
  detail::Emit(detail::Op::Errorf, LogLevel::Error, f.loc, &f.text, v);
}
template <class... A>
void Debug(nw::log::First first, const A&... rest) {
  std::array<fmtx::Arg, 1 + sizeof...(A)> v{first.arg, fmtx::MakeArg(rest)...};
  detail::Emit(detail::Op::Debug, LogLevel::Debug, first.loc, nullptr, v);
}
template <class... A>
void Info(nw::log::First first, const A&... rest) {
  std::array<fmtx::Arg, 1 + sizeof...(A)> v{first.arg, fmtx::MakeArg(rest)...};
  detail::Emit(detail::Op::Info, LogLevel::Info, first.loc, nullptr, v);
}
template <class... A>
void Warn(nw::log::First first, const A&... rest) {
  std::array<fmtx::Arg, 1 + sizeof...(A)> v{first.arg, fmtx::MakeArg(rest)...};
  detail::Emit(detail::Op::Warn, LogLevel::Warn, first.loc, nullptr, v);
}

// A line of the second handler, at INFO.
template <class... A>
void SecondInfof(nw::log::Fmt f, const A&... a) {
  auto h = SecondHandler();
  if (h && h->Enabled(LogLevel::Info)) h->LogWithVarCallerLine(LogLevel::Info, f.loc, Sprintf(f.text, a...));
}

}  // namespace nw::signaling::log
