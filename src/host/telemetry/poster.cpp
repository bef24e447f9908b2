/*
 * Adapts the HTTP client to the posting interface of the trace exporter: a post is copied into a
 * client request, sent, and its answer copied back. A failed request is returned as an error,
 * whereas a failure while reading the answer's body goes into BodyError, so that the status and
 * header already received are kept.
 */
#include "host/telemetry/poster.hpp"

namespace nw::telemetry {

namespace {

// A body of known length that does not announce it, so that it goes out
// chunked when the exporter asks for that.
class UnsizedBody : public httpclient::BodyReader {
 public:
  explicit UnsizedBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // off_ never passes the size, so the subtraction cannot wrap. A body of 10 bytes read with n =
    // 4 gives 4, 4, 2 and then 0.
    size_t k = std::min(n, data_.size() - off_);
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

class ClientPoster : public tracing::HTTPPoster {
 public:
  explicit ClientPoster(httpclient::Client c) : client_(std::move(c)) {}

  Result<tracing::PostResponse> Post(const Context& ctx, const tracing::PostRequest& in) override {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = in.URL;
    req.Ctx = ctx;
    for (const auto& h : in.Header) req.Header.Add(h.Name, h.Value);
    if (in.Chunked) {
      req.Body = std::make_shared<UnsizedBody>(in.Body);
      req.ContentLength = -1;
    } else {
      req.SetBody(in.Body);
    }
    auto resp = client_.Do(std::move(req));
    if (!resp) return Unexpected(resp.error());
    tracing::PostResponse out;
    out.StatusCode = resp->StatusCode;
    auto sp = resp->Status.find(' ');
    out.Status = resp->Status.empty() ? "" : resp->Status;
    (void)sp;
    for (const auto& f : resp->Header) out.Header.push_back({f.Name, f.Value});
    // The limit passed is 16 * 1,048,576 = 16,777,216 bytes (16 MiB).
    auto body = resp->Body->ReadAll(16 << 20);
    if (body)
      out.Body = std::move(*body);
    else
      out.BodyError = body.error();
    return out;
  }

 private:
  httpclient::Client client_;
};

}  // namespace

std::shared_ptr<tracing::HTTPPoster> NewClientPoster(httpclient::Client client) {
  return std::make_shared<ClientPoster>(std::move(client));
}

}  // namespace nw::telemetry
