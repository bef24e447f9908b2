// The registry's reading side over a real event store: single devices with
// and without their catalogue records, the site's serials, the iterator and
// the change stream, the scan ranges, the access-control test, and the
// requests' refusal of base URLs that cannot be used.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inventory/devices/fixture.hpp"

namespace dv = nw::devices;
using nw::types::Device;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

class RegistryTest : public nwtest::RegistryStore {
 protected:
  // A site device "S1" and a device outside the site "O1", both of model
  // 7A1.1 and sales unit 41234, with both catalogue records stored.
  void Catalogue() {
    Device s = nwtest::Dev("S1"), o = nwtest::Dev("O1");
    s.IsPartOfSite = true;
    for (Device* d : {&s, &o}) {
      d->HardwareID = "7A1.1";
      d->SalesUnitID = 41234;
    }
    nw::types::DeviceModel m;
    m.HardwareID = "7A1.1";
    nw::types::DeviceModelBySalesUnit u;
    u.SalesUnitID = "41234";
    Put(s, o, m, u);
  }
};

TEST_F(RegistryTest, SingleDevices) {
  Catalogue();
  auto [s, found] = registry->GetDevice("S1");
  EXPECT_TRUE(found);
  EXPECT_EQ(s.DeviceID, "S1");
  EXPECT_FALSE(registry->GetDevice("NONE").second);

  auto [withModel, ok] = registry->GetDeviceWithModel("S1");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(withModel.Model);
  EXPECT_TRUE(withModel.ModelInfoBySalesUnit);
  // Outside the site: no catalogue records, even though they exist.
  auto [outside, ok2] = registry->GetDeviceWithModel("O1");
  ASSERT_TRUE(ok2);
  EXPECT_FALSE(outside.Model);
  EXPECT_FALSE(outside.ModelInfoBySalesUnit);
  EXPECT_FALSE(registry->GetDeviceWithModel("NONE").second);

  auto tx = store->MustBegin(false);
  EXPECT_TRUE(registry->GetDeviceWithTX(tx, "O1").second);
  auto [inTx, ok3] = registry->GetDeviceWithModelWithTX(tx, "S1");
  EXPECT_TRUE(ok3);
  EXPECT_TRUE(inTx.Model);
  EXPECT_FALSE(inTx.ModelInfoBySalesUnit);  // never on this path
  EXPECT_TRUE(registry->GetDeviceWithModelWithTX(tx, "O1").second);
  tx.MustRollback();

  // A site device whose model is not stored: found without it, except in
  // the caller's transaction, where the missing model means not found.
  Device lone = nwtest::Dev("S2");
  lone.IsPartOfSite = true;
  lone.HardwareID = "0ZZ.9";
  Put(lone);
  auto [l, okLone] = registry->GetDeviceWithModel("S2");
  EXPECT_TRUE(okLone);
  EXPECT_FALSE(l.Model);
  auto tx2 = store->MustBegin(false);
  EXPECT_FALSE(registry->GetDeviceWithModelWithTX(tx2, "S2").second);
  tx2.MustRollback();
}

TEST_F(RegistryTest, SiteDevicesIteratorAndChanges) {
  Catalogue();
  Device off = nwtest::Dev("S3");
  off.IsPartOfSite = false;
  Device s4 = nwtest::Dev("S4");
  s4.IsPartOfSite = true;
  Put(off, s4);
  EXPECT_THAT(registry->GetAllSiteDeviceIDs(), UnorderedElementsAre("S1", "S4"));

  std::vector<std::string> seen;
  {
    auto it = registry->GetAllSiteDeviceIterator();
    while (it.Next()) {
      auto d = it.Value();
      ASSERT_TRUE(d) << d.error().Message();
      seen.push_back(d->DeviceID);
    }
    EXPECT_TRUE(it.Close());
  }
  EXPECT_THAT(seen, UnorderedElementsAre("S1", "S4"));
  // The iterator's transaction has ended: a writer is not held up.
  {
    auto it = registry->GetAllSiteDeviceIterator();
    ASSERT_TRUE(it.Next());
    // Left without Close: the destructor ends the transaction.
  }

  auto changes = registry->MonitorDeviceChanges();
  Device renamed;
  renamed.DeviceID = "S4";
  renamed.Name = "Lobby";
  Put(renamed);
  auto ev = changes.WaitNext(nw::Context::Background());
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->AfterAs<Device>());
  EXPECT_EQ(ev->AfterAs<Device>()->Name, "Lobby");
  EXPECT_FALSE(changes.HasNext());
}

TEST_F(RegistryTest, ScanRanges) {
  EXPECT_THAT(registry->ScanRanges(), IsEmpty());
  {
    std::lock_guard l(site->mu);
    site->site.IPRanges = std::vector<nw::types::IPRanges>{
        {"a", "office", {"10.0.0.0/24", "10.0.1.*"}},
        {"b", "lab", {"192.168.1.10-192.168.1.20:8080"}},
    };
  }
  EXPECT_THAT(registry->ScanRanges(), ElementsAre("10.0.0.0/24", "10.0.1.*", "192.168.1.10-192.168.1.20:8080"));
  nw::discovery::ScanRanger& ranger = *registry;
  EXPECT_EQ(ranger.ScanRanges().size(), 3u);
  {
    std::lock_guard l(site->mu);
    site->site.IPRanges = std::vector<nw::types::IPRanges>{};
  }
  EXPECT_THAT(registry->ScanRanges(), IsEmpty());
}

TEST_F(RegistryTest, AccessControlByMajorHardwareID) {
  struct Case {
    const char* serial;
    std::optional<std::string> hardwareID;
    bool want;
  } cases[] = {
      {"AC1", "2B9.1", true},   // the simulator's door controller, with its variant part
      {"AC2", "2B9", true},     // no variant part
      {"AC3", "2C3.12.4", true},
      {"AC4", "2b9.1", false},  // case matters
      {"AC5", "2B91", false},
      {"AC6", "7A1.1", false},
      {"AC7", std::nullopt, false},
      {"AC8", "", false},
      {"AC9", ".2B9", false},
  };
  for (const auto& c : cases) {
    Device d = nwtest::Dev(c.serial);
    d.HardwareID = c.hardwareID;
    Put(d);
    EXPECT_EQ(registry->IsDeviceAccessControl(c.serial), c.want) << c.serial;
  }
  EXPECT_FALSE(registry->IsDeviceAccessControl("UNKNOWN"));
}

// Stored records come from discovery and cloud tasks: a base URL the
// requests cannot use is an error, never a raise, and nothing is sent.
TEST_F(RegistryTest, UnusableBaseURLsAreErrors) {
  const nw::Context ctx = nw::Context::Background();
  for (std::optional<std::string> url : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("10.0.0.5/"),
                                         std::optional<std::string>("http://[::1/"),
                                         std::optional<std::string>("http://exa mple/")}) {
    Device d = nwtest::Dev("B1");
    d.PresentationURL = url;
    auto works = registry->CheckDeviceCredentials(ctx, "root", "pass", d);
    ASSERT_FALSE(works) << url.value_or("<unset>");
    EXPECT_THAT(works.error().Message(), ::testing::StartsWith("failed to create request: "));
    auto info = registry->getBasicDeviceInfo(ctx, d);
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().Message(), ::testing::StartsWith("failed to create request: "));
  }
  // A scheme the device clients do not speak fails on sending.
  Device ftp = nwtest::Dev("B2");
  ftp.PresentationURL = "ftp://10.0.0.5/";
  auto info = registry->getBasicDeviceInfo(ctx, ftp);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), ::testing::HasSubstr("failed to do request: "));
}

TEST(BasicInfoTest, Answers) {
  struct Case {
    const char* body;
    const char* err;  // nullptr: parsed
  } cases[] = {
      {R"({"apiVersion":"1.3","data":{"propertyList":{"Brand":"VEXO","Soc":"S7","SerialNumber":"ACCC8E000001"}}})",
       nullptr},
      {R"({"apiVersion":"1.3","error":{"code":2001,"message":"x"}})", "cgi response error: 2001, x"},
      {R"({"error":{"code":2001,"message":"x"},"data":{"propertyList":{"Brand":"VEXO"}}})",
       "cgi response error: 2001, x"},
      {"<html>oops</html>", "failed to parse response: invalid JSON"},
      {"", "failed to parse response: unexpected end of JSON input"},
      {"[1]", "failed to parse response: json: cannot unmarshal array into an object"},
      {R"({"data":{"propertyList":{"Brand":7}}})",
       "failed to parse response: json: cannot unmarshal number into field \"Brand\" of type string"},
      {R"({"data":{"propertyList":[]}})",
       "failed to parse response: json: cannot unmarshal array into field \"propertyList\""},
      {R"({"data":{}})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = dv::ParseBasicDeviceInfo(c.body);
    if (c.err == nullptr) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  auto got = dv::ParseBasicDeviceInfo(cases[0].body);
  EXPECT_EQ(got->Brand, "VEXO");
  EXPECT_EQ(got->SystemOnChip, "S7");
  EXPECT_EQ(got->SerialNumber, "ACCC8E000001");
  EXPECT_EQ(dv::kBasicDeviceInfoBody.size(), 51u);
}

}  // namespace
