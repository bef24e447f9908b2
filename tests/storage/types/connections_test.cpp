// The rows derived from a policy's device connections, through the event
// store's write path: create, change, remove and re-add a connection,
// remove the policy, hide and un-hide it, the optimistic replace, and a
// failed read of the stored policy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/types/device.hpp"
#include "storage/types/store_fixture.hpp"

using namespace nw::types;
using nw::eventsource::Event;
using nw::eventsource::Transaction;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nwtest::Conn;

namespace {

DevicePolicyConnection WithText(DevicePolicyConnection c, const std::string& text) {
  c.StatusText = text;
  return c;
}

Policy MakePolicy(const std::string& id, std::vector<DevicePolicyConnection> conns) {
  Policy p;
  p.ID = id;
  p.Name = "Policy " + id;
  p.Settings = VexoSettings{};
  p.Settings->SSH = false;
  p.DeviceConnections = std::move(conns);
  return p;
}

// One row as the test reads it: "version deleted removed status".
struct Row {
  uint64_t version;
  bool deleted;
  bool removed;
  int status;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "{v" << r.version << (r.deleted ? " deleted" : "") << (r.removed ? " removed" : "") << " s" << r.status
           << "}";
}

class ConnectionsTest : public nwtest::TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    events = std::make_unique<nw::eventsource::EventStream>(store->ObserveRealtime());
  }

  void Write(const Policy& p, Transaction::Mode mode = Transaction::Mode::Merge) {
    auto tx = store->MustBegin(true);
    auto r = tx.Write({nw::eventsource::WriteItem::Of(p, mode == Transaction::Mode::Remove)}, mode);
    ASSERT_TRUE(r) << r.error().Message();
    tx.MustCommit();
  }

  std::map<std::string, Row> Rows() {
    auto tx = store->MustBegin(false);
    auto all = nw::Must(tx.ValueMapAll<DevicePolicyConnectionSending>());
    std::map<std::string, Row> out;
    for (const auto& [k, v] : all)
      out[k] = {v.Entity.Version, v.Deleted, v.Entity.RemovedFromPolicy.value_or(false),
                static_cast<int>(v.Entity.Status.value_or(PolicyStatus::Pending))};
    return out;
  }
  DevicePolicyConnectionSending RowOf(const std::string& key) {
    auto tx = store->MustBegin(false);
    auto all = nw::Must(tx.ValueMapAll<DevicePolicyConnectionSending>());
    return all.at(key).Entity;
  }

  std::vector<std::string> Published() {
    std::vector<std::string> out;
    while (events->HasNext()) {
      Event e = events->Next();
      out.push_back(e.EntityTypeName + " " + std::string(EnumName(e.EventOperation)));
    }
    return out;
  }

  std::unique_ptr<nw::eventsource::EventStream> events;
};

TEST_F(ConnectionsTest, CreateChangeAndKeepUnchanged) {
  Write(MakePolicy("p1", {Conn("A"), Conn("B")}));
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {1, false, false, 0}}, {"p1_B", {1, false, false, 0}}}));
  EXPECT_THAT(Published(), ElementsAre("Policy created"));
  auto a = RowOf("p1_A");
  EXPECT_EQ(a.DeviceID, "A");
  EXPECT_EQ(a.StatusText, "");
  EXPECT_EQ(nw::FormatRFC3339(*a.StatusChanged), "2024-03-01T10:00:00Z");

  // A's status changes: only A's row.
  Write(MakePolicy("p1", {WithText(Conn("A", PolicyStatus::Applied), "done"), Conn("B")}));
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {2, false, false, 3}}, {"p1_B", {1, false, false, 0}}}));
  EXPECT_EQ(RowOf("p1_A").StatusText, "done");

  // The detailed statuses alone count too, though personal on the policy.
  auto changed = MakePolicy("p1", {WithText(Conn("A", PolicyStatus::Applied), "done"), Conn("B")});
  (*changed.DeviceConnections)[0].DetailedStatus = {{vexosettings::SSH, DetailedSettingStatus::DeviceNotSupported, ""}};
  Write(changed);
  EXPECT_EQ(Rows().at("p1_A").version, 3u);
  EXPECT_EQ(RowOf("p1_A").DetailedStatus->size(), 1u);

  // A write without a connection list keeps the stored one: nothing moves.
  Policy rename;
  rename.ID = "p1";
  rename.Name = "Renamed";
  Write(rename);
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {3, false, false, 3}}, {"p1_B", {1, false, false, 0}}}));
  EXPECT_THAT(Published(), ElementsAre("Policy updated", "Policy updated", "Policy updated"));
}

TEST_F(ConnectionsTest, RemoveAndReaddConnectionThenRemovePolicy) {
  Write(MakePolicy("p1", {Conn("A"), Conn("B")}));
  Write(MakePolicy("p1", {Conn("A")}));
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {1, false, false, 0}}, {"p1_B", {2, true, true, 0}}}));
  Write(MakePolicy("p1", {Conn("A"), Conn("B")}));
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {1, false, false, 0}}, {"p1_B", {3, false, false, 0}}}));

  Write(MakePolicy("p1", {Conn("A"), Conn("B")}), Transaction::Mode::Remove);
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {2, true, false, 0}}, {"p1_B", {4, true, false, 0}}}));
  // A new policy under the same ID starts its rows again.
  Write(MakePolicy("p1", {Conn("B")}));
  EXPECT_EQ(Rows().at("p1_B"), (Row{5, false, false, 0}));
  EXPECT_THAT(Published(), ElementsAre("Policy created", "Policy updated", "Policy updated", "Policy deleted",
                                       "Policy created"));
}

TEST_F(ConnectionsTest, DeviceNamedTwiceGivesOneRow) {
  Write(MakePolicy("p1", {Conn("A"), Conn("A")}));
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {1, false, false, 0}}}));
}

TEST_F(ConnectionsTest, HiddenPoliciesDeriveNothingUntilShownAgain) {
  Policy hidden = MakePolicy("h", {Conn("A"), Conn("B")});
  hidden.Hidden = true;
  Write(hidden);
  EXPECT_THAT(Rows(), IsEmpty());

  // Shown to the cloud despite being hidden: rows for every connection,
  // changed or not.
  Policy shown = MakePolicy("h", {Conn("A"), Conn("B")});
  shown.SendToCloudDespiteHidden = true;
  Write(shown);
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"h_A", {1, false, false, 0}}, {"h_B", {1, false, false, 0}}}));

  // Hidden again: changes while hidden leave the rows as they were.
  Policy again = MakePolicy("h", {Conn("A", PolicyStatus::Applied), Conn("C")});
  again.SendToCloudDespiteHidden = false;
  Write(again);
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"h_A", {1, false, false, 0}}, {"h_B", {1, false, false, 0}}}));

  // Un-hidden with a write that changes nothing in the connections: every
  // connection gets its row, and B, which left while hidden, is removed.
  Policy visible;
  visible.ID = "h";
  visible.Hidden = false;
  visible.SendToCloudDespiteHidden = false;
  Write(visible);
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"h_A", {2, false, false, 3}},
                                                {"h_B", {2, true, true, 0}},
                                                {"h_C", {1, false, false, 0}}}));
  // From then on only changes derive rows.
  Write(visible);
  EXPECT_EQ(Rows().at("h_A").version, 2u);
}

TEST_F(ConnectionsTest, RemovingAPolicyMarksItsRowsRemovedWhetherHiddenOrNot) {
  // Hidden after its rows were made, and a device left it while hidden.
  Write(MakePolicy("p1", {Conn("A"), Conn("B")}));
  Policy hide = MakePolicy("p1", {Conn("A")});
  hide.Hidden = true;
  Write(hide);
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {1, false, false, 0}}, {"p1_B", {1, false, false, 0}}}));
  Write(MakePolicy("p1", {Conn("A")}), Transaction::Mode::Remove);
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {2, true, false, 0}}, {"p1_B", {2, true, false, 0}}}));

  // Hidden from the start: it has no rows, and its removal makes none.
  Policy secret = MakePolicy("p2", {Conn("C")});
  secret.Hidden = true;
  Write(secret);
  Write(MakePolicy("p2", {Conn("C")}), Transaction::Mode::Remove);
  EXPECT_EQ(Rows().count("p2_C"), 0u);

  // A visible policy whose stored row set is larger than its connections
  // (a device that left while it was hidden, never shown again): all go.
  Write(MakePolicy("p3", {Conn("D"), Conn("E")}));
  Policy hide3 = MakePolicy("p3", {Conn("D")});
  hide3.Hidden = true;
  Write(hide3);
  Policy back = MakePolicy("p3", {Conn("D")});
  back.Hidden = false;
  back.SendToCloudDespiteHidden = false;
  Write(back);
  Write(MakePolicy("p3", {Conn("D")}), Transaction::Mode::Remove);
  for (const char* k : {"p3_D", "p3_E"}) EXPECT_TRUE(Rows().at(k).deleted) << k;
}

TEST_F(ConnectionsTest, ReplaceOptimisticWithDerivedRows) {
  Write(MakePolicy("p1", {Conn("A"), Conn("B")}));
  Policy stored;
  {
    auto tx = store->MustBegin(false);
    tx.MustGet("p1", &stored);
  }
  // The derived rows carry no version of their own: the replace succeeds.
  stored.DeviceConnections = std::vector<DevicePolicyConnection>{Conn("A", PolicyStatus::Applying), Conn("C")};
  {
    auto tx = store->MustBegin(true);
    auto r = tx.ReplaceOptimistic(stored);
    ASSERT_TRUE(r) << r.error().Message();
    tx.MustCommit();
  }
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {2, false, false, 4}},
                                                {"p1_B", {2, true, true, 0}},
                                                {"p1_C", {1, false, false, 0}}}));
  // The policy's own version still guards it.
  auto tx = store->MustBegin(true);
  auto r = tx.ReplaceOptimistic(stored);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(nw::eventsource::ErrOptimisticLock));
  tx.MustRollback();
}

TEST_F(ConnectionsTest, MergeKeepsTheStatusChangeTimeOfTheRow) {
  Write(MakePolicy("p1", {Conn("A")}));
  auto c = Conn("A", PolicyStatus::Applied);
  c.StatusChanged.reset();
  Write(MakePolicy("p1", {c}));
  auto row = RowOf("p1_A");
  EXPECT_EQ(row.Version, 2u);
  EXPECT_EQ(row.Status, PolicyStatus::Applied);
  ASSERT_TRUE(row.StatusChanged);
  EXPECT_EQ(nw::FormatRFC3339(*row.StatusChanged), "2024-03-01T10:00:00Z");
}

TEST_F(ConnectionsTest, UnreadableStoredPolicyFailsTheWholeCall) {
  Write(MakePolicy("p1", {Conn("A")}));
  ASSERT_TRUE(db->Exec("UPDATE \"Policy\" SET serializedObj = x'c1' WHERE id = 'p1'"));
  nw::types::Device d;
  d.DeviceID = "D1";
  d.IP = "10.0.0.1";
  d.PresentationURL = "http://10.0.0.1/";
  auto tx = store->MustBegin(true);
  auto r = tx.Write({nw::eventsource::WriteItem::Of(d), nw::eventsource::WriteItem::Of(MakePolicy("p1", {Conn("B")}))},
                    Transaction::Mode::Merge);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("could not unmarshal latest value while looking for value *Policy.p1"));
  tx.MustRollback();
  EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"p1_A", {1, false, false, 0}}}));
  auto rt = store->MustBegin(false);
  EXPECT_FALSE(nw::Must(rt.Exists<nw::types::Device>("D1")));
}

TEST(DerivePolicyConnectionsTest, OrderAndRemovalOfAPolicyThatIsNotStored) {
  Policy stored = MakePolicy("p", {Conn("A"), Conn("B"), Conn("C")});
  Policy written = MakePolicy("p", {Conn("D"), Conn("C", PolicyStatus::Applied), Conn("A", PolicyStatus::Applied),
                                    Conn("E")});
  std::vector<std::string> got;
  for (const auto& d : DerivePolicyConnections(stored, written, false))
    got.push_back(d.Row.ID + (d.Deleted ? " deleted" : "") + (*d.Row.RemovedFromPolicy ? " removed" : ""));
  // Changed in the old order, then added in the new order, then removed.
  EXPECT_THAT(got, ElementsAre("p_A", "p_C", "p_D", "p_E", "p_B deleted removed"));

  auto gone = DerivePolicyConnections(std::nullopt, written, true);
  ASSERT_EQ(gone.size(), 4u);
  for (const auto& d : gone) EXPECT_TRUE(d.Deleted && !*d.Row.RemovedFromPolicy) << d.Row.ID;
}

}  // namespace
