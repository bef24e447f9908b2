#include "remote/remoteaccess/logger.hpp"

namespace nw::remoteaccess {

namespace {

using nw::log::LogLevel;

std::string Printed(signaling::log::Values v) {
  std::string out;
  fmtx::Sprint(out, v);
  return out;
}

std::string Formatted(std::string_view format, signaling::log::Values v) {
  std::string out;
  fmtx::Format(out, format, v, nullptr);
  return out;
}

void Emit(LogLevel level, const std::source_location& at, std::string message) {
  auto h = nw::log::Default();
  if (h && h->Enabled(level)) h->LogWithVarCallerLine(level, at, std::move(message));
}

}  // namespace

void logger::Debug(const std::source_location& at, signaling::log::Values v) {
  Emit(LogLevel::Debug, at, Printed(v));
}
void logger::Debugf(const std::source_location& at, std::string_view f, signaling::log::Values v) {
  Emit(LogLevel::Debug, at, Formatted(f, v));
}
void logger::Info(const std::source_location& at, signaling::log::Values v) { Emit(LogLevel::Info, at, Printed(v)); }
void logger::Infof(const std::source_location& at, std::string_view f, signaling::log::Values v) {
  Emit(LogLevel::Info, at, Formatted(f, v));
}
void logger::Warn(const std::source_location& at, signaling::log::Values v) { Emit(LogLevel::Warn, at, Printed(v)); }
void logger::Warnf(const std::source_location& at, std::string_view f, signaling::log::Values v) {
  Emit(LogLevel::Warn, at, Formatted(f, v));
}
void logger::Error(const std::source_location& at, signaling::log::Values v) {
  Emit(LogLevel::Error, at, Printed(v));
}
void logger::Errorf(const std::source_location& at, std::string_view f, signaling::log::Values v) {
  Emit(LogLevel::Error, at, Formatted(f, v));
}
void logger::Fatal(const std::source_location& at, signaling::log::Values v) {
  nw::log::PanicMessage(at, Printed(v));
}
void logger::Fatalf(const std::source_location& at, std::string_view f, signaling::log::Values v) {
  nw::log::PanicMessage(at, Formatted(f, v));
}

}  // namespace nw::remoteaccess
