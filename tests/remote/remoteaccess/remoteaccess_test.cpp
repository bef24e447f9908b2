// The remote-access handler (key life cycle, status, main routine), the
// connection client's retry loop and back-off on the fake clock, the
// firewall reset, the logger adapter and the uninstall hook. The keys are
// checked against sqlite3 (no PEM at rest) and openssl (the public key text).

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cloudlink/sitekey/sitekey.hpp"
#include "host/config/config.hpp"
#include "log/log.hpp"
#include "remote/remoteaccess/client.hpp"
#include "remote/remoteaccess/handler.hpp"
#include "remote/remoteaccess/logger.hpp"
#include "remote/signaling/firewall.hpp"
#include "remote/signaling/log.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/sealing.hpp"
#include "storage/eventsource/store.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "test_util.hpp"
#include "testing.hpp"
#include "util/strings.hpp"

namespace nw::remoteaccess {
namespace {

using namespace std::chrono_literals;
using nw::log::LogLevel;
using Status = RemoteAccessStatus;
using testing::FakeClient;
using testing::StoreSite;

class RemoteAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    db = database::MustOpenCreateDB(dir.path);
    es = eventsource::Handler::New(db);
    es->MustAddEntityType<types::Site>();
    sealer = std::make_shared<eventsource::KeyFileSealer>(dir.File(eventsource::kSealingKeyFileName));
    site = std::make_shared<StoreSite>(es, "site-1");
    cfg = config::Handler::NewWith("AABBCCDDEEFF", "nwhost", {}, dir.path);
    proxies = httpproxy::Handler::New(cfg);
    h = Handler::New(db, site, proxies, {.Sealer = sealer});
  }
  void TearDown() override { h.reset(); }
  std::string Row(const char* key) {
    auto tx = db->MustBegin(false);
    auto v = tx.GetValue(key);
    tx.MustRollback();
    return v ? *v : std::string("<none>");
  }
  void SetRow(const char* key, const std::string& value) {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SetValue(key, value));
    tx.MustCommit();
  }
  // The key of a row, opened as the handler would.
  std::string OpenRow(const char* key) {
    auto v = sealer->Open(Row(key), key);
    return v ? *v : std::string();
  }

  nwtest::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::Handler> es;
  std::shared_ptr<eventsource::KeyFileSealer> sealer;
  std::shared_ptr<StoreSite> site;
  std::shared_ptr<config::Handler> cfg;
  std::shared_ptr<httpproxy::Handler> proxies;
  std::shared_ptr<Handler> h;
};

TEST_F(RemoteAccess, KeyLifeCycle) {
  EXPECT_EQ(h->Status(), Status::Disabled);
  auto first = h->ProvisionNewKeys();
  ASSERT_TRUE(first) << first.error().Message();
  auto pub = h->ProvisionNewKeys();  // replaces the pending key
  ASSERT_TRUE(pub);
  EXPECT_NE(*first, *pub);
  EXPECT_EQ(h->Status(), Status::Disabled);  // a pending key enables nothing
  EXPECT_TRUE(site->Written().empty());
  std::string pendingRow = Row(kPrivateKeyTemp);

  // The text of the replaced key does not match; nothing changes.
  auto old = h->EnableKey(*first);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(ErrPublicKeyMismatch));
  EXPECT_EQ(old.error().Message(), "public key does not match");
  EXPECT_EQ(Row(kPrivateKeyTemp), pendingRow);
  EXPECT_EQ(Row(kPrivateKey), "<none>");

  std::string pendingPEM = OpenRow(kPrivateKeyTemp);
  ASSERT_TRUE(h->EnableKey(*pub));
  EXPECT_EQ(Row(kPrivateKeyTemp), "<none>");
  EXPECT_EQ(OpenRow(kPrivateKey), pendingPEM);  // the same key, sealed afresh
  EXPECT_EQ(site->Stored(), Status::EnabledOffline);
  EXPECT_EQ(h->Status(), Status::EnabledOffline);

  // A second EnableKey finds no pending key.
  auto again = h->EnableKey(*pub);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "no private key found in database");

  // A new pending key leaves the active one alone; DisableKey keeps it.
  ASSERT_TRUE(h->ProvisionNewKeys());
  EXPECT_EQ(h->Status(), Status::EnabledOffline);
  ASSERT_TRUE(h->DisableKey());
  EXPECT_EQ(Row(kPrivateKey), "<none>");
  EXPECT_NE(Row(kPrivateKeyTemp), "<none>");
  EXPECT_EQ(site->Stored(), Status::Disabled);
  EXPECT_EQ(h->Status(), Status::Disabled);
}

TEST_F(RemoteAccess, RefusalsAndBadStoredKeys) {
  auto pub = h->ProvisionNewKeys();
  ASSERT_TRUE(pub);
  auto other = sitekey::CreateKeyRSA();
  auto otherText = PublicKeyText(*other);
  struct Case {
    std::string name;
    std::function<Result<void>()> op;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another key", [&] { return h->EnableKey(*otherText); }, "public key does not match"},
      {"empty text", [&] { return h->EnableKey(""); }, "public key does not match"},
      {"the text with a line feed", [&] { return h->EnableKey(*pub + "\n"); }, "public key does not match"},
      {"disable without a key", [&] { return h->DisableKey(); }, ""},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(h->Status(), Status::Disabled);

  // Stored active keys that do not serve: status 0, and the main routine
  // ends before it connects.
  nwtest::LogCapture log;
  auto fake = std::make_shared<FakeClient>();
  h->SetClient(fake);
  auto key = sitekey::CreateKeyRSA();
  auto foreign = std::make_shared<eventsource::KeyFileSealer>(dir.File("other.key"));
  auto sealedElsewhere = foreign->Seal(*sitekey::EncodePrivateKeyPemRSA(*key), kPrivateKey);
  auto sealedOtherRow = sealer->Seal(*sitekey::EncodePrivateKeyPemRSA(*key), kPrivateKeyTemp);
  struct Stored {
    std::string name, value;
    bool errorLine;  // one ERROR line: a sealed key that does not open
  };
  std::vector<Stored> stored = {
      // Not sealed and not PEM: taken for a sealed value that does not open.
      {"neither sealed nor PEM", "just some text", true},
      {"sealed, not PEM", *sealer->Seal("just some text", kPrivateKey), false},
      {"empty", "", false},
      {"PEM of no RSA key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", false},
      {"sealed with another key file", *sealedElsewhere, true},
      {"sealed for the other row", *sealedOtherRow, true},
  };
  for (const auto& s : stored) {
    SetRow(kPrivateKey, s.value);
    size_t before = log.Find(LogLevel::Error, "could not be opened").size();
    EXPECT_EQ(h->Status(), Status::Disabled) << s.name;
    size_t after = log.Find(LogLevel::Error, "could not be opened").size();
    EXPECT_EQ(after - before, s.errorLine ? 1u : 0u) << s.name;
    h->Start();
    h->Shutdown();
    EXPECT_EQ(site->Stored(), Status::Disabled) << s.name;
  }
  EXPECT_EQ(fake->Connects(), 0);
  // No line carries key material.
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos) << m;
}

TEST_F(RemoteAccess, KeysAreSealedAtRestAndAPlainKeyOfAnOlderVersionIsRead) {
  auto pub = h->ProvisionNewKeys();
  ASSERT_TRUE(pub);
  ASSERT_TRUE(h->EnableKey(*pub));
  ASSERT_TRUE(h->ProvisionNewKeys());
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  std::string dump = nwtest::Run("sqlite3 " + nwtest::ShellQuote(db->Path()) + " .dump");
  EXPECT_NE(dump.find("RemoteAccess.PrivateKey"), std::string::npos);
  EXPECT_NE(dump.find("RemoteAccess.PrivateKeyTemp"), std::string::npos);
  EXPECT_EQ(dump.find("-----BEGIN"), std::string::npos);
  EXPECT_EQ(dump.find("PRIVATE KEY"), std::string::npos);

  // An older version's plain PEM: read as it is, sealed at the next write.
  auto plain = sitekey::CreateKeyRSA();
  std::string pem = *sitekey::EncodePrivateKeyPemRSA(*plain);
  SetRow(kPrivateKeyTemp, pem);
  ASSERT_TRUE(h->EnableKey(*PublicKeyText(*plain)));
  EXPECT_EQ(Row(kPrivateKey).find("-----BEGIN"), std::string::npos);
  EXPECT_EQ(OpenRow(kPrivateKey), pem);
  SetRow(kPrivateKey, pem);
  EXPECT_EQ(h->Status(), Status::EnabledOffline);
}

TEST_F(RemoteAccess, ThePublicKeyTextIsWhatOpensslMakesOfTheKey) {
  if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  auto pub = h->ProvisionNewKeys();
  ASSERT_TRUE(pub);
  std::string pem = OpenRow(kPrivateKeyTemp);
  ASSERT_NE(pem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  std::string file = dir.File("key.pem");
  std::ofstream(file) << pem;
  std::string out = nwtest::Run("openssl rsa -in " + nwtest::ShellQuote(file) +
                                " -RSAPublicKey_out -outform DER 2>/dev/null | base64 -w0");
  EXPECT_EQ(out, *pub);
  EXPECT_EQ(nwtest::Run("openssl rsa -in " + nwtest::ShellQuote(file) + " -noout -text 2>/dev/null | head -1"),
            "Private-Key: (2048 bit, 2 primes)\n");
}

TEST_F(RemoteAccess, ATransactionThatCannotBegin) {
  // A database whose folder is gone: no connection can be made.
  std::string sub = dir.File("gone");
  std::filesystem::create_directory(sub);
  auto gone = database::MustOpenCreateDB(sub);
  auto broken = Handler::New(gone, site, nullptr, {.Sealer = sealer});
  ASSERT_TRUE(gone->Close());
  std::filesystem::remove_all(sub);
  EXPECT_THROW(broken->Status(), MustError);
  EXPECT_FALSE(broken->ProvisionNewKeys());
  EXPECT_FALSE(broken->EnableKey("x"));
  EXPECT_FALSE(broken->DisableKey());
}

TEST_F(RemoteAccess, StartWithoutAClientOrAnActiveKey) {
  nwtest::LogCapture log;
  h->Start();
  EXPECT_TRUE(log.Has("webrtc client has to be set"));
  EXPECT_EQ(site->Written(), std::vector<Status>{Status::Disabled});

  auto fake = std::make_shared<FakeClient>();
  h->SetClient(fake);
  h->Start();
  h->Shutdown();
  EXPECT_EQ(fake->Connects(), 0);
  EXPECT_EQ(site->Written(), (std::vector<Status>{Status::Disabled, Status::Disabled}));
}

TEST_F(RemoteAccess, MainRoutineConnectsRedialsOnAProxyChangeAndEnds) {
  auto fake = std::make_shared<FakeClient>();
  h->SetClient(fake);
  auto pub = h->ProvisionNewKeys();
  ASSERT_TRUE(h->EnableKey(*pub));
  h->Start();
  ASSERT_TRUE(fake->WaitFor([&] { return fake->connects == 1; }));
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOffline, 3));  // EnableKey, Start, the cycle
  fake->Up();
  EXPECT_EQ(site->Stored(), Status::EnabledOnline);
  EXPECT_EQ(h->Status(), Status::EnabledOnline);
  EXPECT_EQ(*PublicKeyText(fake->Key(0)), *pub);

  // A proxy change: disconnect, status 1, a new connect; the same proxy
  // again changes nothing.
  ASSERT_TRUE(proxies->SetProxy("http://127.0.0.1:3128"));
  ASSERT_TRUE(fake->WaitFor([&] { return fake->connects == 2; }));
  EXPECT_EQ(fake->Disconnects(), 1);
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOffline, 4));
  ASSERT_TRUE(proxies->SetProxy("http://127.0.0.1:3128"));
  fake->Up();
  EXPECT_EQ(h->Status(), Status::EnabledOnline);

  // A failed connect is logged; the routine waits for the next change.
  {
    nwtest::LogCapture log;
    {
      std::lock_guard l(fake->mu);
      fake->failConnect = true;
    }
    ASSERT_TRUE(proxies->SetProxy(std::nullopt));
    ASSERT_TRUE(fake->WaitFor([&] { return fake->connects == 3; }));
    ASSERT_TRUE(nw::http::test::WaitFor([&] { return !log.Find(LogLevel::Warn, "signer could not be made").empty(); }, 10s));
  }

  // DisableKey: the routine disconnects; a late report of the old link
  // writes nothing.
  size_t before = site->Written().size();
  ASSERT_TRUE(h->DisableKey());
  ASSERT_TRUE(fake->WaitFor([&] { return fake->disconnects == 3; }));
  fake->Up();
  EXPECT_EQ(site->Written().size(), before + 1);
  EXPECT_EQ(site->Stored(), Status::Disabled);
  EXPECT_EQ(h->Status(), Status::Disabled);
  h->Start();  // no key: 0 and no connect
  h->Shutdown();
  EXPECT_EQ(fake->Connects(), 3);
  EXPECT_EQ(site->Stored(), Status::Disabled);
}

TEST_F(RemoteAccess, RestartsNeverLetAnOldRoutineEndTheNewLink) {
  auto fake = std::make_shared<FakeClient>();
  h->SetClient(fake);
  ASSERT_TRUE(h->EnableKey(*h->ProvisionNewKeys()));
  for (int i = 0; i < 100; ++i) {
    h->Stop();
    h->Start();
  }
  // Every routine but the last has disconnected before the next connected.
  ASSERT_TRUE(fake->WaitFor([&] { return fake->connects == 100; }));
  EXPECT_EQ(fake->Disconnects(), 99);
  h->Shutdown();
  EXPECT_EQ(fake->Disconnects(), 100);
}

// --- back-off and the retry loop ---------------------------------------------

TEST(Backoff, DelaysGrowByTheFactorWithinTheBounds) {
  struct Case {
    double draw;
    std::vector<double> want;  // seconds of the first attempts
  };
  std::vector<Case> cases = {
      {0.0, {2, 2, 2, 2}},
      {0.5, {2, 2.1, 2.21, 2.331}},
      {1.0 - 1e-12, {2, 2.2, 2.42, 2.662}},
  };
  for (const auto& c : cases) {
    Backoff b([&] { return c.draw; });
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_NEAR(std::chrono::duration<double>(b.Duration()).count(), c.want[i], 1e-6) << c.draw << " #" << i;
  }
  // Never above 300 s; a top draw reaches it from the 54th failure on.
  Backoff top([] { return 1.0 - 1e-12; });
  Nanos last{};
  for (int i = 0; i < 2000; ++i) {
    last = top.Duration();
    EXPECT_LE(last, 300s);
    if (i == 52) {
      EXPECT_LT(last, 300s);
    }
    if (i == 53) {
      EXPECT_EQ(last, 300s);
    }
  }
  EXPECT_EQ(last, 300s);
  // A draw out of range counts as the bottom one.
  Backoff odd([] { return 7.0; });
  EXPECT_EQ(odd.Duration(), 2s);
  top.Reset();
  EXPECT_EQ(top.Duration(), 2s);
}

// A link that fails every connect with the text a dial error has; a
// connect may first report itself connected.
class FailingLink : public Link {
 public:
  Result<void> Connect(const Context& ctx, std::function<void()> onConnected, std::shared_ptr<signaling::Uplinker>,
                       std::vector<std::shared_ptr<signaling::MessageHandler>>,
                       const signaling::Config& config) override {
    bool up;
    {
      std::lock_guard l(mu);
      configs.push_back(config);
      up = upNext.exchange(false);
    }
    if (up) onConnected();
    if (ctx.Done()) return Unexpected(*ctx.Err());
    return Err("failed to dial %q: refused", config.SignalingAddr + "?targetId=site-1&orgId=org-1&token=xxxxx");
  }
  void Disconnect() override { ++disconnects; }
  size_t Calls() {
    std::lock_guard l(mu);
    return configs.size();
  }
  std::mutex mu;
  std::vector<signaling::Config> configs;
  std::atomic<bool> upNext{false};
  std::atomic<int> disconnects{0};
};

TEST(Client, RetriesOnTheFakeClockAndResetsTheBackoffWhenConnected) {
  nwtest::LogCapture log;
  nwtest::TempDir dir;
  auto time = std::make_shared<nwtest::FakeTime>();
  auto link = std::make_shared<FailingLink>();
  platform::FirewallRules rules(dir.File("rules.json"));
  auto cfg = config::Handler::NewWith("AABBCCDDEEFF", "nwhost", {}, dir.path);
  auto proxies = httpproxy::Handler::New(cfg);
  ASSERT_TRUE(proxies->SetProxy("http://127.0.0.1:3128"));
  auto c = Client::New({}, {.CloudEnv = "prod", .OrgID = "org-1", .ProxyHandler = proxies, .SiteID = "site-1"}, nullptr,
                       {.SignalingBase = "wss://signaling.example/prod/signaling",
                        .Firewall = &rules,
                        .SignalingLink = link,
                        .Time = time,
                        .Random = [] { return 1.0 - 1e-12; }});
  std::atomic<int> ups{0};
  auto key = sitekey::CreateKeyRSA();
  ASSERT_TRUE(c->Connect(*key, [&] { ++ups; }));

  // Each wait as the back-off gives it; a connection sets it back to 2 s.
  std::vector<Nanos> waits = {2s, 2200ms, 2420ms};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(time->WaitForTimerDueIn(waits[i])) << i;
    time->Advance(waits[i]);
    ASSERT_TRUE(nw::http::test::WaitFor([&] { return link->Calls() == i + 2; }, 10s)) << i;
  }
  // The next wait is 2.662 s. The advance ends exactly on it: the connect
  // it wakes sets its own wait from that time, whether or not it gets there
  // before the advance returns.
  link->upNext = true;
  auto due = time->WaitForTimerDueWithin(2661ms, 2663ms);
  ASSERT_TRUE(due) << time->DescribeTimers();
  time->Advance(*due);
  ASSERT_TRUE(nw::http::test::WaitFor([&] { return ups.load() == 1; }, 10s));
  ASSERT_TRUE(time->WaitForTimerDueIn(2s)) << time->DescribeTimers();

  // The configuration: site, organisation, "/target", the proxy of now.
  auto config = link->configs.at(0);
  EXPECT_EQ(config.TargetID, "site-1");
  EXPECT_EQ(config.OrgID, "org-1");
  EXPECT_EQ(config.SignalingAddr, "wss://signaling.example/prod/signaling/target");
  EXPECT_EQ(config.NetworkProxy, "http://127.0.0.1:3128");
  EXPECT_EQ(config.CloudfrontHeader, "");
  ASSERT_TRUE(config.Signer);

  // The retry lines name neither the address nor its query.
  auto lines = log.Find(LogLevel::Debug, "Connection err: ");
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("wss://"), std::string::npos) << l;
    EXPECT_EQ(l.find("token"), std::string::npos) << l;
  }
  EXPECT_NE(lines[0].find("trying again in: 2s"), std::string::npos) << lines[0];

  // The firewall rules were reset: four, for both protocols and directions.
  auto list = rules.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].LocalPorts, kFirewallPorts);

  c->Disconnect();
  EXPECT_EQ(link->disconnects.load(), 1);
  EXPECT_EQ(time->PendingTimers(), 0u);
}

TEST(Client, AFirewallThatFailsDoesNotStopTheDial) {
  nwtest::LogCapture log;
  nwtest::TempDir dir;
  auto time = std::make_shared<nwtest::FakeTime>();
  auto link = std::make_shared<FailingLink>();
  std::ofstream(dir.File("file")) << "a file, not a folder";
  platform::FirewallRules rules(dir.File("file/rules.json"));
  auto c = Client::New({}, {.CloudEnv = "stage", .OrgID = "o", .SiteID = "s"}, nullptr,
                       {.SignalingBase = "wss://x.example", .Firewall = &rules, .SignalingLink = link, .Time = time});
  ASSERT_TRUE(c->Connect(*sitekey::CreateKeyRSA(), nullptr));
  ASSERT_TRUE(nw::http::test::WaitFor([&] { return link->Calls() >= 1; }, 10s));
  c->Disconnect();
  EXPECT_FALSE(log.Find(LogLevel::Warn, "Failed to add firewall rule: VEXO Remote Access Service, err: ").empty());
  EXPECT_EQ(link->configs.at(0).NetworkProxy, "");  // no proxy handler
}

TEST(Client, UninstallationRemovesTheRulesAndReturnsWhateverHappens) {
  nwtest::LogCapture log;
  nwtest::TempDir dir;
  platform::FirewallRules rules(dir.File("rules.json"));
  ASSERT_TRUE(signaling::AddWindowsFirewallRules(rules, kFirewallRuleName, kFirewallProgram, kFirewallPorts,
                                                 kFirewallProtocols));
  ASSERT_TRUE(rules.Add({"other", "in", "allow", "p", "TCP", true, ""}));
  Uninstallation(rules);
  auto list = rules.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "other");
  EXPECT_TRUE(log.Find(LogLevel::Warn, "Failed to remove firewall rule").empty());
  // Nothing left to remove: a WARN line, and it returns.
  Uninstallation(rules);
  EXPECT_FALSE(log.Find(LogLevel::Warn, "Failed to remove firewall rule: VEXO Remote Access Service, err: ").empty());
}

// --- the logger adapter -------------------------------------------------------

TEST(Logger, LibraryCallsReachTheLogAtTheirLevels) {
  nwtest::LogCapture log;
  auto l = std::make_shared<logger>();
  auto at = std::source_location::current();
  const std::string a = "a";
  const int seven = 7;
  std::array<fmtx::Arg, 2> v{fmtx::MakeArg(a), fmtx::MakeArg(seven)};
  struct Case {
    std::function<void()> call;
    LogLevel level;
    std::string text;
  };
  std::vector<Case> cases = {
      {[&] { l->Debug(at, v); }, LogLevel::Debug, "a7"},
      {[&] { l->Debugf(at, "d %s %d", v); }, LogLevel::Debug, "d a 7"},
      {[&] { l->Info(at, v); }, LogLevel::Info, "a7"},
      {[&] { l->Infof(at, "i %s %d", v); }, LogLevel::Info, "i a 7"},
      {[&] { l->Warn(at, v); }, LogLevel::Warn, "a7"},
      {[&] { l->Warnf(at, "w %s %d", v); }, LogLevel::Warn, "w a 7"},
      {[&] { l->Error(at, v); }, LogLevel::Error, "a7"},
      {[&] { l->Errorf(at, "e %s %d", v); }, LogLevel::Error, "e a 7"},
  };
  for (const auto& c : cases) c.call();
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(entries[i].Level, cases[i].level) << i;
    EXPECT_EQ(entries[i].Message, cases[i].text) << i;
    EXPECT_EQ(entries[i].Caller, nw::log::CallerText(at)) << i;
  }
  // Through the library: its own lines arrive too.
  signaling::log::SetCustomLogger(l);
  signaling::log::Infof("Target %s connected", "site-9");
  signaling::log::SetCustomLogger(nullptr);
  EXPECT_TRUE(nw::http::test::WaitFor([&] { return log.Has("Target site-9 connected"); }, 10s));
}

TEST(Logger, FatalIsAPanic) {
  nwtest::LogCapture log;
  logger l;
  const int three = 3;
  std::array<fmtx::Arg, 1> v{fmtx::MakeArg(three)};
  try {
    l.Fatalf(std::source_location::current(), "gone %d", v);
    FAIL() << "no raise";
  } catch (const nw::log::PanicError& e) {
    EXPECT_EQ(std::string(e.what()), "log.Panic: gone 3");
  }
}

}  // namespace
}  // namespace nw::remoteaccess
