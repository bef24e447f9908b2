// Installed apps read from simulated devices over HTTP with Digest
// authentication: one without the detailed list (404), one whose detailed
// list does not answer in time, one answering both.

#include <gtest/gtest.h>

#include "deployment/dsdcommon/communicator.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "storage/database/open.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nw::dsdcommon {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Refuses Basic authentication, which leaves Digest for the simulated devices. The answer never
// changes, so the callback is dropped without being called.
struct Permission : quira::cgi::IAuthenticationObserver {
  bool IsBasicAllowed() const override { return false; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

// Every simulated device gets these two apps. Both are in its detailed list, and "acap3", being of
// generation 3, is also reported by its package manager.
json Apps() {
  return json::array({{{"name", "fence"}, {"niceName", "Fence"}, {"version", "1.2-3"}, {"applicationId", 411003},
                       {"status", "Running"}, {"generation", 2}},
                      {{"name", "acap3"}, {"niceName", "Three"}, {"version", "2.0-1"}, {"applicationId", 411004},
                       {"status", "Stopped"}, {"generation", 3}}});
}

TEST(CommunicatorDeviceSim, ListsFromDevices) {
  json devices = json::array();
  for (int i = 0; i < 3; ++i) devices.push_back({{"model", "P7101"}, {"state", {{"apps", Apps()}}}});
  // Makes the first device answer 404 for the detailed list alone.
  devices[0]["variants"] = {{"missing", {"vexo-cgi/applications/list.cgi"}}};
  // The second device would give a valid answer, but after 3000 ms. The call below allows 500 ms,
  // so the delay alone makes it fail.
  devices[1]["variants"] = {
      {"answers", json::array({{{"path", "vexo-cgi/applications/list.cgi"}, {"status", 200}, {"body", "<reply/>"},
                                {"delayMs", 3000}}})}};
  nw::testing::DeviceSim sim({.fleet = {{"count", 3}, {"rootPassword", "pass"}, {"devices", devices}}});

  nwtest::TempDir dir;
  auto db = database::MustOpenCreateDB(dir.path);
  auto store = eventsource::Handler::New(db);
  types::MustAddEntityTypes(*store);
  // Uses the production HTTP client, so logging in and timing out happen over real connections.
  auto cgi = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), std::make_shared<Permission>());
  DeviceCommunicator comm({.EventSource = store, .UvroHandler = std::make_shared<quira::uvro::Handler>(cgi)});

  std::vector<types::Device> recs;
  for (int i = 0; i < 3; ++i) {
    types::Device d;
    d.DeviceID = sim.Device(i).serial;
    d.IP = sim.Device(i).address;
    d.PresentationURL = sim.Device(i).HttpURL();
    d.Username = "root";
    d.Password = "pass";
    // One default entry that gets a name and no version, which `stored` below shows as "stored@".
    d.InstalledApplications = std::vector<types::InstalledApplication>(1);
    d.InstalledApplications->back().Name = "stored";
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
    recs.push_back(d);
  }
  // Reads the record back from the database and gives each app as name@version, so an untouched
  // list is easily told from a new one.
  auto stored = [&](const std::string& id) {
    types::Device d;
    auto tx = store->MustBegin(false);
    tx.MustGet(id, &d);
    tx.MustRollback();
    std::vector<std::string> out;
    for (const auto& a : d.InstalledApplications.value_or(std::vector<types::InstalledApplication>{}))
      out.push_back(a.Name + "@" + a.Version);
    return out;
  };

  // 404 on the detailed list: the package manager's generation-3 apps.
  nwtest::LogCapture cap;
  auto a = comm.UpdateInstalledApplications(Context::Background(), recs[0]);
  ASSERT_TRUE(a) << a.error().Message();
  // "fence" is of generation 2 and was in the missing list alone, so it is gone. "2.0-1" is stored
  // as 2.0.1.
  EXPECT_EQ(stored(recs[0].DeviceID), (std::vector<std::string>{"acap3@2.0.1"}));
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "does not support UVRO").size(), 1u);

  // The detailed list does not answer in time: the stored list stays.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  auto b = comm.UpdateInstalledApplications(ctx, recs[1]);
  cancel();
  ASSERT_FALSE(b);
  // The error names the detailed list, the call that ran out of time.
  EXPECT_EQ(b.error().Message().rfind("failed to get detailed application list: ", 0), 0u) << b.error().Message();
  EXPECT_EQ(stored(recs[1].DeviceID), (std::vector<std::string>{"stored@"}));

  // Both lists: the listed apps, then the generation-3 ones again.
  auto c = comm.UpdateInstalledApplications(Context::Background(), recs[2]);
  ASSERT_TRUE(c) << c.error().Message();
  // "acap3" is in both lists and is stored twice: the lists are joined without removing
  // duplicates.
  EXPECT_EQ(stored(recs[2].DeviceID), (std::vector<std::string>{"fence@1.2.3", "acap3@2.0.1", "acap3@2.0.1"}));
  (void)db->Close();
}

}  // namespace
}  // namespace nw::dsdcommon
