// Schema upgrades from fixtures of every version 30 to 39 (made with the
// sqlite3 CLI and python3-msgpack by fixtures/make_fixture.py, checked
// afterwards by fixtures/check_upgrade.py), the refused versions, the
// database start-up and the upgradedb command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/database/open.hpp"
#include "storage/database/schema35.hpp"
#include "storage/database/testutil.hpp"
#include "storage/database/upgrade.hpp"
#include "storage/eventsource/store.hpp"
#include "util/format.hpp"

#include <fstream>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kFixtures = NW_SOURCE_DIR "/tests/storage/dbupgrade/fixtures";

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nw::database::detail::ResetProgramDBVersion();
    NewFolder();
  }
  void TearDown() override { nw::database::detail::ResetProgramDBVersion(); }

  // A fresh data folder for the next database; the program's schema version
  // is forgotten too, as in a new process.
  void NewFolder() {
    db.reset();
    dirs.push_back(std::make_unique<nwtest::TempDir>());
    folder = dirs.back()->path;
    nw::database::detail::ResetProgramDBVersion();
  }
  std::string File() const { return folder + "/" + nw::database::kDBFileName; }

  void MakeFixture(int version, const std::string& variant = "plain") {
    int status = 0;
    std::string out = nwtest::Run("/usr/bin/python3 " + kFixtures + "/make_fixture.py " + std::to_string(version) +
                                      " " + variant + " | sqlite3 -bail " + nwtest::ShellQuote(File()) + " 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(Version(), std::to_string(version) + "\n");
  }
  // "ok\n", or what check_upgrade.py found.
  std::string Check(int start, int end, const std::string& variant = "plain") {
    return nwtest::Run("cd " + kFixtures + " && /usr/bin/python3 check_upgrade.py " + nwtest::ShellQuote(File()) + " " +
                       std::to_string(start) + " " + std::to_string(end) + " " + variant + " 2>&1");
  }
  std::string Version() { return nwtest::Sqlite(File(), "SELECT CAST(value AS TEXT) FROM bucket WHERE key='version'"); }
  // The message of the raise of `f`, or "" when it does not raise.
  template <class F>
  static std::string Raised(F f) {
    try {
      f();
    } catch (const nw::MustError& e) {
      return e.error().Message();
    }
    return "";
  }
  // Starts the database layer as the program does.
  void Start() { db = nw::database::New(folder); }

  std::vector<std::unique_ptr<nwtest::TempDir>> dirs;
  std::string folder;
  std::shared_ptr<nw::database::DB> db;
};

TEST_F(UpgradeTest, NewDatabaseGetsVersion40WithoutSteps) {
  nwtest::LogCapture logs;
  Start();
  EXPECT_EQ(Version(), "40\n");
  EXPECT_EQ(nwtest::Sqlite(File(), "SELECT group_concat(id || ':' || type_text, ' ') FROM task_type"),
            "1:UNKNOWN 2:TEST_TYPE 3:UPGRADE_FIRMWARE 4:CLEAR_UPDATE_WINDOW 5:SET_UPDATE_WINDOW 6:ADD_DEVICE_TO_SITE "
            "7:DISCOVER_AND_ADD_DEVICE 8:CONFIGURE_DEVICE 9:RESTART_APP 10:ADD_DEVICE_TO_SITE_V2 "
            "11:UPDATE_DEVICE_SOFTWARE 12:SET_MAINTENANCE_WINDOW 13:REMOVE_DEVICE_FROM_SITE 14:RESTORE_DEVICE "
            "15:REMOVE_MAINTENANCE_WINDOW 16:SET_DEVICE_ACCOUNT 17:REMOVE_APPLICATION 18:ADD_MANAGED_APPLICATION "
            "19:REMOVE_DEVICE_ACCOUNT\n");
  db.reset();
  Start();
  EXPECT_EQ(Version(), "40\n");
  EXPECT_TRUE(logs.Find(nw::log::LogLevel::Info, "upgrade").empty());
  EXPECT_TRUE(logs.Find(nw::log::LogLevel::Info, "Upgraded").empty());
  // The handle it gives works.
  auto tx = db->MustBegin(false);
  EXPECT_EQ(nw::Must(tx.GetValue("version")), "40");
  tx.MustRollback();
}

// Every version from 30 on, upgraded at start-up: each step runs once, in
// ascending order, and changes only what it is for.
TEST_F(UpgradeTest, EveryVersionFrom30UpgradesStepByStep) {
  for (int v = 30; v <= 39; ++v) {
    SCOPED_TRACE(v);
    NewFolder();
    MakeFixture(v);
    {
      nwtest::LogCapture logs;
      Start();
      db.reset();
      std::vector<std::string> upgraded = logs.Find(nw::log::LogLevel::Info, "Upgraded the database");
      std::vector<std::string> want;
      for (int s = v; s < 40; ++s) want.push_back(nw::Sprintf("Upgraded the database from version %d to %d.", s, s + 1));
      EXPECT_EQ(upgraded, want);
      EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "Will perform upgrades").size(), 1u);
    }
    EXPECT_EQ(Check(v, 40), "ok\n");
  }
}

TEST_F(UpgradeTest, SiteStepVariants) {
  // Without a site only the version changes.
  MakeFixture(33, "nosite");
  Start();
  db.reset();
  EXPECT_EQ(Check(33, 40, "nosite"), "ok\n");
}

TEST_F(UpgradeTest, TwoSitesAreRefusedAndLeaveVersion33) {
  MakeFixture(33, "twosites");
  EXPECT_EQ(Raised([&] { Start(); }), "Multiple site object encountered");
  EXPECT_EQ(Check(33, 33, "twosites"), "ok\n");
}

TEST_F(UpgradeTest, LegacyRowsAreTakenOverOnTheWay) {
  MakeFixture(33, "legacy");
  Start();
  db.reset();
  EXPECT_EQ(Check(33, 40, "legacy"), "ok\n");
}

// The moved devices read back through the event store with the schema-35
// form: the sealed password opens again, the other devices are as they were.
TEST_F(UpgradeTest, MovedDevicesReadBack) {
  MakeFixture(35);
  Start();
  auto store = nw::eventsource::Handler::New(db);
  store->MustAddEntityType<nw::database::types35::Device>();
  auto tx = store->MustBegin(false);
  auto all = tx.MustValueMap<nw::database::types35::Device>();
  tx.MustRollback();
  ASSERT_EQ(all.size(), 4u);  // the deleted one is not read
  const auto& moved = all.at("ACCC8E000001");
  EXPECT_EQ(moved.IP, "127.0.0.3");
  EXPECT_EQ(moved.PresentationURL, "http://127.0.0.3/");
  EXPECT_EQ(moved.Version, 4u);
  EXPECT_EQ(moved.Password, "s3cr3t-pass");
  ASSERT_TRUE(moved.LeasedAccounts);
  EXPECT_EQ(moved.LeasedAccounts->front().Password, "lease-pass");
  EXPECT_EQ(nw::Sprintf("%+v", moved.LeasedAccounts->front()).find("lease-pass"), std::string::npos);
  EXPECT_EQ(all.at("ACCC8E000002").IP, "127.0.0.3");
  EXPECT_EQ(all.at("ACCC8E000004").IP, "127.0.0.2");
  EXPECT_EQ(all.at("ACCC8E000005").IP, "10.0.0.5");
  EXPECT_EQ(all.at("ACCC8E000005").Version, 3u);
}

TEST_F(UpgradeTest, AFailingStepStopsAtTheVersionReached) {
  // Row 15 is already there: the step from 36 to 37 fails, and nothing of
  // it is left behind.
  MakeFixture(36, "row15");
  std::string raised = Raised([&] { Start(); });
  EXPECT_THAT(raised, StartsWith("Upgrade of the database in file nodeward.sqlite3 from version 36 to 40 couldn't "
                                 "complete: failed to update task type table: "));
  EXPECT_THAT(raised, HasSubstr("UNIQUE constraint failed: task_type.id"));
  EXPECT_EQ(Check(36, 36, "row15"), "ok\n");
}

TEST_F(UpgradeTest, Row15AbsentIsInsertedOnceAcrossSteps) {
  // From 36, the step to 37 inserts row 15 and the step to 38 leaves it.
  MakeFixture(36);
  ASSERT_TRUE(nw::database::UpgradeDBToVersion(38, folder));
  EXPECT_EQ(Check(36, 38), "ok\n");
}

TEST_F(UpgradeTest, OlderAndNewerVersionsAreRefusedUnchanged) {
  {
    MakeFixture(29);
    nwtest::LogCapture logs;
    std::string raised = Raised([&] { Start(); });
    EXPECT_THAT(raised, StartsWith("The database has version 29."));
    EXPECT_THAT(raised, HasSubstr("SQLite"));
    EXPECT_THAT(raised, HasSubstr("0.271.0"));
    EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "Will perform upgrades of the database from version 29 to version 40.")
                  .size(),
              1u);
    EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "Starting upgrade of database from version 29 to 30.").size(), 1u);
    EXPECT_EQ(Check(29, 29), "ok\n");
  }
  NewFolder();
  MakeFixture(41);
  EXPECT_EQ(Raised([&] { Start(); }),
            "The version in the on-disk database in file nodeward.sqlite3 is 41, but this program only works with "
            "version 40. Can't proceed!");
  EXPECT_EQ(Check(41, 41), "ok\n");
}

TEST_F(UpgradeTest, TheUpgradeNeedsTheProgramVersion) {
  MakeFixture(35);
  EXPECT_EQ(Raised([&] { nw::database::MustUpgradeDBIfNeeded(folder); }), "current program version was not set");
  EXPECT_EQ(Check(35, 35), "ok\n");
}

// --- the upgradedb command -----------------------------------------------------------------

TEST_F(UpgradeTest, CommandStopsAtItsTargetAndTheNextStartGoesOn) {
  MakeFixture(33);
  nwtest::LogCapture logs;
  ASSERT_TRUE(nw::database::UpgradeDBToVersion(35, folder));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "Upgraded the database").size(), 2u);
  EXPECT_EQ(Version(), "35\n");
  EXPECT_EQ(Check(33, 35), "ok\n");
  Start();
  db.reset();
  EXPECT_EQ(Check(33, 40), "ok\n");
}

TEST_F(UpgradeTest, CommandOutcomes) {
  nwtest::LogCapture logs;
  // No file: an error, and no file is made.
  auto missing = nw::database::UpgradeDBToVersion(40, folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Database file nodeward.sqlite3 not found. Can't perform upgrade of database.");
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "Database file nodeward.sqlite3 not found.").size(), 1u);
  EXPECT_FALSE(nwtest::fs::exists(File()));

  MakeFixture(37);
  // Beyond this program's version: an error, nothing changes.
  auto beyond = nw::database::UpgradeDBToVersion(41, folder);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Message(),
            "You requested upgrade of the database to version 41, but this program can only upgrade to version 40. "
            "Impossible to proceed");
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "Impossible to proceed").size(), 1u);
  // At or below the stored version: nothing to do.
  for (int target : {37, 30}) {
    ASSERT_TRUE(nw::database::UpgradeDBToVersion(target, folder));
    EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug,
                        nw::Sprintf("You requested upgrade of the database to version %d, but the database already has "
                                    "version 37. There's nothing to do.",
                                    target))
                  .size(),
              1u);
  }
  EXPECT_EQ(Check(37, 37), "ok\n");

  // No stored version: no change and no message.
  nwtest::Sqlite(File(), "DELETE FROM bucket WHERE key='version'");
  size_t before = logs.Entries().size();
  ASSERT_TRUE(nw::database::UpgradeDBToVersion(40, folder));
  EXPECT_EQ(logs.Entries().size(), before);
  EXPECT_EQ(Version(), "");
}

TEST_F(UpgradeTest, CommandReportsFailedAndRefusedSteps) {
  nwtest::LogCapture logs;
  MakeFixture(36, "row15");
  auto failed = nw::database::UpgradeDBToVersion(40, folder);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("Upgrade of the database in file nodeward.sqlite3 from version 36 "
                                                   "to 40 couldn't complete: failed to update task type table: "));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "from version 36 to 40 couldn't complete").size(), 1u);
  EXPECT_EQ(Check(36, 36, "row15"), "ok\n");

  NewFolder();
  MakeFixture(29);
  auto refused = nw::database::UpgradeDBToVersion(35, folder);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              StartsWith("Upgrade of the database in file nodeward.sqlite3 from version 29 to 35 couldn't complete: "
                         "The database has version 29."));
  EXPECT_EQ(Check(29, 29), "ok\n");

  // A file that is no database.
  NewFolder();
  { std::ofstream(File()) << "this is not a database, but it is long enough to have a header of its own......"; }
  auto bad = nw::database::UpgradeDBToVersion(40, folder);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Message().empty());
}

}  // namespace
