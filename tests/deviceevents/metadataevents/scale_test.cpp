// A site of 1000 devices streaming at once, on the real clock (the one
// check that measures real reconnection): the threads stay few, each
// stream holds about two descriptors, and when every GET leg drops at once
// all streams are back within the back-off's window and their events reach
// the cloud.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "deviceevents/metadataevents/collector.hpp"
#include "fixed_info.hpp"
#include "httpclient/curl_transport.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using testing::FixedInfo;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDevices = 1000;

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

TEST(Scale, AThousandStreamsOnFewThreads) {
  nw::testing::CloudSim cloud;
  nw::testing::DeviceSim sim({.fleet = {{"count", kDevices}, {"rootPassword", "pass"}}});
  auto cert = cloud.Control("POST", "/control/metadataevents/clientcert", {{"commonName", "site-1"}});
  httpclient::TransportOptions o;
  o.TLS.ExtraRootCAsPEM = cloud.CAPEM();
  o.TLS.CertificatePEM = cert["certPem"];
  o.TLS.PrivateKeyPEM = cert["keyPem"];
  auto t = httpclient::NewCurlTransport(o);
  ASSERT_TRUE(t);
  std::string base = cloud.Settings()["cloud"]["services"]["metadataEvents"];
  Config config{.BackendURL = ReplaceAll(base, "{env}", "prod"), .OrgID = "org1", .SiteID = "site-1"};
  std::string ical =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:all\r\nDTSTAMP:20200101T000000Z\r\n"
      "DTSTART:20200101T000000Z\r\nDTEND:20400101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  json schedule = {{"schedules", {{{"topic", "relay"}, {"status", "enabled"}, {"periods", ical}}}}};
  json all = json::object();
  for (int i = 0; i < kDevices; ++i) all[sim.Device(i).serial] = schedule;
  cloud.Control("POST", "/control/metadataevents", {{"schedules", all}});

  long rssBefore = RSSKiB();
  size_t fdsBefore = Entries("/proc/self/fd");
  auto mec = MetadataEventCollector::NewMetadataEventCollector(ClientDoer(httpclient::Client(*t)), config);
  ASSERT_TRUE(mec->StartWorkers(Context::Background()));
  // Started as the handler's sweep does: on the fetch pool.
  for (int i = 0; i < kDevices; ++i) {
    const auto& d = sim.Device(i);
    auto dev = std::make_shared<Device>(std::make_shared<FixedInfo>(d.HttpURL()), d.serial, d.serial);
    ASSERT_TRUE(mec->Pool().Submit(Context::Background(), [&mec, dev](const Context&) {
      if (auto r = mec->Start(dev); !r) ADD_FAILURE() << r.error().Message();
    }));
  }
  auto open = [&] { return sim.Control("GET", "/streams")["open"].get<int64_t>(); };
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return open() == kDevices; }, 60s)) << open();
  size_t threads = Entries("/proc/self/task");
  size_t fds = Entries("/proc/self/fd") - fdsBefore;
  long rss = RSSKiB() - rssBefore;
  std::printf("streams: %d, threads: %zu, descriptors per stream: %.2f, RSS growth: %ld KiB\n", kDevices, threads,
              static_cast<double>(fds) / kDevices, rss);
  EXPECT_LT(threads, 64u);
  EXPECT_LE(fds, static_cast<size_t>(2 * kDevices + 64));

  // Every GET leg drops at once; the streams are back within the window.
  sim.Control("PATCH", "/variants", {{"stream", "closeGet"}});
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return open() == 0; }, 10s)) << open();
  auto dropped = std::chrono::steady_clock::now();
  sim.Control("PATCH", "/variants", {{"stream", nullptr}, {"streamEventIntervalMs", 1000}});
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return open() == kDevices; }, 20s)) << open();
  auto back = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  std::printf("all %d streams back after %.1f s\n", kDevices, back);
  EXPECT_LT(back, 15.0);
  EXPECT_GT(back, 1.5);  // nobody came back before the shortest pause

  // Events made after the reconnect reach the cloud, from every device.
  cloud.Control("POST", "/control/metadataevents", {{"clear", true}});
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor(
      [&] { return cloud.State("metadataevents")["counts"].size() == static_cast<size_t>(kDevices); }, 30s))
      << cloud.State("metadataevents")["counts"].size();
  sim.Control("PATCH", "/variants", {{"streamEventIntervalMs", nullptr}});
  (void)mec->StopWorkers();
}

}  // namespace
}  // namespace nw::metadataevents
