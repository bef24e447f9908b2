// The syncer driven by real commits to the event store, with a fake
// uplinker that refuses an empty list as the remote-access uplink does.

#include "cloudlink/secondtierdevices/syncer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "storage/types/device.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/support.hpp"

namespace {

using nw::secondtierdevices::SecondTierDeviceMsg;
using nw::types::Device;
using namespace std::chrono_literals;

class FakeUplinker : public nw::secondtierdevices::Uplinker {
 public:
  nw::Result<void> PublishMessage(const SecondTierDeviceMsg& m) override {
    std::lock_guard l(mu);
    sent.push_back(EncodeJSON(m));
    cv.notify_all();
    if (m.Devices.empty()) return nw::Err("no devices specified");
    return {};
  }
  // Waits until `n` messages were published.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return sent.size() >= n; });
    return sent;
  }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
};

// The registry's reads, over the store as the registry makes them.
class StoreGetter : public nw::secondtierdevices::DeviceGetter {
 public:
  explicit StoreGetter(std::shared_ptr<nw::eventsource::Handler> s) : store(std::move(s)) {}
  nw::devices::Iterator GetAllSiteDeviceIterator() override {
    auto tx = store->MustBegin(false);
    auto it = tx.MustIterateWhere<Device>(-1, -1, "", "", "IsPartOfSite = ?", {1});
    return nw::devices::Iterator(std::move(tx), std::move(it));
  }
  nw::eventsource::EventStream MonitorDeviceChanges() override { return store->ObserveRealtime<Device>(); }
  std::shared_ptr<nw::eventsource::Handler> store;
};

class Syncer : public nwtest::TypesStore {
 protected:
  void Put(const std::string& id, std::optional<bool> inSite, const std::string& name = "") {
    Device d;
    d.DeviceID = id;
    d.IsPartOfSite = inSite;
    d.IP = "192.0.2.10";
    d.PresentationURL = "https://192.0.2.10";
    if (!name.empty()) d.Name = name;
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  std::shared_ptr<nw::secondtierdevices::Syncer> Make() {
    return nw::secondtierdevices::Syncer::New(std::make_shared<StoreGetter>(store), uplink);
  }
  std::shared_ptr<FakeUplinker> uplink = std::make_shared<FakeUplinker>();
};

std::string Msg(const std::string& op, const std::string& devices) {
  return R"({"type":"secondtierdevices","operation":")" + op + R"(","devices":[)" + devices + "]}";
}

TEST_F(Syncer, ExistingFirstThenJoinsAndLeaves) {
  Put("ACCC01", true);
  Put("ACCC02", false);
  Put("ACCC03", std::nullopt);  // absent counts as not in the site
  Put("ACCC04", true);
  nwtest::LogCapture logs;
  auto s = Make();
  ASSERT_TRUE(s->Start(nw::Context::Background()));
  ASSERT_TRUE(s->Start(nw::Context::Background())) << "a second Start does nothing";
  EXPECT_EQ(uplink->WaitFor(1), std::vector<std::string>{Msg("existing", R"("ACCC01","ACCC04")")});

  // Device records are never deleted from the store (the type is not
  // deletable): leaving the site is the removal.
  Put("ACCC02", true);             // joins: add
  Put("ACCC02", true, "renamed");  // stays: nothing
  Put("ACCC01", false);            // leaves: remove
  Put("ACCC01", false, "again");   // stays out: nothing
  Put("ACCC05", true);             // created inside the site: add
  auto sent = uplink->WaitFor(4);
  EXPECT_EQ(sent, (std::vector<std::string>{Msg("existing", R"("ACCC01","ACCC04")"), Msg("add", R"("ACCC02")"),
                                            Msg("remove", R"("ACCC01")"), Msg("add", R"("ACCC05")")}));
  ASSERT_TRUE(s->Stop(5s));
  EXPECT_EQ(uplink->Sent().size(), 4u);
  EXPECT_TRUE(logs.Has("Leaving SecondTierDeviceSyncer.observeDeviceEventsRoutine"));
}

TEST_F(Syncer, AnEmptySiteIsRefusedAndLoggedThenAdditionsFollow) {
  nwtest::LogCapture logs;
  auto s = Make();
  ASSERT_TRUE(s->Start(nw::Context::Background()));
  EXPECT_EQ(uplink->WaitFor(1), std::vector<std::string>{Msg("existing", "")});
  Put("ACCC09", true);
  EXPECT_EQ(uplink->WaitFor(2).back(), Msg("add", R"("ACCC09")"));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "Could not sync existing devices no devices specified").size(), 1u);
  ASSERT_TRUE(s->Stop(5s));
}

}  // namespace
