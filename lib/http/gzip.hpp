#pragma once
// gzip response compression as a middleware.
//
// A response is compressed when the request accepts gzip ("Accept-Encoding"
// names it with a non-zero weight), the response has a body (not HEAD, 1xx,
// 204 or 304), carries no "Content-Encoding" of its own, and its media type
// ("Content-Type" without parameters, compared without case) is in the
// list: an entry "type/*" takes every subtype, any other entry only itself.
// Compressed responses lose their "Content-Length" and gain
// "Content-Encoding: gzip"; responses of a listed type gain "Vary:
// Accept-Encoding" either way. Flush pushes out what was compressed so far,
// so streamed responses keep streaming.

#include <string>
#include <vector>

#include "http/handler.hpp"

namespace nw::http {

struct GzipOptions {
  int Level = 5;  // zlib level, 1 (fast) to 9 (small); -1 zlib's default
  // Empty: text/html, text/plain, text/css, text/javascript,
  // application/javascript, application/json, application/xml, image/svg+xml.
  std::vector<std::string> ContentTypes;
};

Middleware Gzip(GzipOptions opts = {});

// True when "Accept-Encoding" offers `coding` with a non-zero weight.
bool AcceptsEncoding(const Header& h, std::string_view coding);

}  // namespace nw::http
