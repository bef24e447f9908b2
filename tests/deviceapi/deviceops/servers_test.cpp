// The authentication transport against real servers: lighttpd's mod_auth
// (Digest and Basic, plain and TLS) and apache2's mod_auth_digest with a
// nonce lifetime of one second.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "deviceapi/deviceops/fetch.hpp"
#include "host/deviceauth/digest.hpp"
#include "lib/httpclient/peers.hpp"

namespace fetch = nw::deviceops::fetch;
namespace hc = nw::httpclient;
using namespace std::chrono_literals;
using nwtest::Lighttpd;

namespace {

const nw::Context ctx = nw::Context::Background();

// What passed between the authentication transport and the device.
struct Recorder {
  struct Exchange {
    int status;
    std::string authorization;
  };
  std::mutex mu;
  std::vector<Exchange> seen;
  std::shared_ptr<fetch::AuthTransport> Transport() {
    auto inner = fetch::DeviceTransport();
    return std::make_shared<fetch::AuthTransport>(hc::RoundTripperFunc([this, inner](hc::Request& r) {
      std::string auth(r.Header.Get("Authorization"));
      auto resp = inner->RoundTrip(r);
      std::lock_guard l(mu);
      seen.push_back({resp ? resp->StatusCode : 0, auth});
      return resp;
    }));
  }
  std::vector<int> Statuses() {
    std::lock_guard l(mu);
    std::vector<int> out;
    for (auto& e : seen) out.push_back(e.status);
    return out;
  }
  std::vector<std::string> NonceCounts() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& e : seen) {
      auto ch = nw::deviceauth::ParseChallenges(e.authorization);
      const std::string* nc = ch && !ch->empty() ? ch->front().Param("nc") : nullptr;
      out.push_back(nc ? *nc : "");
    }
    return out;
  }
};

fetch::Client ClientFor(int port, bool tls, std::shared_ptr<fetch::AuthTransport> t,
                        std::string password = Lighttpd::kPassword) {
  return fetch::Client{.BaseURL = Lighttpd::URL(port, "/", tls), .Password = std::move(password),
                       .Username = Lighttpd::kUser, .AuthTransport = std::move(t), .Timeout = 10s};
}

}  // namespace

class LighttpdAuth : public nwtest::LighttpdSuite<LighttpdAuth> {};

TEST_F(LighttpdAuth, OneChallengePerHostThenCredentialsAtOnce) {
  struct Case {
    const char* name;
    int port;
    bool tls;
    bool digest;
  } cases[] = {
      {"digest", srv_->digest, false, true},
      {"digest over TLS", srv_->digestTLS, true, true},
      {"basic over TLS", srv_->basicTLS, true, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto client = ClientFor(c.port, c.tls, rec.Transport());
    for (int i = 0; i < 3; ++i) {
      auto r = client.Fetch(ctx, "/vexo-cgi/param.cgi?action=list", "GET");
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Body, "root.Brand.Brand=Vexo\n") << c.name;
    }
    EXPECT_EQ(rec.Statuses(), (std::vector<int>{401, 200, 200, 200})) << c.name;
    if (c.digest) {
      EXPECT_EQ(rec.NonceCounts(), (std::vector<std::string>{"", "00000001", "00000002", "00000003"})) << c.name;
    }
  }
}

TEST_F(LighttpdAuth, ConcurrentCallersNeverRepeatANonceCount) {
  Recorder rec;
  auto client = ClientFor(srv_->digest, false, rec.Transport());
  ASSERT_TRUE(client.Fetch(ctx, "/index.html", "GET"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (!client.Fetch(ctx, "/index.html", "GET")) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto statuses = rec.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 1);
  auto nc = rec.NonceCounts();
  std::set<std::string> distinct(nc.begin() + 1, nc.end());
  EXPECT_EQ(distinct.size(), nc.size() - 1);
  EXPECT_EQ(nc.size(), 1u + 1u + 32u * 3u);
}

TEST_F(LighttpdAuth, BasicOverPlainHTTPIsRefusedWithoutSendingCredentials) {
  Recorder rec;
  auto client = ClientFor(srv_->basic, false, rec.Transport());
  auto r = client.Fetch(ctx, "/vexo-cgi/param.cgi", "GET");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fetch::ErrNetwork));
  EXPECT_NE(r.error().Message().find("auth scheme not allowed"), std::string::npos) << r.error().Message();
  EXPECT_EQ(rec.Statuses(), (std::vector<int>{401}));
  EXPECT_EQ(rec.seen[0].authorization, "");
}

TEST_F(LighttpdAuth, WrongPasswordIsInvalidCredentials) {
  for (auto [port, tls] : {std::pair{srv_->digest, false}, {srv_->basicTLS, true}}) {
    Recorder rec;
    auto r = ClientFor(port, tls, rec.Transport(), "wrong").Fetch(ctx, "/index.html", "GET");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(fetch::ErrInvalidCredentials)) << r.error().Message();
    EXPECT_EQ(rec.Statuses(), (std::vector<int>{401, 401}));
  }
}

class ApacheDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveTool("apache2")) NW_PEER_MISSING("apache2 is not installed (scripts/install-deps)");
    ASSERT_TRUE(srv_.Start(dir_, nwtest::HtdigestLine(Lighttpd::kUser, Lighttpd::kRealm, Lighttpd::kPassword)))
        << nwtest::ReadText(dir_ / "apache-error.log");
  }
  nwtest::PeerDir dir_;
  nwtest::Apache srv_;
};

TEST_F(ApacheDigest, AStaleNonceCostsOneRetry) {
  Recorder rec;
  auto client = ClientFor(srv_.port, false, rec.Transport());
  auto r = client.Fetch(ctx, "/index.html", "GET");
  ASSERT_TRUE(r) << r.error().Message();
  r = client.Fetch(ctx, "/index.html", "GET");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rec.Statuses(), (std::vector<int>{401, 200, 200}));
  // The server's nonces live one second.
  std::this_thread::sleep_for(2100ms);
  r = client.Fetch(ctx, "/index.html", "GET");
  ASSERT_TRUE(r) << r.error().Message() << nwtest::ReadText(dir_ / "apache-error.log");
  EXPECT_EQ(r->Body, "hello\n");
  EXPECT_EQ(rec.Statuses(), (std::vector<int>{401, 200, 200, 401, 200}));
  EXPECT_EQ(rec.NonceCounts().back(), "00000001");
}
