/*
 * Drives the start-up helpers of nw::app against real temporary folders. Each test puts the files
 * a helper looks for into a TempDir of its own, calls the helper, and checks what is left on disk
 * together with the value or error returned. Where log lines matter, a LogCapture is made before
 * the call under test and its entries are compared afterwards. The last test runs one start step
 * through its whole life: start, the handler handed out, stop, and silence after the stop.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/program.hpp"
#include "app/startup.hpp"
#include "host/config/config.hpp"
#include "log/log.hpp"
#include "storage/database/open.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace {

// Owns one folder for the length of a test. File only joins a path and creates nothing, so it also
// serves for names expected to be missing.
struct TempDir {
  TempDir() : path(nwtest::MakeTempFolder("nwapp")) {}
  // The mode goes back to 0755 before the removal, because deleting entries needs write and search
  // permission on their folder.
  ~TempDir() {
    ::chmod(path.c_str(), 0755);
    fs::remove_all(path);
  }
  std::string File(const std::string& n) const { return path + "/" + n; }
  // ASSERT_TRUE returns from Touch alone: a failed write fails the test, but the calling test body
  // goes on.
  void Touch(const std::string& n) const { ASSERT_TRUE(nw::WriteFile(File(n), "x", 0600)); }
  std::string path;
};

}  // namespace

TEST(HandleReset, DeletesTheDatabaseFilesAndTheMarker) {
  TempDir d;
  d.Touch("resetNW");
  d.Touch("nodeward.sqlite3");
  d.Touch("keep.txt");
  nwtest::LogCapture cap;
  nw::app::HandleReset(d.path);
  EXPECT_FALSE(fs::exists(d.File("resetNW")));
  EXPECT_FALSE(fs::exists(d.File("nodeward.sqlite3")));
  EXPECT_TRUE(fs::exists(d.File("keep.txt")));
  std::vector<std::string> lines;
  for (const auto& e : cap.Entries()) lines.push_back(std::string(EnumName(e.Level)) + " " + e.Message);
  // The whole list is compared, so order counts and an extra line fails too. Only the main
  // database file was created, hence one warning each for the -wal and -shm files.
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO Deleting DB and resetNW files",
                                             "WARN could not delete nodeward.sqlite3-wal file",
                                             "WARN could not delete nodeward.sqlite3-shm file"}));
}

TEST(HandleReset, NoMarkerOrAnUnreadableOneDeletesNothing) {
  TempDir d;
  // A database without a marker is the ordinary start and must be left alone.
  d.Touch("nodeward.sqlite3");
  nw::app::HandleReset(d.path);
  EXPECT_TRUE(fs::exists(d.File("nodeward.sqlite3")));
  // A marker that cannot be looked at deletes nothing and says why. A
  // regular file given as the folder fails the look with ENOTDIR, for root
  // too.
  nwtest::LogCapture cap;
  ASSERT_TRUE(nw::WriteFile(d.File("not-a-folder"), "", 0600));
  nw::app::HandleReset(d.File("not-a-folder"));
  EXPECT_TRUE(fs::exists(d.File("nodeward.sqlite3")));
  EXPECT_TRUE(fs::exists(d.File("not-a-folder")));
  std::vector<std::string> lines;
  for (const auto& e : cap.Entries()) lines.push_back(std::string(EnumName(e.Level)) + " " + e.Message);
  EXPECT_EQ(lines, (std::vector<std::string>{"ERROR could not check for the resetNW file: not a directory"}));
  // A folder that cannot be searched is the same (root can search any).
  if (::geteuid() != 0) {
    fs::create_directory(d.File("locked"));
    // Both files exist, so a reset that went on after the failed look would have something to
    // delete.
    ASSERT_TRUE(nw::WriteFile(d.File("locked/resetNW"), "", 0600));
    ASSERT_TRUE(nw::WriteFile(d.File("locked/nodeward.sqlite3"), "", 0600));
    ::chmod(d.File("locked").c_str(), 0);
    nw::app::HandleReset(d.File("locked"));
    ::chmod(d.File("locked").c_str(), 0755);
    // The mode is restored before this check, since nothing below a folder of mode 0 can be looked
    // up.
    EXPECT_TRUE(fs::exists(d.File("locked/nodeward.sqlite3")));
  }
}

TEST(ProxyHandOver, ReadsAndAlwaysDeletes) {
  // An empty file still gives a value, the empty string, while a trailing line feed gets the
  // content refused.
  struct Case {
    const char* content;
    bool want;
  } cases[] = {{"http://proxy:3128", true},
               {"http://proxy:3128\n", false},
               {"", true},
               {"user:pwSECRET@proxy:3128\n", false}};
  for (const auto& c : cases) {
    TempDir d;
    nwtest::LogCapture cap;
    ASSERT_TRUE(nw::WriteFile(d.File(nw::kProxyFileName), c.content, 0600));
    auto got = nw::app::Proxy(d.path);
    EXPECT_EQ(got.has_value(), c.want) << c.content;
    if (got) {
      EXPECT_EQ(*got, c.content);
    }
    EXPECT_FALSE(fs::exists(d.File(nw::kProxyFileName)));
    // The last row carries SECRET in its text, so a message quoting the refused content is caught
    // here.
    for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  }
  TempDir none;
  EXPECT_FALSE(nw::app::Proxy(none.path));
}

TEST(DataFolder, FromTheFileBesideTheExecutable) {
  TempDir d;
  // Without the file, the folder passed in is itself the answer.
  EXPECT_EQ(nw::app::DataFolder(d.path), d.path);
  ASSERT_TRUE(nw::WriteFile(d.File("dataFolder"), "/var/lib/nodeward\n", 0644));
  EXPECT_EQ(nw::app::DataFolder(d.path), "/var/lib/nodeward");
  ASSERT_TRUE(nw::WriteFile(d.File("dataFolder"), "  \n", 0644));
  EXPECT_EQ(nw::app::DataFolder(d.path), "");  // white space only: the change of folder then fails
}

TEST(RemoveBundlesDir, RemovesOrSaysWhy) {
  TempDir d;
  auto missing = nw::app::RemoveBundlesDir(d.path);
  ASSERT_FALSE(missing);
  // rfind(text, 0) == 0 means "begins with". The part after the last colon is left open.
  EXPECT_EQ(missing.error().Message().rfind("bundles dir '" + d.File("bundles") + "' does not exist: ", 0), 0u);
  // Nested folders show that the removal is recursive.
  fs::create_directories(d.File("bundles/a/b"));
  EXPECT_TRUE(nw::app::RemoveBundlesDir(d.path));
  EXPECT_FALSE(fs::exists(d.File("bundles")));
}

// The system-log step of a provisioned start: started with its log lines,
// a failed self-update check recorded once, the handler following changes
// and handed to the later steps, and joined at stop.
TEST(SystemLogStep, StartsTheHandlerAndRecordsAFailedUpdateCheck) {
  struct Case {
    std::optional<std::string> updateError;
    size_t entries;
  } cases[] = {{std::nullopt, 0}, {"could not reach the update server: timeout", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updateError.value_or("no error"));
    TempDir d;
    nw::database::SetCurrentProgramDBVersion(40);
    auto db = nw::database::MustOpenCreateDB(d.path);
    auto store = nw::eventsource::Handler::New(db);
    nw::types::MustAddEntityTypes(*store);
    auto cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", {}, d.path);
    auto proxies = nw::httpproxy::Handler::New(cfg);
    nwtest::LogCapture cap;
    std::shared_ptr<nw::systemlog::Handler> handler;
    // The step reads its inputs through a callable and hands the handler out through the pointer,
    // which is null until start has run.
    auto step = nw::app::SystemLogStep(
        [&] {
          return nw::app::SystemLogInputs{store, "site-1", proxies, c.updateError};
        },
        &handler);
    EXPECT_EQ(step.name, "start the system log");
    ASSERT_TRUE(step.start(nw::Context::Background()));
    ASSERT_TRUE(handler);
    auto page = handler->GetLogs(0, 10);
    ASSERT_EQ(page.Entries.size(), c.entries);
    if (c.entries) {
      EXPECT_EQ(page.Entries[0].Why, nw::types::LogEntryWhy::NODEWARD_UPDATE_FAILED);
      EXPECT_EQ(page.Entries[0].What->at("errorText"), *c.updateError);
      EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "NW update failed: ").size(), 1u);
    }
    EXPECT_EQ(cap.Find(nw::log::LogLevel::Debug, "Starting systemLogHandler...").size(), 1u);
    EXPECT_EQ(cap.Find(nw::log::LogLevel::Debug, "SystemLogHandler was started").size(), 1u);
    step.stop(std::chrono::seconds(5));
    // Joined: the handler's threads are gone, nothing follows the store.
    nw::types::Device dev;
    dev.DeviceID = "ACCC8E000001";
    dev.IP = "10.0.0.1";
    dev.PresentationURL = "http://10.0.0.1/";
    // A device committed after the stop must add no entry, so Total stays at the 0 or 1 seen
    // before.
    auto tx = store->MustBegin(true);
    tx.MustPut(dev);
    tx.MustCommit();
    EXPECT_EQ(handler->GetLogs(0, 10).Total, static_cast<int64_t>(c.entries));
  }
}
