#pragma once
// Status codes and their standard texts.

#include <string_view>

namespace nw::http {

enum Status : int {
  StatusContinue = 100,
  StatusSwitchingProtocols = 101,
  StatusOK = 200,
  StatusCreated = 201,
  StatusAccepted = 202,
  StatusNoContent = 204,
  StatusPartialContent = 206,
  StatusMovedPermanently = 301,
  StatusFound = 302,
  StatusNotModified = 304,
  StatusTemporaryRedirect = 307,
  StatusPermanentRedirect = 308,
  StatusBadRequest = 400,
  StatusUnauthorized = 401,
  StatusForbidden = 403,
  StatusNotFound = 404,
  StatusMethodNotAllowed = 405,
  StatusRequestTimeout = 408,
  StatusConflict = 409,
  StatusLengthRequired = 411,
  StatusRequestEntityTooLarge = 413,
  StatusRequestURITooLong = 414,
  StatusUnsupportedMediaType = 415,
  StatusExpectationFailed = 417,
  StatusUpgradeRequired = 426,
  StatusTooManyRequests = 429,
  StatusRequestHeaderFieldsTooLarge = 431,
  StatusInternalServerError = 500,
  StatusNotImplemented = 501,
  StatusBadGateway = 502,
  StatusServiceUnavailable = 503,
  StatusGatewayTimeout = 504,
  StatusHTTPVersionNotSupported = 505,
};

// "Not Found" for 404; "" for a code without a standard text.
std::string_view StatusText(int code);

// True for statuses whose response carries no body (1xx, 204, 304).
inline bool StatusForbidsBody(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

}  // namespace nw::http
