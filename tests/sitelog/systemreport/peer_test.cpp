// The archive and its files checked by real readers: unzip, zipinfo,
// python3's zipfile and csv, sqlite3, xmllint, base64; the host facts
// against free, df, lscpu and ip; the command line of the built program.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sitelog/systemreport/fakes.hpp"
#include "sitelog/systemreport/report.hpp"
#include "storage/database/sqlite.hpp"
#include "support/support.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace nw::systemreport {
namespace {

namespace fs = std::filesystem;
using nwtest::ShellQuote;

bool HaveAll(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (!nwtest::HaveTool(t)) return false;
  return true;
}

#define NEED_TOOLS(...)                                                                  \
  do {                                                                                   \
    if (!HaveAll({__VA_ARGS__})) NW_PEER_MISSING("needs " #__VA_ARGS__ " (unzip, libxml2-utils, sqlite3, python3)"); \
  } while (0)

// A child process whose command name holds a comma and a double quote.
struct OddlyNamedChild {
  explicit OddlyNamedChild(const std::string& dir) {
    path = dir + "/a,b\"c";
    fs::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
    char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = 0;
  }
  ~OddlyNamedChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string path;
  pid_t pid = 0;
};

struct PeerTest : ::testing::Test {
  nwtest::TempDir dir, out;

  void SetUp() override {
    NEED_TOOLS("unzip", "zipinfo", "xmllint", "sqlite3", "/usr/bin/python3", "base64");
    ASSERT_TRUE(WriteFile(dir.File("nodeward.json"), "{\n    \"ProxyURL\": \"http://op:pw@proxy:3128\"\n}", 0600));
    ASSERT_TRUE(WriteFile(dir.File("nodeward.log"), "line one\nline two\n", 0660));
    ASSERT_TRUE(WriteFile(dir.File("nodeward.log.1"), "older\n", 0660));
    ASSERT_TRUE(WriteFile(dir.File("nodeward.secrets.key"), "0123456789abcdef0123456789abcdef", 0600));
    ASSERT_TRUE(WriteFile(dir.File("settings.json"), "{\"apiKey\": \"k\"}", 0600));
    std::string sql = dir.File("nodeward.sqlite3");
    int st = 0;
    nwtest::Run("sqlite3 " + ShellQuote(sql) +
            " \"PRAGMA journal_mode=WAL; CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);"
            " INSERT INTO bucket VALUES ('privateKey.Cloud', X'2d2d2d2d2d424547494e'), ('version', '35');"
            " CREATE TABLE snapshots (id VARCHAR, type VARCHAR, data BLOB);"
            " INSERT INTO snapshots VALUES ('d1', 'Device', X'0102030405');\" >/dev/null",
        &st);
    ASSERT_EQ(st, 0);
  }

  Options Opts() {
    Options o;
    o.Folder = dir.path;
    o.Version = "3.272.0";
    o.CPUSample = std::chrono::milliseconds(200);
    o.LogWait = Nanos::zero();
    return o;
  }

  std::string Py(const std::string& script, const std::string& args, int* status) {
    std::string file = out.File("check.py");
    (void)WriteFile(file, script, 0600);
    return nwtest::Run("/usr/bin/python3 " + file + " " + args + " 2>&1", status);
  }
};

TEST_F(PeerTest, ArchiveAsReadersSeeIt) {
  OddlyNamedChild child(out.path);
  ASSERT_GT(child.pid, 0);
  auto path = Generator::New(Opts())->Generate(Context::Background(), "operator's text", INT64_MAX, true);
  ASSERT_TRUE(path) << path.error().Message();
  const std::string zip = ShellQuote(*path);
  int st = 0;

  auto test = nwtest::Run("unzip -t " + zip, &st);
  EXPECT_EQ(st, 0) << test;
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;

  auto info = nwtest::Run("zipinfo -v " + zip, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(info.find("compression method:                             stored"), std::string::npos);
  auto listing = nwtest::Run("zipinfo -1 " + zip, &st);
  for (const auto& line : Split(TrimSpace(listing), "\n")) {
    EXPECT_EQ(line.rfind("Server/", 0), 0u) << line;
    EXPECT_EQ(line.find("secrets.key"), std::string::npos);
    EXPECT_EQ(line.find("settings.json"), std::string::npos);
  }
  EXPECT_EQ(Split(TrimSpace(listing), "\n").front(), "Server/hardware_information.txt");

  // Times and modes as python3's zipfile reads them.
  const char* zipcheck = R"(import os, sys, time, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = []
own = {'Server/nodeward.json', 'Server/ServerConfigurationSheet.xml', 'Server/user_input.txt', 'Server/nodeward.sqlite3',
       'Server/ip.txt', 'Server/ss.txt', 'Server/timesync.txt', 'Server/EventLogs/system-journal.txt',
       'Server/EventLogs/service-journal.txt'}
for i in z.infolist():
    if i.compress_type != zipfile.ZIP_DEFLATED: bad.append('method ' + i.filename)
    mode = (i.external_attr >> 16) & 0o777
    if i.filename in own and mode != 0o600: bad.append('mode %s %o' % (i.filename, mode))
    if i.filename == 'Server/nodeward.log':
        if mode != 0o660: bad.append('log mode %o' % mode)
        t = time.localtime(os.stat(os.path.join(sys.argv[2], 'nodeward.log')).st_mtime)
        want = (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec - t.tm_sec % 2)
        if i.date_time != want: bad.append('time %s %s' % (i.date_time, want))
if z.testzip() is not None: bad.append('crc')
print('ok' if not bad else bad)
)";
  auto zc = Py(zipcheck, zip + " " + ShellQuote(dir.path), &st);
  EXPECT_EQ(TrimSpace(zc), "ok") << zc;

  ASSERT_EQ(nwtest::Run("cd " + ShellQuote(out.path) + " && unzip -q " + zip + " && echo done", &st), "done\n");
  const std::string server = out.File("Server");

  // The snapshot: whole, without the private key, the sealed rows as they were.
  std::string db = ShellQuote(server + "/nodeward.sqlite3");
  EXPECT_EQ(nwtest::Run("sqlite3 " + db + " 'PRAGMA integrity_check'"), "ok\n");
  EXPECT_EQ(nwtest::Run("sqlite3 " + db + " \"SELECT count(*) FROM bucket WHERE key LIKE 'privateKey.%'\""), "0\n");
  EXPECT_EQ(nwtest::Run("sqlite3 " + db + " \"SELECT hex(data) FROM snapshots\""), "0102030405\n");
  EXPECT_FALSE(fs::exists(server + "/nodeward.sqlite3-wal"));

  // The configuration without the proxy's password.
  auto cfg = *ReadFile(server + "/nodeward.json");
  EXPECT_EQ(cfg.find(":pw@"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("http://op:xxxxx@proxy:3128"), std::string::npos) << cfg;

  auto lint = nwtest::Run("xmllint --noout " + ShellQuote(server + "/ServerConfigurationSheet.xml") + " 2>&1 && echo valid", &st);
  EXPECT_EQ(lint, "valid\n");

  // The odd name stays one field for an RFC 4180 reader.
  const char* csvcheck = R"(import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='')))
assert rows[0] == ['PID', 'Process Name', 'Executable Path', 'Memory Usage (MiB)', 'CPU Usage (%)', 'Uptime'], rows[0]
assert all(len(r) == 6 for r in rows), [r for r in rows if len(r) != 6]
odd = [r for r in rows if r[0] == sys.argv[2]]
assert odd and odd[0][1] == 'a,b"c' and odd[0][2] == sys.argv[3], odd
print('ok')
)";
  auto cc = Py(csvcheck, ShellQuote(server + "/process_information.csv") + " " + std::to_string(child.pid) + " " + ShellQuote(child.path), &st);
  EXPECT_EQ(TrimSpace(cc), "ok") << cc;

  // The facts against the machine's own tools.
  auto hw = *ReadFile(server + "/hardware_information.txt");
  auto total = std::string(TrimSpace(nwtest::Run("free -b | awk '/^Mem:/ {print $2}'")));
  EXPECT_NE(hw.find("Total memory: " + std::string(total) + " bytes \n"), std::string::npos) << hw;
  auto disk = std::string(TrimSpace(nwtest::Run("df -B1 --output=size / | tail -1")));
  EXPECT_NE(hw.find("Total disk space: " + std::string(disk) + " bytes \n"), std::string::npos) << hw;
  if (nwtest::HaveTool("lscpu")) {
    auto model = std::string(TrimSpace(nwtest::Run("lscpu | sed -n 's/^Model name: *//p' | head -1")));
    if (!model.empty()) {
      EXPECT_NE(hw.find("Model Name: " + std::string(model) + "\n"), std::string::npos) << model;
    }
  }
  if (nwtest::HaveTool("ip")) {
    const std::string addrs = nwtest::Run("ip -o addr | awk '{print $4}'");
    for (const auto& a : Split(TrimSpace(addrs), "\n"))
      if (!a.empty()) {
        EXPECT_NE(hw.find("\tIPv6 or IPv4 addresses: " + a + "\n"), std::string::npos) << a;
      }
    EXPECT_TRUE(fs::exists(server + "/ip.txt"));
  }
}

TEST_F(PeerTest, APIAnswerDecodes) {
  auto b64 = Generator::New(Opts())->GenerateFromAPI(Context::Background(), "", std::nullopt);
  ASSERT_TRUE(b64) << b64.error().Message();
  ASSERT_TRUE(WriteFile(out.File("answer.b64"), *b64, 0600));
  int st = 0;
  auto list = nwtest::Run("base64 -d " + ShellQuote(out.File("answer.b64")) + " > " + ShellQuote(out.File("a.zip")) + " && unzip -l " +
                      ShellQuote(out.File("a.zip")),
                  &st);
  EXPECT_EQ(st, 0) << list;
  EXPECT_NE(list.find("Server/db_info.txt"), std::string::npos) << list;
  EXPECT_NE(list.find("Server/nodeward.log"), std::string::npos);
  EXPECT_EQ(list.find("Server/nodeward.sqlite3"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_NE(e.path().extension(), ".zip") << e.path();
}

TEST_F(PeerTest, CommandLineReport) {
  const std::string bin = NW_BINARY_DIR "/bin/nodeward";
  ASSERT_TRUE(fs::exists(bin)) << bin;
  int st = 0;
  auto text = nwtest::Run(bin + " -datadir " + ShellQuote(dir.path) + " -report -includedb 2>&1", &st);
  ASSERT_TRUE(WIFEXITED(st)) << text;
  EXPECT_EQ(WEXITSTATUS(st), 0) << text;
  std::string archive;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().extension() == ".zip") archive = e.path();
  ASSERT_FALSE(archive.empty()) << text;
  std::string name = fs::path(archive).filename();
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(name.rfind("nodeward_20", 0), 0u);
  char abs[PATH_MAX];
  ASSERT_NE(::realpath(archive.c_str(), abs), nullptr);
  EXPECT_NE(text.find(std::string("Report generation complete. Report saved to: ") + abs), std::string::npos) << text;
  auto listing = nwtest::Run("zipinfo -1 " + ShellQuote(archive));
  EXPECT_NE(listing.find("Server/nodeward.sqlite3\n"), std::string::npos) << listing;
  EXPECT_EQ(nwtest::Run("unzip -tq " + ShellQuote(archive) + " >/dev/null && echo ok"), "ok\n");
}

}  // namespace
}  // namespace nw::systemreport
