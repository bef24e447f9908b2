#pragma once
// The device-access component's own logging layer.
//
// The component can run alone, writing to standard output through its
// built-in handler, or inside a host program that routes its lines into the
// host's log: the host installs a CustomLogger (SetCustomLogger) and closes
// the built-in handler (Close), as the device-access service does.
//
//   deviceaccess::Warnf("Unable to get content length: %v", err);
//
// Every line goes to the built-in handler (INFO and above, console lines
// "2024-05-01 10:00:00.123 +0200 CEST WARN src/accessproxy/deviceaccess/checks(12): ...")
// while it is open, and to the custom logger when one is set.

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::deviceaccess {

using LogLevel = nw::log::LogLevel;

// What a host implements to receive the component's lines. The message is
// already formatted; `caller` is the position of the code that logged. This
// component calls only the forms ending in f. Called on any thread.
class CustomLogger {
 public:
  virtual ~CustomLogger() = default;
  virtual void Debugf(const std::source_location& caller, const std::string& message) = 0;
  virtual void Infof(const std::source_location& caller, const std::string& message) = 0;
  virtual void Warnf(const std::source_location& caller, const std::string& message) = 0;
  virtual void Errorf(const std::source_location& caller, const std::string& message) = 0;
  // Does not return (the host's panic logging).
  [[noreturn]] virtual void Fatalf(const std::source_location& caller, const std::string& message) = 0;
  void Debug(const std::source_location& c, const std::string& m) { Debugf(c, m); }
  void Info(const std::source_location& c, const std::string& m) { Infof(c, m); }
  void Warn(const std::source_location& c, const std::string& m) { Warnf(c, m); }
  void Error(const std::source_location& c, const std::string& m) { Errorf(c, m); }
  [[noreturn]] void Fatal(const std::source_location& c, const std::string& m) { Fatalf(c, m); }
};

// Stores the custom logger for the whole process (null: none).
void SetCustomLogger(std::shared_ptr<CustomLogger> logger);
std::shared_ptr<CustomLogger> GetCustomLogger();

// The built-in handler: made on first use with level INFO and one console
// sink. Once closed it drops every later line and cannot be reopened.
std::shared_ptr<nw::log::Handler> DefaultHandler();
// Closes the built-in handler (writing what it had queued). Harmless twice.
void Close();
// Replaces the built-in handler (tests capture its lines).
void SetDefaultHandler(std::shared_ptr<nw::log::Handler> h);

// The raise of Fatalf: its text begins "fatal: ".
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void LogLine(LogLevel level, const std::source_location& caller, const std::string& message);
[[noreturn]] void FatalLine(const std::source_location& caller, const std::string& message);

template <class... A>
void Debugf(nw::log::Fmt f, const A&... a) { LogLine(LogLevel::Debug, f.loc, Sprintf(f.text, a...)); }
template <class... A>
void Infof(nw::log::Fmt f, const A&... a) { LogLine(LogLevel::Info, f.loc, Sprintf(f.text, a...)); }
template <class... A>
void Warnf(nw::log::Fmt f, const A&... a) { LogLine(LogLevel::Warn, f.loc, Sprintf(f.text, a...)); }
template <class... A>
void Errorf(nw::log::Fmt f, const A&... a) { LogLine(LogLevel::Error, f.loc, Sprintf(f.text, a...)); }
// Logs at ERROR, closes the built-in handler, hands the line to the custom
// logger's Fatalf (which does not return), and otherwise raises FatalError
// "fatal: <message>".
template <class... A>
[[noreturn]] void Fatalf(nw::log::Fmt f, const A&... a) { FatalLine(f.loc, Sprintf(f.text, a...)); }

// A writer that turns text written by other components (a server's error
// log) into ERROR lines, unchanged (percent signs and line breaks
// included).
class ForwardToLogWriter {
 public:
  size_t Write(std::string_view bytes, const std::source_location& caller = std::source_location::current());
};

}  // namespace nw::deviceaccess
