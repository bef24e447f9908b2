// The provisioned start-up frame on a test site: the organisation CA
// certificate is missing, so the cloud side stays off and says nothing.

#include <gtest/gtest.h>

#include "app/provisioned.hpp"
#include "provisioning/fixture.hpp"

namespace {

class Frame : public nw::provisioning::testing::StoreFixture {};

}  // namespace

TEST_F(Frame, ATestSiteSkipsTheCloudSideAndReachesTheEnd) {
  auto prov = Make();
  ASSERT_TRUE(prov->ProvisionTestSite("dev"));
  nw::app::Flags flags;
  bool serviceMode = false;
  std::shared_ptr<const nw::cloudenv::Table> cloud =
      std::make_shared<const nw::cloudenv::Table>(nw::cloudenv::Table::Defaults());
  std::shared_ptr<nw::httpclient::Client> client;
  nw::app::ProvisionedFrame f{flags, serviceMode, cfg, db, es, prov, cloud, client};
  f.state = *prov->GetState();
  nwtest::LogCapture logs;
  {
    nw::app::Steps steps(nw::app::ProvisionedSteps(f));
    ASSERT_TRUE(steps.Start(nw::Context::Background()));
    auto started = steps.Started();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.front(), "read the update track again");
    EXPECT_EQ(started.back(), "log the end of the start-up");
  }
  EXPECT_FALSE(f.orgCA);
  EXPECT_FALSE(f.serverTLS);
  EXPECT_FALSE(f.dsdBaseURL.empty());
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "Test site with empty organization CA certificate").size(), 1u);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "Unable to obtain cloud TLS certificates").size(), 1u);
  EXPECT_TRUE(logs.Has("Controller is provisioned in \"dev\" and on track"));
  EXPECT_TRUE(logs.Has("not in this build: launch the task dispatchers"));
  EXPECT_FALSE(logs.Has("not in this build: serve the local API"));
  EXPECT_FALSE(logs.Has("not in this build: start the cloud side"));
  // Once each, in the order of the steps.
  auto msgs = logs.Messages();
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_LT(at("not in this build: make, initialise and start the site handler"),
            at("not in this build: make the policy engine"));
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "not in this build: make the policy engine"), 1);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "StartedNW: 3.272.0, nwhost, ").size(), 1u);
}
