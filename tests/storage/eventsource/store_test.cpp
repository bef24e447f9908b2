// The event store: versions, merging, unchanged writes, the optimistic lock,
// removal and revival, automatic keys, reads, and the publication of change
// events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "lib/record/test_records.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "storage/database/open.hpp"
#include "storage/database/testutil.hpp"
#include "storage/eventsource/store.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

using nw::eventsource::ErrNotFound;
using nw::eventsource::Event;
using nw::eventsource::eventOperation;
using nw::record::F;
using nwtest::Device;

namespace {

// Rows derived from a policy: one per connected device.
struct DevicePolicyConnectionSending {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> PolicyID;
  static constexpr std::string_view kTypeName = "DevicePolicyConnectionSending";
  static auto FieldTable() {
    return std::tuple{F("ID", &DevicePolicyConnectionSending::ID, "key,deletable"),
                      F("Version", &DevicePolicyConnectionSending::Version, "version"),
                      F("PolicyID", &DevicePolicyConnectionSending::PolicyID)};
  }
};

Device MakeDevice(const std::string& id, const std::string& ip) {
  Device d;
  d.DeviceID = id;
  d.IP = ip;
  d.PresentationURL = "http://" + ip;
  return d;
}

std::vector<Event> Drain(nw::eventsource::EventStream& s) {
  std::vector<Event> out;
  while (s.HasNext()) out.push_back(s.Next());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nw::database::SetCurrentProgramDBVersion(40);
    db = nw::database::MustOpenCreateDB(dir.path);
    store = nw::eventsource::Handler::New(db);
    store->MustAddEntityType<Device>();
    store->MustAddEntityType<nwtest::Site>();
    // The connections of the policy as written, or of the stored one when
    // the write does not carry them.
    store->MustAddEntityType<nwtest::Policy>([](nw::eventsource::Transaction& tx, const nw::eventsource::WriteItem& item)
                                                 -> nw::Result<std::vector<nw::eventsource::WriteItem>> {
      const auto* p = static_cast<const nwtest::Policy*>(item.rec);
      nwtest::Policy stored;
      if (!p->DeviceConnections) {
        auto r = tx.Get(p->ID, &stored);
        if (!r && !r.error().Is(ErrNotFound)) return nw::Unexpected(r.error());
        stored.ID = p->ID;
        p = &stored;
      }
      std::vector<nw::eventsource::WriteItem> out;
      if (p->DeviceConnections)
        for (const auto& c : *p->DeviceConnections)
          out.push_back(nw::eventsource::WriteItem::Owned(DevicePolicyConnectionSending{p->ID + ":" + c.DeviceID, 0, p->ID},
                                                          item.del));
      return out;
    });
    store->MustAddEntityType<nwtest::LogEntry>();
    store->MustAddEntityType<DevicePolicyConnectionSending>();
    ASSERT_TRUE(store->EnsureSnapshotTableIsRemoved());
  }
  template <class R>
  R MustRead(const std::string& key) {
    auto tx = store->MustBegin(false);
    R out;
    tx.MustGet(key, &out);
    return out;
  }
  int64_t LastUpdated(const std::string& table, const std::string& id) {
    return std::stoll(nwtest::Sqlite(dir.File("nodeward.sqlite3"),
                                     "SELECT lastUpdated FROM \"" + table + "\" WHERE id='" + id + "'"));
  }
  template <class... R>
  void Commit(const R&... records) {
    auto tx = store->MustBegin(true);
    tx.MustPut(records...);
    tx.MustCommit();
  }
  nwtest::TempDir dir;
  std::shared_ptr<nw::database::DB> db;
  std::shared_ptr<nw::eventsource::Handler> store;
};

TEST_F(StoreTest, VersionsMergingAndUnchangedWrites) {
  auto events = store->ObserveRealtime<Device>();
  Device d = MakeDevice("ACCC8E000001", "10.0.0.1");
  d.Name = "Lobby";
  d.Password = "secret-pw";
  d.Warranty = nwtest::Warranty{"2025-01-01", true};
  d.Version = 77;  // ignored: the store counts
  Commit(d);
  auto stored = MustRead<Device>(d.DeviceID);
  EXPECT_EQ(stored.Version, 1u);
  EXPECT_EQ(stored.Password, "secret-pw");
  auto created = Drain(events);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].EventOperation, eventOperation::Created);
  EXPECT_EQ(created[0].BeforeAs<Device>()->DeviceID, "");
  EXPECT_EQ(created[0].AfterAs<Device>()->Version, 1u);
  EXPECT_EQ(created[0].EntityTypeName, "Device");

  // Only the key and one changed field: the rest is kept.
  Device change;
  change.DeviceID = d.DeviceID;
  change.Name = "Entrance";
  change.Version = 5;
  int64_t before = LastUpdated("Device", d.DeviceID);
  Commit(change);
  stored = MustRead<Device>(d.DeviceID);
  EXPECT_EQ(stored.Version, 2u);
  EXPECT_EQ(stored.Name, "Entrance");
  EXPECT_EQ(stored.IP, "10.0.0.1");
  EXPECT_EQ(stored.Warranty->WarrantyDate, "2025-01-01");
  EXPECT_GT(LastUpdated("Device", d.DeviceID), before);
  auto updated = Drain(events);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].EventOperation, eventOperation::Updated);
  EXPECT_EQ(updated[0].BeforeAs<Device>()->Name, "Lobby");
  EXPECT_EQ(updated[0].AfterAs<Device>()->Name, "Entrance");
  EXPECT_EQ(updated[0].AfterAs<Device>()->IP, "10.0.0.1");
  EXPECT_EQ(updated[0].PrettyDiff(), "modified Version: 1 -> 2\nmodified Name: Lobby -> Entrance\n");

  // The same record again: nothing written, counted or published.
  std::string counts = store->LoadString();
  int64_t at = LastUpdated("Device", d.DeviceID);
  stored.Version = 1;
  Commit(stored);
  EXPECT_EQ(MustRead<Device>(d.DeviceID).Version, 2u);
  EXPECT_EQ(LastUpdated("Device", d.DeviceID), at);
  EXPECT_EQ(store->LoadString(), counts);
  EXPECT_FALSE(events.HasNext());
}

// The site record as an older build stored it: its key was no secret then.
struct SiteOfAnOlderBuild {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> PrivatePem;
  static constexpr std::string_view kTypeName = "Site";
  static auto FieldTable() {
    using nw::record::F;
    using S = SiteOfAnOlderBuild;
    return std::tuple{F("ID", &S::ID, "key"), F("Version", &S::Version, "version"), F("Name", &S::Name),
                      F("PrivatePem", &S::PrivatePem, "GDPR")};
  }
};

TEST_F(StoreTest, SecretsStoredInTheClearAreSealedInPlace) {
  Commit(nwtest::Site{"sealed", 0, "B", "already sealed"});
  {
    nw::record::Codec plain;
    SiteOfAnOlderBuild old{"old", 3, "HQ", "-----BEGIN PRIVATE KEY-----abc"};
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SaveSnapshot("old", "Site", nw::Must(plain.EncodeRow(old)), {}, false, true));
    tx.MustCommit();
  }
  auto raw = [&](const std::string& id) {
    return nwtest::Sqlite(dir.File("nodeward.sqlite3"), "SELECT hex(serializedObj) FROM Site WHERE id='" + id + "'");
  };
  const std::string clear = nw::ToUpper(nwtest::Hex("BEGIN PRIVATE"));
  ASSERT_THAT(raw("old"), testing::HasSubstr(clear));
  // Read as it was stored.
  EXPECT_EQ(MustRead<nwtest::Site>("old").PrivatePem, "-----BEGIN PRIVATE KEY-----abc");
  const int64_t changed = LastUpdated("Site", "old");
  auto events = store->ObserveRealtime();
  {
    auto tx = store->MustBegin(true);
    EXPECT_EQ(nw::Must(tx.SealClearSecrets<nwtest::Site>()), 1u) << "only the row with a clear value";
    tx.MustCommit();
  }
  EXPECT_THAT(raw("old"), testing::Not(testing::HasSubstr(clear)));
  auto back = MustRead<nwtest::Site>("old");
  EXPECT_EQ(back.PrivatePem, "-----BEGIN PRIVATE KEY-----abc");
  EXPECT_EQ(back.Name, "HQ");
  EXPECT_EQ(back.Version, 3u);
  EXPECT_EQ(LastUpdated("Site", "old"), changed);
  EXPECT_FALSE(events.HasNext()) << "no change event";
  auto tx = store->MustBegin(true);
  EXPECT_EQ(nw::Must(tx.SealClearSecrets<nwtest::Site>()), 0u);
  tx.MustCommit();
}

TEST_F(StoreTest, PersonalFieldChangesKeepTheChangeTime) {
  Device d = MakeDevice("A", "10.0.0.1");
  d.Password = "pw-one";
  Commit(d);
  int64_t t1 = LastUpdated("Device", "A");
  auto after = nw::FromUnixNano(t1 + 1);
  auto events = store->ObserveRealtime<Device>();
  Device pw;
  pw.DeviceID = "A";
  pw.Password = "pw-two";
  pw.LastSnapshotTime = nw::Clock::now();  // local
  Commit(pw);
  EXPECT_EQ(LastUpdated("Device", "A"), t1);
  auto ev = Drain(events);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].AfterAs<Device>()->Password, "pw-two");  // observers in the process see it
  EXPECT_THAT(ev[0].PrettyDiff(),
              testing::StartsWith("modified Version: 1 -> 2\nmodified Password: *** -> ***\nadded LastSnapshotTime: "));
  EXPECT_THAT(nw::Sprintf("%+v", ev[0]), testing::Not(testing::HasSubstr("pw-two")));
  EXPECT_THAT(nw::Sprintf("%+v", ev[0]), testing::HasSubstr("EntityTypeName:Device"));
  auto tx = store->MustBegin(false);
  auto changed = nw::Must(tx.ValueMapAllAfter<Device>(after));
  EXPECT_TRUE(changed.empty());
  auto all = nw::Must(tx.ValueMapAll<Device>());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("A").Entity.Version, 2u);
  EXPECT_EQ(all.at("A").VersionField, "Version");
  EXPECT_THAT(all.at("A").LocalFields,
              testing::UnorderedElementsAre("Password", "Snapshot", "LastSnapshotTime", "ManagedApplications",
                                            "SDCards/FreeSize"));
}

TEST_F(StoreTest, MandatoryFieldsAndTheOptimisticLock) {
  auto tx = store->MustBegin(true);
  Device noIP;
  noIP.DeviceID = "X";
  noIP.PresentationURL = "http://x";
  EXPECT_EQ(tx.Put(noIP).error().Message(), "nil value supplied for mandatory field IP");
  tx.MustRollback();

  Device d = MakeDevice("A", "10.0.0.1");
  d.Name = "n";
  Commit(d);
  auto stored = MustRead<Device>("A");
  // Replacing with the stored version: absent optional fields are cleared.
  {
    auto w = store->MustBegin(true);
    Device repl = MakeDevice("A", "10.0.0.2");
    repl.Version = stored.Version;
    ASSERT_TRUE(w.ReplaceOptimistic(repl));
    w.MustCommit();
  }
  stored = MustRead<Device>("A");
  EXPECT_EQ(stored.Version, 2u);
  EXPECT_FALSE(stored.Name);
  EXPECT_EQ(stored.IP, "10.0.0.2");
  {
    auto w = store->MustBegin(true);
    Device stale = MakeDevice("A", "10.0.0.3");
    stale.Version = 1;
    auto r = w.ReplaceOptimistic(stale);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(nw::eventsource::ErrOptimisticLock));
    EXPECT_EQ(r.error().Message(), "optimistic lock error");
    Device noURL = stored;
    noURL.PresentationURL.reset();
    EXPECT_EQ(w.ReplaceOptimistic(noURL).error().Message(), "nil value supplied for mandatory field PresentationURL");
    // No live row: created without a check.
    ASSERT_TRUE(w.ReplaceOptimistic(MakeDevice("B", "10.0.0.9")));
    w.MustCommit();
  }
  EXPECT_EQ(MustRead<Device>("B").Version, 1u);
  Device stale = stored;
  stale.Version = 1;
  stale.Name = "x";
  EXPECT_TRUE(store->PutOptimistic(stale).error().Is(nw::eventsource::ErrOptimisticLock));
  stale.Version = 2;
  ASSERT_TRUE(store->PutOptimistic(stale));
  EXPECT_EQ(MustRead<Device>("A").Name, "x");
}

TEST_F(StoreTest, RemovalAndRevival) {
  auto all = store->ObserveRealtime();
  nwtest::Policy p;
  p.ID = "p1";
  p.Name = "Site policy";
  p.Settings = nwtest::PolicySettings{"rootpw", std::nullopt, true};
  p.DeviceConnections = std::vector<nwtest::Connection>{{"A", std::nullopt}, {"B", std::nullopt}};
  Commit(p);
  {
    auto tx = store->MustBegin(true);
    nwtest::Policy key;
    key.ID = "p1";
    tx.MustRemove(key);
    Device dev = MakeDevice("A", "10.0.0.1");
    tx.MustPut(dev);
    EXPECT_EQ(tx.Remove(dev).error().Message(), "entity not deletable");
    tx.MustCommit();
  }
  auto tx = store->MustBegin(false);
  nwtest::Policy out;
  out.ID = "untouched";
  EXPECT_TRUE(tx.Get("p1", &out).error().Is(ErrNotFound));
  EXPECT_EQ(out.ID, "untouched");
  EXPECT_FALSE(nw::Must(tx.Exists<nwtest::Policy>("p1")));
  EXPECT_FALSE(nw::Must(tx.Exists<nwtest::Policy>("never")));
  EXPECT_EQ(tx.Count<nwtest::Policy>(), 1);
  auto rows = nw::Must(tx.ValueMapAll<nwtest::Policy>());
  EXPECT_TRUE(rows.at("p1").Deleted);
  EXPECT_EQ(rows.at("p1").Entity.Version, 2u);
  EXPECT_EQ(rows.at("p1").Entity.Name, "Site policy");  // the last record, kept
  EXPECT_TRUE(nw::Must(tx.ValueMap<nwtest::Policy>()).empty());
  EXPECT_EQ(tx.Count<DevicePolicyConnectionSending>(), 2);
  EXPECT_EQ(nw::Must(tx.Keys<DevicePolicyConnectionSending>()).size(), 0u);
  tx.MustRollback();

  // Written again: created anew, with the next version.
  Commit(p);
  EXPECT_EQ(MustRead<nwtest::Policy>("p1").Version, 3u);
  auto ev = Drain(all);
  std::vector<std::string> seen;
  for (const auto& e : ev) seen.push_back(e.EntityTypeName + " " + std::string(EnumName(e.EventOperation)));
  // Derived rows are written and counted, never published.
  EXPECT_EQ(seen, (std::vector<std::string>{"Policy created", "Policy deleted", "Device created", "Policy created"}));
  EXPECT_EQ(ev[1].BeforeAs<nwtest::Policy>()->Name, "Site policy");
  EXPECT_EQ(ev[1].AfterAs<nwtest::Policy>()->ID, "");
  EXPECT_EQ(ev[3].BeforeAs<nwtest::Policy>()->ID, "");
  EXPECT_EQ(store->Statistics().Last15Minutes(), 1 + 2 + 1 + 2 + 1 + 1 + 2);
}

TEST_F(StoreTest, AutomaticKeys) {
  auto tx = store->MustBegin(true);
  nwtest::LogEntry e;
  e.Message = "first";
  e.When = nw::Clock::now();
  ASSERT_TRUE(tx.Put(e));
  EXPECT_EQ(e.ID, "");
  for (int i = 2; i <= 10; ++i) {
    e.Message = "m" + std::to_string(i);
    ASSERT_TRUE(tx.Put(e));
  }
  tx.MustCommit();
  auto r = store->MustBegin(false);
  auto keys = nw::Must(r.Keys<nwtest::LogEntry>());
  EXPECT_EQ(keys.front(), "a1");
  EXPECT_EQ(nw::Must(r.GetDBTransaction().LatestID("LogEntry")), "b10");
  nwtest::LogEntry tenth;
  r.MustGet("b10", &tenth);
  EXPECT_EQ(tenth.Message, "m10");
  EXPECT_EQ(tenth.ID, "b10");
}

TEST_F(StoreTest, ReadsFiltersAndPages) {
  Commit(MakeDevice("A", "10.0.0.10"), MakeDevice("B", "10.0.0.9"), MakeDevice("C", "cam.local"),
         MakeDevice("D", "10.0.0.100"));
  Device onSite = MakeDevice("E", "10.0.0.2");
  onSite.IsPartOfSite = true;
  Commit(onSite);
  auto tx = store->MustBegin(false);
  auto byAddress = tx.MustValueMapWhere<Device>(-1, -1, "ip2int(IP) AS ipnum", "ipnum, id", "");
  EXPECT_EQ(byAddress.Order(), (std::vector<std::string>{"C", "E", "B", "A", "D"}));
  auto page = tx.MustValueMapWhere<Device>(2, 1, "ip2int(IP) AS ipnum", "ipnum", "IsPartOfSite IS NULL OR IsPartOfSite = ?",
                                           {false});
  EXPECT_EQ(page.Order(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(tx.MustCountWhere<Device>("IsPartOfSite = ?", {true}), 1);
  EXPECT_EQ(tx.MustKeysWhere<Device>(1, 0, "id DESC", ""), std::vector<std::string>{"E"});
  auto refused = tx.CountWhere<Device>("Password = ?", {"x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "SQL fragment \"Password = ?\": unknown column Password");
  EXPECT_FALSE(tx.ValueMapWhere<Device>(-1, 3, "", "", ""));

  auto it = tx.MustIterateWhere<Device>(-1, -1, "", "id", "id >= ?", {"C"});
  std::vector<std::string> ids;
  for (auto s = it.NextValue(); s.more; s = it.NextValue()) ids.push_back(s.value->DeviceID);
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "D", "E"}));

  nwtest::Site site;
  EXPECT_TRUE(tx.Get("nope", &site).error().Is(ErrNotFound));
  EXPECT_EQ(tx.Get("nope", &site).error().Message(), "ErrNotFound");
  EXPECT_FALSE(tx.TryGet("nope", &site));
}

TEST_F(StoreTest, LogPagesAndPruning) {
  auto start = nw::Must(nw::ParseRFC3339("2024-01-01T00:00:00Z"));
  {
    auto tx = store->MustBegin(true);
    for (int i = 0; i < 60; ++i) {
      nwtest::LogEntry e;
      e.When = start + std::chrono::minutes(i);
      e.Message = std::to_string(i);
      ASSERT_TRUE(tx.Put(e));
    }
    tx.MustCommit();
  }
  auto tx = store->MustBegin(true);
  auto newest = nw::Must(tx.SkipAndTake<nwtest::LogEntry>(0, 50, "When"));
  ASSERT_EQ(newest.size(), 50u);
  EXPECT_EQ(newest.front().Message, "59");
  EXPECT_EQ(newest.back().Message, "10");
  ASSERT_TRUE(tx.PruneByAge<nwtest::LogEntry>(nw::Clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(tx.Count<nwtest::LogEntry>(), 60);
  tx.MustCommit();
}

// Retention of a local-only type: the oldest beyond the newest N by an index
// column go for good, in bounded batches, with no event and no deleted mark.
TEST_F(StoreTest, PurgeOldestKeepsTheNewestAndTheGreatestKey) {
  auto start = nw::Must(nw::ParseRFC3339("2024-01-01T00:00:00Z"));
  // Keys a1..b12; the entry with the greatest key (b12) is the oldest by
  // time, as after a clock set back.
  {
    auto tx = store->MustBegin(true);
    for (int i = 1; i <= 12; ++i) {
      nwtest::LogEntry e;
      e.When = i == 12 ? start : start + std::chrono::minutes(i);
      e.Message = std::to_string(i);
      ASSERT_TRUE(tx.Put(e));
    }
    tx.MustCommit();
  }
  auto events = store->ObserveRealtime();
  auto keys = [&] {
    auto tx = store->MustBegin(false);
    auto k = nw::Must(tx.Keys<nwtest::LogEntry>());
    tx.MustRollback();
    std::sort(k.begin(), k.end());
    return k;
  };
  struct Case {
    int64_t keep, limit, gone;
    std::vector<std::string> left;
  } cases[] = {
      {20, 1000, 0, {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b10", "b11", "b12"}},
      // b12 is the oldest by time but spared: a1, a2 and a3 go.
      {9, 3, 3, {"a4", "a5", "a6", "a7", "a8", "a9", "b10", "b11", "b12"}},
      {4, 2, 2, {"a6", "a7", "a8", "a9", "b10", "b11", "b12"}},
      {4, 1000, 3, {"a9", "b10", "b11", "b12"}},
      {0, 1000, 3, {"b12"}},
  };
  for (const auto& c : cases) {
    auto tx = store->MustBegin(true);
    EXPECT_EQ(nw::Must(tx.PurgeOldest<nwtest::LogEntry>("When", c.keep, c.limit)), c.gone) << c.keep << " " << c.limit;
    tx.MustCommit();
    EXPECT_EQ(keys(), c.left) << c.keep << " " << c.limit;
  }
  EXPECT_FALSE(events.HasNext());
  // The next automatic key follows the greatest ever handed out.
  {
    auto tx = store->MustBegin(true);
    nwtest::LogEntry e;
    e.When = start + std::chrono::hours(1);
    ASSERT_TRUE(tx.Put(e));
    tx.MustCommit();
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"b12", "b13"}));

  auto tx = store->MustBegin(true);
  EXPECT_EQ(tx.PurgeOldest<nwtest::LogEntry>("Message", 0, 10).error().Message(),
            "could not purge LogEntry: Message is no index column");
  EXPECT_EQ(tx.PurgeOldest<nwtest::LogEntry>("When\" --", 0, 10).error().Message(),
            "could not purge LogEntry: When\" -- is no index column");
  EXPECT_EQ(tx.PurgeOldest<nwtest::LogEntry>("When", -1, 10).error().Message(), "could not purge LogEntry: negative bound");
  tx.MustRollback();
  auto r = store->MustBegin(false);
  EXPECT_EQ(r.PurgeOldest<nwtest::LogEntry>("When", 0, 10).error().Message(),
            "could not purge LogEntry: can't do write in read tx");
}

TEST_F(StoreTest, WritesInAReadTransactionFailWithoutShowingSecrets) {
  auto tx = store->MustBegin(false);
  Device d = MakeDevice("A", "10.0.0.1");
  d.Password = "do-not-show";
  auto r = tx.Put(d);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), testing::StartsWith("could not update snapshot for {DeviceID:A Version:1 IP:10.0.0.1"));
  EXPECT_THAT(r.error().Message(), testing::HasSubstr("Password:***"));
  EXPECT_THAT(r.error().Message(), testing::EndsWith(" can't do write in read tx"));
  EXPECT_THAT(r.error().Message(), testing::Not(testing::HasSubstr("do-not-show")));
}

TEST_F(StoreTest, UnregisteredTypes) {
  auto tx = store->MustBegin(true);
  nwtest::Warranty w;
  EXPECT_EQ(tx.Put(w).error().Message(), "you must register the type Warranty with a call to MustAddEntityType");
  EXPECT_EQ(tx.Get("x", &w).error().Message(), "unknown entity type while looking for a Warranty value");
  try {
    (void)store->ObserveRealtime<nwtest::Warranty>();
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_STREQ(e.what(), "Unknown entity Warranty type in ObserveRealtime");
  }
  Device noKey = MakeDevice("", "10.0.0.1");
  EXPECT_EQ(tx.Put(noKey).error().Message(), "you must supply a nonempty key");
}

TEST_F(StoreTest, EventsOnlyAfterCommitInWriteOrder) {
  auto devices = store->ObserveRealtime<Device>();
  auto all = store->ObserveRealtime();
  {
    auto tx = store->MustBegin(true);
    Device d = MakeDevice("A", "10.0.0.1");
    tx.MustPut(d);
    d.Name = "second";
    tx.MustPut(d);
    EXPECT_FALSE(devices.HasNext());
    EXPECT_FALSE(all.HasNext());
    tx.MustCommit();
    EXPECT_TRUE(tx.Rollback());
  }
  auto ev = Drain(devices);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].EventOperation, eventOperation::Created);
  EXPECT_EQ(ev[1].EventOperation, eventOperation::Updated);
  EXPECT_EQ(ev[1].AfterAs<Device>()->Version, 2u);
  EXPECT_NE(ev[0].IDString(), ev[1].IDString());
  EXPECT_THAT(ev[0].IDString(), testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(Drain(all).size(), 2u);

  // Rolled back: nothing published, but the writes stay counted.
  int64_t counted = store->Statistics().Last1Minute();
  {
    auto tx = store->MustBegin(true);
    tx.MustPut(MakeDevice("B", "10.0.0.2"));
    tx.MustRollback();
  }
  EXPECT_FALSE(all.HasNext());
  EXPECT_EQ(store->Statistics().Last1Minute(), counted + 1);
  // A stream opened after a commit never sees it.
  auto late = store->ObserveRealtime<Device>();
  EXPECT_FALSE(late.HasNext());
}

TEST_F(StoreTest, FailedCommitPublishesNothing) {
  ASSERT_TRUE(db->Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec("CREATE TABLE child (pid INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)"));
  // Every idle connection enforces foreign keys, so the commit fails.
  {
    auto a = nw::Must(db->RawConn());
    auto b = nw::Must(db->RawConn());
    ASSERT_TRUE(a->Exec("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(b->Exec("PRAGMA foreign_keys=ON"));
  }
  auto all = store->ObserveRealtime();
  nwtest::LogCapture logs;
  auto tx = store->MustBegin(true);
  tx.MustPut(MakeDevice("A", "10.0.0.1"));
  ASSERT_TRUE(tx.GetDBTransaction().Exec("INSERT INTO child VALUES (1)"));
  ASSERT_FALSE(tx.Commit());
  EXPECT_TRUE(tx.Rollback());
  EXPECT_FALSE(all.HasNext());
  auto r = store->MustBegin(false);
  EXPECT_FALSE(nw::Must(r.Exists<Device>("A")));
}

TEST_F(StoreTest, ConcurrentCommitsPublishWholeBlocksInCommitOrder) {
  auto all = store->ObserveRealtime();
  constexpr int kThreads = 4, kTx = 25, kPerTx = 3;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kTx; ++i) {
        auto tx = store->MustBegin(true);
        for (int k = 0; k < kPerTx; ++k) {
          Device d = MakeDevice(nw::Sprintf("T%d-%d-%d", t, i, k), "10.0.0.1");
          tx.MustPut(d);
        }
        tx.MustCommit();
      }
    });
  for (auto& t : ts) t.join();
  auto ev = Drain(all);
  ASSERT_EQ(ev.size(), static_cast<size_t>(kThreads * kTx * kPerTx));
  for (size_t i = 0; i < ev.size(); i += kPerTx) {
    std::string block = ev[i].AfterAs<Device>()->DeviceID;
    block = block.substr(0, block.rfind('-'));
    for (int k = 0; k < kPerTx; ++k)
      EXPECT_EQ(ev[i + k].AfterAs<Device>()->DeviceID, block + "-" + std::to_string(k)) << "at " << i;
  }
}

TEST_F(StoreTest, ManyWritersOnOneRecordPublishItsVersionsInOrder) {
  // Commits of one record by several writers reach every observer in the
  // order of the commits: the versions only go up.
  auto devices = store->ObserveRealtime<Device>();
  auto all = store->ObserveRealtime();
  Commit(MakeDevice("ACCC8E000001", "10.0.0.1"));
  constexpr int kThreads = 4, kWrites = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        Device d;
        d.DeviceID = "ACCC8E000001";
        d.Name = nw::Sprintf("writer %d, write %d", t, i);
        auto tx = store->MustBegin(true);
        tx.MustPut(d);
        tx.MustCommit();
      }
    });
  for (auto& t : ts) t.join();
  for (auto* stream : {&devices, &all}) {
    auto ev = Drain(*stream);
    ASSERT_EQ(ev.size(), static_cast<size_t>(1 + kThreads * kWrites));
    int backwards = 0;
    for (size_t i = 1; i < ev.size(); ++i)
      if (ev[i].AfterAs<Device>()->Version <= ev[i - 1].AfterAs<Device>()->Version) ++backwards;
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(ev.back().AfterAs<Device>()->Version, static_cast<uint64_t>(1 + kThreads * kWrites));
  }
}

// A log sink that holds its writer until released: a log whose queue then
// fills makes its callers wait.
class StuckSink : public nw::log::Logger {
 public:
  void Close() override {}
  void Log(const nw::log::LogEntry&) override {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
};

TEST_F(StoreTest, ABusyLogNeverHoldsUpTheOtherWriters) {
  nw::eventsource::HandlerOptions opts;
  opts.ObserverLagLimit = 2;
  auto lagging = nw::eventsource::Handler::New(db, opts);
  lagging->MustAddEntityType<Device>();
  auto behind = lagging->ObserveRealtime<Device>();  // never read
  auto follower = lagging->ObserveRealtime<Device>();
  auto sink = std::make_shared<StuckSink>();
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Debug, {sink}));
  nw::log::Infof("held by the sink");
  sink->WaitEntered();
  for (int i = 0; i < 1000; ++i) nw::log::Infof("queued %d", i);  // the queue is full now
  auto put = [&](const std::string& id) {
    auto tx = lagging->MustBegin(true);
    tx.MustPut(MakeDevice(id, "10.0.0.1"));
    tx.MustCommit();
  };
  put("A0");
  put("A1");
  // The third commit finds `behind` over the limit: its report waits for
  // the log, on the committing thread, after every lock is let go.
  std::thread reporter([&] { put("A2"); });
  // Another writer commits and publishes meanwhile.
  std::thread other([&] { put("B0"); });
  bool published = false;
  for (int i = 0; i < 4 && !published; ++i) {
    while (follower.WaitChangeFor(std::chrono::seconds(5))) {
      if (follower.Next().AfterAs<Device>()->DeviceID == "B0") {
        published = true;
        break;
      }
    }
  }
  EXPECT_TRUE(published);
  sink->Open();
  other.join();
  reporter.join();
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()}));
}

TEST_F(StoreTest, PlainSecretsOfOlderRowsReadAndAreSealedAtTheNextWrite) {
  // A row as an older version wrote it: the password in the clear.
  nw::record::Codec plain;
  auto legacy = nw::Must(plain.EncodeUntyped(
      {{"DeviceID", "OLD"}, {"Version", 3}, {"IP", "10.0.0.7"}, {"PresentationURL", "http://10.0.0.7"}, {"Password", "legacy-pw"}}));
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SaveSnapshot("OLD", "Device", legacy, {{"IP", nw::database::Value("10.0.0.7")}}, false, true));
    tx.MustCommit();
  }
  auto hex = [&] { return nwtest::Sqlite(dir.File("nodeward.sqlite3"), "SELECT hex(serializedObj) FROM Device WHERE id='OLD'"); };
  EXPECT_THAT(hex(), testing::HasSubstr(nw::ToUpper("6c65676163792d7077")));  // "legacy-pw"
  EXPECT_EQ(MustRead<Device>("OLD").Password, "legacy-pw");
  Device change;
  change.DeviceID = "OLD";
  change.Name = "renamed";
  Commit(change);
  EXPECT_THAT(hex(), testing::Not(testing::HasSubstr(nw::ToUpper("6c65676163792d7077"))));
  auto back = MustRead<Device>("OLD");
  EXPECT_EQ(back.Password, "legacy-pw");
  EXPECT_EQ(back.Version, 4u);
}

TEST_F(StoreTest, RowsAsPythonReadsThem) {
  Device d = MakeDevice("ACCC8E000001", "10.0.0.1");
  d.Password = "pw";
  d.LastSnapshotTime = nw::FromUnixNano(1'700'000'000'000'000'000);
  d.HTTPPort = 8080;
  Commit(d);
  std::string hex = nwtest::Sqlite(dir.File("nodeward.sqlite3"), "SELECT hex(serializedObj) FROM \"Device\"");
  std::string py =
      "import msgpack, sys\n"
      "pairs = msgpack.unpackb(bytes.fromhex(sys.argv[1]), raw=False, object_pairs_hook=list)\n"
      "d = dict(pairs)\n"
      "print(','.join(k for k, _ in pairs[:6]))\n"
      "print(d['Version'], d['HTTPPort'], d['IP'], d['Name'])\n"
      "print(type(d['LastSnapshotTime']).__name__, d['LastSnapshotTime'].to_unix_nano())\n"
      "print(type(d['Password']).__name__, d['Password'].code)\n";
  std::string out = nwtest::Run("/usr/bin/python3 -c " + nwtest::ShellQuote(py) + " " + nw::TrimSpace(hex).data() + " 2>&1");
  EXPECT_EQ(out,
            "IP,Name,Labels,SDCards,Version,DeviceID\n"
            "1 8080 10.0.0.1 None\n"
            "Timestamp 1700000000000000000\n"
            "ExtType 83\n");
}

}  // namespace
