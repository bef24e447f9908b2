#pragma once
// The response side of a handler.
//
// A handler sets fields with Header(), chooses the status with WriteHeader
// (200 when it writes without choosing), and writes the body with Write. The
// server buffers the first bytes: a response that ends within the buffer
// goes out with a "Content-Length"; a longer one, or one flushed early, goes
// out chunked unless the handler set "Content-Length" itself. HEAD answers
// and 1xx/204/304 carry no body.

#include <memory>
#include <string_view>

#include "http/body.hpp"
#include "http/header.hpp"
#include "util/error.hpp"

namespace nw::http {

class Request;

// "http: request method or response status code does not allow body"
extern const Error ErrBodyNotAllowed;
// "http: wrote more than the declared Content-Length"
extern const Error ErrContentLength;
// "http: connection has been hijacked"
extern const Error ErrHijacked;
// "http: hijack not supported by this response writer"
extern const Error ErrNotHijackable;

// A connection taken over by a handler (protocol upgrade). Bytes that the
// server had already read beyond the request come first from Read.
class HijackedConn : public DuplexStream {
 public:
  virtual std::string RemoteAddr() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual nw::http::Header& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends the status, the fields and what is buffered now.
  virtual Result<void> Flush() = 0;
  // The status chosen so far; 0 before WriteHeader or Write.
  virtual int StatusCode() const = 0;
  // Takes the connection over. The server writes nothing more on it; the
  // caller writes its own status line (a 101, usually) and owns the stream.
  virtual Result<std::shared_ptr<HijackedConn>> Hijack() { return Unexpected(ErrNotHijackable); }
};

// A response writer that hands everything to another one; middleware that
// wraps the response derives from it and overrides what it changes.
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& inner) : inner_(inner) {}
  nw::http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Result<void> Write(std::string_view data) override { return inner_.Write(data); }
  Result<void> Flush() override { return inner_.Flush(); }
  int StatusCode() const override { return inner_.StatusCode(); }
  Result<std::shared_ptr<HijackedConn>> Hijack() override { return inner_.Hijack(); }
  ResponseWriter& Inner() { return inner_; }

 private:
  ResponseWriter& inner_;
};

// Ends the handler and aborts the response: the client sees the connection
// close without a complete answer (a proxied body that broke off, say). The
// server catches it and logs nothing.
struct AbortHandler {};

// Plain-text error answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and a line break.
void WriteError(ResponseWriter& w, int status, std::string_view text);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to `location` (made absolute-path relative to the request when
// it does not begin with "/" or a scheme), with a short HTML body for GET.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);

}  // namespace nw::http
