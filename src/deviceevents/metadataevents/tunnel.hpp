#pragma once
// RTSP over HTTP: one RTSP session inside two HTTP/1.0 requests to the same
// device, tied together by their "x-sessioncookie". The GET leg's answer
// body stays open and carries everything the device sends; the POST leg's
// body carries the RTSP requests, each Base64-encoded. The stream's legs
// (stream.hpp) own the connections; this file holds what they share: the
// request head each leg writes line by line, the reader of the device's
// answer head, the watcher that picks the device's RTSP challenges out of
// the GET leg's body, and the session through which the two legs pass
// what one learns and the other uses.
//
// Digest authentication happens at two levels: of the HTTP requests when
// the device challenges them, and of the RTSP requests inside the POST
// body, whose placeholder line "Authorization: Digest" the POST rewriter
// replaces with a computed one (rewriter.hpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deviceevents/metadataevents/digest.hpp"
#include "http/url.hpp"
#include "httpclient/http.hpp"
#include "observable/observable.hpp"
#include "util/context.hpp"
#include "util/sync.hpp"

namespace nw::metadataevents {

// Header signals of the caller; each counts only with the value "true" and
// is then removed before the request is sent.
inline constexpr std::string_view kUseLineTransformerHeader = "x-vexo-use-line-transformer";
inline constexpr std::string_view kAuthRtspOverHTTPHeader = "x-vexo-auth-rtsp-over-http";

// Bounds of a device's answer head: a longer line or head is refused.
inline constexpr size_t kMaxAnswerHeadLine = 16384;
inline constexpr size_t kMaxAnswerHead = 65536;

enum class ChallengeState : int { challengeNone = 0, challengeAwaited = 1, challengeReceived = 2 };

// One tunnel session: what the GET leg learns and the POST leg uses.
class rtspSession {
 public:
  explicit rtspSession(Context ctx) : context(std::move(ctx)) { challengeState.Update(ChallengeState::challengeNone); }

  // The challenge for the next RTSP request: none at first (the caller
  // assumes one), then, once asked, the one the GET leg sees; waits for it
  // until the session's context or `waiter` ends (then none).
  std::optional<std::string> getChallenge(const Context& waiter) NW_EXCLUDES(mu_);
  // The GET leg saw a challenge line.
  void setChallenge(std::string line) NW_EXCLUDES(mu_);
  ChallengeState State() const;

  std::optional<DigestParams> Digest() const NW_EXCLUDES(mu_);
  void SetDigest(DigestParams p) NW_EXCLUDES(mu_);

  observable::Property<ChallengeState> challengeState{"tunnel challenge state"};
  const Context context;

 private:
  mutable Mutex mu_;
  std::string challenge_ NW_GUARDED_BY(mu_);
  std::optional<DigestParams> digestComponents_ NW_GUARDED_BY(mu_);
};

// The answer head as read from a tunnel connection.
struct AnswerHead {
  int StatusCode = 200;
  httpclient::Header Header{};
  bool DigestChallenge = false;
  // Bytes read past the empty line: the start of the body.
  std::string Rest{};
};

// Reads the answer head (RTSP and HTTP status lines both). `ctx` tells a
// cancelled request from a failed read.
Result<AnswerHead> readResponse(httpclient::BodyReader& r, const Context& ctx);

// Watches a byte stream for complete lines that begin with
// "WWW-Authenticate: Digest" (any case) and hands each to `f`.
class lineTransformer {
 public:
  static constexpr std::string_view kPrefix = "WWW-Authenticate: Digest";
  explicit lineTransformer(std::function<void(std::string_view)> f) : f_(std::move(f)) {}
  void feedParser(std::string_view bytes, bool eof);

 private:
  void check(std::string_view line);
  std::function<void(std::string_view)> f_;
  std::string incompleteLine_;
  bool skipping_ = false;  // the line under way cannot be a challenge
};

// The header signal `name`: true (and removed) when its value is "true".
bool takeSignal(httpclient::Header& h, std::string_view name);

// The request line, the header lines (with "Host", and "Authorization"
// computed from `digest` when given) and the empty line that ends the head,
// each with its CR LF. Fails on a header field that holds a line break.
Result<std::vector<std::string>> requestHeadLines(httpclient::Request& req, const http::Url& url,
                                                  std::optional<DigestParams> digest, const std::string& username,
                                                  const std::string& password);

// A failure of a tunnel leg, in the form the stream's logs carry: "in
// doRTSP, %s, %w", or the text alone without a cause.
Error errFmt(std::string_view text, std::optional<Error> cause = std::nullopt);

}  // namespace nw::metadataevents
