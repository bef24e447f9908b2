#pragma once
// The OTLP/HTTP upload client: posts a JSON payload, gzip-compressed when
// asked, to a trace collector.
//
// A transport failure (no HTTP answer) is retried: up to 11 attempts, each
// followed by a pause of a random length between 1 s and 2^k s after failed
// attempt k (counting from 0; exactly 1 s after the first), never more than
// 300 s. A pause ends early when the upload's context ends, and then no
// further attempt is made (it could only fail). Answers are never retried:
// 2xx is success (a body other than empty or {"partialSuccess":{}} is
// reported to the tracing error handler), 400 fails with the status and the
// body, anything else fails with the URL and the status.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "compress/gzip.hpp"
#include "tracing/http_poster.hpp"
#include "tracing/otlp_json.hpp"
#include "util/context.hpp"

namespace nw::tracing {

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<void> Shutdown(const Context& ctx) = 0;
  virtual Result<void> Upload(const Context& ctx, const JSONMarshaler& payload) = 0;
};

struct RetryOptions {
  int Attempts = 11;
  std::chrono::nanoseconds MinPause = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxPause = std::chrono::seconds(300);
  double Factor = 2;
  // A number in [0, 1) for the jitter; null: a seeded generator.
  std::function<double()> Random;
  // Waits `d` unless ctx ends first; true when the whole pause passed. Null:
  // a wait on the context.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> Pause;
};

// The pause after failed attempt k: min * factor^k, jittered uniformly down
// to min, capped at max.
std::chrono::nanoseconds BackoffPause(const RetryOptions& o, int k, double random01);

class OtlpClient : public Client {
 public:
  OtlpClient(std::string url, bool compressed, std::shared_ptr<HTTPPoster> httpClient, RetryOptions retry);
  ~OtlpClient() override;

  // Encodes the payload and posts it (see above).
  Result<void> Upload(const Context& ctx, const JSONMarshaler& payload) override;
  // The first call cancels every upload in flight and every later one.
  // Returns the context's error when ctx is already done.
  Result<void> Shutdown(const Context& ctx) override;

  const std::string& URL() const { return url_; }
  bool Compressed() const { return compressed_; }

 private:
  Result<void> Send(const Context& ctx, const PostRequest& req);
  double Random();

  const std::string url_;
  const bool compressed_;
  // The stop signal, fired once by Shutdown.
  std::pair<Context, CancelFunc> stop_;
  std::once_flag shutdownOnce_;
  std::shared_ptr<HTTPPoster> httpClient_;
  RetryOptions retry_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
};

// `url` = "http" when endpoint begins with "localhost", else "https", then
// "://", endpoint and path.
std::shared_ptr<OtlpClient> NewClient(std::string endpoint, std::string path, bool compressed,
                                      std::shared_ptr<HTTPPoster> httpClient, RetryOptions retry = {});

using compress::GzipCompress;

}  // namespace nw::tracing
