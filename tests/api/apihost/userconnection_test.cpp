// The user-connection tracker and the activity-logging layer in front of it.

#include <gtest/gtest.h>

#include "api/middleware/middleware.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "api/userconnection/userconnection.hpp"
#include "http/testing.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace uc = nw::userconnection;

namespace {

// The mutex and the atomic let reports arrive from another thread while the test reads what has
// been stored. The text and time of a detach are dropped, since the tests look only at how many
// came.
class Recording : public uc::Logger {
 public:
  void UserAttached(const std::string& user, int count) override {
    std::lock_guard l(mu);
    attached.emplace_back(user, count);
  }
  void UserDetached(const std::string&, nw::TimePoint, int) override { ++detached; }
  // Returns a copy made under the lock, so the caller compares a snapshot that a later report
  // cannot change.
  std::vector<std::pair<std::string, int>> Attached() {
    std::lock_guard l(mu);
    return attached;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, int>> attached;
  std::atomic<int> detached{0};
};

struct Tracker : ::testing::Test {
  // The tracker must be running before a request reaches it. A failed assertion here keeps the
  // test body from running at all.
  void SetUp() override { ASSERT_TRUE(tracker->Start(nw::Context::Background())); }
  // Waits for outstanding reports before copying the list, so a comparison cannot be made too
  // early. A failed wait is recorded, but the list is still returned and shown by the caller's own
  // check.
  std::vector<std::pair<std::string, int>> Reports() {
    EXPECT_TRUE(tracker->WaitForReports(nw::Context::Background()));
    return logger->Attached();
  }
  // A plain request of `user` through the logging layer (as the user
  // authorization leaves it); `upgrade` is its "Upgrade" value.
  void Request(const std::string& user, const std::string& upgrade = "", const std::string& method = "GET") {
    // Set by the innermost handler. Checking it at the end shows that the layer passed the request
    // on, whatever it did with the tracker.
    bool reached = false;
    auto h = nw::apimiddleware::NewLoggingMiddleware(tracker)(
        [&](nw::http::ResponseWriter&, nw::http::Request&) { reached = true; });
    auto r = nw::http::NewTestRequest(method, "/query");
    nw::userauthorization::SetIdentity(*r, {user, {"orl_viewer"}});
    if (!upgrade.empty()) r->Header.Set("Upgrade", upgrade);
    nw::http::ResponseRecorder w;
    h(w, *r);
    EXPECT_TRUE(reached);
  }
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<Recording> logger = std::make_shared<Recording>();
  // Must stay below time and logger: members are initialised in the order of their declaration,
  // and this one is built from both.
  std::shared_ptr<uc::Handler> tracker = uc::New(logger, {.Time = time});
};

}  // namespace

TEST_F(Tracker, EachUserIsReportedOnceWithTheCountOfUsersSeen) {
  nwtest::LogCapture logs;
  Request("alice");
  Request("bob");
  // Moves the clock between the two rounds, so that the lastSeen check below tells alice's second
  // request from her first.
  time->Advance(std::chrono::minutes(1));
  Request("alice");
  Request("bob");
  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, int>>{{"alice", 1}, {"bob", 2}}));
  EXPECT_EQ(tracker->Users().at("alice").lastSeen, time->Now());
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "User has NOT been active before the api request").size(), 2u);
  EXPECT_EQ(logger->detached, 0);
}

TEST_F(Tracker, AWebsocketUpgradeIsNotCountedButTheCapitalisedOneIs) {
  Request("carol", "websocket");
  // Looked at before the next request, so the entry for carol further down can only come from the
  // capitalised spelling. Dave's POST shows that the exemption also depends on the method.
  EXPECT_TRUE(Reports().empty());
  Request("carol", "WebSocket");
  Request("dave", "websocket", "POST");
  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, int>>{{"carol", 1}, {"dave", 2}}));
}

TEST_F(Tracker, AClosedWebsocketClearsItsContextAndReportsNothing) {
  nwtest::LogCapture logs;
  {
    auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
    tracker->WebsocketRequest(ctx, "erin");
    EXPECT_TRUE(tracker->Users().at("erin").websocketContext.has_value());
    time->Advance(std::chrono::seconds(30));
    cancel();
  }
  // Read straight after cancel() with no wait, so the clearing has to be complete by the time
  // cancel() returns.
  auto u = tracker->Users().at("erin");
  EXPECT_FALSE(u.websocketContext.has_value());
  EXPECT_EQ(u.lastSeen, time->Now());
  EXPECT_TRUE(logs.Has("Websocket connection closed by userID: \"erin\""));
  // The next websocket: "active before", no report.
  auto [ctx2, cancel2] = nw::WithCancel(nw::Context::Background());
  tracker->WebsocketRequest(ctx2, "erin");
  EXPECT_TRUE(logs.Has("User \"erin\" has been active before the websocket request"));
  Request("erin");
  // The single entry stems from erin's first websocket. Its closing, the second websocket and this
  // request add nothing, because she was known by then.
  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, int>>{{"erin", 1}}));
  cancel2();
  // A context that had ended already is noticed at once.
  auto [done, cancel3] = nw::WithCancel(nw::Context::Background());
  cancel3();
  tracker->WebsocketRequest(done, "frank");
  EXPECT_FALSE(tracker->Users().at("frank").websocketContext.has_value());
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(Tracker, ATrackerGoneBeforeItsWebsocketsEndIsNotCalled) {
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  tracker->WebsocketRequest(ctx, "gina");
  // The order matters: the context is still live while the tracker is stopped and released, so its
  // end comes last. There is no value to compare, and the test passes by getting through cancel().
  tracker->Stop();
  tracker.reset();
  cancel();  // must not reach the destroyed tracker
}

TEST_F(Tracker, ManyRequestsAtOnceCountEachUserOnce) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // 200 is a multiple of 50, so each thread walks user-0 to user-49 four times in the same
      // order. The threads therefore compete for the same new names.
      for (int i = 0; i < 200; ++i) tracker->APIRequest("user-" + std::to_string((t * 200 + i) % 50));
    });
  for (auto& t : ts) t.join();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 50u);
  // Which user gets which count depends on the scheduling, so only the counts are compared. Fifty
  // different counts with 50 as the highest mean that none was given twice.
  std::set<int> counts;
  for (const auto& [u, n] : reports) counts.insert(n);
  EXPECT_EQ(counts.size(), 50u);
  EXPECT_EQ(*counts.rbegin(), 50);
}

TEST(LogOnlyLogger, SaysTheSystemLogIsNotThere) {
  nwtest::LogCapture logs;
  uc::LogOnlyLogger().UserAttached("u-1", 3);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "user u-1 attached (system log not in this build)").size(), 1u);
}
