// The entity publisher against the simulated ingestion service: what a
// cycle sends (filters, packaging, chunks, refusals), when the mark moves,
// and the schedule on the fake clock.

#include <atomic>
#include <fstream>
#include <thread>

#include "cloudlink/cloud/entitypublisher.hpp"
#include "fixture.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy.hpp"
#include "support/peer.hpp"
#include "util/timeutil.hpp"

namespace nw::cloud::testing {
namespace {

using nw::log::LogLevel;
using types::Device;
using types::DevicePolicyConnection;
using types::Policy;

// Each test writes entities through es, calls PublishCycle on its own thread and then asks the
// simulated service what arrived, so a cycle's effects are complete once the call returns. Only
// the schedule test lets cycles start by themselves.
class Entities : public SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check
    // MakePublisher would run on a site that was never provisioned.
    if (HasFatalFailure()) return;
    publisher = MakePublisher();
    connected = std::make_shared<observable::Property<bool>>("connected");
    connected->Update(true);
    ep = EntityPublisher::New(db, es, publisher->TLSPublisher(), ConnectionOf(connected));
    // Provisioning comes before this, so the clear lets each test count uploads and entities from
    // an empty record.
    cloud.Control("POST", "/control/ingestion", {{"clear", true}});
  }

  // All arguments go into one transaction, so a cycle sees all of them or none.
  template <class... R>
  void Put(const R&... r) {
    auto tx = es->MustBegin(true);
    tx.MustPut(r...);
    tx.MustCommit();
  }
  // A failed assertion here leaves only this helper, before the commit; the calling test runs on.
  void Remove(const Policy& p) {
    auto tx = es->MustBegin(true);
    ASSERT_TRUE(tx.Write({eventsource::WriteItem::Of(p, true)}, eventsource::Transaction::Mode::Remove));
    tx.MustCommit();
  }
  // Gives the stored bytes undecoded, so a test can compare marks exactly, and nullopt when none
  // was ever written. The transaction only reads, hence the rollback.
  std::optional<std::string> Mark() {
    auto tx = db->MustBegin(false);
    auto v = tx.GetValue(kEntityMarkKey);
    tx.MustRollback();
    if (!v) return std::nullopt;
    return *v;
  }
  void SetMark(const std::string& v) {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SetValue(kEntityMarkKey, v));
    tx.MustCommit();
  }
  json State() { return cloud.State("ingestion"); }
  std::vector<size_t> Accepted() {
    std::vector<size_t> out;
    // The named copy is needed: a loop straight over State()["accepted"] would walk into a
    // temporary that is already destroyed.
    auto st = State();
    for (const auto& u : st["accepted"]) out.push_back(u["count"]);
    return out;
  }
  // The service keys its entities as type/id. An entity that never came gives a null json, and
  // indexing into that gives null again, so a check such as ["Data"]["IP"] fails as a plain
  // mismatch and does not throw.
  json Entity(const std::string& type, const std::string& id) {
    auto e = State()["entities"];
    auto k = type + "/" + id;
    return e.contains(k) ? e[k] : json();
  }

  static Device Dev(const std::string& id, std::optional<std::string> ip = std::nullopt,
                    std::optional<std::string> ext = std::nullopt) {
    Device d;
    d.DeviceID = id;
    d.IP = ip.value_or("192.168.1.20");
    d.PresentationURL = "http://" + *d.IP + "/";
    d.ExternalIP = std::move(ext);
    d.IsPartOfSite = true;
    return d;
  }
  // Both flags have three states, as nullopt leaves them unset. DeviceConnections is set even for
  // an empty list, so putting the same policy with fewer devices drops the connections left out.
  static Policy Pol(const std::string& id, std::optional<bool> hidden, std::optional<bool> despite,
                    std::vector<std::string> devices = {}) {
    Policy p;
    p.ID = id;
    p.Name = "Policy " + id;
    p.Hidden = hidden;
    p.SendToCloudDespiteHidden = despite;
    p.Settings = types::VexoSettings{};
    std::vector<DevicePolicyConnection> conns;
    for (auto& d : devices) {
      DevicePolicyConnection c;
      c.DeviceID = d;
      conns.push_back(std::move(c));
    }
    p.DeviceConnections = std::move(conns);
    return p;
  }

  // Declared ahead of ep, which is built on the publisher and the property, so that ep is
  // destroyed before them.
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<observable::Property<bool>> connected;
  std::shared_ptr<EntityPublisher> ep;
  nwtest::LogCapture log;
};

TEST_F(Entities, TheMarkIsEightBigEndianNanosecondsAndAShortOneReadsAsAbsent) {
  // Eight different bytes, so any swap in the encoding shows: the highest, 01, must come first.
  auto t = FromUnixNano(0x0102030405060708LL);
  EXPECT_EQ(EncodeEntityMark(t), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(DecodeEntityMark(EncodeEntityMark(t)), t);
  EXPECT_FALSE(DecodeEntityMark(std::string("\x01\x02\x03", 3)));
}

TEST_F(Entities, FirstStartSendsEverythingFilteredAndTheNextCycleNothing) {
  // Both devices have an external address but only the first has a loopback IP, which shows that
  // the external one replaces loopback and nothing else.
  Put(Dev("AAAA00000001", "127.0.0.1", "10.0.0.5"), Dev("AAAA00000002", "192.168.1.9", "10.0.0.6"));
  // The three cases of the filter: not hidden, hidden, and hidden with the flag. Two of the
  // policies have one connection each, which makes 1 site + 2 devices + 2 policies + 2 connections
  // = 7 below.
  Put(Pol("visible", std::nullopt, std::nullopt, {"AAAA00000001"}), Pol("hidden", true, std::nullopt),
      Pol("hiddenSent", true, true, {"AAAA00000002"}));

  ASSERT_TRUE(ep->PublishCycle(bg)) << cloud.Log();
  auto req = Last("ingestion");
  ASSERT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  EXPECT_EQ(req["checks"]["token"], "cached");
  EXPECT_EQ(req["path"], "/entities");
  ASSERT_TRUE(Mark());
  EXPECT_EQ(Mark()->size(), 8u);

  // The site of the provisioning, both devices, two policies, two connections.
  auto st = State();
  EXPECT_EQ(st["entities"].size(), 7u) << st["entities"].dump();
  EXPECT_TRUE(Entity("Site", siteID).is_object());
  // The loopback device goes with its external address, the other as it is.
  EXPECT_EQ(Entity("Device", "AAAA00000001")["Data"]["IP"], "10.0.0.5");
  EXPECT_EQ(Entity("Device", "AAAA00000002")["Data"]["IP"], "192.168.1.9");
  EXPECT_GE(Entity("Device", "AAAA00000001")["Version"].get<int>(), 1);
  EXPECT_FALSE(Entity("Device", "AAAA00000001").contains("Deleted"));
  // Hidden without the flag never goes; with it, without its connections.
  EXPECT_TRUE(Entity("Policy", "hidden").is_null());
  EXPECT_TRUE(Entity("Policy", "hiddenSent")["Data"]["DeviceConnections"].is_null());
  EXPECT_TRUE(Entity("Policy", "visible")["Data"]["DeviceConnections"].is_null());
  EXPECT_TRUE(Entity("DevicePolicyConnection", "visible_AAAA00000001").is_object());

  // Nothing new: no upload, the mark stays.
  auto mark = Mark();
  auto uploads = State()["uploads"].get<int>();
  // False means that nothing was sent and is also the answer to a failed upload, so the upload
  // count and the mark are compared as well.
  EXPECT_FALSE(ep->PublishCycle(bg));
  EXPECT_EQ(State()["uploads"].get<int>(), uploads);
  EXPECT_EQ(Mark(), mark);
}

TEST_F(Entities, DeletionsGoExceptHiddenPoliciesAndTheMirrorsOfARemovedPolicy) {
  Put(Dev("AAAA00000001"), Dev("AAAA00000002"));
  Put(Pol("p1", std::nullopt, std::nullopt, {"AAAA00000001", "AAAA00000002"}), Pol("hidden", true, std::nullopt));
  ASSERT_TRUE(ep->PublishCycle(bg));
  // Clears only what the service recorded. The mark lives in the database and stays, so the next
  // cycle still sends changes alone, and whatever is found afterwards came from that cycle.
  cloud.Control("POST", "/control/ingestion", {{"clear", true}});

  // One connection leaves a policy that stays: its mirror goes, deleted.
  Put(Pol("p1", std::nullopt, std::nullopt, {"AAAA00000001"}));
  ASSERT_TRUE(ep->PublishCycle(bg));
  // A connection's ID is the policy's and the device's joined by an underscore.
  auto gone = Entity("DevicePolicyConnection", "p1_AAAA00000002");
  ASSERT_TRUE(gone.is_object()) << State().dump();
  EXPECT_EQ(gone["Deleted"], true);
  cloud.Control("POST", "/control/ingestion", {{"clear", true}});

  // The whole policy goes: its deletion, not the mirrors deleted with it;
  // the hidden one's deletion not at all.
  Remove(Pol("p1", std::nullopt, std::nullopt));
  Remove(Pol("hidden", true, std::nullopt));
  ASSERT_TRUE(ep->PublishCycle(bg));
  EXPECT_EQ(Entity("Policy", "p1")["Deleted"], true);
  EXPECT_TRUE(Entity("DevicePolicyConnection", "p1_AAAA00000001").is_null()) << State().dump();
  EXPECT_TRUE(Entity("Policy", "hidden").is_null());
}

TEST_F(Entities, ChunksRefusalsAndFailuresDecideWhetherTheMarkMoves) {
  std::vector<Device> devices;
  // The number is padded to eight digits, so the IDs run from BBBB00000000 to BBBB00002498 without
  // a duplicate.
  for (int i = 0; i < 2499; ++i) devices.push_back(Dev(Sprintf("BBBB%08d", i)));
  {
    auto tx = es->MustBegin(true);
    ASSERT_TRUE(tx.PutAll(std::span<const Device>(devices)));
    tx.MustCommit();
  }
  // With the site: 2500 entities.
  struct Case {
    std::string name;
    // tooLarge lists, counted from 1, the uploads the service refuses as too large; an empty array
    // means none, whatever the case before had set.
    json control;
    json fault;
    // Sizes of the accepted uploads in order. 2500 entities go as 1000, 1000 and 500; when the
    // second upload is refused its 1000 are halved, which gives 1000, 500, 500, 500. The fault of
    // the last case strikes only once, so its empty list also shows that a cycle ends at the first
    // failed upload and does not try the remaining chunks.
    std::vector<size_t> accepted;
    bool markMoves;
  } cases[] = {
      {"all accepted", {{"tooLarge", json::array()}}, nullptr, {1000, 1000, 500}, true},
      {"second refused", {{"tooLarge", {2}}}, nullptr, {1000, 500, 500, 500}, true},
      {"ingestion 500", {{"tooLarge", json::array()}}, {{"status", 500}, {"times", 1}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mark at time zero lies below every stamp, so each case sends all 2500 again without
    // writing them anew.
    SetMark(EncodeEntityMark(FromUnixNano(0)));
    auto before = Mark();
    json ctl = c.control;
    ctl["clear"] = true;
    cloud.Control("POST", "/control/ingestion", ctl);
    if (!c.fault.is_null()) cloud.SetFault("ingestion", c.fault);
    // The return value and the stored mark must agree: true exactly when the mark moved.
    EXPECT_EQ(ep->PublishCycle(bg), c.markMoves);
    EXPECT_EQ(Accepted(), c.accepted) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(Mark() != before, c.markMoves);
    cloud.ClearFault("ingestion");
  }
  EXPECT_FALSE(log.Find(LogLevel::Warn, "could not publish entities could not publish entity, status code : 500 returned")
                   .empty());
  EXPECT_TRUE(log.Has("cloud synchronization data too large, fragmenting"));
}

TEST_F(Entities, ASingleRefusedEntityIsLeftOutByNameAndTheRestGo) {
  std::vector<Device> devices;
  for (int i = 0; i < 40; ++i) devices.push_back(Dev(Sprintf("CCCC%08d", i)));
  {
    auto tx = es->MustBegin(true);
    ASSERT_TRUE(tx.PutAll(std::span<const Device>(devices)));
    tx.MustCommit();
  }
  // The refusal follows the device into whichever chunk holds it, so the splitting goes on until
  // it stands alone and can be left out.
  cloud.Control("POST", "/control/ingestion", {{"clear", true}, {"tooLargeIDs", {"CCCC00000007"}}});
  EXPECT_TRUE(ep->PublishCycle(bg));
  size_t sum = 0;
  for (auto n : Accepted()) sum += n;
  EXPECT_EQ(sum, 40u);  // 41 with the site, less the refused one
  EXPECT_TRUE(Entity("Device", "CCCC00000007").is_null());
  auto errors = log.Find(LogLevel::Error, "CCCC00000007");
  // Exactly one error, although the larger chunks that held the device were refused too.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Device"), std::string::npos);
}

TEST_F(Entities, AFailedFetchOrAShortMarkSendsAgainNextTime) {
  Put(Dev("DDDD00000001"));
  // A row the store cannot decode: the Device type fails, the site goes,
  // and the mark stays.
  {
    auto tx = db->MustBegin(true);
    // Plain SQL goes past the entity store, which would write only rows it can read back.
    ASSERT_TRUE(tx.Exec("UPDATE \"Device\" SET serializedObj = x'c1c1c1' WHERE id = 'DDDD00000001'"));
    tx.MustCommit();
  }
  // False although the site was uploaded: one type that cannot be fetched is enough to hold the
  // mark back, so the next cycle sends the site again.
  EXPECT_FALSE(ep->PublishCycle(bg));
  EXPECT_TRUE(Entity("Site", siteID).is_object());
  EXPECT_FALSE(Mark());
  EXPECT_EQ(log.Find(LogLevel::Warn, "could not fetch data to publish for entity Device err:").size(), 1u);

  // A stored mark of three bytes: everything again, with one WARN.
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("DELETE FROM \"Device\" WHERE id = 'DDDD00000001'"));
    tx.MustCommit();
  }
  Put(Dev("DDDD00000001"));
  SetMark("abc");
  cloud.Control("POST", "/control/ingestion", {{"clear", true}});
  EXPECT_TRUE(ep->PublishCycle(bg));
  EXPECT_TRUE(Entity("Site", siteID).is_object());
  EXPECT_TRUE(Entity("Device", "DDDD00000001").is_object());
  EXPECT_EQ(log.Find(LogLevel::Warn, "the stored entity publishing mark has 3 bytes").size(), 1u);
}

TEST_F(Entities, AWriteOpenAcrossACycleGoesWithTheNextOne) {
  Put(Dev("CCCC00000001"));
  // The second device is stamped before the cycle begins and committed
  // once the cycle's read is over: that cycle cannot see it, the next must.
  std::optional<eventsource::Transaction> open(es->MustBegin(true));
  open->MustPut(Dev("CCCC00000002"));
  auto held = EntityPublisher::New(db, es, publisher->TLSPublisher(), ConnectionOf(connected),
                                   {.AfterRead = [&] {
                                     // The hook runs in every cycle, but only the first finds the
                                     // transaction open. It captures `open` by reference, which
                                     // works because `open` is declared before `held` and so
                                     // outlives it.
                                     if (open) open->MustCommit();
                                     open.reset();
                                   }});
  ASSERT_TRUE(held->PublishCycle(bg)) << cloud.Log();
  EXPECT_TRUE(Entity("Device", "CCCC00000001").is_object());
  EXPECT_TRUE(Entity("Device", "CCCC00000002").is_null());
  // The second device's stamp is older than the first cycle. Had that cycle moved the mark up to
  // its own time, the device would lie below it and never be sent.
  ASSERT_TRUE(held->PublishCycle(bg)) << cloud.Log();
  EXPECT_TRUE(Entity("Device", "CCCC00000002").is_object());
  // Then nothing is left over: the mark lies above both.
  EXPECT_FALSE(held->PublishCycle(bg));
}

TEST_F(Entities, WritersCommittingWhileCyclesRunLoseNoLastVersion) {
  constexpr int kDevices = 4, kRounds = 40;
  auto last = [](int round) { return "192.168.7." + std::to_string(round + 1); };
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kDevices; ++i) Put(Dev("BBBB0000000" + std::to_string(i), last(round)));
    }
    // Set after the last commit. The cycle running at that moment may have read before it, so one
    // more follows the join; its result is ignored because there may be nothing left to send.
    written = true;
  });
  while (!written) (void)ep->PublishCycle(bg);
  writer.join();
  (void)ep->PublishCycle(bg);
  for (int i = 0; i < kDevices; ++i)
    EXPECT_EQ(Entity("Device", "BBBB0000000" + std::to_string(i))["Data"]["IP"], last(kRounds - 1)) << i;
}

TEST_F(Entities, TheUploadPassesGzipAndOpenssl) {
  if (!nwtest::HaveTool("gzip") || !nwtest::HaveTool("openssl")) NW_PEER_MISSING("gzip or openssl is missing");
  // Declared before the publisher, whose client appends to it by reference.
  std::vector<Captured> got;
  // The capturing client answers in place of the network, so this upload never reaches the
  // simulated cloud.
  auto p = Publisher::New("beta", "", env, signer, "org1", siteID, "quaybox", "3.272.0", nullptr, nullptr,
                          CapturingClient(got), {.Cloud = table});
  Put(Dev("FFFF00000001", "127.0.0.1", "10.0.0.5"));
  auto captured = EntityPublisher::New(db, es, p->TLSPublisher(), ConnectionOf(connected));
  ASSERT_TRUE(captured->PublishCycle(bg));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req.URL, p->ServiceURL(cloudenv::service::Ingestion) + "/entities");
  // The temporary stream is flushed and closed at the end of this statement, before gzip reads the
  // file.
  std::ofstream(dir.File("entities.gz"), std::ios::binary) << got[0].body;
  // The digest covers the JSON before compression, so the body is unpacked first; -w0 keeps base64
  // from adding line breaks that would spoil the comparison.
  auto dgst = nwtest::Run("gzip -dc " + dir.File("entities.gz") + " | openssl dgst -sha512 -binary | base64 -w0");
  EXPECT_EQ("SHA512=" + dgst, std::string(got[0].req.Header.Get("X-Vexo-Pal-Digest")));
  auto body = json::parse(nwtest::Run("gzip -dc " + dir.File("entities.gz")));
  ASSERT_EQ(body["Entities"].size(), 2u);
  // Members in their order; Version set, Deleted left out.
  std::vector<std::string> keys;
  // Parsed a second time because plain nlohmann::json sorts its keys and would hide the order they
  // were sent in.
  auto ordered = nlohmann::ordered_json::parse(nwtest::Run("gzip -dc " + dir.File("entities.gz")));
  for (const auto& [k, v] : ordered["Entities"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"EntityType", "EntityID", "Version", "Data"}));
  EXPECT_EQ(body["Entities"][1]["Data"]["IP"], "10.0.0.5");
}

TEST_F(Entities, CyclesComeOnePeriodAfterEachConnectionChange) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto scheduled = EntityPublisher::New(db, es, publisher->TLSPublisher(), ConnectionOf(connected), {.Time = time});
  Put(Dev("EEEE00000001"));
  ASSERT_TRUE(scheduled->Start(bg, std::chrono::seconds(10)));
  auto uploads = [&] { return State()["uploads"].get<int>(); };
  // A cycle started by the fake clock runs on another thread, so this polls in real time, up to
  // 500 × 10 ms = 5 s, and returns the count for the assertion to show.
  auto waitUploads = [&](int n) {
    for (int i = 0; i < 500 && uploads() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return uploads();
  };
  // The clock may only advance once the timer is set; otherwise its period would start from the
  // later time and the 9 + 1 seconds would not reach it.
  ASSERT_TRUE(time->WaitForTimers(1));
  time->Advance(std::chrono::seconds(9));
  EXPECT_EQ(uploads(), 0);
  time->Advance(std::chrono::seconds(1));
  EXPECT_EQ(waitUploads(1), 1);

  // Disconnected: no timer, no cycle however long.
  ASSERT_TRUE(time->WaitForTimers(1));
  connected->Update(false);
  // Waits until the timer is really gone, or the advance below could still fire it. Five minutes
  // would hold thirty periods.
  ASSERT_TRUE(time->WaitForTimersAtMost(0)) << time->DescribeTimers();
  Put(Dev("EEEE00000002"));
  time->Advance(std::chrono::minutes(5));
  EXPECT_EQ(uploads(), 1);

  // Back: the first cycle one period after the reconnection.
  connected->Update(true);
  ASSERT_TRUE(time->WaitForTimers(1));
  time->Advance(std::chrono::seconds(10));
  EXPECT_EQ(waitUploads(2), 2);
  EXPECT_TRUE(Entity("Device", "EEEE00000002").is_object());
  ASSERT_TRUE(scheduled->Stop());
  EXPECT_TRUE(log.Has("publisher stopped"));
  EXPECT_TRUE(log.Has("connection changed: {}"));
}

}  // namespace
}  // namespace nw::cloud::testing
