#pragma once
// The POST leg's rewriter: decodes each Base64 chunk of the tunnel's POST
// body (one RTSP request), replaces its placeholder "Authorization: Digest"
// line with a computed credential and sends it on, encoded again.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deviceevents/metadataevents/digest.hpp"
#include "deviceevents/metadataevents/tunnel.hpp"

namespace nw::metadataevents {

struct rtspResource {
  std::string method;
  std::string uri;  // path, "?" query, "#" fragment
};

// The method and URI of an RTSP request line, or none.
std::optional<rtspResource> getRtspResource(std::string_view line);

// The values of `wanted` in a challenge's parameter text (quoted values
// unquoted). Fails with "authline split gave '%#v', part was '%s', complete
// line was '%s'" or "could not find digest component %s in parts".
Result<std::map<std::string, std::string>> getPartsValues(std::string_view text,
                                                          const std::vector<std::string>& wanted);

// The assumed challenge of a session's first request.
std::string FallbackChallenge(std::string_view realm, std::string_view nonce);

class rtspPostRewriter {
 public:
  struct Params {
    std::function<Result<void>(std::string_view)> destinationWriter{};
    std::string username{};
    PasswordFunc getPassword;
    std::shared_ptr<rtspSession> session{};  // may be null without useLineTransformer
    std::string realm{};
    bool useLineTransformer = false;
    std::string fallbackNonce{};
    Context ctx = Context::Background();  // the POST request's
  };
  explicit rtspPostRewriter(Params p) : p_(std::move(p)) {}

  Result<void> Write(std::string_view chunk);
  Result<std::string> replaceDigest(std::string_view bytes);

 private:
  Result<std::string> authorize(const rtspResource& res, std::string_view placeholder);
  Params p_;
  std::optional<std::string> incompleteLine_;
  std::optional<rtspResource> rtspResource_;
};

}  // namespace nw::metadataevents
