#pragma once
// The one request handler under every device API call: it marks the request
// as the nodeward's own, has it authenticated against the device's
// challenge, reads the whole answer and turns every failure into the device
// error (quira::Error) with the answer's status (0 when none came).
//
//   auto cgi = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), observer);
//   auto body = cgi->GetTextRequest(ctx, 10s, device, "vexo-cgi/restart.cgi");
//   if (!body) { if (auto* de = quira::AsError(body.error())) ... de->StatusCode() ... }

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deviceapi/quira/device.hpp"
#include "host/deviceauth/observer.hpp"
#include "httpclient/http.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::quira::cgi {

using std::chrono::nanoseconds;

// How device requests reach the device.
class HTTPClientAccessor {
 public:
  virtual ~HTTPClientAccessor() = default;
  // Probes the device without credentials, answers its challenge with the
  // device's user name and password (Digest, or Basic where allowed) and
  // sends the request once; the answer may have any status.
  virtual Result<httpclient::Response> DoAuth(httpclient::Request& request, nanoseconds timeout, const Device& device,
                                        bool basicAllowed) = 0;
  // Sends the request as it is: no credentials, no marker header.
  virtual Result<httpclient::Response> Do(httpclient::Request& request, nanoseconds timeout) = 0;
};

// The production accessor: the device authentication of the process
// (probe, Digest or Basic answer, certificate check off, no proxy, one
// connection per request).
class HTTPClientProd : public HTTPClientAccessor {
 public:
  Result<httpclient::Response> DoAuth(httpclient::Request& request, nanoseconds timeout, const Device& device,
                                      bool basicAllowed) override;
  Result<httpclient::Response> Do(httpclient::Request& request, nanoseconds timeout) override;
};

// Whether HTTP Basic may be sent to devices over plain HTTP (the site's
// setting, read at every request).
using IAuthenticationObserver = deviceauth::IAuthenticationObserver;

// A whole answer.
struct Answer {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;
};

// The request operations the per-API handlers use.
class CgiHandler {
 public:
  virtual ~CgiHandler() = default;
  // GET of the device's base URL followed by `path` (which may carry a
  // query); the body of a 200 answer, a device error otherwise.
  virtual Result<std::string> GetTextRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                             std::string_view path) const = 0;
  // POST of `body` (its length sent, no content type).
  virtual Result<std::string> PostTextRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                              std::string_view path, std::string body) const = 0;
  // The caller's request as built; status and body whatever the status.
  virtual Result<Answer> Send(httpclient::Request request, nanoseconds timeout, const Device& device) const = 0;
  // The caller's request without authentication and without the marker
  // header; the answer's body is left to the caller.
  virtual Result<httpclient::Response> SendUnauthenticated(httpclient::Request request, nanoseconds timeout) const = 0;
};

// Bodies of device answers are read whole, up to this size.
inline constexpr size_t kMaxAnswerSize = 64u << 20;

class Handler : public CgiHandler {
 public:
  static std::shared_ptr<Handler> New(std::shared_ptr<HTTPClientAccessor> httpClient,
                                      std::shared_ptr<const IAuthenticationObserver> authObserver);

  Result<std::string> GetTextRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                     std::string_view path) const override;
  Result<std::string> PostTextRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                      std::string_view path, std::string body) const override;
  Result<Answer> Send(httpclient::Request request, nanoseconds timeout, const Device& device) const override;
  Result<httpclient::Response> SendUnauthenticated(httpclient::Request request, nanoseconds timeout) const override;

 private:
  Handler(std::shared_ptr<HTTPClientAccessor> httpClient, std::shared_ptr<const IAuthenticationObserver> authObserver)
      : httpClient_(std::move(httpClient)), authObserver_(std::move(authObserver)) {}
  Result<Answer> doRequest(httpclient::Request& request, nanoseconds timeout, const Device& device) const;
  Result<std::string> textRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                  std::string_view path, std::optional<std::string> body) const;

  std::shared_ptr<HTTPClientAccessor> httpClient_;
  std::shared_ptr<const IAuthenticationObserver> authObserver_;
};

// The serial number in the realm of a 401 or 403 answer's challenge
// ("VEXO_" and 12 hexadecimal digits, hyphens or colons), upper case.
Result<std::string> ParseSerial(int statusCode, const httpclient::Header& header);
// ParseSerial found a challenge without the "VEXO_" prefix.
extern const nw::Error ErrSerialPrefixNotFound;
// The challenge ParseSerial reads: the first "WWW-Authenticate" value that
// begins with a Digest or Basic realm, upper-cased.
std::optional<std::string> SerialChallenge(const httpclient::Header& header);
inline Result<std::string> ParseSerial(const httpclient::Response& answer) {
  return ParseSerial(answer.StatusCode, answer.Header);
}

// True when the error's text contains "status 400" (a device error with
// status 400, also inside another error's text).
bool IsBadRequestError(const std::optional<nw::Error>& err);

// Whether a device's answer reports a failure: a line that begins with
// "Error:" or "# Error:" (any letter case), also inside HTML markup such as
// "<h1>Error: ...</h1>". The word "error" elsewhere (a user named "terror")
// is not a failure.
bool HasErrorLine(std::string_view answer);

// `text` with every occurrence of the request's URL and of its path and
// query replaced by the redacted form, so that a cause's text never shows a
// password that travels in a query.
std::string ScrubRequestURL(std::string text, const std::string& url);

}  // namespace nw::quira::cgi
