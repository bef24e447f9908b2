#include "host/platform/hostfacts.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "host/platform/netif.hpp"
#include "host/platform/process.hpp"
#include "support/support.hpp"

namespace nw::platform {
namespace {

TEST(HostFacts, ThisProcessIsListedWithItsFacts) {
  auto procs = ListProcesses();
  ASSERT_TRUE(procs) << procs.error().Message();
  const ProcessFacts* self = nullptr;
  for (const auto& p : *procs)
    if (p.PID == ::getpid()) self = &p;
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(self->Name);
  EXPECT_EQ(*self->Name, std::string("platform_hostfacts_test").substr(0, 15));
  ASSERT_TRUE(self->Executable);
  EXPECT_NE(self->Executable->find("platform_hostfacts_test"), std::string::npos);
  ASSERT_TRUE(self->ResidentBytes);
  EXPECT_GT(*self->ResidentBytes, 1u << 20);
  ASSERT_TRUE(self->CreateTimeMs);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*self->CreateTimeMs, now_ms + 1000);
  EXPECT_GT(*self->CreateTimeMs, now_ms - 600'000);
  EXPECT_TRUE(self->CPUPercent);
}

TEST(HostFacts, ReadersOfFixedTexts) {
  nwtest::TempDir dir;
  {
    std::ofstream(dir.File("meminfo")) << "MemTotal:       1000 kB\nMemFree:         200 kB\nMemAvailable:    400 kB\n";
    std::ofstream(dir.File("cpuinfo")) << "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Test CPU @ 2.0GHz\n"
                                          "cpu MHz\t\t: 1999.5\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\n";
    std::ofstream(dir.File("stat")) << "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0 0 0\nintr 1\n";
  }
  auto m = ReadMemoryStats(dir.File("meminfo"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 1024000u);
  EXPECT_EQ(m->Free, 204800u);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 60);
  auto c = ReadCPUInfo(dir.File("cpuinfo"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].VendorID, "GenuineIntel");
  EXPECT_EQ((*c)[0].Family, "6");
  EXPECT_EQ((*c)[0].ModelName, "Test CPU @ 2.0GHz");
  EXPECT_DOUBLE_EQ((*c)[0].Mhz, 1999.5);
  auto t = ReadPerCPUTimes(dir.File("stat"));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].total, 50u);
  EXPECT_EQ((*t)[0].busy, 10u);
  EXPECT_FALSE(ReadMemoryStats(dir.File("missing")));
}

TEST(HostFacts, MachineIDAndOSRelease) {
  EXPECT_EQ(*MachineIDAsUUID("3D1219C7C4C5404AAA1F6D2A48ADFDA4\n"), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  EXPECT_FALSE(MachineIDAsUUID("3d1219c7"));
  EXPECT_FALSE(MachineIDAsUUID("zz1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(OSReleaseValue("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "PRETTY_NAME"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(OSReleaseValue("PRETTY_NAMES=x\n", "PRETTY_NAME"), "");
  auto h = ReadHostFacts();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_FALSE(h->Hostname.empty());
  EXPECT_GT(h->Procs, 0u);
}

TEST(NetInterfaces, PrefixNotation) {
  NetInterface ni;
  ni.IPv4 = {{0xC0A80105, 0xFFFFFF00}};
  std::array<uint8_t, 16> v6{0xfe, 0x80};
  v6[15] = 1;
  ni.IPv6 = {v6};
  ni.IPv6Prefix = {64};
  EXPECT_EQ(PrefixAddresses(ni), (std::vector<std::string>{"192.168.1.5/24", "fe80::1/64"}));
  auto list = ListInterfaces();
  ASSERT_TRUE(list);
  for (const auto& i : *list)
    if (i.Name == "lo") {
      EXPECT_EQ(PrefixAddresses(i).front(), "127.0.0.1/8");
    }
}

TEST(CommandRunner, TimeLimitKillsTheProgramAndWhatItStarted) {
  auto runner = DefaultCommandRunner();
  auto start = std::chrono::steady_clock::now();
  // The child leaves a grandchild that holds the output pipe open.
  auto r = runner->RunWithLimit({"/bin/sh", "-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("killed after 200ms"), std::string::npos) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(10));
  auto ok = runner->RunWithLimit({"/bin/sh", "-c", "echo hi; exit 3"}, std::chrono::seconds(20));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Stdout, "hi\n");
  EXPECT_EQ(ok->ExitCode, 3);
  EXPECT_FALSE(runner->RunWithLimit({"/nonexistent/tool"}, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace nw::platform
