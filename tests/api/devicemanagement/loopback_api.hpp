#pragma once
// The device-management API's router served behind the user authorization
// on a loopback port, for independent clients: an organisation CA made with
// openssl, permission tokens minted by npm jose, and tests/api/devicemanagement/
// peer.mjs run with node.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/middleware/middleware.hpp"
#include "api/server/server.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "crypto/x509.hpp"
#include "http/server.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

namespace nwtest::dm {

inline std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

// A self-signed EC organisation CA whose subject names `org`, its key in
// dir/ca.key; null when openssl is missing or fails.
inline std::shared_ptr<const nw::crypto::Certificate> MakeOrgCA(nwtest::TempDir& dir, const std::string& org) {
  if (!nwtest::HaveTool("openssl")) return nullptr;
  std::string key = dir.File("ca.key"), pem = dir.File("ca.pem");
  int st = 0;
  nwtest::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key +
                  " 2>&1 && openssl req -x509 -new -key " + key + " -subj '/O=" + org + "/CN=Org CA' -days 2 -out " +
                  pem + " 2>&1",
              &st);
  std::ifstream in(pem);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto c = nw::crypto::ParseCertificatePEM(text);
  return c ? std::make_shared<const nw::crypto::Certificate>(*c) : nullptr;
}

// Node with the npm test peers of tests/node_modules.
inline bool HaveNodePeers() {
  return nwtest::HaveTool("node") && std::ifstream(Source("tests/node_modules/graphql-ws/package.json")).good();
}

class LoopbackAPI {
 public:
  LoopbackAPI(nw::http::Handler apiRouter, std::shared_ptr<const nw::crypto::Certificate> ca, std::string org,
              nw::TimeSourcePtr time)
      : org_(std::move(org)), time_(std::move(time)) {
    auto router = nw::apiserver::BuildRouter(
        {{"/query", std::move(apiRouter)}},
        {nw::apimiddleware::Options(),
         nw::userauthorization::NewUserAuthorizationMiddleware(std::move(ca), org_, false, {.Time = time_})});
    http_ = std::make_unique<nw::http::Server>(router);
    auto l = nw::http::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    port = l->Port();
    EXPECT_TRUE(http_->Serve(std::move(*l)));
    url = "http://127.0.0.1:" + std::to_string(port) + "/query";
    ws = "ws://127.0.0.1:" + std::to_string(port) + "/query";
  }
  ~LoopbackAPI() { (void)http_->Shutdown(std::chrono::seconds(2)); }
  LoopbackAPI(const LoopbackAPI&) = delete;
  LoopbackAPI& operator=(const LoopbackAPI&) = delete;

  // Tokens for these grants, signed ES256 with the CA's key (caKey) for the
  // subject `sub`.
  std::vector<std::string> Tokens(nwtest::TempDir& dir, const std::vector<std::vector<std::string>>& grants,
                                  const std::string& sub = "user-9") {
    const int64_t now = nw::UnixNano(time_->Now()) / 1000000000;
    nlohmann::json in = nlohmann::json::array();
    for (const auto& g : grants)
      in.push_back({{"alg", "ES256"},
                    {"key", dir.File("ca.key")},
                    {"claims",
                     {{"iss", "JWTSigner"}, {"organizationId", org_}, {"operations", g}, {"sub", sub},
                      {"exp", now + 3600}, {"iat", now - 10}}}});
    std::ofstream(dir.File("mint.json")) << in.dump();
    std::string out = nwtest::Run("node " + nwtest::ShellQuote(Source("tests/api/apihost/mint.mjs")) + " < " +
                                  nwtest::ShellQuote(dir.File("mint.json")));
    auto j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << out;
    return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>(grants.size());
  }

  // One command of peer.mjs against this server; its JSON answer.
  nlohmann::json Node(const std::string& cmd, const nlohmann::json& args) {
    const std::string line = "node " + nwtest::ShellQuote(Source("tests/api/devicemanagement/peer.mjs")) + " " + cmd + " " +
                             nwtest::ShellQuote(url) + " " + nwtest::ShellQuote(args.dump()) + " 2>/dev/null";
    std::string out = nwtest::Run(line);
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << cmd << " -> " << out.substr(0, 2000);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }

  uint16_t port = 0;
  std::string url, ws;

 private:
  std::string org_;
  nw::TimeSourcePtr time_;
  std::unique_ptr<nw::http::Server> http_;
};

}  // namespace nwtest::dm
