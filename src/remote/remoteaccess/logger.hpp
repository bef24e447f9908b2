#pragma once
// The remote-access library's messages in the nodeward's log: the adapter
// the start-up installs as the library's custom logger before the first
// connect. Fatal messages are the nodeward's panic.

#include <memory>

#include "remote/signaling/log.hpp"

namespace nw::remoteaccess {

class logger : public signaling::log::CustomLogger {
 public:
  void Debug(const std::source_location& at, signaling::log::Values v) override;
  void Debugf(const std::source_location& at, std::string_view format, signaling::log::Values v) override;
  void Error(const std::source_location& at, signaling::log::Values v) override;
  void Errorf(const std::source_location& at, std::string_view format, signaling::log::Values v) override;
  [[noreturn]] void Fatal(const std::source_location& at, signaling::log::Values v) override;
  [[noreturn]] void Fatalf(const std::source_location& at, std::string_view format, signaling::log::Values v) override;
  void Info(const std::source_location& at, signaling::log::Values v) override;
  void Infof(const std::source_location& at, std::string_view format, signaling::log::Values v) override;
  void Warn(const std::source_location& at, signaling::log::Values v) override;
  void Warnf(const std::source_location& at, std::string_view format, signaling::log::Values v) override;
};

}  // namespace nw::remoteaccess
