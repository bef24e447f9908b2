// The policy API over a real event store: create, read, update, remove,
// site application, device connections with the overlap rules, cancelling,
// the queries, and the device registry's two operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inventory/devices/interfaces.hpp"
#include "log/log.hpp"
#include "policies/policy/engine_fixture.hpp"

namespace {

using namespace nwtest;
using nw::types::DevicePolicyConnection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Sets up five stored devices and an engine that is made but not started in these tests, so no job
// runs and a connection's status changes only through the calls under test or a direct Put. New
// builds policies through the API, while Devices and Error turn stored connections and results
// into plain values to compare.
class ApiTest : public EngineTest {
 protected:
  // The devices are stored before Make, and the handlers come after it because Register works on
  // the engine it creates. OUT fails only the site condition and UNSUP only the support condition,
  // so each can be tested alone.
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* d : {"A", "B", "C"}) Put(Dev(d));
    Put(Dev("OUT", /*site=*/false));
    auto unsupported = Dev("UNSUP");
    unsupported.IsSupported = false;
    Put(unsupported);
    Make();
    for (const auto& s : {vs::Bonjour, vs::SSH, vs::RootPassword, vs::FirmwareDeploy}) Register(s);
    // This handler is told never to report an overlap, so two policies of this kind can share a
    // device while the four kinds above exclude each other.
    Register(vs::ApplicationDeploy)->NeverOverlaps();
  }
  // Keeps the stored order, which the ElementsAre checks rely on. An absent list and an empty one
  // both come back as an empty vector.
  std::vector<std::string> Devices(const std::string& policyID) {
    std::vector<std::string> out;
    auto p = Read<Policy>(policyID);
    if (p.DeviceConnections)
      for (const auto& c : *p.DeviceConnections) out.push_back(c.DeviceID);
    return out;
  }
  // Success becomes the empty string, so one comparison covers both outcomes. The template below
  // does the same for results that carry a value.
  std::string Error(nw::Result<void> r) { return r ? "" : r.error().Message(); }
  template <class T>
  std::string Error(const nw::Result<T>& r) {
    return r ? "" : r.error().Message();
  }
  // A new policy through the API, with its settings.
  std::string New(std::vector<nw::types::VexoSettingsEnum> settings, std::vector<std::string> devices = {}) {
    // The ID stays empty because Create refuses a policy that brings one.
    auto p = Pol("", settings, {});
    p.Name = "new";
    p.DeviceConnections.reset();
    std::string id = engine->Create(p);
    // Create drops connections, so devices are connected in a second step with its own
    // transaction, committed before the ID is returned. The final true connects unsupported
    // devices too.
    if (!devices.empty()) {
      auto tx = store->MustBegin(true);
      auto r = engine->AddDeviceConnections(tx, id, devices, true);
      // A fatal assertion needs a function that returns void, so a failure here is recorded and
      // the test goes on.
      EXPECT_TRUE(r) << Error(r);
      tx.MustCommit();
    }
    return id;
  }

  LogCapture logs;
};

// Create reports bad input by throwing MustError, unlike Update and Remove, which return a Result.
// Each fault is put right before the next is tried, so that only one can be the cause.
TEST_F(ApiTest, CreateMakesARandomIDAndDropsConnections) {
  auto p = Pol("", {vs::Bonjour}, {"A"});
  p.Name = "lobby";
  std::string id = engine->Create(p);
  // The text form of a UUID has 32 hex digits and 4 hyphens. Index 14 opens the third group and
  // index 19 the fourth, whose first digit holds the variant and so lies between 8 and b.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, nw::ToLower(id));
  auto stored = engine->Get(id);
  ASSERT_TRUE(stored);
  // The connection to A is dropped, but the list itself is present and empty, so it can be
  // dereferenced.
  EXPECT_THAT(*stored->DeviceConnections, IsEmpty());
  // The same policy is accepted twice under different IDs, so a name need not be unique.
  EXPECT_NE(engine->Create(p), id);

  p.ID = "fixed";
  try {
    engine->Create(p);
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_EQ(e.error().Message(), "You should not specify a policy ID");
  }
  p.ID.clear();
  p.Name.reset();
  EXPECT_THROW(engine->Create(p), nw::MustError);  // a mandatory field is absent
  p.Name = "root";
  // An empty password is refused here because a new policy has no earlier one to fall back on;
  // Update reads the same value as "keep the stored one".
  p.Settings->RootPassword = "";
  try {
    engine->Create(p);
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_EQ(e.error().Message(), "root password must not be empty");
  }
  EXPECT_FALSE(engine->Get("nope"));
}

// Covers the two forms of Update: with settings the stored connections are kept and reset, without
// settings the given connections are taken over. Remove is checked at the end on the same policy.
TEST_F(ApiTest, UpdateRules) {
  EXPECT_EQ(Error(engine->Update(Pol("nope", {}, {}))), "policy with ID \"nope\" cannot be updated. It does not exist");
  auto p = Pol("", {vs::RootPassword, vs::Bonjour}, {});
  p.Settings->RootPassword = "kept";
  std::string id = engine->Create(p);
  {
    auto tx = store->MustBegin(true);
    ASSERT_TRUE(engine->AddDeviceConnections(tx, id, {"A", "B"}, true));
    tx.MustCommit();
  }
  // Puts a finished status and an old text on A straight into the store, so that the reset by
  // Update becomes visible.
  auto stored = Read<Policy>(id);
  (*stored.DeviceConnections)[0].Status = PolicyStatus::Applied;
  (*stored.DeviceConnections)[0].StatusText = "old";
  Put(stored);
  // Without this step the old StatusChanged would equal the current time, and the check below
  // would pass even if Update left it alone.
  time->Advance(std::chrono::minutes(1));

  // Given settings with an empty root password: the stored one stays, and
  // every connection starts again, whatever connections came with it.
  Policy upd;
  upd.ID = id;
  upd.Settings = nw::types::VexoSettings{};
  upd.Settings->RootPassword = "";
  upd.Settings->SSH = true;
  // C is offered only to show that it is ignored when settings are present: the result is still A
  // and B.
  upd.DeviceConnections = std::vector<DevicePolicyConnection>{Conn("C")};
  ASSERT_TRUE(engine->Update(upd));
  auto after = Read<Policy>(id);
  EXPECT_EQ(after.Settings->RootPassword, "kept");
  // Bonjour was set at creation and is not in the update, so it ends up absent and is not merged
  // from the stored block.
  EXPECT_FALSE(after.Settings->Bonjour);  // the block is replaced whole
  EXPECT_THAT(Devices(id), ElementsAre("A", "B"));
  for (const auto& c : *after.DeviceConnections) {
    EXPECT_EQ(c.Status, PolicyStatus::Pending);
    EXPECT_EQ(c.StatusText, "");
    EXPECT_EQ(c.StatusChanged, time->Now());
  }
  // Without settings, given connections replace the stored ones as given.
  Policy conns;
  conns.ID = id;
  conns.DeviceConnections = std::vector<DevicePolicyConnection>{Conn("C", PolicyStatus::Applied)};
  ASSERT_TRUE(engine->Update(conns));
  EXPECT_THAT(Devices(id), ElementsAre("C"));
  // Applied survives, because the reset to Pending belongs to updates that carry settings.
  EXPECT_EQ(StatusOf(id, "C"), PolicyStatus::Applied);

  EXPECT_EQ(Error(engine->Remove("nope")), "policy with ID \"nope\" cannot be removed. It does not exist");
  ASSERT_TRUE(engine->Remove(id));
  EXPECT_FALSE(engine->Get(id));
}

// Policies a and b share a kind and c does not, so a blocks b from the site but leaves room for c.
TEST_F(ApiTest, SiteApplication) {
  std::string a = New({vs::Bonjour}), b = New({vs::Bonjour}), c = New({vs::SSH});
  EXPECT_EQ(Error(engine->MarkAsSiteApplied("nope")),
            "could not apply site policy. Policy with ID \"nope\" does not exist");
  auto applied = engine->MarkAsSiteApplied(a);
  ASSERT_TRUE(applied) << Error(applied);
  EXPECT_TRUE(applied->SiteConnection);
  EXPECT_TRUE(engine->MarkAsSiteApplied(a));  // its own application does not count
  EXPECT_EQ(Error(engine->MarkAsSiteApplied(b)), "cannot apply site policy. It overlaps with existing policies");
  EXPECT_TRUE(engine->MarkAsSiteApplied(c));
  // The count is a and c: applying a twice adds nothing, and the refused b is not listed.
  EXPECT_EQ(engine->AllSiteApplied().Items.size(), 2u);

  // A device added to the site afterwards gets a Pending connection to each.
  {
    auto tx = store->MustBegin(true);
    // Works inside the caller's transaction, so the new connections exist for other readers only
    // after the commit.
    engine->CopySitePoliciesToDevice("A", tx);
    tx.MustCommit();
  }
  EXPECT_THAT(Devices(a), ElementsAre("A"));
  EXPECT_THAT(Devices(c), ElementsAre("A"));
  EXPECT_THAT(Devices(b), IsEmpty());

  EXPECT_EQ(Error(engine->RemoveSiteApplied("nope")),
            "could not remove site policy. Policy with ID \"nope\" does not exist");
  // Ends the link to the site, not the links to devices: the connection A received above has to be
  // removed separately.
  ASSERT_TRUE(engine->RemoveSiteApplied(a));
  EXPECT_FALSE(Read<Policy>(a).SiteConnection);
  EXPECT_THAT(Devices(a), ElementsAre("A"));  // connected devices stay
}

// The device registry sees only an interface with two operations. Calling both through the view
// and reading the results from the store shows that they reach this engine, inside the caller's
// transaction.
TEST_F(ApiTest, TheRegistrysViewOfTheEngine) {
  std::string site = New({vs::SSH});
  ASSERT_TRUE(engine->MarkAsSiteApplied(site));
  auto view = nw::policy::RegistryViewOf<nw::devices::PolicyHandler>(engine);
  {
    auto tx = store->MustBegin(true);
    view->CopySitePoliciesToDevice("C", tx);
    tx.MustCommit();
  }
  EXPECT_THAT(Devices(site), ElementsAre("C"));
  {
    auto tx = store->MustBegin(true);
    // Takes C out of every policy it is connected to, here the one the copy has just added.
    view->RemovePoliciesFromDevices({"C"}, tx);
    tx.MustCommit();
  }
  EXPECT_THAT(Devices(site), IsEmpty());
}

// A clash must not stop a device from joining the site, so the policy is passed over with one
// warning and the transaction still commits.
TEST_F(ApiTest, ASitePolicyThatOverlapsAPolicyOfTheDeviceIsNotConnected) {
  std::string own = New({vs::Bonjour}, {"B"});
  // Only Bonjour clashes, yet SSH is not applied on its own: a policy is connected whole or not at
  // all.
  std::string site = New({vs::Bonjour, vs::SSH});
  // Succeeds although B already carries a Bonjour policy, since a policy connected to a single
  // device does not block a site application.
  ASSERT_TRUE(engine->MarkAsSiteApplied(site));
  auto tx = store->MustBegin(true);
  engine->CopySitePoliciesToDevice("B", tx);
  tx.MustCommit();
  EXPECT_THAT(Devices(site), IsEmpty());
  EXPECT_THAT(Devices(own), ElementsAre("B"));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "its settings overlap a policy of the device").size(), 1u);
}

// Runs each case against a fresh policy in a transaction that is rolled back, comparing the
// returned connections with those the transaction holds.
TEST_F(ApiTest, AddDeviceConnections) {
  // These two connections are committed, so every case meets A with a Bonjour and an application
  // policy. That is why a further Bonjour policy fails on A while a further application policy is
  // accepted.
  std::string bonjour = New({vs::Bonjour}, {"A"});
  std::string apps1 = New({vs::ApplicationDeploy}, {"A"});
  struct Case {
    const char* name;
    std::vector<nw::types::VexoSettingsEnum> settings;
    std::vector<std::string> devices;
    bool ignoreIsSupported;
    std::string error;                 // "" when it succeeds
    std::vector<std::string> result;  // the connections after the call
  } cases[] = {
      {"connects in order", {vs::SSH}, {"B", "A"}, true, "", {"B", "A"}},
      {"repeated IDs fold", {vs::SSH}, {"B", "B", "C", "B"}, true, "", {"B", "C"}},
      {"device not stored", {vs::SSH}, {"B", "X"}, true, "for device X. Device does not exist", {}},
      {"not part of the site", {vs::SSH}, {"OUT"}, true, "for device OUT. Device not part of site", {}},
      {"same kind, other value", {vs::Bonjour}, {"A"}, true, "for device A. Settings overlap", {}},
      {"apps never overlap", {vs::ApplicationDeploy}, {"A"}, true, "", {"A"}},
      {"unsupported skipped unless ignored", {vs::SSH}, {"UNSUP", "B"}, false, "", {"B"}},
      {"unsupported connected when ignored", {vs::SSH}, {"UNSUP"}, true, "", {"UNSUP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New commits before the case's transaction begins, so the policy itself outlives the
    // rollback; only its connections are undone.
    std::string id = New(c.settings);
    auto tx = store->MustBegin(true);
    auto r = engine->AddDeviceConnections(tx, id, c.devices, c.ignoreIsSupported);
    // The call's writes, as the transaction sees them; each case rolls
    // back so that the next one meets the same devices.
    auto stored = [&] {
      std::vector<std::string> out;
      Policy p;
      // Read through the open transaction, since nothing has been committed that another one could
      // see.
      tx.MustGet(id, &p);
      for (const auto& conn : *p.DeviceConnections) out.push_back(conn.DeviceID);
      return out;
    };
    if (c.error.empty()) {
      ASSERT_TRUE(r) << Error(r);
      std::vector<std::string> got;
      for (const auto& conn : *r) got.push_back(conn.DeviceID);
      EXPECT_EQ(got, c.result);
      EXPECT_EQ(stored(), c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "cannot add policy connection for policy " + id + " " + c.error);
      // In the case {"B", "X"} B is valid and comes first, yet it is not left behind when X fails.
      EXPECT_THAT(stored(), IsEmpty());  // the failed call left nothing in the transaction
    }
    nw::Must(tx.Rollback());
  }
  // Already connected: nothing changes, and no overlap is found with itself.
  auto tx = store->MustBegin(true);
  auto again = engine->AddDeviceConnections(tx, bonjour, {"A"}, true);
  ASSERT_TRUE(again);
  // The result lists the connection that was already there, not just newly added ones.
  EXPECT_EQ(again->size(), 1u);
  // The refusal leaves the transaction usable, as the commit after it shows.
  EXPECT_EQ(Error(engine->AddDeviceConnections(tx, "nope", {"A"}, true)), "cannot add policy nope. It does not exist");
  tx.MustCommit();
  EXPECT_TRUE(logs.Has("Will not add device UNSUP to policy "));
  (void)apps1;
}

// SetDeviceConnections takes the policies to leave, the policies to join and the devices, in that
// order, and treats them as one change.
TEST_F(ApiTest, RemoveAndMoveConnections) {
  std::string a = New({vs::SSH}, {"A", "B"});
  std::string b = New({vs::SSH});
  EXPECT_EQ(Error(engine->RemoveDeviceConnection("nope", {"A"})),
            "cannot remove DevicePolicyConnection from policy nope. It does not exist");
  // ZZZ is not connected and is passed over without an error.
  ASSERT_TRUE(engine->RemoveDeviceConnection(a, {"B", "ZZZ"}));
  EXPECT_THAT(Devices(a), ElementsAre("A"));

  // Adding A to b while it carries a fails; moving it succeeds in one call.
  EXPECT_THAT(Error(engine->SetDeviceConnections({}, {b}, {"A"})), HasSubstr("for device A. Settings overlap"));
  EXPECT_THAT(Devices(b), IsEmpty());
  // The removal has to count before the overlap check, or A would still clash with the SSH policy
  // it is leaving.
  ASSERT_TRUE(engine->SetDeviceConnections({a}, {b}, {"A", "OUT", "UNSUP"}));
  EXPECT_THAT(Devices(a), IsEmpty());
  EXPECT_THAT(Devices(b), ElementsAre("A"));  // out of the site and unsupported: skipped silently

  // All or nothing.
  EXPECT_EQ(Error(engine->SetDeviceConnections({b}, {"nope"}, {"A"})), "non-existing policy: nope");
  EXPECT_THAT(Devices(b), ElementsAre("A"));
  // A device that is not stored is an error, whereas OUT and UNSUP above, which are stored, were
  // merely skipped.
  EXPECT_THAT(Error(engine->SetDeviceConnections({b}, {a}, {"A", "X"})), HasSubstr("for device X. Device does not exist"));
  EXPECT_THAT(Devices(b), ElementsAre("A"));

  auto tx = store->MustBegin(true);
  engine->RemovePoliciesFromDevices({"A"}, tx);
  tx.MustCommit();
  EXPECT_THAT(Devices(b), IsEmpty());
}

// Three connections cover the cases: A waits and has a deployment record, B is being applied, and
// C waits without a record but with an old status text.
TEST_F(ApiTest, CancelLeavesApplyingConnectionsAndCancelsFirmwareDeployments) {
  auto p = Pol("FW", {vs::FirmwareDeploy}, {"A", "B", "C"});
  (*p.DeviceConnections)[1].Status = PolicyStatus::Applying;
  (*p.DeviceConnections)[2].StatusText = "x";
  Put(p);
  auto a = Read<Device>("A");
  a.FirmwareDeploy = nw::types::FirmwareDeploy{};
  a.FirmwareDeploy->State = nw::types::firmwaredeploystate::Pending;
  a.FirmwareDeploy->TargetVersion = "11.9.60";
  Put(a);
  // Moves the clock away from the time of setup, so that StatusChanged proves the cancel wrote it.
  time->Advance(std::chrono::hours(1));
  // X is neither stored nor connected, and it does not make the call fail.
  ASSERT_TRUE(engine->CancelPolicies({"A", "B", "C", "X"}, p));
  EXPECT_EQ(StatusOf("FW", "A"), PolicyStatus::Canceled);
  EXPECT_EQ(StatusOf("FW", "B"), PolicyStatus::Applying);
  EXPECT_EQ(StatusOf("FW", "C"), PolicyStatus::Canceled);
  EXPECT_EQ(Connection("FW", "C").StatusText, "");
  EXPECT_EQ(Connection("FW", "C").StatusChanged, time->Now());
  auto fa = Read<Device>("A").FirmwareDeploy;
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->State, nw::types::firmwaredeploystate::Canceled);
  // Only the state of an existing deployment changes; its target version is kept.
  EXPECT_EQ(fa->TargetVersion, "11.9.60");
  // C had no deployment record, so the cancel creates one in the Canceled state.
  EXPECT_EQ(Read<Device>("C").FirmwareDeploy->State, nw::types::firmwaredeploystate::Canceled);
  // A and C are counted; B, which is being applied, and the unknown X are not.
  EXPECT_TRUE(logs.Has("Cancelled 2 jobs"));
  // Nothing to cancel: nothing is written.
  ASSERT_TRUE(engine->CancelPolicies({"B"}, Read<Policy>("FW")));
  EXPECT_TRUE(logs.Has("Cancelled 0 jobs"));
}

TEST_F(ApiTest, Queries) {
  auto p1 = Pol("p1", {vs::Bonjour}, {"A", "B"});
  p1.Tags = std::vector<std::string>{"lobby", "east"};
  auto p2 = Pol("p2", {vs::RootPassword}, {"A"});
  p2.Hidden = true;
  p2.Settings->RootPassword = "x";
  auto p3 = Pol("p3", {vs::SSH}, {"B"});
  p3.Tags = std::vector<std::string>{"lobby"};
  for (const auto& p : {p1, p2, p3}) Put(p);
  // Sorted because the queries are not held to an order here.
  auto ids = [](const std::vector<Policy>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(ids(engine->AllPolicies()), ElementsAre("p1", "p2", "p3"));
  // Asking by ID finds p2 although it is hidden; an empty tag list filters nothing.
  EXPECT_THAT(ids(engine->All("p2", {})), ElementsAre("p2"));
  EXPECT_THAT(ids(engine->All(std::nullopt, {"lobby"})), ElementsAre("p1", "p3"));
  // A policy must carry all the given tags: p3 has only lobby and drops out.
  EXPECT_THAT(ids(engine->All(std::nullopt, {"lobby", "east"})), ElementsAre("p1"));

  // The flag decides whether hidden policies are included: A is in p1 and the hidden p2, which
  // gives one item with false and two with true.
  auto visible = engine->GetPoliciesForDevice("A", false);
  ASSERT_EQ(visible.Items.size(), 1u);
  EXPECT_EQ(visible.Items[0].Policy->ID, "p1");
  EXPECT_EQ(visible.Items[0].Connection->DeviceID, "A");
  auto moved = std::move(visible);  // the views survive a move
  EXPECT_EQ(moved.Items[0].Policy->ID, "p1");
  EXPECT_EQ(engine->GetPoliciesForDevice("A", true).Items.size(), 2u);

  // p1 is listed twice and repeats are not folded: B is in p1, p3 and p1, which makes three, and A
  // is in p1 twice, which makes two.
  std::vector<Policy> local{p1, p3, p1};
  EXPECT_EQ(nw::policy::Handler::LocalGetPoliciesForDevice(local, "B").size(), 3u);
  EXPECT_EQ(nw::policy::Handler::LocalGetPoliciesForDeviceSameType(local, "A").size(), 2u);

  // A root password only in a hidden policy keeps compatibility.
  EXPECT_TRUE(engine->ZMOCompatible());
  p3.Settings->RootPassword = "y";
  // p3 is not hidden, so a root password in it is enough to end the compatibility, while the one
  // in p2 was not.
  Put(p3);
  EXPECT_FALSE(engine->ZMOCompatible());
}

}  // namespace
