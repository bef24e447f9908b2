// The discovery fan-out on its own: the first result, the rounds in order
// for every subscriber, unsubscribing, a subscriber that never reads, and
// the subscriber IDs.

#include <gtest/gtest.h>

#include <set>

#include "api/devicemanagement/discovery_subscription.hpp"
#include "graphql/json.hpp"

namespace nw::devicemanagement {
namespace {

// The next event within 5 s, as JSON text; "" when none came.
std::string NextEvent(graphql::SourceStream& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto v = s.Next(ctx);
  cancel();
  if (!v || !*v) return "";
  return graphql::ToJSON(**v);
}

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(DiscoverySubscription, FansOutEveryRoundInOrder) {
  auto done = std::make_shared<observable::Property<bool>>("done");
  DeviceDiscoverySubscribers fanout(done);
  ASSERT_TRUE(fanout.start(Context::Background()));

  auto a = fanout.resolveDeviceDiscovery();
  EXPECT_EQ(NextEvent(*a), R"({"scanning":false})");
  auto quiet = fanout.resolveDeviceDiscovery();  // never reads
  done->Update(false);                            // a round starts
  EXPECT_EQ(NextEvent(*a), R"({"scanning":true})");
  // Subscribing during a round answers true at once.
  auto b = fanout.resolveDeviceDiscovery();
  EXPECT_EQ(NextEvent(*b), R"({"scanning":true})");
  for (int i = 0; i < 3; ++i) {
    done->Update(true);
    done->Update(false);
  }
  done->Update(true);
  for (auto* s : {a.get(), b.get()}) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(NextEvent(*s), R"({"scanning":false})");
      EXPECT_EQ(NextEvent(*s), R"({"scanning":true})");
    }
    EXPECT_EQ(NextEvent(*s), R"({"scanning":false})");
  }
  ASSERT_TRUE(Eventually([&] { return fanout.Subscribers() == 3; }));

  // A stopped subscription gets nothing more and leaves the list; the others
  // go on.
  a->Close();
  ASSERT_TRUE(Eventually([&] { return fanout.Subscribers() == 2; }));
  done->Update(false);
  EXPECT_EQ(NextEvent(*b), R"({"scanning":true})");
  EXPECT_EQ(NextEvent(*a), "");
  // The silent one kept every result and held no one back.
  EXPECT_EQ(NextEvent(*quiet), R"({"scanning":false})");

  // One that ends at once is removed too.
  fanout.resolveDeviceDiscovery()->Close();
  ASSERT_TRUE(Eventually([&] { return fanout.Subscribers() == 2; }));
  ASSERT_TRUE(fanout.Stop());
  EXPECT_EQ(fanout.Subscribers(), 0u);
}

TEST(DiscoverySubscription, WithoutSignalsAnswersTheFirstResult) {
  DeviceDiscoverySubscribers fanout(nullptr);
  ASSERT_TRUE(fanout.start(Context::Background()));
  auto s = fanout.resolveDeviceDiscovery();
  EXPECT_EQ(NextEvent(*s), R"({"scanning":false})");
}

TEST(DiscoverySubscription, SubscriberIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = randomID();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace nw::devicemanagement
