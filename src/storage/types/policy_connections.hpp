#pragma once
// The rows that mirror each device connection of a policy for the cloud
// (DevicePolicyConnectionSending, keyed "<policy ID>_<device ID>"). They are
// derived inside every write of a Policy, in the same transaction, from the
// difference between the stored policy and the one being written; nothing
// else writes them, and their changes are never published to observers.
//
// A hidden policy (Hidden set, SendToCloudDespiteHidden not) derives
// nothing while it is written; its rows stay as they are. When a write
// makes a hidden policy visible again, every connection it has gets its
// row, and rows of devices that left it while it was hidden are marked
// removed. Removing a policy, hidden or not, marks every live row of it
// removed.

#include <functional>
#include <optional>
#include <vector>

#include "storage/eventsource/store.hpp"
#include "storage/types/policy.hpp"
#include "util/error.hpp"

namespace nw::types {

struct DerivedConnection {
  DevicePolicyConnectionSending Row;
  bool Deleted = false;
};

// The derivation itself, from the policy stored before the call (absent when
// there is none or it was removed) and the policy being written.
// `liveRows`, asked only when the write makes a hidden policy visible or
// removes a policy, gives the policy's rows that are not marked deleted.
std::vector<DerivedConnection> DerivePolicyConnections(
    const std::optional<Policy>& stored, const Policy& written, bool remove,
    const std::function<std::vector<DevicePolicyConnectionSending>()>& liveRows = {});

// The expansion hook of the Policy type: reads the stored policy and the
// policy's live rows in the call's transaction and hands the derived rows
// to the write path, exempt from the optimistic version check (they carry
// no version of their own).
eventsource::ExpansionHook PolicyConnectionsHook();

// Registers the seven stored types in the start-up order (Device, Site,
// Policy with its derived rows, LogEntry, DeviceModel,
// DevicePolicyConnectionSending, DeviceModelBySalesUnit).
void MustAddEntityTypes(eventsource::Handler& store);

}  // namespace nw::types
