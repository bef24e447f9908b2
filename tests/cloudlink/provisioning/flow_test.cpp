// The frame of the provisioning flows and the commit step they share: one
// transaction or nothing, the track rules, one flow at a time, the wait for
// the first success; the mediator's steps with certificates issued in
// process.

#include <future>
#include <thread>

#include "cloudlink/provisioning/api.hpp"
#include "flows.hpp"
#include "storage/dsddbsettings/settings.hpp"

namespace nw::provisioning::testing {
namespace {

using namespace std::chrono_literals;

class Flow : public StoreFixture {
 protected:
  std::string StoredTrack() {
    auto tx = db->MustBegin(false);
    auto v = tx.GetValue(track::kTrackKey);
    tx.MustRollback();
    return v ? *v : "<none>";
  }
  std::string Raw(const std::string& key) {
    auto tx = db->MustBegin(false);
    auto v = tx.GetValue(key);
    tx.MustRollback();
    return v ? *v : "<none>";
  }
  types::Site Site(const std::string& id) {
    auto tx = es->MustBegin(false);
    types::Site s;
    Must(tx.Get(id, &s));
    tx.MustRollback();
    return s;
  }
  // Starts afresh: a new database is a new nodeward.
  void Fresh() {
    // The database has to be closed before its files go. SQLite's -wal and -shm files belong to
    // the main file and must not outlive it; removing one that doesn't exist is no error.
    Close();
    std::filesystem::remove(dir.File("nodeward.sqlite3"));
    std::filesystem::remove(dir.File("nodeward.sqlite3-wal"));
    std::filesystem::remove(dir.File("nodeward.sqlite3-shm"));
    Open();
  }
  TestOrg org = TestOrg::Make("org1");
};

TEST_F(Flow, ProvisionStoresTheSiteEnvironmentTrackAndCertificates) {
  auto h = Make();
  // IssueAll answers the requests of this very handler, so the certificates match the keys it
  // stored.
  auto certs = org.IssueAll(*h, "org1", "site1");
  // The four empty arguments bring out the defaults: without a requested or a stored track,
  // "stable" is written.
  ASSERT_TRUE(h->provision("org1", "site1", certs, "qa", "", "", "", ""));
  auto st = h->GetState();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (State{"org1", "site1", "prod"}));  // any other environment is production
  EXPECT_EQ(Raw("nwServer.CloudEnv"), "\"prod\"");
  EXPECT_EQ(StoredTrack(), "stable");
  for (CertID id : {CertID::Cloud, CertID::MQTT, CertID::OrgCA, CertID::Server, CertID::SiteCA})
    EXPECT_TRUE(h->HasCertificate(id)) << EnumName(id);
  types::Site s = Site("site1");
  EXPECT_EQ(s.OrganizationID, "org1");
  EXPECT_EQ(s.OrganizationName, "");  // present, though empty
  EXPECT_EQ(s.Name, "nwhost");         // no name given: the host name
  EXPECT_FALSE(s.Comment);             // an empty comment stays absent
  EXPECT_EQ(s.MachineID, "AABBCCDDEEFF");
  // The time recorded is the start of the process and not the moment of the call.
  EXPECT_EQ(s.ProvisionTime, config::ProcessStartTime());
  EXPECT_EQ(s.Connected, true);
  EXPECT_EQ(s.AutomaticDeviceDiscovery, true);
  EXPECT_FALSE(s.StartTime);  // the rest is the site handler's
}

TEST_F(Flow, TrackRules) {
  // A valid request beats the stored track, and an empty one keeps it. A stored value that is not
  // a track falls back to "stable", but a requested one is refused: "garbage" in storage does no
  // harm, while "weekly" in the request ends the flow.
  struct {
    const char* requested;
    const char* stored;  // nullptr: none stored
    const char* want;    // nullptr: refused
  } cases[] = {
      {"", "beta", "beta"},
      {"", nullptr, "stable"},
      {"", "garbage", "stable"},
      {"alpha", "beta", "alpha"},
      {"experimental-foo", nullptr, "experimental-foo"},
      {"weekly", "beta", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // A handler that has been provisioned refuses every later flow, so each case needs an empty
    // database.
    Fresh();
    if (c.stored) SetRaw(track::kTrackKey, c.stored);
    auto h = Make();
    auto r = h->provision("org1", "site1", org.IssueAll(*h, "org1", "site1"), "stage", "", c.requested, "n", "c");
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrInvalidParameters));
      EXPECT_EQ(r.error().Message(), "resolve track \"weekly\": invalid parameters, check the request: invalid track \"weekly\"");
      // The refusal comes before anything is written, so the stored "beta" is still there and not
      // replaced by a default.
      EXPECT_EQ(StoredTrack(), c.stored);
      EXPECT_FALSE(h->GetState()->IsProvisioned());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(StoredTrack(), c.want);
  }
}

TEST_F(Flow, AFailedCheckStoresNothingAndACorrectedRequestSucceeds) {
  auto h = Make();
  TestOrg other = TestOrg::Make("evil");
  auto certs = org.IssueAll(*h, "org1", "site1");
  auto bad = certs;
  // This certificate answers the right request and carries the right key; only its issuer is
  // another organisation. The other four stay valid, so the failure rests on this one alone.
  bad[CertID::Server] = other.Issue(*h->GenerateCSR(CertID::Server, "org1", "site1"));
  auto r = h->provision("org1", "site1", bad, "dev", "Org", "beta", "n", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("verify certificates: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(h->GetState()->IsProvisioned());
  EXPECT_EQ(Raw("nwServer.CloudEnv"), "<none>");
  EXPECT_EQ(StoredTrack(), "<none>");
  for (CertID id : {CertID::Cloud, CertID::MQTT, CertID::OrgCA, CertID::Server, CertID::SiteCA})
    EXPECT_FALSE(h->HasCertificate(id)) << EnumName(id);
  // The same handler and the same certificates work now, which shows that the failed attempt
  // changed neither the keys nor the state. "dev" is kept as given, unlike the "qa" that became
  // "prod" earlier.
  ASSERT_TRUE(h->provision("org1", "site1", certs, "dev", "Org", "beta", "n", "c"));
  EXPECT_EQ(*h->GetState(), (State{"org1", "site1", "dev"}));
  EXPECT_EQ(Site("site1").Comment, "c");
  EXPECT_EQ(Site("site1").OrganizationName, "Org");
}

TEST_F(Flow, MediatorTakesTheIDsFromTheSiteCA) {
  auto h = Make();
  // Requests fetched for other IDs; the Site CA certificate decides.
  auto certs = org.IssueAll(*h, "other-org", "other-site");
  // The issuer sets a subject of its own over the "x" and "y" of the request. The flow then reads
  // "o1" from O and "s1" from the part of CN after the colon, and these become the stored IDs.
  certs[CertID::SiteCA] = org.Issue(*h->GenerateCSR(CertID::SiteCA, "x", "y"),
                                    crypto::Name().Add("O", "o1").Add("CN", "Pallor NW CA:s1"));
  nwtest::LogCapture cap;
  auto req = MediatorRequest(certs);
  req.DeviceIAMID = "iam-1";
  req.UseTrackedVexoOs = false;
  req.RecommendedFirmwareRule = "LATEST";
  req.SiteName = "Lobby";
  req.DevicePassword = "pw-never-logged";
  ASSERT_TRUE(h->handleProvisionRequest(Context::Background(), req));
  EXPECT_EQ(*h->GetState(), (State{"o1", "s1", "prod"}));
  EXPECT_EQ(Site("s1").Name, "Lobby");
  EXPECT_EQ(Site("s1").OrganizationName, "Org One");
  EXPECT_EQ(*h->DeviceIAMID(), "iam-1");
  // The member is set to false and not left out, and false is stored; when it is absent no key is
  // written at all.
  EXPECT_EQ(Raw("DSD.UseTrackedVexoOs"), "false");
  EXPECT_EQ(Raw("DSD.RecommendedFirmwareRule"), "\"LATEST\"");
  // The metric names which members were set, no value.
  auto metric = cap.Find(log::LogLevel::Metric, "Provision_Metric");
  ASSERT_EQ(metric.size(), 1u);
  EXPECT_NE(metric[0].find("DevicePassword"), std::string::npos);
  // Looks through every captured message, not just the metric, so the password must not turn up in
  // any other log line either.
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("pw-never-logged"), std::string::npos) << m;
  // Once provisioned, every flow is refused and nothing changes.
  auto again = h->handleProvisionRequest(Context::Background(), MediatorRequest(org.IssueAll(*h, "o2", "s2")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameIdentity(ErrAlreadyProvisioned));
  EXPECT_EQ(*h->GetState(), (State{"o1", "s1", "prod"}));
}

TEST_F(Flow, InvalidTrackOfTheMediatorIsInvalidParameters) {
  auto h = Make();
  auto req = MediatorRequest(org.IssueAll(*h, "org1", "site1"));
  req.Track = "weekly";
  auto r = h->handleProvisionRequest(Context::Background(), req);
  ASSERT_FALSE(r);
  // Both classes are in the chain; the table's order answers it as the
  // request's fault.
  EXPECT_TRUE(r.error().Is(ErrInternal));
  EXPECT_TRUE(r.error().Is(ErrInvalidParameters));
  EXPECT_EQ(r.error().Message(),
            "internal error, something went wrong: provision failed: resolve track \"weekly\": invalid parameters, "
            "check the request: invalid track \"weekly\"");
  // ErrInternal alone would give 500 and a retry with back-off. The inner class turns this into
  // 400 without a retry, since repeating the same track could not succeed.
  EXPECT_EQ(errorToHTTPStatusCode(r.error()), 400);
  EXPECT_EQ(createErrorResponse(r.error()).error().retry_policy(), otp::RETRY_POLICY_NO_RETRY);
  EXPECT_FALSE(h->GetState()->IsProvisioned());
}

TEST_F(Flow, MediatorSettingsStoredBeforeTheCommit) {
  // Four outcomes: a known rule is stored as it is, an unknown one becomes "LTS",
  // BETA_CHANNEL_ASAP is turned down with an error in the log, and an empty one leaves no trace.
  struct {
    const char* rule;
    const char* stored;
    bool refusedLog;
  } rules[] = {{"LATEST", "\"LATEST\"", false},
               {"no-such-rule", "\"LTS\"", false},
               {"BETA_CHANNEL_ASAP", "<none>", true},
               {"", "<none>", false}};
  for (auto& c : rules) {
    SCOPED_TRACE(c.rule);
    Fresh();
    auto h = Make();
    nwtest::LogCapture cap;
    // A Site CA without an organisation: the flow fails after the settings
    // were stored, and wraps no provisioning error (answered 500).
    auto certs = org.IssueAll(*h, "org1", "site1");
    certs[CertID::SiteCA] = org.Issue(*h->GenerateCSR(CertID::SiteCA, "org1", "site1"),
                                      crypto::Name().Add("CN", "Pallor NW CA:site1"));
    auto req = MediatorRequest(certs);
    req.RecommendedFirmwareRule = c.rule;
    req.DeviceIAMID = "iam";
    auto r = h->handleProvisionRequest(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "parse IDs from site CA: Subject.Organization is missing");
    // The flow failed, yet the settings remain: they are written ahead of the provisioning
    // transaction and are not rolled back with it. The site's state below still counts as not
    // provisioned.
    EXPECT_EQ(Raw("DSD.RecommendedFirmwareRule"), c.stored);
    EXPECT_EQ(Raw("DSD.UseTrackedVexoOs"), "<none>");  // absent: nothing stored
    EXPECT_EQ(*h->DeviceIAMID(), "iam");
    EXPECT_EQ(cap.Find(log::LogLevel::Error, "Onboarding template tried to set firmware policy rule").size(),
              c.refusedLog ? 1u : 0u);
    EXPECT_FALSE(h->GetState()->IsProvisioned());
  }
}

TEST_F(Flow, CertificateRequestsForTheMediator) {
  auto h = Make();
  // Asked twice on purpose, so that the keys can be compared between the calls as well as between
  // the four requests of one call.
  auto a = h->handleCSRRequest("org1", "site1");
  auto b = h->handleCSRRequest("org1", "site1");
  ASSERT_TRUE(a && b);
  // Undoes the Base64 and then the PEM to reach the public key. The keys are compared and not the
  // texts, because the requests may differ in everything else.
  auto key = [](const std::string& b64) {
    return Must(Must(crypto::ParseCertificateRequestPEM(*Base64Decode(b64))).PublicKey());
  };
  // The same keys every time; on a fresh database one key for all four.
  for (auto* r : {&*a, &*b})
    for (const std::string* m : {&r->ServerCSRPem, &r->MQTTCSRPem, &r->CACSRPem, &r->CloudCSRPem})
      EXPECT_TRUE(key(*m).Equal(key(a->ServerCSRPem)));
  auto caReq = Must(crypto::ParseCertificateRequestPEM(*Base64Decode(a->CACSRPem)));
  EXPECT_EQ(caReq.Subject().String(), "CN=Pallor NW CA:site1,O=org1");
  // Handing out requests creates keys but doesn't provision anything, so it can be repeated before
  // the real flow.
  EXPECT_FALSE(h->GetState()->IsProvisioned());
}

TEST_F(Flow, OneFlowAtATime) {
  SilentListener hang;
  // The listener never answers, so the first flow holds the lock for about 1.5 s, and both
  // refusals below have to be seen within that time.
  auto h = Make(SystemTime(), {.Cloud = TableWithProbe(hang.URL()), .CheckTimeout = 1500ms});
  nwtest::LogCapture cap;
  // The first flow hangs in its probe; a second one is refused at once.
  auto req = MediatorRequest({});
  req.ProbeCEP = true;
  auto first = std::async(std::launch::async, [&] { return h->handleProvisionRequest(Context::Background(), req); });
  // Reaching the connectivity check proves that the first flow already holds the lock; without
  // this wait the second call might get it instead.
  ASSERT_TRUE(WaitUntil([&] { return cap.Has("No proxy configured, checking connectivity directly"); }));
  auto t0 = std::chrono::steady_clock::now();
  auto second = h->handleProvisionOTPRequest(Context::Background(), {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameIdentity(ErrOngoingOperation));
  // 200 ms is far below the 1.5 s of the probe, so the second flow was turned away and did not
  // wait for its turn.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  // Another handler object of the process is refused too.
  auto other = Make(SystemTime(), {});
  EXPECT_TRUE(other->ProvisionTestSite("dev").error().SameIdentity(ErrOngoingOperation));
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not reach CEP. Check network settings and proxy configuration: failed precondition, check the NW state");
  EXPECT_TRUE(r.error().Is(ErrFailedPrecondition));
  // The lock is free again: the same request can be repeated.
  EXPECT_TRUE(h->handleProvisionOTPRequest(Context::Background(), {}).error().Is(ErrInvalidParameters));
}

TEST_F(Flow, EnsureProvisionedWaitsForTheFirstSuccess) {
  auto h = Make();
  nwtest::LogCapture cap;
  auto waiter = std::async(std::launch::async, [&] { return h->EnsureProvisioned(Context::Background()); });
  // Waits until the other thread is known to be blocked, so the flows below meet a waiter that is
  // already there.
  ASSERT_TRUE(WaitUntil([&] { return cap.Has("NW needs to be provisioned..."); }));
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // A failed flow raises nothing.
  EXPECT_FALSE(h->handleProvisionOTPRequest(Context::Background(), {}));
  // Only a success may wake the waiter, so it has to be blocked still after the failed flow.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(h->handleProvisionRequest(Context::Background(), MediatorRequest(org.IssueAll(*h, "org1", "site1"))));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(cap.Has("NW is successfully provisioned"));
  // Provisioned: at once and silently.
  nwtest::LogCapture quiet;
  EXPECT_TRUE(h->EnsureProvisioned(Context::Background()));
  EXPECT_TRUE(quiet.Messages().empty());
}

TEST_F(Flow, EnsureProvisionedEndsWithItsContext) {
  auto h = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the lambda under a new name, because a structured binding could not
  // be captured directly before C++20.
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return h->EnsureProvisioned(c); });
  // Seeing the call blocked first makes sure that it is the cancellation that ends it, and not an
  // early error.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST_F(Flow, TestSiteAndAnnouncement) {
  auto h = Make();
  auto info = h->GetAnnounceInfo();
  // Before provisioning there is no site ID yet, so the announcement carries the provisional one.
  EXPECT_EQ(info.ID, h->PreProvisioningSiteID());
  EXPECT_EQ(info.Name, "nwhost");
  EXPECT_EQ(info.Version, "3.272.0");
  ASSERT_TRUE(h->ProvisionTestSite("stage"));
  EXPECT_EQ(*h->GetState(), (State{"test_org_org_id", "test_org_site_id", "stage"}));
  // The test site gets "nightly", where an ordinary flow without a track would store "stable".
  EXPECT_EQ(StoredTrack(), "nightly");
  EXPECT_EQ(Site("test_org_site_id").OrganizationName, "test_org_org_name");
  // The test site counts as provisioned without holding an organisation CA, so code that needs the
  // certificate must expect ErrValueNotFound even in that state.
  EXPECT_FALSE(h->HasCertificate(CertID::OrgCA));
  EXPECT_TRUE(h->X509Certificate(CertID::OrgCA).error().Is(database::ErrValueNotFound));
}

}  // namespace
}  // namespace nw::provisioning::testing
