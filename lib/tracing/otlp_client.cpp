/*
 * Turns a payload into one POST request and sends it until an HTTP answer arrives or the attempts
 * run out. Upload encodes and optionally compresses the body once, and Send reuses that same
 * request for each attempt. Shutdown fires the shared stop signal, which reaches an upload through
 * the context derived for it.
 */
#include "tracing/otlp_client.hpp"

#include <cmath>
#include <vector>

#include "tracing/global.hpp"
#include "util/format.hpp"

namespace nw::tracing {

std::string StatusLine(int code) {
  static const std::pair<int, const char*> kTexts[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}};
  for (auto& [c, t] : kTexts)
    if (c == code) return Sprintf("%d %s", code, t);
  return Sprintf("%d status code %d", code, code);
}

// --- client ---------------------------------------------------------------

std::chrono::nanoseconds BackoffPause(const RetryOptions& o, int k, double random01) {
  // With the default options and k = 3, d starts at 8 s, and random01 = 0.5 gives 0.5 * (8 - 1) +
  // 1 = 4.5 s. For k = 0 the range is empty, so the random number has no effect. The cap comes
  // after the jitter: k = 10 with 0.5 gives 512.5 s, cut to 300 s.
  double min = static_cast<double>(o.MinPause.count());
  double max = static_cast<double>(o.MaxPause.count());
  double d = min * std::pow(o.Factor, k);
  d = random01 * (d - min) + min;
  // A large k can overflow pow to infinity, and infinity times a random 0 is NaN. Both must be
  // replaced before the cast to int64_t, which is undefined for them.
  if (d > max || !std::isfinite(d)) d = max;
  if (d < min) d = min;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

OtlpClient::OtlpClient(std::string url, bool compressed, std::shared_ptr<HTTPPoster> httpClient, RetryOptions retry)
    : url_(std::move(url)),
      compressed_(compressed),
      stop_(WithCancel(Context::Background())),
      httpClient_(std::move(httpClient)),
      retry_(std::move(retry)),
      rng_(std::random_device{}()) {}

OtlpClient::~OtlpClient() = default;

double OtlpClient::Random() {
  if (retry_.Random) return retry_.Random();
  // Concurrent uploads share rng_, whose state changes with each draw. A caller-supplied Random
  // runs outside this lock and must do its own locking if it needs it.
  std::lock_guard lock(rng_mu_);
  return std::uniform_real_distribution<double>(0, 1)(rng_);
}

std::shared_ptr<OtlpClient> NewClient(std::string endpoint, std::string path, bool compressed,
                                      std::shared_ptr<HTTPPoster> httpClient, RetryOptions retry) {
  std::string scheme = endpoint.rfind("localhost", 0) == 0 ? "http" : "https";
  return std::make_shared<OtlpClient>(scheme + "://" + endpoint + path, compressed, std::move(httpClient),
                                      std::move(retry));
}

Result<void> OtlpClient::Upload(const Context& ctx, const JSONMarshaler& payload) {
  auto json = payload.MarshalJSON();
  if (!json) return Unexpected(json.error());

  // The upload ends when its caller's context does or when the client is
  // shut down, whichever comes first.
  auto [uctx, cancel] = WithCancel(ctx);
  // Forwards the stop signal to this upload's own context; the caller's ctx is never cancelled
  // from here.
  auto watcher = stop_.first.OnDone([cancel = cancel] { cancel(); });

  PostRequest req;
  req.URL = url_;
  req.Header.push_back({"Content-Type", "application/json"});
  if (compressed_) {
    auto gz = GzipCompress(*json);
    if (!gz) {
      cancel();
      return Unexpected(gz.error());
    }
    req.Header.push_back({"Content-Encoding", "gzip"});
    req.Body = std::move(*gz);
    req.Chunked = true;
  } else {
    req.Body = std::move(*json);
  }
  auto r = Send(uctx, req);
  cancel();
  return r;
}

// Only a transport error leads to another attempt; any HTTP answer returns from inside the loop.
// `last` keeps the newest transport error, so a caller whose upload is cancelled between attempts
// sees why sending failed, and gets the context's error only if no attempt had failed yet.
Result<void> OtlpClient::Send(const Context& ctx, const PostRequest& req) {
  std::optional<Error> last;
  for (int k = 0; k < retry_.Attempts; ++k) {
    // A cancelled upload (shut down, or its caller gave up) sends nothing more.
    if (auto e = ctx.Err()) return Unexpected(last.value_or(*e));
    auto resp = httpClient_->Post(ctx, req);
    if (resp) {
      const std::string status = resp->Status.empty() ? StatusLine(resp->StatusCode) : resp->Status;
      if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
        // The collector answered, so an unreadable body fails the upload without a retry.
        if (resp->BodyError) return Unexpected(*resp->BodyError);
        // The comparison is byte for byte, so the same JSON with extra spaces is reported too. The
        // report does not change the result: the upload still succeeds.
        if (!resp->Body.empty() && resp->Body != R"({"partialSuccess":{}})")
          Handle(Errorf("unexpected otlp server response: %s", resp->Body));
        return {};
      }
      if (resp->StatusCode == 400) {
        if (resp->BodyError) return Unexpected(*resp->BodyError);
        return Err("%s, body: %s", status, resp->Body);
      }
      return Err("failed to send to %s: %s", url_, status);
    }
    last = resp.error();
    auto pause = BackoffPause(retry_, k, Random());
    bool waited = retry_.Pause ? retry_.Pause(ctx, pause) : Sleep(ctx, pause);
    if (!waited || ctx.Done()) break;
  }
  return Unexpected(last.value_or(Error("no upload attempt was made")));
}

// The stop signal fires before ctx is checked, so uploads are cancelled even when ctx is already
// done. Nothing here waits for them to return.
Result<void> OtlpClient::Shutdown(const Context& ctx) {
  std::call_once(shutdownOnce_, [&] { stop_.second(); });
  if (auto e = ctx.Err()) return Unexpected(*e);
  return {};
}

}  // namespace nw::tracing
