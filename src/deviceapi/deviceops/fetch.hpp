#pragma once
// HTTP access to one device, the layer under every call of the device
// operations library.
//
// A Client holds one device's base URL, credentials, default headers and
// time-out. Fetch and Post send one request relative to the base URL, read
// the whole answer and turn transport failures and unwelcome status codes
// into the fixed error kinds below; the answer of a 4xx or 5xx status rides
// on the error (AnswerOf), so a caller can still read its body.
//
//   fetch::Client c{.BaseURL = "https://192.0.2.7/", .Password = pw, .Username = "root", .Timeout = 15s};
//   auto r = c.Post(ctx, "/vexo-cgi/time.cgi", "application/json", body);
//   if (!r && r.error().Is(fetch::ErrInvalidCredentials)) ...
//
// An AuthTransport is a RoundTripper that keeps, per host, the user name and
// password to use and the host's last authentication challenge. It answers
// Basic and Digest challenges itself, sends later requests with credentials
// at once, retries a request once after a 401, and never sends Basic
// credentials over plain http. The device proxies use it directly:
//
//   auto t = std::make_shared<fetch::AuthTransport>();
//   t->AddCredentials(host, user, password);
//   httpclient::Client(t, 15s).Do(std::move(request));

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "deviceapi/deviceops/errors.hpp"
#include "httpclient/http.hpp"
#include "util/context.hpp"

namespace nw::deviceops::fetch {

// The request could not be built, or the exchange failed for any reason
// but a time-out (detail: the cause's text).
extern const DetailedError ErrNetwork;
// The exchange timed out (detail: the cause's text).
extern const DetailedError ErrUnreachable;
// The final answer is 401.
extern const DetailedError ErrInvalidCredentials;
// The answer is 403.
extern const DetailedError ErrNotAuthorized;
// The answer is 300 to 499 (but 401 and 403), or 500 and above (detail: the
// status number).
extern const DetailedError ErrUnexpectedResponse;
// Joined to ErrUnexpectedResponse for answers of 500 and above.
extern const DetailedError ErrUnavailable;
// A Digest challenge without a nonce or a realm, or one that does not
// follow the header grammar.
extern const DetailedError ErrMalformedDigestChallenge;

// The transport's own refusals.
extern const Error ErrNoChallenge;           // "401 response must have at least one WWW-Authenticate header"
extern const Error ErrAuthSchemeNotAllowed;  // "auth scheme not allowed": Basic over plain http
extern const Error ErrInvalidatedNonce;      // "unexpected invalidated nonce"
extern const Error ErrCannotRewindBody;      // "cannot rewind body"

// Answer bodies are read whole, up to this size.
inline constexpr size_t kMaxAnswerSize = 64u << 20;

using Headers = std::map<std::string, std::string>;

// A whole answer.
class Response {
 public:
  Response() = default;
  Response(int status, httpclient::Header header, std::string body)
      : Body(std::move(body)), Header(std::move(header)), statusCode(status) {}
  int StatusCode() const { return statusCode; }

  std::string Body;
  httpclient::Header Header;

 private:
  int statusCode = 0;
};

// The answer that came with an error of Fetch (a status it refused), or
// null (a transport failure).
inline const Response* AnswerOf(const Error& err) { return err.As<Response>(); }

// A request body for Fetch.
struct Body {
  std::shared_ptr<httpclient::BodyReader> Reader{};  // null: no body
  int64_t ContentLength = -1;                       // -1: unknown (sent chunked)
  httpclient::BodyReplay Replay{};                  // none: read once

  // Bytes in memory: sent with their length, replayable.
  static Body Bytes(std::string data);
  // A reader that is read once; the transport keeps its bytes for a retry.
  static Body Stream(std::shared_ptr<httpclient::BodyReader> reader, int64_t contentLength = -1);
};

class AuthTransport;

// One device's HTTP access. Fill the fields, then call; a Client may be
// used from several threads at once.
struct Client {
  // Every request path is resolved against it (RFC 3986); empty: none.
  std::string BaseURL{};
  // Set on every request, under their canonical names.
  Headers DefaultHeaders{};
  std::string Password{};
  // Empty: requests carry no credentials.
  std::string Username{};
  // Null: the library's default transport (DefaultAuthTransport).
  std::shared_ptr<fetch::AuthTransport> AuthTransport{};
  // The whole exchange, reading the answer included; 0: none.
  std::chrono::nanoseconds Timeout{};

  // One request to `url` (as a rule a path relative to BaseURL). A per-call
  // header named Content-Length (any letter case) declares the body's
  // length instead of being sent as a field.
  Result<Response> Fetch(const Context& ctx, std::string_view url, std::string_view method, Body body = {},
                         const Headers& headers = {}) const;
  // Fetch with method "POST", "Content-Type" set to `contentType` and the
  // bytes as body.
  Result<Response> Post(const Context& ctx, std::string_view url, std::string_view contentType, std::string body,
                        Headers headers = {}) const;
};

enum class AuthScheme { None = 0, Basic = 1, Digest = 2 };

// The last challenge of a host and the count of requests sent with it.
struct AuthState {
  AuthScheme scheme = AuthScheme::None;
  std::string algorithm{};  // as the challenge gave it; empty when absent
  int64_t nc = 0;
  std::string nonce{};
  std::string opaque{};
  std::string qop{};  // "auth" when the challenge offers it, else as given
  std::string realm{};
  bool stale = false;
};

// The challenge to answer from the WWW-Authenticate fields of a 401: the
// last Digest challenge, else the first Basic one, else scheme None.
// Scheme names match in any letter case; values may be quoted strings.
Result<AuthState> ParseAuthChallenge(const httpclient::Header& header);

// Sets the request's "Authorization" to the Digest answer (MD5) for
// `state`. Values are written as quoted strings; a user name, realm, nonce
// or opaque value with CR, LF or NUL is refused and nothing is set.
Result<void> SetDigestAuth(httpclient::Request& request, std::string_view username, std::string_view password,
                           const AuthState& state);
// The same with the given client nonce (known answers).
Result<void> SetDigestAuthWith(httpclient::Request& request, std::string_view username, std::string_view password,
                               const AuthState& state, std::string_view cnonce);

class AuthTransport : public httpclient::RoundTripper {
 public:
  AuthTransport() = default;
  explicit AuthTransport(std::shared_ptr<httpclient::RoundTripper> inner) : RoundTripper(std::move(inner)) {}

  // A request that carries its own Credentials is answered with those, and
  // the server's challenge is kept per scheme, host and port apart from the
  // stored hosts; one with an empty user name goes once as it is. Any
  // other request uses what AddCredentials stored for its host.
  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override;

  // Stores the credentials for the host (a host name without port) and
  // keeps its challenge state.
  void AddCredentials(std::string_view host, std::string username, std::string password);
  // Forgets the host's credentials and state.
  void RemoveCredentials(std::string_view host);

  // Permits Basic credentials over plain http. Set before first use.
  bool AllowInsecureBasicAuth = false;
  // The transport that really sends; null: the library's device transport
  // (DeviceTransport). Set before first use.
  std::shared_ptr<httpclient::RoundTripper> RoundTripper;

 private:
  struct authEntry {
    std::string username;
    std::string password;
    AuthState state;
  };
  using Table = std::map<std::string, authEntry>;
  // The key's entry with its nonce count advanced, as one step.
  authEntry load(Table& table, const std::string& key);
  void storeState(Table& table, const std::string& key, AuthState state);
  Result<void> authorize(httpclient::Request& req, const authEntry& entry) const;
  Result<httpclient::Response> exchange(httpclient::Request& req, Table& table, const std::string& key,
                                        const httpclient::UserCredentials* credentials);

  std::mutex mu_;
  Table data_;     // by host name (AddCredentials)
  Table origins_;  // challenges of requests with their own credentials, by origin
};

// The process's one transport towards devices: no proxy (never the
// environment's: devices are on the LAN), no certificate check, keep-alives
// on, redirects not followed.
std::shared_ptr<httpclient::RoundTripper> DeviceTransport();
// The AuthTransport over it that every Client without its own shares
// (Basic over plain http refused).
std::shared_ptr<AuthTransport> DefaultAuthTransport();

// `ref` resolved against `base` (RFC 3986); `ref` alone when `base` is
// empty. Fails on a text that is no URL.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);
// The host name of a URL without port and without the brackets of an IPv6
// literal; empty when the text is no URL.
std::string Hostname(std::string_view url);

}  // namespace nw::deviceops::fetch
