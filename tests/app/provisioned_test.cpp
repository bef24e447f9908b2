// The provisioned start-up frame on a test site: the organisation CA
// certificate is missing, so the cloud side stays off and says nothing,
// while the site handler and the system log start.

#include <gtest/gtest.h>

#include "app/provisioned.hpp"
#include "provisioning/fixture.hpp"
#include "site/handler.hpp"
#include "telemetry/telemetry.hpp"
#include "types/logentry.hpp"

namespace {

class Frame : public nw::provisioning::testing::StoreFixture {};

// The next stored system-log entry, waiting at most 10 s.
std::optional<nw::types::LogEntry> NextEntry(nw::eventsource::EventStream& entries) {
  for (;;) {
    if (!entries.HasNext() && !entries.WaitChangeFor(std::chrono::seconds(10))) return std::nullopt;
    const auto& ev = entries.Next();
    if (ev.EventOperation == nw::eventsource::eventOperation::Created) return *ev.AfterAs<nw::types::LogEntry>();
  }
}

}  // namespace

TEST_F(Frame, ATestSiteSkipsTheCloudSideAndReachesTheEnd) {
  auto prov = Make();
  ASSERT_TRUE(prov->ProvisionTestSite("dev"));
  nw::app::Flags flags;
  bool serviceMode = false;
  std::shared_ptr<const nw::cloudenv::Table> cloud =
      std::make_shared<const nw::cloudenv::Table>(nw::cloudenv::Table::Defaults());
  std::shared_ptr<nw::httpclient::Client> client;
  std::shared_ptr<nw::httpproxy::Handler> proxies;
  std::shared_ptr<nw::quiranew::Quira> devices;
  nw::app::ProvisionedFrame f{flags, serviceMode, cfg, db, es, prov, cloud, client, proxies, devices};
  f.state = *prov->GetState();
  // No public-address request within the test.
  f.siteOptions.RandomSeconds = [](int64_t, int64_t hi) { return hi * 100; };
  f.updateError = "the update check failed";
  auto entries = es->ObserveRealtime<nw::types::LogEntry>();
  nwtest::LogCapture logs;
  {
    nw::app::Steps steps(nw::app::ProvisionedSteps(f));
    ASSERT_TRUE(steps.Start(nw::Context::Background()));
    auto started = steps.Started();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.front(), "read the update track again");
    EXPECT_EQ(started.back(), "log the end of the start-up");

    // The site handler read and refreshed the record: its start count and
    // the version with the track.
    ASSERT_TRUE(f.siteHandler);
    EXPECT_EQ(f.site.ID, "test_org_site_id");
    EXPECT_EQ(f.site.StartCount, 1);
    EXPECT_EQ(f.site.SiteVersion, nw::site::SiteVersionText(nw::mode::kVersion, f.track));
    EXPECT_EQ(f.siteHandler->GetSite().SiteVersion, f.site.SiteVersion);
    // Spans carry the site from here on.
    EXPECT_EQ(nw::telemetry::GetSiteValues().SiteID, "test_org_site_id");
    EXPECT_EQ(nw::telemetry::GetSiteValues().OrganizationID, "test_org_org_id");
    EXPECT_EQ(nw::telemetry::GetSiteValues().CloudEnvironment, "dev");
    nw::telemetry::ResetValues();

    // The system log runs: the failed update check first, then what
    // happens to the site afterwards.
    ASSERT_TRUE(f.systemLog);
    auto first = NextEntry(entries);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Why, nw::types::LogEntryWhy::NODEWARD_UPDATE_FAILED);
    nw::types::Site renamed;
    renamed.Name = "renamed";
    ASSERT_TRUE(f.siteHandler->UpdateSite(renamed));
    auto next = NextEntry(entries);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Why, nw::types::LogEntryWhy::SITE_CONFIGURATION_EDITED);
    EXPECT_EQ(f.systemLog->GetLogs(0, 50).Total, 2);
    // The cloud side never starts on a test site.
    EXPECT_FALSE(f.publisher);
    EXPECT_FALSE(f.heartbeat);
    EXPECT_FALSE(f.tasks);
  }
  // Stopped in reverse: the system log's and the site handler's threads
  // are joined, so nothing more is stored.
  nw::types::Site again;
  again.Name = "again";
  ASSERT_TRUE(f.siteHandler->UpdateSite(again));
  EXPECT_EQ(f.systemLog->GetLogs(0, 50).Total, 2);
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
  EXPECT_FALSE(logs.Has("not in this build: make, initialise and start the site handler"));
  EXPECT_FALSE(logs.Has("not in this build: start the system log"));
  EXPECT_LT(at("not in this build: the LAN announcer's provisioned announcements"),
            at("not in this build: make the policy engine"));
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "not in this build: make the policy engine"), 1);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "StartedNW: 3.272.0, nwhost, ").size(), 1u);
}
