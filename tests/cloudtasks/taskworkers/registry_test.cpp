// The site-removal and discover-and-add workers over the real device
// registry and event store, through the start-up's adapter.
#include <gtest/gtest.h>

#include "fakes.hpp"

#include "cloudtasks/taskworkers/discoverandadddevice.hpp"
#include "cloudtasks/taskworkers/registry_adapter.hpp"
#include "cloudtasks/taskworkers/removedevicefromsite.hpp"
#include "inventory/devices/fixture.hpp"

namespace nw::taskworkers {
namespace {

using types::TaskEndStatus;

using testing::TaskFor;

// The base fixture supplies the registry, its store and the policy recorder. Each Adapter call
// wraps that same registry anew, so separate workers see one another's changes.
class OverTheRegistry : public nwtest::RegistryStore {
 protected:
  std::shared_ptr<RegistryAdapter> Adapter() { return std::make_shared<RegistryAdapter>(registry); }
};

TEST_F(OverTheRegistry, RemovalFromTheSiteTwice) {
  auto in = nwtest::Dev("ACCC8E000001", "10.0.0.5");
  in.IsPartOfSite = true;
  auto known = nwtest::Dev("ACCC8E000002", "10.0.0.6");  // known, not in the site; ...FF unknown
  known.IsPartOfSite = false;
  Put(in, known);
  RemoveDeviceFromSite w(Adapter(), std::nullopt);
  // In order: a device in the site, the same one again, a known device outside it and an unknown
  // serial. All end done, so a repeated or late removal is no error.
  for (const char* target : {"ACCC8E000001", "ACCC8E000001", "ACCC8E000002", "ACCC8E0000FF"})
    EXPECT_EQ(w.Perform(TaskFor(types::RemoveDeviceFromSiteTaskPayload{}, target)), TaskEndStatus::Done) << target;
  EXPECT_FALSE(Read<types::Device>("ACCC8E000001").IsPartOfSite.value_or(false));
  EXPECT_FALSE(Read<types::Device>("ACCC8E000002").IsPartOfSite.value_or(false));
  // Only the site's device lost its policies, once.
  EXPECT_EQ(policy->removed, (std::vector<std::vector<std::string>>{{"ACCC8E000001"}}));
  // The same device that just ended done is unsupported once the worker is given "cellbox" in
  // place of no value.
  EXPECT_EQ(RemoveDeviceFromSite(Adapter(), "cellbox").Perform(TaskFor(types::RemoveDeviceFromSiteTaskPayload{}, "ACCC8E000002")),
            TaskEndStatus::Unsupported);
}

TEST_F(OverTheRegistry, DiscoverAndAddOfAKnownSerialKeepsItsOtherFields) {
  auto known = nwtest::Dev("ACCC8E000001", "10.0.0.5");
  known.Name = "Gate camera";
  known.IsPartOfSite = false;
  known.Username = "old";
  Put(known);
  types::DiscoverAddDeviceTaskPayload p;
  p.SerialNumber = "ACCC8E000001";
  p.IP = "10.0.0.9";
  // No plain HTTP port is set, so the stored URL has to use https with this port.
  p.HTTPSPort = 8443;
  p.UserID = "u9";
  p.Username = "op";
  p.Password = "pw";
  DiscoverAndAddDevice w(Adapter());
  EXPECT_EQ(w.Perform(TaskFor(p, "ACCC8E000001")), TaskEndStatus::Done);
  auto d = Read<types::Device>("ACCC8E000001");
  // The payload carries no name, so the stored one must survive while the address and the
  // credentials are replaced.
  EXPECT_EQ(d.Name.value_or(""), "Gate camera");
  EXPECT_EQ(d.IP.value_or(""), "10.0.0.9");
  EXPECT_EQ(d.PresentationURL.value_or(""), "https://10.0.0.9:8443");
  EXPECT_TRUE(d.IsPartOfSite.value_or(false));
  EXPECT_EQ(d.Username.value_or(""), "op");
  EXPECT_EQ(d.Password.value_or(""), "pw");
}

}  // namespace
}  // namespace nw::taskworkers
