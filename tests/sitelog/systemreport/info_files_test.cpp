#include "sitelog/systemreport/info_files.hpp"

#include <net/if.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "sitelog/systemreport/fakes.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

namespace nw::systemreport {
namespace {

using nw::log::LogLevel;

void UseUTC() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

platform::ProcessFacts Proc(int32_t pid, std::optional<std::string> name, std::optional<uint64_t> rss = 5u << 20) {
  return {.PID = pid, .Name = std::move(name), .Executable = "/usr/bin/x", .ResidentBytes = rss, .CPUPercent = 1.4,
          .CreateTimeMs = 1767603600LL * 1000 - (3 * 3600 + 25 * 60 + 7) * 1000 - 300};
}

TEST(ProcessInformation, CSVRowsAndOrder) {
  nwtest::FakeFacts facts;
  facts.processes = {Proc(1, "init"), Proc(2, std::nullopt), Proc(3, "Zeta", std::nullopt), Proc(4, "a,b\"c"), Proc(5, "")};
  nwtest::FakeTime time;
  auto procs = GatherProcessInfo(facts, time.Now());
  ASSERT_EQ(procs.size(), 5u);
  // Descending byte order: lower-case initials before upper-case ones.
  EXPECT_EQ(procs[0].ProcessName, "init");
  EXPECT_EQ(procs[1].ProcessName, "a,b\"c");
  EXPECT_EQ(procs[2].ProcessName, "Zeta");
  EXPECT_EQ(ProcessInformationText(procs),
            "PID,Process Name,Executable Path,Memory Usage (MiB),CPU Usage (%),Uptime\n"
            "1,\"init\",\"/usr/bin/x\",5,1,3h25m7s\n"
            "4,\"a,b\"\"c\",\"/usr/bin/x\",5,1,3h25m7s\n"
            "3,\"Zeta\",\"/usr/bin/x\",,1,3h25m7s\n");

  nwtest::LogCapture logs;
  facts.processesErr = Error("permission denied");
  EXPECT_TRUE(GatherProcessInfo(facts, time.Now()).empty());
  EXPECT_EQ(logs.Find(LogLevel::Warn, "Unable to get system processes: permission denied").size(), 1u);
}

TEST(ProcessInformation, FileMode) {
  nwtest::TempDir dir;
  CreateProcessInformationFile({}, dir.File("p.csv"));
  EXPECT_EQ(*ReadFile(dir.File("p.csv")), "PID,Process Name,Executable Path,Memory Usage (MiB),CPU Usage (%),Uptime\n");
  EXPECT_EQ(ModeOf(dir.File("p.csv")), 0644u);
  nwtest::LogCapture logs;
  CreateProcessInformationFile({}, dir.File("missing/p.csv"));
  EXPECT_TRUE(logs.Has("Error creating processes information output file: "));
}

TEST(HardwareInformation, TextLayout) {
  UseUTC();
  nwtest::FakeFacts facts;
  platform::NetInterface lo, eth;
  lo.Name = "lo";
  lo.Flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  lo.IPv4 = {{0x7F000001, 0xFF000000}};
  eth.Name = "eth0";
  eth.Flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
  eth.HardwareAddr = {0x00, 0x40, 0x8c, 0xAB, 0x0c, 0x01};
  facts.interfaces = {lo, eth};
  nwtest::FakeTime time;
  auto hw = GatherHardwareInfo(Context::Background(), facts);
  EXPECT_EQ(HardwareInformationText(hw, time.Now()),
            "Generated Mon, 05 Jan 2026 09:00:00 UTC\n\n"
            "OS : linux\nPlatform: Debian GNU/Linux 12 (bookworm)\nHostname: site-pc\nUptime: 1h2m5s\n"
            "Number of processes running: 42\nHost ID(uuid): 3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n"
            "\n-------- Memory information --------\nTotal memory: 8000 bytes \nFree memory: 2000 bytes\n"
            "Percentage used memory: 62.50%\n"
            "\n-------- Disk information --------\nTotal disk space: 1000 bytes \nUsed disk space: 600 bytes\n"
            "Free disk space: 400 bytes\nPercentage disk space usage: 60.00%\n"
            "\n-------- CPU information --------\nModel Name: Test CPU\nVendorID: GenuineIntel\nFamily: 6\n"
            "Speed: 2400.00 MHz \nCurrent CPU utilization: [0] 12.50%\nCurrent CPU utilization: [1] 50.00%\n"
            "\n-------- Network Interfaces --------\n"
            "\nInterface Name: lo\n\tInterface behavior or flags: up|loopback|running\n\tIPv6 or IPv4 addresses: 127.0.0.1/8\n"
            "\nInterface Name: eth0\n\tHardware(MAC) Address: 00:40:8c:ab:0c:01\n"
            "\tInterface behavior or flags: up|broadcast|multicast\n");
}

TEST(HardwareInformation, FailedSourcesLeaveTheirFieldsEmpty) {
  nwtest::FakeFacts facts;
  facts.memoryErr = facts.diskErr = facts.cpuErr = facts.utilErr = facts.hostErr = facts.ifErr = Error("boom");
  nwtest::LogCapture logs;
  auto hw = GatherHardwareInfo(Context::Background(), facts);
  for (const char* what : {"memory", "disk", "CPU", "CPU utilization", "host", "network interfaces"})
    EXPECT_EQ(logs.Find(LogLevel::Warn, Sprintf("Unable to get system %s information: boom", what)).size(), 1u) << what;
  EXPECT_EQ(hw.OS, "linux");
  EXPECT_EQ(hw.TotalMem, 0u);
  EXPECT_TRUE(hw.CPUUtilization.empty());
  nwtest::FakeTime time;
  auto text = HardwareInformationText(hw, time.Now());
  EXPECT_NE(text.find("\nHostname: \n"), std::string::npos);
  EXPECT_NE(text.find("\nModel Name: \n"), std::string::npos);
  // No processor at all: the processor fields stay empty.
  nwtest::FakeFacts none;
  none.cpus.clear();
  EXPECT_EQ(GatherHardwareInfo(Context::Background(), none).CPUModel, "");

  auto sheet = ServerConfigurationSheetText(hw, "3.272.0", std::string("/opt/nodeward"));
  EXPECT_NE(sheet.find("<Subtitle></Subtitle>"), std::string::npos);
  EXPECT_NE(sheet.find("<Name>Machine name</Name>\n       <Value></Value>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<Name>Operating system</Name>\n       <Value></Value>"), std::string::npos);
}

TEST(InterfaceFlags, Names) {
  struct Case {
    unsigned flags;
    const char* text;
  } cases[] = {
      {0, "0"},
      {IFF_UP | IFF_LOOPBACK | IFF_MULTICAST | IFF_RUNNING, "up|loopback|multicast|running"},
      {IFF_UP | IFF_BROADCAST | IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING | IFF_LOOPBACK,
       "up|broadcast|loopback|pointtopoint|multicast|running"},
      {IFF_PROMISC, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceFlagsText(c.flags), c.text) << c.flags;
}

TEST(ConfigurationSheet, ExactText) {
  HardwareInformation hw;
  hw.Hostname = "pc<1>&";
  hw.Platform = "Debian GNU/Linux 12 (bookworm)";
  EXPECT_EQ(ServerConfigurationSheetText(hw, "3.272.0", std::string("/opt/nodeward")),
            " <Document>\n"
            "   <Head>\n"
            "     <Title>Server configuration sheet for Nodeward</Title>\n"
            "     <Subtitle>pc&lt;1&gt;&amp;</Subtitle>\n"
            "   </Head>\n"
            "   <General>\n"
            "     <Setting>\n"
            "       <Name>Machine name</Name>\n"
            "       <Value>pc&lt;1&gt;&amp;</Value>\n"
            "     </Setting>\n"
            "     <Setting>\n"
            "       <Name>Operating system</Name>\n"
            "       <Value>Debian GNU/Linux 12 (bookworm)</Value>\n"
            "     </Setting>\n"
            "     <Setting>\n"
            "       <Name>Nodeward version</Name>\n"
            "       <Value>3.272.0</Value>\n"
            "     </Setting>\n"
            "     <Setting>\n"
            "       <Name>Install path</Name>\n"
            "       <Value>/opt/nodeward</Value>\n"
            "     </Setting>\n"
            "   </General>\n"
            " </Document>");
  auto failed = ServerConfigurationSheetText(hw, "v", Result<std::string>(Unexpected(Error("no /proc/self/exe"))));
  EXPECT_NE(failed.find("<Value>Couldn't get install path: no /proc/self/exe</Value>"), std::string::npos);

  nwtest::TempDir dir;
  CreateServerConfigurationSheetFile(hw, dir.path, "v", std::string("/x"));
  EXPECT_EQ(ModeOf(dir.File(kServerConfigurationSheetFile)), 0600u);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(dir.File(kServerConfigurationSheetFile).c_str()));
  EXPECT_STREQ(doc.child("Document").child("Head").child_value("Subtitle"), "pc<1>&");
}

TEST(DiagnosticTools, OutputsWrittenOnlyOnSuccess) {
  nwtest::TempDir dir;
  nwtest::FakeRunner runner;
  runner.AnswerAll();
  runner.answers["/usr/bin/ss"] = {.ExitCode = 1, .Stdout = "partial", .Stderr = "ss: failed\n"};
  ToolRun run{runner, std::chrono::seconds(30)};
  nwtest::LogCapture logs;
  CreateIPFile(run, dir.path);
  CreateSocketsFile(run, dir.path);
  runner.answers.erase("/usr/bin/timedatectl");  // not installed
  CreateTimeInformationFile(run, dir.path);
  GetSystemAndServiceJournalFiles(run, dir.path, "NodewardSrv");

  EXPECT_EQ(*ReadFile(dir.File(kIPFile)), "/usr/sbin/ip output\n/usr/sbin/ip output\n");
  EXPECT_EQ(ModeOf(dir.File(kIPFile)), 0600u);
  EXPECT_FALSE(FileExists(dir.File(kSocketsFile)));
  EXPECT_EQ(logs.Find(LogLevel::Error, "Could not get ss data: /usr/bin/ss: exit status 1: ss: failed").size(), 1u);
  EXPECT_FALSE(FileExists(dir.File(kTimeInformationFile)));
  EXPECT_EQ(logs.Find(LogLevel::Error, "Could not get time information data: exec: \"/usr/bin/timedatectl\"").size(), 1u);
  EXPECT_EQ(ModeOf(dir.File(kSystemJournalFile)), 0600u);
  EXPECT_TRUE(FileExists(dir.File(kServiceJournalFile)));

  std::vector<std::vector<std::string>> want = {
      {"/usr/sbin/ip", "-details", "address", "show"},
      {"/usr/sbin/ip", "route", "show"},
      {"/usr/bin/ss", "-tuna"},
      {"/usr/bin/timedatectl", "show-timesync", "--all"},
      {"/usr/bin/journalctl", "--no-pager", "-b", "-n", "10000"},
      {"/usr/bin/journalctl", "--no-pager", "-u", "NodewardSrv", "-n", "10000"},
  };
  EXPECT_EQ(runner.ran, want);
  for (auto l : runner.limits) EXPECT_EQ(l, std::chrono::seconds(30));

  // A folder left from before: no journal is written into it.
  nwtest::TempDir again;
  std::filesystem::create_directory(again.File(kEventLogsFolder));
  GetSystemAndServiceJournalFiles(run, again.path, "NodewardSrv");
  EXPECT_TRUE(logs.Has("Could not create EventLogs folder: mkdir EventLogs: "));
  EXPECT_FALSE(FileExists(again.File(kSystemJournalFile)));
}

}  // namespace
}  // namespace nw::systemreport
