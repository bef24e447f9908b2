#pragma once
// A small httpclient::RoundTripper over Beast for the reverse-proxy tests:
// plain HTTP, one connection per exchange, streamed bodies both ways, and
// cancellation through the request context.

#include <atomic>

#include "httpclient/http.hpp"

namespace nw::http::test {

class BeastTransport : public httpclient::RoundTripper {
 public:
  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override;
  std::atomic<int> Exchanges{0};
};

}  // namespace nw::http::test
