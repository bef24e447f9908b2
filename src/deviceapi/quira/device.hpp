#pragma once
// The device handle every device API call starts from, and the device error
// every failure of a device request turns into.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::quira {

// One device's HTTP API: the base URL (scheme, host, optional port, always
// ending in "/"; CGI paths are appended to it unchanged) and credentials.
struct Device {
  std::string URL;
  std::string Username;
  std::string Password;

  // The base URL: every message that names a device prints this, never the
  // credentials.
  const std::string& String() const { return URL; }
};

// The failure of a device request, carried as the payload of an nw::Error
// so that callers find it again with AsError (or err.As<quira::Error>()),
// on the returned error or one it wraps.
class Error {
 public:
  Error(std::string uri, int statusCode, std::string errorMessage)
      : uri_(std::move(uri)), statusCode_(statusCode), errorMessage_(std::move(errorMessage)) {}

  // The device's base URL.
  const std::string& URI() const { return uri_; }
  // The HTTP status of the answer; 0 when the device did not answer (or the
  // request was not sent, or the answer was unreadable).
  int StatusCode() const { return statusCode_; }
  const std::string& ErrorMessage() const { return errorMessage_; }

  // "status 401 unauthorized, <message>, <uri>"
  std::string String() const;

 private:
  std::string uri_;
  int statusCode_;
  std::string errorMessage_;
};

// A device error as an nw::Error; `causes` stay testable with Is (a
// cancelled context, a time-out).
nw::Error NewError(std::string uri, int statusCode, std::string errorMessage, std::vector<nw::Error> causes = {});

// The device error in `err` or in its causes, or null.
inline const Error* AsError(const nw::Error& err) { return err.As<Error>(); }

}  // namespace nw::quira
