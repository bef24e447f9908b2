// The local API host: the fall-back to a port the system chooses when the
// configured one is taken, and a host started without a certificate that
// installs one as soon as it can be read.

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/localapi.hpp"
#include "http/server.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace {

std::string ReadPEM(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class LocalAPIHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveTool("curl") || !nwtest::HaveTool("openssl")) NW_PEER_MISSING("curl and openssl are needed");
    int st = 0;
    nwtest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir.File("key.pem") +
                    " -out " + dir.File("cert.pem") + " -subj '/O=org/CN=localhost' -days 2 2>&1",
                &st);
    ASSERT_EQ(st, 0);
    tls.CertificateChainPEM = ReadPEM(dir.File("cert.pem"));
    tls.PrivateKeyPEM = ReadPEM(dir.File("key.pem"));
    auto c = nw::crypto::ParseCertificatePEM(tls.CertificateChainPEM);
    ASSERT_TRUE(c);
    ca = std::make_shared<const nw::crypto::Certificate>(*c);
  }

  nw::app::LocalAPIInputs Inputs(int port) {
    nw::app::LocalAPIInputs in;
    in.port = port;
    in.orgCA = ca;
    in.orgID = "org";
    in.newTracker = [] { return nw::userconnection::New(std::make_shared<nw::userconnection::LogOnlyLogger>()); };
    in.storeAPIPort = [this](int p) { stored.push_back(p); };
    in.host.OnServeError = [](const nw::Error&) {};
    in.time = time;
    return in;
  }

  // The status of a request without a token: 401 once TLS works, "000"
  // while every handshake fails.
  std::string Status(uint16_t port) {
    return nwtest::Run("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(port) + "/query");
  }

  nwtest::TempDir dir;
  nw::http::TLSConfig tls;
  std::shared_ptr<const nw::crypto::Certificate> ca;
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::vector<int> stored;
  nw::apiserver::Mounts mounts = {{"/query", [](nw::http::ResponseWriter& w, nw::http::Request&) { w.WriteHeader(200); }}};
};

TEST_F(LocalAPIHost, ATakenPortFallsBackToOneTheSystemChoosesAndStoresIt) {
  auto held = nw::http::Listener::Listen("", 0);
  ASSERT_TRUE(held);
  nwtest::LogCapture logs;
  auto in = Inputs(held->Port());
  in.tls = tls;
  auto api = nw::app::LocalAPI::MustServe(nw::Context::Background(), std::move(in), mounts);
  EXPECT_NE(api->Port(), held->Port());
  EXPECT_EQ(stored, std::vector<int>{api->Port()});
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, nw::Sprintf("failed to bind tcp listener on :%d, ", held->Port())).size(), 1u);
  EXPECT_TRUE(logs.Has(nw::Sprintf("serving TLS on port: %d", api->Port())));
  EXPECT_EQ(Status(api->Port()), "401");
  EXPECT_TRUE(api->Stop());
}

TEST_F(LocalAPIHost, WithoutACertificateItIsTriedAgainEveryMinuteUntilInstalled) {
  auto in = Inputs(0);
  std::mutex mu;
  std::condition_variable read;
  int reads = 0;
  auto readsNow = [&] {
    std::lock_guard l(mu);
    return reads;
  };
  in.readCertificate = [&]() -> std::optional<nw::http::TLSConfig> {
    std::lock_guard l(mu);
    read.notify_all();
    if (++reads < 2) return std::nullopt;
    return tls;
  };
  auto api = nw::app::LocalAPI::MustServe(nw::Context::Background(), std::move(in), mounts);
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(Status(api->Port()), "000");
  for (int want = 1; want <= 2; ++want) {
    ASSERT_TRUE(time->WaitForTimers(1));
    time->Advance(nw::app::kCertificateRetry);
    std::unique_lock l(mu);
    ASSERT_TRUE(read.wait_for(l, std::chrono::seconds(5), [&] { return reads >= want; }));
    ASSERT_EQ(reads, want);
  }
  std::string status;
  for (int i = 0; i < 100 && (status = Status(api->Port())) != "401"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status, "401");
  // Installed: no more tries.
  time->Advance(nw::app::kCertificateRetry * 3);
  EXPECT_EQ(readsNow(), 2);
  EXPECT_TRUE(api->Stop());
}

}  // namespace
