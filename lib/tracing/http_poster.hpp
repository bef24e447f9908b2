#pragma once
// What the OTLP upload client needs of an HTTP client: post these bytes
// with these header fields to this URL under this context, and give back
// the status, the header fields and the body. The process's HTTP client
// layer serves it (telemetry/http_adapter.hpp); tests use fakes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::tracing {

struct HeaderField {
  std::string Name;
  std::string Value;
  bool operator==(const HeaderField&) const = default;
};

struct PostRequest {
  std::string URL;
  std::vector<HeaderField> Header;
  std::string Body;
  // Send the body without a declared length (chunked).
  bool Chunked = false;
};

struct PostResponse {
  int StatusCode = 0;
  // The status line text after the protocol, "400 Bad Request"; empty when
  // the answer had none (then the standard text of the code is used).
  std::string Status;
  std::vector<HeaderField> Header;
  std::string Body;
  // Set when the head arrived but reading the body failed.
  std::optional<Error> BodyError;
};

class HTTPPoster {
 public:
  virtual ~HTTPPoster() = default;
  // An error means no HTTP answer came (refused, reset, time-out, ctx done).
  virtual Result<PostResponse> Post(const Context& ctx, const PostRequest& req) = 0;
};

// "200 OK", "400 Bad Request", "503 Service Unavailable", ...; "<code> status
// code <code>" for codes without a standard text.
std::string StatusLine(int code);

}  // namespace nw::tracing
