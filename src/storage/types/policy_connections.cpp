#include "storage/types/policy_connections.hpp"

#include "storage/types/logentry.hpp"
#include "storage/types/site.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "storage/types/device.hpp"
#include "storage/types/devicemodel.hpp"

namespace nw::types {

namespace {

bool EffectivelyHidden(const std::optional<bool>& hidden, const std::optional<bool>& sendAnyway) {
  return IsTrue(hidden) && !IsTrue(sendAnyway);
}

// The first connection of each device in a list: policies carry a
// connection per site device, so a lookup per connection must not walk the
// list.
class FirstWithDevice {
 public:
  explicit FirstWithDevice(const std::vector<DevicePolicyConnection>& list) {
    first_.reserve(list.size());
    for (const auto& c : list) first_.try_emplace(c.DeviceID, &c);
  }
  const DevicePolicyConnection* operator()(const std::string& id) const {
    auto it = first_.find(id);
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const DevicePolicyConnection*> first_;
};

}  // namespace

std::vector<DerivedConnection> DerivePolicyConnections(const std::optional<Policy>& stored, const Policy& written,
                                                       bool remove,
                                                       const std::function<std::vector<DevicePolicyConnectionSending>()>& liveRows) {
  std::vector<DerivedConnection> out;
  auto add = [&](const DevicePolicyConnection& c, const std::string& policyID, bool deleted, bool removedFromPolicy) {
    out.push_back({c.ToSendingEntity(policyID, removedFromPolicy), deleted});
  };

  const std::optional<bool>& hidden = written.Hidden ? written.Hidden : (stored ? stored->Hidden : written.Hidden);
  const std::optional<bool>& sendAnyway =
      written.SendToCloudDespiteHidden ? written.SendToCloudDespiteHidden
                                       : (stored ? stored->SendToCloudDespiteHidden : written.SendToCloudDespiteHidden);
  const bool isHidden = EffectivelyHidden(hidden, sendAnyway);
  static const std::vector<DevicePolicyConnection> kNone;

  if (remove && stored) {
    // A removed policy leaves no live row behind, hidden or not: the cloud
    // would keep connections to a policy that no longer exists. A visible
    // policy marks the rows of its connections; every other live row of
    // the policy (a hidden one's, or a device's that left it while hidden)
    // is marked too.
    std::set<std::string> marked;
    if (!isHidden)
      for (const auto& c : stored->DeviceConnections.value_or(kNone)) {
        add(c, stored->ID, true, false);
        marked.insert(c.DeviceID);
      }
    if (liveRows)
      for (auto& row : liveRows()) {
        if (!row.DeviceID || marked.count(*row.DeviceID)) continue;
        row.Version = 0;
        row.RemovedFromPolicy = false;
        out.push_back({std::move(row), true});
      }
    return out;
  }
  if (isHidden) return out;

  if (!stored) {
    // A removal of a policy that is not stored leaves no live row behind.
    for (const auto& c : written.DeviceConnections.value_or(kNone)) add(c, written.ID, remove, false);
    return out;
  }
  const std::string& policyID = stored->ID;
  const auto& oldList = stored->DeviceConnections ? *stored->DeviceConnections : kNone;
  const auto& newList = written.DeviceConnections ? *written.DeviceConnections : oldList;
  // The stored policy derived nothing while it was hidden: now every
  // connection gets its row, changed or not.
  const bool unhidden = EffectivelyHidden(stored->Hidden, stored->SendToCloudDespiteHidden);

  const FirstWithDevice inNew(newList), inOld(oldList);
  std::vector<const DevicePolicyConnection*> removed;
  for (const auto& old : oldList) {
    const DevicePolicyConnection* now = inNew(old.DeviceID);
    if (!now)
      removed.push_back(&old);
    else if (unhidden || !record::Equal(*now, old))
      add(*now, policyID, false, false);
  }
  for (const auto& c : newList)
    if (!inOld(c.DeviceID)) add(c, policyID, false, false);
  for (const auto* c : removed) add(*c, policyID, true, true);

  if (unhidden && liveRows) {
    // Devices that left the policy while it was hidden still have live
    // rows: they are marked removed, with their last status.
    std::set<std::string> known;
    for (const auto& c : oldList) known.insert(c.DeviceID);
    for (const auto& c : newList) known.insert(c.DeviceID);
    for (auto& row : liveRows()) {
      if (!row.DeviceID || known.count(*row.DeviceID)) continue;
      row.Version = 0;
      row.RemovedFromPolicy = true;
      out.push_back({std::move(row), true});
    }
  }
  return out;
}

eventsource::ExpansionHook PolicyConnectionsHook() {
  return [](eventsource::Transaction& tx,
            const eventsource::WriteItem& item) -> Result<std::vector<eventsource::WriteItem>> {
    const auto* written = static_cast<const Policy*>(item.rec);
    std::optional<Policy> stored;
    Policy s;
    if (auto r = tx.Get(written->ID, &s); r)
      stored = std::move(s);
    else if (!r.error().Is(eventsource::ErrNotFound))
      return Unexpected(r.error());

    Result<void> readErr;
    auto liveRows = [&]() {
      std::vector<DevicePolicyConnectionSending> out;
      const std::string prefix = (stored ? stored->ID : written->ID) + "_";
      auto rows = tx.ValueMapWhere<DevicePolicyConnectionSending>(-1, -1, "", "", "substr(id, 1, length(?)) = ?",
                                                                  {prefix, prefix});
      if (!rows) {
        readErr = Unexpected(rows.error());
        return out;
      }
      // The prefix alone would also match a policy whose ID continues with
      // "_": the key must be exactly the policy's and the row's device.
      for (const auto& [key, row] : rows->Map())
        if (row.DeviceID && key == prefix + *row.DeviceID) out.push_back(row);
      return out;
    };
    auto derived = DerivePolicyConnections(stored, *written, item.del, liveRows);
    if (!readErr) return Unexpected(readErr.error());

    std::vector<eventsource::WriteItem> out;
    out.reserve(derived.size());
    for (auto& d : derived) {
      auto w = eventsource::WriteItem::Owned(std::move(d.Row), d.Deleted);
      w.derived = true;
      out.push_back(std::move(w));
    }
    return out;
  };
}

void MustAddEntityTypes(eventsource::Handler& store) {
  // The order of the start-up.
  store.MustAddEntityType<Device>();
  store.MustAddEntityType<Site>();
  store.MustAddEntityType<Policy>(PolicyConnectionsHook());
  store.MustAddEntityType<LogEntry>();
  store.MustAddEntityType<DeviceModel>();
  store.MustAddEntityType<DevicePolicyConnectionSending>();
  store.MustAddEntityType<DeviceModelBySalesUnit>();
}

}  // namespace nw::types
