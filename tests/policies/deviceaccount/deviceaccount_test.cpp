// The device-account policy without devices: the refused accounts, the
// policy made on first use, passwords replaced, the listing and its counts,
// the observers that keep the policy's connections equal to the site
// devices, and the settings-handler answers that need no device.

#include <gtest/gtest.h>

#include <thread>

#include "inventory/devices/fixture.hpp"
#include "policies/deviceaccount/handler.hpp"
#include "support/eventually.hpp"
#include "support/support.hpp"

namespace da = nw::deviceaccount;
using nw::types::Device;
using nw::types::Policy;
using namespace std::chrono_literals;

namespace {

using nwtest::Eventually;

// The engine takes this config in SetUp. It answers false for whatever serial is asked, so the
// outcomes here don't hang on which serials the tests pick.
struct NoNodewardSerial : nw::policy::nodewardConfig {
  bool IsNodewardSerialNumber(const std::string&) const override { return false; }
};

// Joins a policy engine and the accounts handler to the store and registry of RegistryStore. The
// observers don't run until a test calls Start, so each test decides whether connections get
// filled in.
class DeviceAccounts : public nwtest::RegistryStore {
 protected:
  void SetUp() override {
    RegistryStore::SetUp();
    // The order matters: the base SetUp provides the store, the accounts handler needs the engine,
    // and only then can it register itself there.
    engine = nw::policy::Handler::New(store, nullptr, nullptr, std::make_shared<NoNodewardSerial>(), "quaybox");
    accounts = da::Handler::New(store, engine, registry, nullptr);
    accounts->RegisterHandlers(*engine);
  }
  // Runs after tests that never called Start too, so Stop has to succeed within 5 s in that case
  // as well.
  void TearDown() override { EXPECT_TRUE(accounts->Stop(5s)); }

  void PutDevices() {
    for (int i = 1; i <= 3; ++i) {
      auto d = nwtest::Dev(nw::Sprintf("ACCC8E00000%d", i));
      d.IsPartOfSite = true;
      Put(d);
    }
    Put(nwtest::Dev("ACCC8E000009"));  // outside the site
  }
  // Reads the policy straight from the store, past the handler, in a transaction of its own. A
  // failed Get of whatever kind becomes nullopt, and the rollback comes before both returns, so no
  // transaction stays open when the test goes on to write.
  std::optional<Policy> Stored() {
    auto tx = store->MustBegin(false);
    Policy p;
    auto r = tx.Get(std::string(da::kPolicyID), &p);
    tx.MustRollback();
    if (!r) return std::nullopt;
    return p;
  }
  // Sorted, so tests can compare whole lists whatever the stored order. The result is empty both
  // when there is no policy and when its DeviceConnections is unset.
  std::vector<std::string> Connected() {
    std::vector<std::string> out;
    if (auto p = Stored(); p && p->DeviceConnections)
      for (const auto& c : *p->DeviceConnections) out.push_back(c.DeviceID);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<nw::policy::Handler> engine;
  std::shared_ptr<da::Handler> accounts;
  const nw::Context ctx = nw::Context::Background();
};

TEST_F(DeviceAccounts, RootAndTheServiceAccountAreRefusedAndNothingIsStored) {
  for (const char* user : {"root", "VexoDeviceMgmt"}) {
    auto r = accounts->SetAccountInPasswordPolicy(ctx, user, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), nw::Sprintf("operation on %s account is not allowed", user));
  }
  // The refusal has to come before the policy is made on first use; otherwise an empty hidden
  // policy would be left behind.
  EXPECT_FALSE(Stored());
  // With no policy stored, listing succeeds with no rows instead of failing.
  auto list = accounts->ListAccountsInPasswordPolicy(ctx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Case matters: "Root" is an account like any other.
  EXPECT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, "Root", "pw"));
}

TEST_F(DeviceAccounts, TheFirstAccountMakesTheHiddenPolicyAndConnectsEverySiteDevice) {
  PutDevices();
  // The devices are stored before Start and before the policy exists, so their connections must
  // come from the site as it stands, not from a join seen later.
  ASSERT_TRUE(accounts->Start(ctx));
  ASSERT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, "operator", "one"));
  auto p = Stored();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Device account policy for all devices");
  EXPECT_EQ(p->Hidden, true);
  EXPECT_EQ(p->Manual, false);
  EXPECT_FALSE(p->SiteConnection);
  ASSERT_TRUE(p->Settings && p->Settings->DeviceAccounts);
  EXPECT_EQ(p->Settings->DeviceAccounts->AccountPasswords, (std::map<std::string, std::string>{{"operator", "one"}}));
  // Device accounts are the one active setting; the hidden policy carries nothing else to the
  // devices.
  EXPECT_EQ(p->Settings->ActiveSettings().size(), 1u);
  // The observers add connections after the call has returned, so the test polls for the count
  // first and then checks that ACCC8E000009, outside the site, was left out.
  ASSERT_TRUE(Eventually([&] { return Connected().size() == 3; }));
  EXPECT_EQ(Connected(), (std::vector<std::string>{"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}));

  // The same account again replaces its password; another one is added.
  ASSERT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, "operator", "two"));
  ASSERT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, "viewer", "three"));
  EXPECT_EQ(Stored()->Settings->DeviceAccounts->AccountPasswords,
            (std::map<std::string, std::string>{{"operator", "two"}, {"viewer", "three"}}));
  EXPECT_EQ(Connected().size(), 3u);  // kept by the writes

  // The counts: applied and failed connections, the same for every account.
  {
    // No device runs here to report a result, so the statuses are written by hand. Reading and
    // putting the whole policy in one write transaction keeps its passwords and connections.
    auto tx = store->MustBegin(true);
    Policy q;
    tx.MustGet(std::string(da::kPolicyID), &q);
    (*q.DeviceConnections)[0].Status = nw::types::PolicyStatus::Applied;
    (*q.DeviceConnections)[1].Status = nw::types::PolicyStatus::Applied;
    (*q.DeviceConnections)[2].Status = nw::types::PolicyStatus::AppliedWithError;
    tx.MustPut(q);
    tx.MustCommit();
  }
  auto list = accounts->ListAccountsInPasswordPolicy(ctx);
  ASSERT_TRUE(list);
  std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.Username < b.Username; });
  // The counts come from the connections, not from the accounts: two Applied and one
  // AppliedWithError give 2 and 1 on both rows.
  EXPECT_EQ(*list, (std::vector<da::AccountPasswordPolicyStatus>{{"operator", 2, 1}, {"viewer", 2, 1}}));
}

TEST_F(DeviceAccounts, ConcurrentAccountsAreAllKept) {
  // No policy exists when the threads start, so they compete to create it as well as to add to it.
  // If two calls read the same old policy and both wrote it back, one account would be lost and
  // the final count would fall below 8.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, nw::Sprintf("user%d", i), "pw")); });
  // Joined before the store is read, so all eight writes are finished by then.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Stored()->Settings->DeviceAccounts->AccountPasswords.size(), 8u);
}

TEST_F(DeviceAccounts, ListingWithoutConnectionsIsEmpty) {
  ASSERT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, "operator", "one"));  // observers not running
  // The account is stored, yet it gets no row, because the policy has no connections to count.
  auto list = accounts->ListAccountsInPasswordPolicy(ctx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(DeviceAccounts, ConnectionsFollowSiteMembership) {
  PutDevices();
  ASSERT_TRUE(accounts->Start(ctx));
  // Before the policy exists, membership changes are ignored.
  ASSERT_TRUE(repo->addDevicesToSite({"ACCC8E000009"}, 1000).Serials.size() == 1);
  // The device has left again by the time the policy is made, so the count awaited next is 3, not
  // 4.
  ASSERT_TRUE(repo->removeDevicesFromSite({"ACCC8E000009"}));
  ASSERT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, "operator", "one"));
  ASSERT_TRUE(Eventually([&] { return Connected().size() == 3; }));
  // Joining the site connects the device; leaving it removes the connection.
  ASSERT_EQ(repo->addDevicesToSite({"ACCC8E000009"}, 1000).Serials.size(), 1u);
  // Waiting for each change to land before making the next one ties the new list to that single
  // step.
  ASSERT_TRUE(Eventually([&] { return Connected().size() == 4; }));
  ASSERT_TRUE(repo->removeDevicesFromSite({"ACCC8E000001"}));
  ASSERT_TRUE(Eventually([&] {
    // Compares the serials and not just the count, since removing the wrong device would also
    // leave three.
    return Connected() == std::vector<std::string>{"ACCC8E000002", "ACCC8E000003", "ACCC8E000009"};
  }));
}

TEST_F(DeviceAccounts, SettingsHandlerAnswersThatNeedNoDevice) {
  EXPECT_EQ(accounts->String(), "Device Account");
  auto o = accounts->Options();
  EXPECT_EQ(o.MaxParallelJobs, 1000u);
  EXPECT_FALSE(o.UtilizePolicyExecutionCategories);
  EXPECT_FALSE(o.ExtraTriggerCondition);
  nw::types::VexoSettings with, other, none;
  // An account map that is present but empty is enough: overlap is found when both sides have
  // DeviceAccounts, though they share no user name.
  with.DeviceAccounts.emplace();
  other.DeviceAccounts.emplace();
  other.DeviceAccounts->AccountPasswords["x"] = "y";
  none.Bonjour = true;
  EXPECT_TRUE(accounts->SettingsHasOverlap(with, other));
  EXPECT_FALSE(accounts->SettingsHasOverlap(with, none));
  EXPECT_FALSE(accounts->SettingsHasOverlap(none, none));

  // No accounts: a match without reading the device (it does not exist).
  Policy empty = da::NewDeviceAccountPolicy();
  auto c = accounts->ExecuteCheck(ctx, "ACCC8E00FFFF", empty, nw::policy::trigger::Schedule);
  EXPECT_EQ(c.Status, nw::policy::deviceCheckStatus::DeviceSettingMatch);
  // With an account, a missing device is a failed check and adjust.
  empty.Settings->DeviceAccounts->AccountPasswords["operator"] = "one";
  c = accounts->ExecuteCheck(ctx, "ACCC8E00FFFF", empty, nw::policy::trigger::Schedule);
  EXPECT_EQ(c.Status, nw::policy::deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_EQ(c.Error, "Could not find device ACCC8E00FFFF");
  // The adjust is given the failed check and must end as failed too, with the same text.
  auto a = accounts->ExecuteAdjust(ctx, "ACCC8E00FFFF", empty, c, nw::policy::trigger::Schedule);
  EXPECT_EQ(a.Status, nw::policy::deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_EQ(a.Error, "Could not find device ACCC8E00FFFF");
}

}  // namespace
