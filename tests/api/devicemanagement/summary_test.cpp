// The system summary over counting sources: one read of each source per
// payload (an empty list read again), and each field over a seeded site.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/devicemanagement/summary.hpp"
#include "graphql/json.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nwtest::dm {
namespace {

namespace dm = nw::devicemanagement;
namespace t = nw::types;
using json = nlohmann::json;

struct CountingSources : dm::SummaryDeviceSource, dm::SummaryPolicySource {
  std::vector<t::DeviceWithModel> AllDevicesPartOfSite() override {
    ++deviceReads;
    return devices;
  }
  std::vector<t::Policy> AllPolicies() override {
    ++policyReads;
    return policies;
  }
  std::vector<t::DeviceWithModel> devices;
  std::vector<t::Policy> policies;
  std::atomic<int> deviceReads{0}, policyReads{0};
};

json J(const nw::graphql::Value& v) { return json::parse(nw::graphql::ToJSON(v)); }

class Summary : public ::testing::Test {
 protected:
  dm::SummaryPayload Payload() {
    return dm::SummaryPayload({src, src, "LTS"}, time);
  }
  // References stay valid for up to 16 devices.
  t::DeviceWithModel& Add(const std::string& id) {
    src->devices.reserve(16);
    t::DeviceWithModel d;
    d.Device.DeviceID = id;
    d.Device.IsPartOfSite = true;
    src->devices.push_back(std::move(d));
    return src->devices.back();
  }
  std::shared_ptr<CountingSources> src = std::make_shared<CountingSources>();
  // 2026-03-01T12:00:00Z
  std::shared_ptr<nwtest::FakeTime> time =
      std::make_shared<nwtest::FakeTime>(nw::TimePoint{} + std::chrono::seconds(1772366400));
};

TEST_F(Summary, EachSourceIsReadOncePerPayload) {
  {
    auto p = Payload();  // an empty site: zeros, and every field asks again
    EXPECT_EQ(p.DeviceTotalCount(), 0);
    EXPECT_EQ(p.UnstableDevices(), 0);
    EXPECT_EQ(J(p.DeviceOverview()), json::array());
    EXPECT_EQ(J(p.PolicyDistributions()), json::array());
    EXPECT_EQ(src->deviceReads, 3);
    EXPECT_EQ(src->policyReads, 1);
  }
  Add("A");
  src->policies.push_back({});
  src->deviceReads = src->policyReads = 0;
  auto p = Payload();
  // Fields of one request computed at the same time.
  std::vector<std::thread> fields;
  for (int i = 0; i < 8; ++i)
    fields.emplace_back([&] {
      EXPECT_EQ(p.DeviceTotalCount(), 1);
      (void)p.PolicyErrors();
      (void)p.DeviceUsers();
    });
  for (auto& f : fields) f.join();
  EXPECT_EQ(src->deviceReads, 1);
  EXPECT_EQ(src->policyReads, 1);
}

TEST_F(Summary, FieldsOverASeededSite) {
  nwtest::LogCapture logs(nw::log::LogLevel::Warn);
  auto warranty = [](t::DeviceWithModel& d, std::string date) {
    d.Device.Warranty.emplace();
    d.Device.Warranty->WarrantyDate = std::move(date);
  };
  auto app = [](std::string name, int id, const char* status) {
    t::InstalledApplication a;
    a.Name = std::move(name);
    a.NiceName = "Nice " + a.Name;
    a.ID = id;
    a.Status = t::ApplicationStatus(status);
    return a;
  };
  auto& a = Add("A");
  a.Device.ModelName = "M1";
  a.Device.NetworkStatus = t::NetworkStatus::Reachable;
  a.Device.CredentialsStatus = true;
  a.Device.DailyNetworkLoss = 2;
  a.Device.HasDefaultPassword = true;
  a.Device.FirmwareVersion = "11.1";
  a.Device.Firmware = t::Firmware{};
  t::SelectableFirmware rec;
  rec.Version = "11.5";
  rec.Track = "LTS";
  rec.FirmwareID = 9;
  rec.ReleaseNotesPath = "/rn/9";
  a.Device.Firmware->RecommendedSelectable = rec;
  a.Device.FirmwareInformation.emplace();
  a.Device.FirmwareInformation->Track.emplace();
  a.Device.FirmwareInformation->Track->Name = "LTS";
  a.Device.InstalledApplications = std::vector{app("cam", 5, "Idle"), app("vexo-video-scene-provider", 1, "Running"), app("door", 2, "Stopped")};
  a.Device.Users = std::vector<t::User>{{"admin", t::UserRole("Administrator")}, {"guest", t::UserRole("Guest")}};
  a.ModelInfoBySalesUnit.emplace();
  a.ModelInfoBySalesUnit->EndOfSupport = "2030-01-01";
  a.ModelInfoBySalesUnit->ModelReplacement.emplace();
  a.ModelInfoBySalesUnit->ModelReplacement->Replacements = {{"M2", 77}};
  warranty(a, "2026-03-02");  // tomorrow: bucket 0
  auto& b = Add("B");
  b = a;
  b.Device.DeviceID = "B";
  b.Device.NetworkStatus = t::NetworkStatus::NotReachable;
  b.Device.DailyNetworkLoss = 3;
  b.Device.HasDefaultPassword = false;
  b.Device.InstalledApplications = std::vector{app("cam", 5, "Idle")};
  b.Device.Users = std::vector<t::User>{{"admin", t::UserRole("Administrator")}, {"admin", t::UserRole("Viewer")}};
  warranty(b, "2027-04-05");  // 400 days: bucket 1
  auto& c = Add("C");
  c.Device.FirmwareVersion = "9.0";  // no model name
  c.Device.Users = std::vector<t::User>{{"admin", t::UserRole("Administrator")}};
  warranty(c, "2026-02-28");  // expired
  auto& d = Add("D");
  d.Device.ModelName = "M0";
  warranty(d, "");  // unknown
  warranty(Add("E"), "2027/01/01");  // counted nowhere

  t::Policy shown, hidden, other;
  shown.Name = "b-cams";
  shown.Tags = std::vector<std::string>{"x"};
  shown.DeviceConnections = std::vector{nwtest::Conn("A", t::PolicyStatus::AppliedWithError), nwtest::Conn("B", t::PolicyStatus::Applied)};
  hidden = shown;
  hidden.Name = "system";
  hidden.Hidden = true;
  other.Name = "a-doors";
  other.DeviceConnections = std::vector{nwtest::Conn("C", t::PolicyStatus::AppliedWithError)};
  src->policies = {shown, hidden, other};

  auto p = Payload();
  EXPECT_EQ(p.DeviceTotalCount(), 5);
  EXPECT_EQ(p.DevicesOffline(), 1);
  EXPECT_EQ(p.PolicyErrors(), 2);
  EXPECT_EQ(p.UnstableDevices(), 1);
  EXPECT_EQ(p.DefaultPassword(), 1);
  EXPECT_EQ(J(p.PolicyDistributions()), json::parse(R"([{"policyName":"a-doors","deviceCount":1,"policyTags":[]},
      {"policyName":"b-cams","deviceCount":2,"policyTags":["x"]}])"));
  EXPECT_EQ(J(p.WarrantyExpirationDistribution()),
            json::parse(R"({"distribution":{"items":[{"value":0,"count":1},{"value":1,"count":1}],"count":2},"expired":1,"unknown":1})"));
  EXPECT_EQ(J(p.FirmwareManagementDistributionV2()), json::parse(R"([
      {"modelName":"M1","version":"11.1","currentTrack":"LTS","recommendedVersion":"11.5","recommendedTrack":"LTS",
       "recommendedFirmwareId":9,"recommendedFirmwareReleaseNotesUrl":"/rn/9","totalCount":2,"deviceIds":["A","B"]},
      {"modelName":"Unknown model","version":"9.0","currentTrack":null,"recommendedVersion":null,"recommendedTrack":null,
       "recommendedFirmwareId":null,"recommendedFirmwareReleaseNotesUrl":null,"totalCount":1,"deviceIds":["C"]}])"));
  EXPECT_EQ(J(p.ApplicationDistribution()), json::parse(R"([
      {"appId":2,"name":"door","niceName":"Nice door","totalCount":1,"statusCounts":[{"state":"STOPPED","count":1}]},
      {"appId":5,"name":"cam","niceName":"Nice cam","totalCount":2,
       "statusCounts":[{"state":"NOT_APPLICABLE","count":1},{"state":"RUNNING","count":1}]}])"));
  EXPECT_EQ(J(p.DeviceUsers()), json::parse(R"([{"userName":"admin","roleV2":"ADMINISTRATOR","count":3},
      {"userName":"admin","roleV2":"VIEWER","count":1}])"));
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{
                                 "Unable to convert role in DeviceUsers summary request: invalid user role: Guest"});
  EXPECT_EQ(J(p.DeviceOverview()), json::parse(R"([
      {"modelName":"M0","totalCount":1,"endOfSupport":null,"replacements":[]},
      {"modelName":"M1","totalCount":2,"endOfSupport":"2030-01-01","replacements":[{"modelName":"M2","productID":77}]},
      {"modelName":"Unknown model","totalCount":2,"endOfSupport":null,"replacements":[]}])"));
}

TEST(SummaryHelpers, DatesAndRoles) {
  const auto now = nw::TimePoint{} + std::chrono::seconds(1772366400);  // 2026-03-01T12:00:00Z
  struct Case {
    const char* date;
    bool parses;
    bool expired = false;
    int64_t years = 0;
  } cases[] = {
      {"2026-03-02", true, false, 0}, {"2027-03-01", true, false, 0}, {"2027-03-02", true, false, 1},
      {"2036-03-01", true, false, 10}, {"2026-03-01", true, true, 0}, {"2026-02-30", false},
      {"2026/03/02", false}, {"26-03-02", false}, {"2026-3-02 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    auto d = dm::getDate(c.date);
    ASSERT_EQ(d.has_value(), c.parses);
    if (!d) continue;
    EXPECT_EQ(dm::isExpired(*d, now), c.expired);
    if (!c.expired) {
      EXPECT_EQ(dm::yearsLeft(*d, now), c.years);
    }
  }
  EXPECT_EQ(dm::roleToAPIRole("Operator").value(), "OPERATOR");
  EXPECT_EQ(dm::roleToAPIRole("operator").error().Message(), "invalid user role: operator");
}

}  // namespace
}  // namespace nwtest::dm
