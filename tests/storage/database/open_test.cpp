// Opening the program's database file, its version, and the start-up
// maintenance.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/database/db.hpp"
#include "storage/database/fixtures.hpp"
#include "storage/database/open.hpp"

using nw::database::DB;
using nw::database::Value;
namespace fs = std::filesystem;

namespace {

// Exercises opening, versioning and maintaining the database file in a temporary folder, judged by
// permission bits, captured log lines, error texts and dumps from the sqlite3 tool. The open tests
// let go of one handle and take another on the same folder, so what they then read has survived in
// the file. The maintenance tests first call Fill, which leaves free pages behind, then vacuum
// directly or through the start-up maintenance and compare before with after. Mode gives 0 when
// stat fails, so a missing file also fails an owner-only check.
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

using OpenTest = nwtest::ProgramVersionTest;

TEST_F(OpenTest, FilesAreOwnerOnly) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  EXPECT_EQ(Mode(File()), 0600u);
  // SQLite keeps the log and its index beside the file only while a connection is open, so both
  // are checked before the handle is dropped.
  EXPECT_EQ(Mode(File() + "-wal"), 0600u);
  EXPECT_EQ(Mode(File() + "-shm"), 0600u);
  db.reset();
  ::chmod(File().c_str(), 0644);
  // The file exists with mode 0644 here, so this shows that opening narrows an existing file too,
  // not only a new one.
  db = nw::database::MustOpenCreateDB(dir.path);
  EXPECT_EQ(Mode(File()), 0600u);
}

TEST_F(OpenTest, ProgramVersionFirstSettingCounts) {
  nwtest::LogCapture logs;
  // SetUp has already set 40, so this later call changes nothing.
  nw::database::SetCurrentProgramDBVersion(35);
  EXPECT_EQ(nw::database::CurrentProgramDBVersion(), 40);
  // The log line names the requested 35 even though 40 stays in force.
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "Set current program db version to 35").size(), 1u);
}

TEST_F(OpenTest, OlderVersionIsOpenedUnchanged) {
  {
    auto db = nw::database::MustOpenCreateDB(dir.path);
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(nw::database::SetCurrentDBVersion(tx, 35));
    tx.MustCommit();
  }
  // The first handle ended with the block, so 35 comes from the file: opening with program version
  // 40 neither overwrites it nor raises.
  auto db = nw::database::MustOpenCreateDB(dir.path);
  EXPECT_EQ(nw::Must(nw::database::GetCurrentDBVersion(*db)), 35);
}

TEST_F(OpenTest, UnreadableVersionRaises) {
  {
    auto db = nw::database::MustOpenCreateDB(dir.path);
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SetValue("version", "forty"));
    tx.MustCommit();
  }
  try {
    nw::database::MustOpenCreateDB(dir.path);
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_STREQ(e.what(), "strconv.ParseInt: parsing \"forty\": invalid syntax");
  }
}

TEST_F(OpenTest, OpenFailureRaises) {
  try {
    // SQLite can create a missing file but not the folder it should lie in.
    nw::database::MustOpenCreateDB(dir.File("missing-folder"));
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_STREQ(e.what(), "could not open sqlite database. Error was: could not ping database unable to open database file");
  }
}

TEST(VacuumThreshold, Bounds) {
  struct Case {
    uint64_t pages, pageSize, want;
  } cases[] = {
      {1024, 4096, 1048576},                // 4 MiB file: 15 % is below the 1 MiB floor
      {262144, 4096, 67108864},             // 1 GiB file: 15 % is above the 64 MiB ceiling
      {25600, 4096, 15728640},              // 100 MiB file: 15 %
      {0, 4096, 1048576},
  };
  // Worked for the first case: 1024 * 4096 is 4194304 bytes, 15 % of that is 629145, and the floor
  // lifts it to 1048576. An empty file gets the floor as well.
  for (const auto& c : cases) EXPECT_EQ(nw::database::VacuumThreshold(c.pages, c.pageSize), c.want);
  // A 4 MiB file needs 256 free pages: equal starts a vacuum, one less does not.
  EXPECT_FALSE(255 * 4096 >= nw::database::VacuumThreshold(1024, 4096));
  EXPECT_TRUE(256 * 4096 >= nw::database::VacuumThreshold(1024, 4096));
}

class MaintenanceTest : public OpenTest {
 protected:
  // A file of about 8 MiB; deleting `deleteRows` of its 2000 rows of 4 KiB
  // frees that many pages or more.
  void Fill(DB& db, int deleteRows) {
    // A fatal assertion in a helper returns from the helper only, so after a failure here the
    // calling test still runs on.
    auto tx = db.MustBegin(true);
    ASSERT_TRUE(tx.Exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, b BLOB)"));
    // With 4096-byte pages no second row of 4000 bytes fits on a page, so each row fills its own
    // leaf page and the number of deleted rows predicts the number of free pages.
    ASSERT_TRUE(tx.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
                        "INSERT INTO blobs SELECT i, randomblob(4000) FROM n"));
    ASSERT_TRUE(tx.Exec("DELETE FROM blobs WHERE id <= ?", {deleteRows}));
    tx.MustCommit();
  }
  std::vector<std::string> TempFolders() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path))
      if (e.path().filename().string().starts_with(nw::database::kVacuumFolderPrefix)) out.push_back(e.path());
    return out;
  }
};

TEST_F(MaintenanceTest, VacuumRunsAboveTheThresholdAndKeepsTheData) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  Fill(*db, 1500);
  auto before = nwtest::Sqlite(File(), ".dump");
  // Moves the logged pages into the main file; otherwise the size taken next could miss them.
  ASSERT_TRUE(db->Checkpoint());
  uint64_t sizeBefore = fs::file_size(File());
  nwtest::LogCapture logs;
  // About 1500 free pages are some 6.1 MB, while 15 % of the roughly 8.2 MB file is about 1.2 MB,
  // so the vacuum is due.
  db->PerformStartupMaintenance();
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "Database was vacuumed").size(), 1u);
  // A quarter of the rows is left, which puts the new size well below half.
  EXPECT_LT(fs::file_size(File()), sizeBefore / 2);
  EXPECT_TRUE(TempFolders().empty());
  EXPECT_EQ(nwtest::Sqlite(File(), ".dump"), before);
  // The handle goes on working on the new file.
  EXPECT_EQ(nw::Must(db->Query("SELECT count(*) FROM blobs")), std::vector<Value>{Value(500)});
  EXPECT_EQ(nw::Must(db->Query("PRAGMA freelist_count")), std::vector<Value>{Value(0)});
}

TEST_F(MaintenanceTest, TheVacuumedFileAndItsLogStayOwnerOnly) {
  ::umask(022);  // the usual mask, under which a new file gets 0644
  auto db = nw::database::MustOpenCreateDB(dir.path);
  Fill(*db, 1500);
  // Called directly, so the threshold plays no part.
  ASSERT_TRUE(db->Vacuum());
  EXPECT_EQ(Mode(File()), 0600u);
  // The next write through the handle makes the log and its index anew.
  auto tx = db->MustBegin(true);
  // Ids 1991 to 2000 outlived Fill, so this delete really changes pages and has to write to the
  // log.
  ASSERT_TRUE(tx.Exec("DELETE FROM blobs WHERE id > 1990"));
  tx.MustCommit();
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(File() + "-wal"), 0600u);
  EXPECT_EQ(Mode(File() + "-shm"), 0600u);
  db.reset();
  db = nw::database::MustOpenCreateDB(dir.path);
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(File() + "-wal"), 0600u);
  EXPECT_EQ(Mode(File() + "-shm"), 0600u);
}

TEST_F(MaintenanceTest, BelowTheThresholdNothingHappens) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  Fill(*db, 100);  // 100 pages of about 2000: below 15 %
  nwtest::LogCapture logs;
  db->PerformStartupMaintenance();
  EXPECT_TRUE(logs.Find(nw::log::LogLevel::Debug, "About to vacuum").empty());
  // The checkpoint runs even when no vacuum is due, and it empties the log.
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "Checkpointed DB WAL file size is now: 0").size(), 1u);
  EXPECT_GT(nw::Must(db->Query("PRAGMA freelist_count")).at(0).Int(), 99);
}

TEST_F(MaintenanceTest, VacuumRefusedWhileATransactionIsOpen) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  Fill(*db, 1500);
  auto before = nwtest::Sqlite(File(), ".dump");
  // A read transaction is enough to make the vacuum refuse.
  auto tx = db->MustBegin(false);
  nwtest::LogCapture logs;
  db->PerformStartupMaintenance();
  // The refusal is only logged; the start-up maintenance does not raise, so the program can go on.
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error,
                      "could not perform a vacuum of the database: the database is in use by 1 connections")
                .size(),
            1u);
  EXPECT_TRUE(TempFolders().empty());
  tx.MustRollback();
  EXPECT_EQ(nwtest::Sqlite(File(), ".dump"), before);
}

TEST_F(MaintenanceTest, SizesAndMissingFiles) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  EXPECT_EQ(db->Size(), nw::Must(db->PageSize()) * nw::Must(db->PageCount()));
  EXPECT_GT(db->Size(), 0u);
  nwtest::LogCapture logs;
  // A missing file counts as size 0 with one warning that ends in the system's own error text.
  EXPECT_EQ(nw::database::GetSize(dir.File("nope")), 0);
  auto warns = logs.Find(nw::log::LogLevel::Warn, "Could not get file size for ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], testing::EndsWith("no such file or directory"));
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(db->Size(), 0u);
}

}  // namespace
