// Every stored type of the domain records written and read back through the
// event store, with each kind of nested value filled in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record/diff.hpp"
#include "storage/types/device.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/store_fixture.hpp"

using namespace nw::types;

namespace {

class StoreTest : public nwtest::TypesStore {
 protected:
  template <class R>
  R RoundTrip(const R& r, const std::string& key) {
    {
      auto tx = store->MustBegin(true);
      tx.MustPut(r);
      tx.MustCommit();
    }
    R out;
    auto tx = store->MustBegin(false);
    tx.MustGet(key, &out);
    return out;
  }
};

nw::TimePoint At(const char* s) { return nw::Must(nw::ParseRFC3339(s)); }

TEST_F(StoreTest, FullDevice) {
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.PresentationURL = "http://10.0.0.5/";
  d.HTTPPort = 80;
  d.NetworkStatus = NetworkStatus::Reachable;
  d.Password = "hunter2";
  d.Snapshot = std::vector<uint8_t>{1, 2, 3};
  d.LastSnapshotTime = At("2024-03-01T14:05:09.123456789Z");
  d.FirmwareInformation = FirmwareInformation{FirmwareTrack{"LTS 2022", true, "10.12.5"}, true, "10.12.5", false};
  d.Firmware = Firmware{SelectableFirmware{"10.12.5", "u", "k", "h", "LTS", "RECOMMENDED", 4, "n", "final"},
                        At("2024-01-01T00:00:00Z"), std::nullopt, true, false};
  d.DesiredFirmware = DesiredFirmware{"10.12.5", "u", "k", std::nullopt, std::nullopt, "final"};
  d.FirmwareDeploy = FirmwareDeploy{"10.12.1", "10.12.5", "10.12.5", "UPGRADE", "SUPPORTED", "NOT_APPLIED",
                                    "RETRY", At("2024-03-01T10:00:00Z"), std::nullopt, 60, "timeout", 2, "final"};
  d.MaintenanceWindow = MaintenanceWindow{At("2024-01-01T00:00:00Z"), {1, 3}, 22, 2, 1, false, 0xACCC8E000001};
  d.DeviceSoftwareUpdate = DeviceSoftwareUpdate{AvailableFirmwareUpdate{"LTS", "10.12.6"}, {{3, "app", "2.0"}}};
  d.InstalledApplications = std::vector<InstalledApplication>{{"a", "A", "1", 3, "Idle", "/cfg", true, false}};
  d.ManagedApplications = std::vector<int>{3};
  d.SelectedApplications = std::vector<SelectedApplication>{{3}};
  d.DesiredApplications = std::vector<DesiredApplication>{{3, "a", "2", "u", "k", "h"}};
  d.ApplicationDeploys = std::vector<ApplicationDeployment>{
      {3, "a", "1", "2", "FAILED", At("2024-03-01T10:00:00Z"), At("2024-03-01T09:59:00Z"), 60, "no space"}};
  d.Warranty = Warranty{"2023-01-01", "2026-01-01", 3, WarrantyState::Success, true, false};
  d.SalesUnitID = 41234;
  d.HTTPSStatus = HTTPSStatus::Supported;
  d.RemoteAccessStatus = DeviceRemoteAccessStatusAndConfig{
      "ra-1", RemoteAccessStatus::EnabledOnline, "pk", DeviceRemoteAccessPermissions{true, true, false},
      RemoteAccessSignalingServer{"wss://s", std::nullopt}, true};
  d.Users = std::vector<User>{{"root", userrole::Administrator}};
  d.SDCards = std::vector<SDCard>{{"sd0", 100, "card", 200}};

  Device back = RoundTrip(d, d.DeviceID);
  back.Version = 0;
  EXPECT_TRUE(nw::record::Equal(back, d)) << nw::record::PrettyDiff(nw::record::Diff(d, back));
}

TEST_F(StoreTest, CatalogueAndPolicy) {
  DeviceModel m;
  m.HardwareID = "7A1.2";
  m.SystemOnChip = "S7";
  m.Firmware = DeviceModelFirmware{{{1, "10.12.5", "LTS 2022", "final", "h", "u", "k", true, "notes"}},
                                   {{"master", {2, "12.0.0", "", "daily", "h2", "u2", "k2", false, ""}}}};
  DeviceModel mb = RoundTrip(m, "7A1.2");
  mb.Version = 0;
  EXPECT_TRUE(nw::record::Equal(mb, m));

  DeviceModelBySalesUnit s;
  s.SalesUnitID = "41234";
  s.ModelName = "Q1700";
  s.ProductVariantID = 2;
  s.ModelReplacement = ModelReplacement{"REPLACED", {{"Q1800", 11}}};
  DeviceModelBySalesUnit sb = RoundTrip(s, "41234");
  sb.Version = 0;
  EXPECT_TRUE(nw::record::Equal(sb, s));

  Policy p;
  p.ID = "p1";
  p.Name = "All";
  p.Tags = std::vector<std::string>{"t"};
  p.IntervalSchedule = IntervalSchedule{{1, 0}, {5, 30}, {0, 6}, At("2024-01-01T00:00:00Z"), 2};
  p.Settings = VexoSettings{};
  p.Settings->KorviV2 = KorviSetting::Always;
  p.Settings->HTTPAuthentication = HTTPAuthentication::Digest;
  p.Settings->RootPassword = "pw";
  p.Settings->FirmwareDeploy = FirmwareDeploySetting{"TUZO_MASTER"};
  p.Settings->ApplicationDeploy = ApplicationDeploySetting{{3, 4}, true, true};
  p.Settings->DeviceAccounts = DeviceAccountSetting{{{"op", "secret"}}};
  p.DeviceConnections = std::vector<DevicePolicyConnection>{nwtest::Conn("A")};
  p.SiteConnection = SitePolicyConnection{};
  Policy pb = RoundTrip(p, "p1");
  pb.Version = 0;
  EXPECT_TRUE(nw::record::Equal(pb, p)) << nw::record::PrettyDiff(nw::record::Diff(p, pb));
}

}  // namespace
