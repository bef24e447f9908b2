/*
 * Copies what Beast's parser finds in a request into a Request and decides whether that request
 * can be served. ParseHead feeds buffered bytes to the parser, whose callbacks store the method,
 * target and fields; after it returns true, FinishHead checks them and derives the rest. Parse
 * errors become an answer through RejectionFor, while FinishHead returns its own. Body bytes
 * arrive in later puts and go to the buffer last given to SetBodyTarget.
 */
#include "http/detail/request_parser.hpp"

#include <cstring>
#include <limits>

#include "http/status.hpp"
#include "util/strings.hpp"

namespace nw::http::detail {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

RequestParser::RequestParser(Request& req, const ParseLimits& limits) : req_(req), limits_(limits) {
  header_limit(limits.MaxHeaderBytes);
  // Body limits are the reader's business. (Not boost::none: Beast 1.74
  // compares a length with an empty limit as exceeding it.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
  // With eager off, a put stops once the head is done, so ParseHead does not run on into the body
  // before a target is set.
  eager(false);
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  req_.Method.assign(method.data(), method.size());
  req_.Target.assign(target.data(), target.size());
  req_.ProtoMajor = version / 10;
  req_.ProtoMinor = version % 10;
  ec = {};
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) {
  // The count is not reset after the head, so trailers share the limit: with 100 allowed, 90
  // header fields leave room for 10 trailer fields.
  if (++fields_ > limits_.MaxHeaderCount) {
    ec = bhttp::error::header_limit;
    return;
  }
  ec = {};
  if (in_trailer_) return;  // trailer fields are counted, not kept
  req_.Header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  in_trailer_ = true;
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  // Takes what fits and reports need_buffer for the rest. With a capacity of 4096 and 4000 already
  // stored, a 200-byte piece gives 96 now, and the other 104 stay unconsumed for the next put.
  size_t n = std::min(cap_ - got_, body.size());
  if (n) std::memcpy(out_ + got_, body.data(), n);
  got_ += n;
  ec = n < body.size() ? error_code(bhttp::error::need_buffer) : error_code();
  return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

Rejection RejectionFor(const error_code& ec) {
  if (ec == bhttp::error::header_limit)
    return {StatusRequestHeaderFieldsTooLarge, "request header fields too large"};
  return {StatusBadRequest, "malformed request: " + ec.message()};
}

namespace {

bool ValidHost(std::string_view h) {
  // The unsigned type matters: as a negative char, a byte above 0x7f would compare below the space
  // and be refused.
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || c == '<' ||
        c == '>' || c == '{' || c == '}' || c == '|' || c == '^' || c == '`')
      return false;
  }
  return true;
}

}  // namespace

std::optional<Rejection> FinishHead(Request& req, const RequestParser& p) {
  if (req.ProtoMajor != 1) return Rejection{StatusHTTPVersionNotSupported, "unsupported HTTP version"};
  auto hosts = req.Header.Values("Host");
  if (hosts.size() > 1) return Rejection{StatusBadRequest, "too many Host fields"};
  if (hosts.empty() && req.ProtoMinor >= 1) return Rejection{StatusBadRequest, "missing Host field"};
  if (!hosts.empty()) {
    if (!ValidHost(hosts[0])) return Rejection{StatusBadRequest, "malformed Host field"};
    req.Host.assign(hosts[0]);
  }
  auto url = ParseRequestTarget(req.Target, req.Method == "CONNECT");
  if (!url) return Rejection{StatusBadRequest, url.error().Message()};
  req.URL = std::move(*url);
  // A host in the request target overrides the Host field.
  if (!req.URL.Host.empty()) req.Host = req.URL.Host;

  auto te = req.Header.Values("Transfer-Encoding");
  if (!te.empty()) {
    if (req.ProtoMinor == 0) return Rejection{StatusBadRequest, "Transfer-Encoding in an HTTP/1.0 request"};
    if (te.size() != 1 || !EqualFold(TrimSpace(te[0]), "chunked"))
      return Rejection{StatusNotImplemented, "unsupported transfer encoding"};
  }
  req.Chunked = p.chunked();
  if (req.Chunked) {
    req.ContentLength = -1;
  } else if (auto cl = p.content_length()) {
    req.ContentLength = static_cast<int64_t>(*cl);
    // A length above the int64_t maximum turns negative in the cast and is caught here, which
    // keeps -1 reserved for chunked bodies.
    if (req.ContentLength < 0) return Rejection{StatusBadRequest, "bad Content-Length"};
  } else {
    req.ContentLength = 0;
  }
  return std::nullopt;
}

bool ParseHead(RequestParser& p, boost::beast::flat_buffer& buf, error_code& ec) {
  ec = {};
  while (!p.is_header_done()) {
    if (buf.size() == 0) return false;
    size_t n = p.put(buf.data(), ec);
    // Consumed before ec is looked at, because put can use up bytes and still ask for more;
    // keeping them would parse them twice.
    buf.consume(n);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return false;
  }
  return true;
}

}  // namespace nw::http::detail
