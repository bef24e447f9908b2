/*
 * Provisions a complete site in a temporary folder against a simulated cloud, so that tests of the
 * cloud components run with real keys, storage and HTTP. SetUp builds the parts in order of need:
 * configuration and database, entity store, cloud table and proxies, then provisioning with a
 * one-time token, and last the signer and the shared client. Tests make publishers from these
 * shared members with MakePublisher, steer the service through control requests and read back what
 * it recorded. CapturingClient instead keeps requests in memory, for tests that examine the bytes
 * themselves.
 */
#pragma once
// A site provisioned against the simulated cloud through the token flow
// (real keys, the cloud's certificates, its MQTT key known to the cloud),
// and the cloud side's components made on it.

#include <gtest/gtest.h>

#include "cloudlink/cloud/heartbeat.hpp"
#include "cloudlink/cloud/publisher.hpp"
#include "cloudlink/provisioning/handler.hpp"
#include "httpclient/curl_transport.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::cloud::testing {

inline const Context bg = Context::Background();

using namespace std::chrono_literals;
using nlohmann::json;

// What a client handed to the publisher was asked to send.
struct Captured {
  httpclient::Request req;
  // Kept apart because reading the request's Body uses it up.
  std::string body;
};
// `out` is held by reference and must outlive the client and its copies.
inline httpclient::Client CapturingClient(std::vector<Captured>& out) {
  return httpclient::Client(httpclient::RoundTripperFunc([&out](httpclient::Request& r) -> Result<httpclient::Response> {
    Captured c{r, ""};
    if (r.Body) {
      char buf[4096];
      // Ends on a read error as well as on the zero that marks the end of the body.
      while (auto n = r.Body->Read(buf, sizeof buf)) {
        if (!*n) break;
        c.body.append(buf, *n);
      }
    }
    out.push_back(std::move(c));
    return httpclient::MakeResponse(202);
  }));
}

class SiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = config::Handler::NewWith("AABBCCDDEEFF", "nwhost", {}, dir.path);
    db = database::MustOpenCreateDB(dir.path);
    es = eventsource::Handler::New(db);
    // The types must be known to the store before provisioning writes the site into it.
    types::MustAddEntityTypes(*es);
    auto t = cloudenv::LoadFile(cloud.SettingsFile());
    // Leaves only this function, so a derived SetUp has to check HasFatalFailure before it uses
    // the members below.
    ASSERT_TRUE(t) << t.error().Message();
    table = std::make_shared<cloudenv::Table>(*t);
    proxies = httpproxy::Handler::New(cfg);
    auto h = provisioning::Handler::Create(db, es, cfg, proxies, {.Cloud = table});
    ASSERT_TRUE(h) << h.error().Message();
    prov = *h;
    // The token is bound to the same organization, environment and site ID that the signer and the
    // publishers use later.
    auto minted = cloud.MintOTP("org1", env, {{"site", siteID}});
    auto r = prov->ProvisionWithOTP(Context::Background(), minted["token"], env, "", "Lobby");
    ASSERT_TRUE(r) << r.error().Message() << "\n" << cloud.Log();
    // Possible only after provisioning, which creates the MQTT key that the cloud knows for this
    // site.
    signer = digitalsignature::Handler::New(digitalsignature::KeyID("org1", siteID),
                                            Must(prov->RSAPrivateKey(provisioning::CertID::MQTT)));
    // The simulated cloud's own CA has to be added, or TLS to it would fail.
    shared = httpclient::NewCloudClient(proxies->ProxyFunc(), {.ExtraRootCAsPEM = table->TrustAnchorsPEM()});
  }
  void TearDown() override {
    prov.reset();
    es.reset();
    // TearDown also runs after a SetUp that failed early, when there may be no database yet.
    if (db) (void)db->Close();
  }

  std::shared_ptr<Publisher> MakePublisher(TimeSourcePtr time = SystemTime(), std::string track = "beta") {
    return Publisher::New(track, "", env, signer, "org1", siteID, "quaybox", "3.272.0", proxies, prov, shared,
                          {.Time = std::move(time), .Cloud = table});
  }
  // The last recorded request of a service.
  json Last(const std::string& service) {
    auto reqs = cloud.Requests(service);
    return reqs.empty() ? json() : reqs.back();
  }
  void HeartbeatAnswers(int status, std::optional<std::string> site = std::nullopt,
                        const std::string& service = "heartbeat") {
    json b = {{"service", service}, {"environment", env}, {"status", status}};
    if (site) b["siteId"] = *site;
    cloud.Control("POST", "/control/heartbeat", b);
  }
  void CertificateDays(const std::string& service, int days) {
    cloud.Control("POST", "/control/certificates", {{"service", service}, {"days", days}});
  }

  // Declared first and so destroyed last, after the members that keep files in it.
  nwtest::TempDir dir;
  nw::testing::CloudSim cloud;
  std::string env = "stage";
  std::string siteID = "5b0c6f1e-2f7e-4d55-9d0a-6f0b1e2c3d4e";
  std::shared_ptr<config::Handler> cfg;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::Handler> es;
  std::shared_ptr<cloudenv::Table> table;
  std::shared_ptr<httpproxy::Handler> proxies;
  std::shared_ptr<provisioning::Handler> prov;
  std::shared_ptr<digitalsignature::Handler> signer;
  // Null until the end of SetUp, because the trust anchors it needs come from the table.
  httpclient::Client shared{nullptr};
};

}  // namespace nw::cloud::testing
