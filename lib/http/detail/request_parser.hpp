#pragma once
// Internal: the request parser of the server. Beast's parser does the
// syntax (request line, fields, chunked framing, Content-Length rules); this
// class puts what it finds straight into a Request, enforces the field-count
// limit, and hands body bytes to whatever buffer the reader offers.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request.hpp"

namespace nw::http::detail {

struct ParseLimits {
  uint32_t MaxHeaderBytes = 64 * 1024;
  size_t MaxHeaderCount = 100;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, const ParseLimits& limits);

  // Where the next put() copies body bytes.
  void SetBodyTarget(char* p, size_t n) {
    out_ = p;
    cap_ = n;
    got_ = 0;
  }
  size_t BodyGot() const { return got_; }

 protected:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

 private:
  Request& req_;
  ParseLimits limits_;
  size_t fields_ = 0;
  bool in_trailer_ = false;
  char* out_ = nullptr;
  size_t cap_ = 0;
  size_t got_ = 0;
};

// A request that cannot be served: the status to answer and why.
struct Rejection {
  int Status;
  std::string Reason;
};

// The status for a parse failure of the request head (400, 431, 505...).
Rejection RejectionFor(const boost::beast::error_code& ec);

// Checks a parsed head and fills the derived fields of the request (URL,
// Host, ContentLength, Chunked). Returns why it must be refused, if it must.
std::optional<Rejection> FinishHead(Request& req, const RequestParser& p);

// Feeds `buf` to the parser until the head is complete. Returns true when it
// is, false when more bytes are needed; sets `ec` on a parse failure.
bool ParseHead(RequestParser& p, boost::beast::flat_buffer& buf, boost::beast::error_code& ec);

}  // namespace nw::http::detail
