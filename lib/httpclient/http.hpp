#pragma once
// The process's one outbound HTTP client layer.
//
// A request goes through a RoundTripper: one exchange, request in, response
// head out, response body streamed after. The libcurl transport
// (curl_transport.hpp) is the one real RoundTripper; layers such as the
// device authentication wrap another RoundTripper and add to the request or
// react to the answer. A Client adds the overall time-out and the text of
// failures ("Get \"http://h/x\": ...", passwords in URLs redacted).
//
//   auto t = httpclient::NewCurlTransport({.DialTimeout = 30s, .Proxy = proxies.Func()});
//   httpclient::Client cloud(t, 230s);
//   httpclient::Request req{.Method = "POST", .URL = url, .Ctx = ctx};
//   req.Header.Set("Content-Type", "application/json");
//   req.Body = httpclient::StringBody(json);           // or any BodyReader (streamed)
//   auto resp = cloud.Do(std::move(req));              // returns once the head is in
//   if (!resp) return nw::Err("failed to publish: %w", resp.error());
//   auto text = resp->Body->ReadAll(1 << 20);          // or Read() chunk by chunk
//
// A server-side reverse proxy uses a transport directly: it fills a Request
// from the inbound one (Body streams the inbound body, Ctx ends when the
// inbound connection goes), calls RoundTrip, copies Status and Header back
// and pumps Body->Read into its own response. RoundTrip follows redirects
// only when its transport is told to; the body comes out with the chunked
// framing removed and any Content-Encoding untouched, so "Transfer-Encoding"
// and the other hop-by-hop fields are the proxy's to drop. The request's
// Content-Length and Transfer-Encoding fields are ignored: ContentLength
// says how the body is framed.
//
// A streamed request body is read on the caller's thread while it waits for
// the answer's head and, if the server answers early, while it reads the
// response body: read or close the response body promptly.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::httpclient {

// Every time-out of the layer (dial, TLS handshake, response head, overall)
// wraps this sentinel, so callers can tell "too slow" from "refused".
extern const Error ErrTimeout;
// The peer refused the connection (nothing listens at its port).
extern const Error ErrConnectionRefused;
// The answer's head was larger than the transport's cap.
extern const Error ErrResponseHeaderTooLarge;
// The response body was closed (Read after Close).
extern const Error ErrBodyClosed;
// ReadAll met more bytes than its limit.
extern const Error ErrBodyTooLarge;

// An RFC 9110 token character (field names, methods, auth schemes).
bool IsTokenChar(char c);

// "content-type" -> "Content-Type" (the canonical MIME header form: first
// letter and every letter after "-" upper case, the rest lower case).
// Names with characters outside the token set come back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in order, with case-insensitive names. Set and Add store the
// canonical form of the name.
class Header {
 public:
  struct Field {
    std::string Name;
    std::string Value;
  };
  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  std::string_view Get(std::string_view name) const;  // first value or ""
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces all
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool Empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// A body that is read in pieces. Read fills up to n bytes and returns how
// many; 0 means the end. It may block (a body is read on the caller's
// thread, never on the transport's).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A request body held in memory.
std::shared_ptr<BodyReader> StringBody(std::string data);

// Hands out a fresh reader over the request's body from its start, for a
// layer that must send the request once more (an answer to an
// authentication challenge). A streamed body that cannot be read twice
// has none; a layer then holds the bytes itself or refuses to resend.
using BodyReplay = std::function<Result<std::shared_ptr<BodyReader>>()>;

// A user name and password for an authenticating layer to answer the
// server's challenge with.
struct UserCredentials {
  std::string Username;
  std::string Password;
};

struct Request {
  std::string Method = "GET";
  std::string URL{};  // absolute http:// or https:// URL
  httpclient::Header Header{};
  // The body, or none. ContentLength: -1 unknown (sent chunked), else the
  // exact length; StringBody sets it for you through SetBody.
  std::shared_ptr<BodyReader> Body{};
  int64_t ContentLength = -1;
  // The request ends (with the context's error) when this context does; the
  // response body counts as part of the request.
  Context Ctx = Context::Background();
  // The body again from its start, or none (see BodyReplay).
  BodyReplay GetBody{};
  // The caller's trace context (a tracing::TraceContext, which this layer
  // does not know), so that layers can annotate the request's current span.
  // Empty when the request is not traced; a reverse proxy carries the
  // incoming request's (http::kTraceContextValue).
  std::any Trace{};
  // The credentials of this one request, for an authenticating layer (the
  // device authentication transport); never sent as they are, and never
  // part of a failure's text.
  std::optional<UserCredentials> Credentials{};

  // A body held in memory: its length, and a replay over the same bytes.
  void SetBody(std::string data);
  // The request target: path and query ("/vexo-cgi/param.cgi?action=list").
  std::string RequestURI() const;
};

// The response body: read it to the end or close it. Destroying it closes
// it. Errors of the exchange that happen after the head (a reset
// connection, a time-out, a cancelled context) come out of Read.
class ResponseBody : public BodyReader {
 public:
  // Reads everything up to `limit` bytes; more is ErrBodyTooLarge.
  Result<std::string> ReadAll(size_t limit = 64u << 20);
  // Reads at most `n` bytes and leaves the rest unread (a quote of a
  // failure's body).
  Result<std::string> ReadUpTo(size_t n);
  // Ends the exchange; the connection is not reused unless the body was
  // read to its end. Idempotent.
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status{};  // "200 OK"
  httpclient::Header Header{};
  int64_t ContentLength = -1;  // -1 unknown
  std::unique_ptr<ResponseBody> Body;  // never null on success
};

// One exchange. Implementations are thread-safe: any number of RoundTrip
// calls may run at once. The request is taken by reference so that a layer
// can change it before passing it on; its Body is consumed.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(Request& req) = 0;
};

// Called once with the answer, its head in and its body to read, or with
// the failure.
using ResponseFunc = std::function<void(Result<Response>)>;

// A RoundTripper that also runs exchanges no thread waits on: a long poll
// (a device that answers when it has something) holds no thread while the
// peer keeps its answer back.
class AsyncRoundTripper : public RoundTripper {
 public:
  // Sends `req` (without a body) and calls `done` once the answer's head is
  // in, with a response whose body reads as a RoundTrip's does: Read blocks
  // the thread that reads, never the transport's. `req.Ctx` ends the
  // exchange as it ends a RoundTrip, before the head and while the body is
  // read. `done` runs on the transport's thread (on the calling thread when
  // the request fails before it is sent): it must not block or read the
  // body there (closing it is fine, so is starting another exchange), and
  // must not drop the last reference to the transport, which the response
  // holds: hand the response to another thread to read it.
  virtual void StartRoundTrip(Request req, ResponseFunc done) = 0;
};

// A RoundTripper made of a function, for small layers and tests.
std::shared_ptr<RoundTripper> RoundTripperFunc(std::function<Result<Response>(Request&)> f);

// A response made in memory (for layers and tests).
Response MakeResponse(int status, std::string body = "", httpclient::Header header = {});

// "Get", "Post", ... as failure texts name the method.
std::string MethodText(std::string_view method);

class Client {
 public:
  // `timeout` is the overall limit from sending to the end of the body
  // (0: none).
  explicit Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout = {})
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Sends the request; failures read "Get \"URL\": cause" with passwords
  // of the URL redacted.
  Result<Response> Do(Request req) const;
  Result<Response> Get(std::string url, const Context& ctx = Context::Background()) const;

  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace nw::httpclient
