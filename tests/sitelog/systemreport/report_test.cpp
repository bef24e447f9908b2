#include "sitelog/systemreport/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/platform/sysinfo.hpp"
#include "sitelog/systemreport/fakes.hpp"
#include "storage/database/sqlite.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::systemreport {
namespace {

namespace fs = std::filesystem;
using nw::log::LogLevel;

void MakeTables(database::Conn* c, size_t blobBytes) {
  ASSERT_TRUE(c->Exec("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(c->Exec("CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB); CREATE UNIQUE INDEX bucket_key ON bucket (key)"));
  for (const char* k : {"privateKey.Cloud", "privateKey.MQTT", "privateKey.Server", "privateKey.CA", "proxyPassword"})
    ASSERT_TRUE(c->Exec("INSERT INTO bucket (key, value) VALUES (?, ?)", {k, database::Value::Blob(std::string("-----BEGIN SECRET ") + k)}));
  ASSERT_TRUE(c->Exec("INSERT INTO bucket (key, value) VALUES ('version', '35')"));
  ASSERT_TRUE(c->Exec("CREATE TABLE filler (b BLOB)"));
  if (blobBytes) {
    ASSERT_TRUE(c->Exec("INSERT INTO filler VALUES (zeroblob(?))", {static_cast<int64_t>(blobBytes)}));
  }
  // Written through to the database file: the live files' total is then
  // about the database's size.
  ASSERT_TRUE(c->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// A database as the service keeps it: WAL, the key/value table with
// private keys beside ordinary rows. The connection stays open, as the
// running service's does (and keeps the "-wal" and "-shm" files).
std::unique_ptr<database::Conn> MakeDatabase(const std::string& path, size_t blobBytes = 0) {
  auto c = database::Conn::Open(path);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  MakeTables(c->get(), blobBytes);
  return std::move(*c);
}

void Sized(const std::string& path, off_t size) {
  std::ofstream(path).close();
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

struct ReportTest : ::testing::Test {
  nwtest::TempDir dir;
  std::shared_ptr<nwtest::FakeFacts> facts = std::make_shared<nwtest::FakeFacts>();
  std::shared_ptr<nwtest::FakeRunner> runner = std::make_shared<nwtest::FakeRunner>();
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();

  void SetUp() override {
    runner->AnswerAll();
    facts->processes = {{.PID = 7, .Name = "nodeward", .Executable = "/opt/nodeward/nodeward", .ResidentBytes = 1u << 24,
                         .CPUPercent = 3, .CreateTimeMs = 0}};
    ASSERT_TRUE(WriteFile(dir.File("nodeward.json"),
                          "{\n    \"Ports\": {\n        \"API\": 37443\n    },\n    \"ProxyURL\": \"http://op:s3cret@proxy:3128\"\n}", 0600));
  }

  Options Opts(bool tools = true) {
    Options o;
    o.Folder = dir.path;
    o.Version = "3.272.0";
    o.Time = time;
    o.Facts = facts;
    o.Runner = runner;
    o.DiagnosticTools = tools;
    o.InstallPath = [] { return Result<std::string>("/opt/nodeward"); };
    o.LogWait = Nanos::zero();
    return o;
  }
  std::shared_ptr<Generator> Gen(bool tools = true) { return Generator::New(Opts(tools)); }

  // The folder's entries other than the ones the test made.
  std::vector<std::string> Archives() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".zip") out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool LeftoverWorkFolders() {
    for (const auto& e : fs::directory_iterator(dir.path))
      if (e.path().filename().string().rfind(".systemreport-", 0) == 0) return true;
    return false;
  }
};

TEST_F(ReportTest, EntriesNamesModesAndOrder) {
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log"), "main log\n", 0660));
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log.1"), "older\n", 0660));
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log.err"), "stderr\n", 0660));
  ASSERT_TRUE(WriteFile(dir.File("nodeward.secrets.key"), "KEY", 0600));
  ASSERT_TRUE(WriteFile(dir.File("settings.json"), "{\"pin\": \"1234\"}", 0600));
  auto db = MakeDatabase(dir.File("nodeward.sqlite3"));
  nwtest::LogCapture logs;

  auto path = Gen()->Generate(Context::Background(), "the camera in hall 2 drops", INT64_MAX, false);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(path->front(), '/');
  std::string name = path->substr(path->rfind('/') + 1);
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(name.rfind("nodeward_", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto entries = nwtest::ReadZip(*path);
  EXPECT_EQ(nwtest::Names(entries),
            (std::vector<std::string>{"Server/hardware_information.txt", "Server/process_information.csv", "Server/nodeward.json",
                                      "Server/ServerConfigurationSheet.xml", "Server/ip.txt", "Server/ss.txt",
                                      "Server/timesync.txt", "Server/EventLogs/system-journal.txt",
                                      "Server/EventLogs/service-journal.txt", "Server/db_info.txt", "Server/user_input.txt",
                                      "Server/nodeward.log", "Server/nodeward.log.1", "Server/nodeward.log.err"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_TRUE(S_ISREG(e.mode)) << e.name;
    bool own = e.name != "Server/hardware_information.txt" && e.name != "Server/process_information.csv" &&
               e.name.rfind("Server/nodeward.log", 0) != 0;
    EXPECT_EQ(e.mode & 0777, own ? 0600u : (e.name.find(".log") != std::string::npos ? 0660u : 0644u)) << e.name;
    EXPECT_EQ(e.data.find("s3cret"), std::string::npos) << e.name;
    EXPECT_EQ(e.data.find("KEY"), std::string::npos) << e.name;
  }
  EXPECT_EQ(entries[2].data, "{\n    \"Ports\": {\n        \"API\": 37443\n    },\n    \"ProxyURL\": \"http://op:xxxxx@proxy:3128\"\n}");
  EXPECT_EQ(entries[10].data, "the camera in hall 2 drops");
  EXPECT_EQ(entries[11].data, "main log\n");
  auto dbInfo = entries[9].data;
  EXPECT_EQ(dbInfo.rfind("Database files were not added to report, files sizes were:\nnodeward.sqlite3 --- ", 0), 0u) << dbInfo;
  EXPECT_NE(dbInfo.find("\nnodeward.sqlite3-wal --- "), std::string::npos) << dbInfo;
  // The config's time is the file's own.
  struct stat cfg{};
  ::stat(dir.File("nodeward.json").c_str(), &cfg);
  EXPECT_EQ(entries[2].mtime / 2, cfg.st_mtime / 2);  // zip times have 2 s steps

  EXPECT_TRUE(logs.Has("Running system report generator... "));
  EXPECT_TRUE(logs.Has("Report generation complete. Report saved to: " + *path));
  EXPECT_FALSE(LeftoverWorkFolders());
  EXPECT_EQ(Archives(), std::vector<std::string>{name});
}

TEST_F(ReportTest, DatabaseSnapshotWithoutSecrets) {
  auto service = MakeDatabase(dir.File("nodeward.sqlite3"));
  // A row still in the write-ahead log is part of the snapshot.
  ASSERT_TRUE(service->Exec("INSERT INTO bucket (key, value) VALUES ('late', 'x')"));
  ASSERT_GT(*platform::FileSize(dir.File("nodeward.sqlite3-wal")), 0u);
  auto path = Gen(false)->Generate(Context::Background(), "", INT64_MAX, true);
  ASSERT_TRUE(path) << path.error().Message();
  auto entries = nwtest::ReadZip(*path);
  std::vector<std::string> names = nwtest::Names(entries);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Server/nodeward.sqlite3"), 1);
  for (const auto& n : names) {
    EXPECT_EQ(n.find("-wal"), std::string::npos);
    EXPECT_EQ(n.find("-shm"), std::string::npos);
    EXPECT_NE(n, "Server/db_info.txt");
    EXPECT_NE(n, "Server/user_input.txt");
  }
  auto db = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "Server/nodeward.sqlite3"; });
  ASSERT_NE(db, entries.end());
  EXPECT_EQ(db->data.find("-----BEGIN SECRET"), std::string::npos) << "a secret row left bytes in the copy";
  nwtest::TempDir out;
  ASSERT_TRUE(WriteFile(out.File("copy.sqlite3"), db->data, 0600));
  auto c = database::Conn::Open(out.File("copy.sqlite3"));
  ASSERT_TRUE(c);
  auto rows = (*c)->Query("SELECT key FROM bucket ORDER BY key");
  ASSERT_TRUE(rows);
  std::vector<std::string> keys;
  while (rows->Next()) keys.push_back(rows->Text(0));
  EXPECT_EQ(keys, (std::vector<std::string>{"late", "version"}));
  auto check = (*c)->Query("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->Next());
  EXPECT_EQ(check->Text(0), "ok");
  // The live database is untouched.
  auto live = database::Conn::OpenReadOnly(dir.File("nodeward.sqlite3"));
  auto n = (*live)->Query("SELECT count(*) FROM bucket");
  ASSERT_TRUE(n && n->Next());
  EXPECT_EQ(n->Int(0), 7);
}

// Every row that holds key material or a secret, in clear as an older
// version wrote it: by the owner's list or by the name rule, none reaches
// the archive.
TEST_F(ReportTest, DatabaseSnapshotErasesEveryListedAndNamedSecret) {
  auto service = MakeDatabase(dir.File("nodeward.sqlite3"));
  const std::vector<std::string> rows = {"RemoteAccess.PrivateKey", "RemoteAccess.PrivateKeyTemp", "upgrader.secret",
                                         "cloud.AccessToken",       "opaque.material",             "site.Passphrase"};
  for (const auto& k : rows)
    ASSERT_TRUE(service->Exec("INSERT INTO bucket (key, value) VALUES (?, ?)",
                              {k, database::Value::Blob("-----BEGIN PRIVATE KEY----- in clear " + k)}));
  Options o = Opts(false);
  o.SecretKeys = {"opaque.material"};  // a name that says nothing: listed by its owner
  auto path = Generator::New(std::move(o))->Generate(Context::Background(), "", INT64_MAX, true);
  ASSERT_TRUE(path) << path.error().Message();
  auto entries = nwtest::ReadZip(*path);
  auto db = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "Server/nodeward.sqlite3"; });
  ASSERT_NE(db, entries.end());
  for (const auto& e : entries) EXPECT_EQ(e.data.find("in clear"), std::string::npos) << e.name;
  nwtest::TempDir out;
  ASSERT_TRUE(WriteFile(out.File("copy.sqlite3"), db->data, 0600));
  auto c = database::Conn::Open(out.File("copy.sqlite3"));
  ASSERT_TRUE(c);
  auto keys = (*c)->Query("SELECT key FROM bucket ORDER BY key");
  ASSERT_TRUE(keys);
  std::vector<std::string> kept;
  while (keys->Next()) kept.push_back(keys->Text(0));
  EXPECT_EQ(kept, std::vector<std::string>{"version"});
}

TEST_F(ReportTest, LogBudget) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t max;
    bool includeDB;
    int64_t dbBytes;
    std::vector<int64_t> logs;  // nodeward.log, .1, .2, ...
    size_t packed;
  } cases[] = {
      // 95 % of 100 MiB less a 30 MiB database: 65 MiB of logs.
      {"database share", 100 * MiB, true, 30 * MiB, {40 * MiB, 20 * MiB, 10 * MiB, 1}, 2},
      {"without the database", 100 * MiB, false, 30 * MiB, {40 * MiB, 20 * MiB, 10 * MiB, 1}, 4},
      {"first log too large", 1000, false, 0, {951, 1}, 0},
      {"exactly the budget", 1000, false, 0, {900, 50, 1}, 2},
      {"maximum 0: only empty logs", 0, false, 0, {0, 0, 1, 0}, 2},
      {"negative maximum", -5, false, 0, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nwtest::TempDir d;
    dir.path.swap(d.path);  // a fresh folder per case
    std::unique_ptr<database::Conn> db;
    if (c.dbBytes) db = MakeDatabase(dir.File("nodeward.sqlite3"), static_cast<size_t>(c.dbBytes));
    for (size_t i = 0; i < c.logs.size(); ++i)
      Sized(dir.File(i == 0 ? "nodeward.log" : Sprintf("nodeward.log.%d", i)), c.logs[i]);
    auto path = Gen(false)->Generate(Context::Background(), "", c.max, c.includeDB);
    ASSERT_TRUE(path) << path.error().Message();
    auto names = nwtest::Names(nwtest::ReadZip(*path));
    size_t logs = std::count_if(names.begin(), names.end(), [](const auto& n) { return n.rfind("Server/nodeward.log", 0) == 0; });
    EXPECT_EQ(logs, c.packed);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Server/nodeward.sqlite3"), c.includeDB ? 1 : 0);
    dir.path.swap(d.path);
  }
}

TEST_F(ReportTest, SharesAndLimitsInSinglePrecision) {
  EXPECT_EQ(LogLimit(104857600, 0), 99614720);
  EXPECT_EQ(LogLimit(0, 0), 0);
  EXPECT_EQ(LogLimit(INT64_MAX, 0), static_cast<int64_t>(static_cast<float>(INT64_MAX) * 0.95f));
  EXPECT_TRUE(DatabaseFits(int64_t{1} << 40, INT64_MAX));
  EXPECT_TRUE(DatabaseFits(41943039, 104857600));
  EXPECT_FALSE(DatabaseFits(41943040, 104857600));
}

TEST_F(ReportTest, APIMaximumIsTheArchiveSize) {
  // Small enough to fit 95 % of any archive made here.
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log"), "x", 0600));
  auto gen = Gen();
  auto whole = gen->GenerateFromAPI(Context::Background(), "text", INT64_MAX);
  ASSERT_TRUE(whole) << whole.error().Message();
  auto bytes = Base64Decode(*whole);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(whole->size() % 4, 0u);
  const int64_t size = static_cast<int64_t>(bytes->size());
  EXPECT_TRUE(Archives().empty());

  auto exact = gen->GenerateFromAPI(Context::Background(), "text", size);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(Base64Decode(*exact)->size(), bytes->size());
  auto over = gen->GenerateFromAPI(Context::Background(), "text", size - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), Sprintf("encoded file too large: %d bytes, %d maximum", size, size - 1));
  EXPECT_TRUE(Archives().empty());
  EXPECT_FALSE(LeftoverWorkFolders());
}

TEST_F(ReportTest, APIWithoutMaximumAndAtZero) {
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log"), "", 0600));
  auto db = MakeDatabase(dir.File("nodeward.sqlite3"));
  auto gen = Gen(false);
  auto b64 = gen->GenerateFromAPI(Context::Background(), "", std::nullopt);
  ASSERT_TRUE(b64);
  auto names = nwtest::Names([&] {
    nwtest::TempDir t;
    (void)WriteFile(t.File("a.zip"), *Base64Decode(*b64), 0600);
    return nwtest::ReadZip(t.File("a.zip"));
  }());
  // The API never packs the database.
  EXPECT_NE(std::find(names.begin(), names.end(), "Server/db_info.txt"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Server/nodeward.sqlite3"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Server/nodeward.log"), names.end());

  auto zero = gen->GenerateFromAPI(Context::Background(), "", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message().rfind("encoded file too large: ", 0), 0u);
  EXPECT_NE(zero.error().Message().find(" bytes, 0 maximum"), std::string::npos);
}

TEST_F(ReportTest, APIRemovesOnlyItsOwnArchive) {
  for (const char* n : {"nodeward_2024-05-01_14-03-09.zip", "nodeward_2023-01-01_00-00-00.zip", "nodeward_notes.zip"})
    ASSERT_TRUE(WriteFile(dir.File(n), "earlier", 0600));
  ASSERT_TRUE(Gen()->GenerateFromAPI(Context::Background(), "", std::nullopt));
  EXPECT_EQ(Archives(), (std::vector<std::string>{"nodeward_2023-01-01_00-00-00.zip", "nodeward_2024-05-01_14-03-09.zip",
                                                  "nodeward_notes.zip"}));
}

TEST_F(ReportTest, UnreadableMainLogFailsTheReport) {
  // Not followed out of the folder: as unreadable as a file without rights
  // (which a test running as root could still read).
  ASSERT_EQ(::symlink("/etc/hostname", dir.File("nodeward.log").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log.1"), "x", 0600));
  auto gen = Gen(false);
  auto r = gen->Generate(Context::Background(), "", INT64_MAX, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("unable to add nodeward.log to .zip file: open nodeward.log: ", 0), 0u) << r.error().Message();
  // The command line keeps what was packed up to there, a readable archive.
  auto left = Archives();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(nwtest::Names(nwtest::ReadZip(dir.File(left[0]))).size(), 5u);
  ASSERT_TRUE(fs::remove(dir.File(left[0])));

  auto api = gen->GenerateFromAPI(Context::Background(), "", std::nullopt);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().Message(), "could not create zip file");
  EXPECT_TRUE(Archives().empty());
  EXPECT_FALSE(LeftoverWorkFolders());
}

TEST_F(ReportTest, MissingSourcesAreLoggedAndLeftOut) {
  ASSERT_TRUE(fs::remove(dir.File("nodeward.json")));
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log"), "x", 0600));
  runner->answers.clear();  // no tool installed
  nwtest::LogCapture logs;
  auto path = Gen()->Generate(Context::Background(), "", INT64_MAX, false);
  ASSERT_TRUE(path);
  EXPECT_EQ(nwtest::Names(nwtest::ReadZip(*path)),
            (std::vector<std::string>{"Server/hardware_information.txt", "Server/process_information.csv",
                                      "Server/ServerConfigurationSheet.xml", "Server/db_info.txt", "Server/nodeward.log"}));
  EXPECT_TRUE(logs.Has("Unable to add config file to .zip file: "));
  EXPECT_TRUE(logs.Has("Unable to add ip file to .zip file: "));
  EXPECT_TRUE(logs.Has("Unable to add service event file to .zip file: "));
  // No text, no file: the attempt is logged.
  EXPECT_TRUE(logs.Has("Unable to add user input file to .zip file: "));
  EXPECT_EQ(logs.Find(LogLevel::Error, "Could not get ip data: ").size(), 1u);
}

TEST_F(ReportTest, ConcurrentReportsNeverClash) {
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log"), "x", 0600));
  auto gen = Gen(false);
  Result<std::string> a = Err("not run"), b = Err("not run");
  std::thread ta([&] { a = gen->Generate(Context::Background(), "first", INT64_MAX, false); });
  std::thread tb([&] { b = gen->Generate(Context::Background(), "second", INT64_MAX, false); });
  // The clock stands still: the second report's name is taken, and it
  // waits a second on the clock for a name of its own.
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(1)));
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Archives().size(), 2u);
  auto texts = [](const std::string& p) {
    for (const auto& e : nwtest::ReadZip(p))
      if (e.name == "Server/user_input.txt") return e.data;
    return std::string();
  };
  EXPECT_EQ(texts(*a), "first");
  EXPECT_EQ(texts(*b), "second");
}

TEST_F(ReportTest, WaitsOnTheClockBeforeTheLogs) {
  ASSERT_TRUE(WriteFile(dir.File("nodeward.log"), "x", 0600));
  auto o = Opts(false);
  o.LogWait = std::chrono::seconds(1);
  auto gen = Generator::New(o);
  Result<std::string> r = Err("not run");
  std::thread t([&] { r = gen->Generate(Context::Background(), "", INT64_MAX, false); });
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(1)));
  t.join();
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(WalkFiles, LexicalOrderFoldersFirst) {
  nwtest::TempDir d;
  for (const char* f : {"nodeward.log.err", "nodeward.log", "nodeward.log.2", "nodeward.log.1", "other.log", "xnodeward.log"})
    ASSERT_TRUE(WriteFile(d.File(f), "", 0600));
  fs::create_directories(d.File("nodeward.logs/b"));
  ASSERT_TRUE(WriteFile(d.File("nodeward.logs/a"), "", 0600));
  auto w = walkFiles(d.path, "nodeward.log");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::string>{"nodeward.log", "nodeward.log.1", "nodeward.log.2", "nodeward.log.err", "nodeward.logs",
                                          "nodeward.logs/a", "nodeward.logs/b"}));
  EXPECT_FALSE(walkFiles(d.File("missing"), "x"));
}

TEST(ReportName, LocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(createSystemReportFilename(FromUnixNano(1714572189LL * 1000000000LL)), "nodeward_2024-05-01_14-03-09.zip");
}

}  // namespace
}  // namespace nw::systemreport
