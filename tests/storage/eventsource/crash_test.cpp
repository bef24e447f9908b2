// A child process writes devices from several threads and is killed with
// SIGKILL at random moments; after each kill the database must be intact and
// hold every commit the child reported as done, with its version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "lib/record/test_records.hpp"
#include "storage/database/open.hpp"
#include "storage/database/testutil.hpp"
#include "storage/eventsource/store.hpp"

namespace {

const std::string kChild = NW_BINARY_DIR "/tests/eventstore_crash_child";

TEST(CrashTest, KilledWritersLoseNoReportedCommit) {
  nwtest::TempDir dir;
  std::mt19937 rng(12345);
  std::map<std::string, uint64_t> reported;
  int rounds = 30, totalDone = 0;
  for (int round = 0; round < rounds; ++round) {
    nwtest::Child child({kChild, dir.path, "4", std::to_string(round)});
    // Kill after a random number of reported commits, sometimes before the
    // first one.
    size_t wantDone = rng() % 120;
    if (wantDone > 0)
      ASSERT_TRUE(child.WaitForLines(wantDone, std::chrono::seconds(20))) << child.Output();
    else
      child.WaitForLines(1000000, std::chrono::milliseconds(rng() % 30));
    ::kill(child.Pid(), SIGKILL);
    int status = child.Finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << child.Output();
    std::istringstream in(child.Output());
    std::string word, id;
    uint64_t version;
    while (in >> word >> id >> version) {
      ASSERT_EQ(word, "done");
      reported[id] = std::max(reported[id], version);
      ++totalDone;
    }

    auto db = nw::Must(nw::database::DB::Open(dir.File("nodeward.sqlite3")));
    EXPECT_EQ(nw::Must(db->Query("PRAGMA integrity_check")), std::vector<nw::database::Value>{nw::database::Value("ok")});
    auto store = nw::eventsource::Handler::New(db);
    store->MustAddEntityType<nwtest::Device>();
    auto tx = store->MustBegin(false);
    auto all = nw::Must(tx.ValueMap<nwtest::Device>());
    for (const auto& [k, v] : reported) {
      ASSERT_TRUE(all.count(k)) << k << " lost in round " << round;
      EXPECT_GE(all.at(k).Version, v) << k << " in round " << round;
    }
    for (const auto& [k, d] : all) {
      EXPECT_EQ(static_cast<uint64_t>(d.HTTPPort.value_or(0)), d.Version) << k;
      EXPECT_EQ(d.Password, "pw-" + std::to_string(d.Version)) << k;
      EXPECT_EQ(nw::Must(tx.CountWhere<nwtest::Device>("id = ? AND InstalledApplications_count = ?",
                                                        {k, static_cast<int64_t>(d.InstalledApplications->size())})),
                1);
    }
  }
  EXPECT_GT(totalDone, 100);
}

}  // namespace
