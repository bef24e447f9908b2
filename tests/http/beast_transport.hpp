#pragma once
// A small RoundTripper over Beast for the reverse-proxy tests: plain HTTP,
// one connection per exchange, streamed bodies both ways, upgrades, and
// cancellation through the request context.

#include <atomic>

#include "http/round_tripper.hpp"

namespace nw::http::test {

class BeastTransport : public RoundTripper {
 public:
  Result<ClientResponse> RoundTrip(ClientRequest& req) override;
  std::atomic<int> Exchanges{0};
};

}  // namespace nw::http::test
