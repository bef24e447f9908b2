#pragma once
// The `devices` and `policies` queries, and what the device-selecting
// mutations share with them: the translation of the API's device filter into
// the registry's, the guards that refuse connection fields a query may not
// nest, the applied policies per device, and the device selection.
//
//   auto filter = buildFilter(*input->Find("filter"));   // DeviceFilter
//   if (hasDeviceConnectionFields(call.rc)) return Unexpected(ErrDeviceConnectionsInQuery);

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/devicemanagement/resolver.hpp"
#include "graphql/ast.hpp"
#include "graphql/execution.hpp"
#include "inventory/devices/filter.hpp"
#include "storage/types/policy.hpp"
#include "util/error.hpp"

namespace nw::devicemanagement {

extern const Error ErrDeviceConnectionsInQuery;          // "device connections in query"
extern const Error ErrMoreThanOneDeviceConnections;      // "more than one device connections in query"
extern const Error ErrMoreThanOnePolicyConnections;      // "more than one policy connections in query"

// --- filter translation ------------------------------------------------------

// Absent: "OR".
Result<std::string> toLogicalOperator(const graphql::Value* op);
Result<std::string> toDevicesColumn(std::string_view column);
Result<std::vector<std::string>> toDeviceColumns(const graphql::Value::List& columns);
Result<std::string> toDevicesProperty(std::string_view property);
// Absent: "" (contains).
Result<std::string> toDevicesFilterOperator(const graphql::Value* op);
Result<std::string> toDeviceStatus(std::string_view status);
Result<std::string> toPolicyStatus(std::string_view status);
Result<std::vector<devices::PropertyFilter>> toDevicePropertyFilters(const graphql::Value::List& filters);
// The five members of a DeviceFilter input; each may be null (absent).
Result<devices::Filter> buildFilter(const graphql::Value* excludeIds, const graphql::Value* freeTextSearch,
                                    const graphql::Value* filterOn, const graphql::Value* propertyFilters,
                                    const graphql::Value* logicalOperator);
// The same over a DeviceFilter input object.
Result<devices::Filter> buildFilter(const graphql::Value& deviceFilter);

// --- connection guards -------------------------------------------------------

// Whether `target` fields named or aliased `name` are met, counting from
// `found`: inline fragments are followed (their matches do not count for
// what follows them), named fragment spreads are not.
bool findFields(const graphql::ast::SelectionSet& selections, int found, int target, std::string_view name);
// Over the selection set of the field being resolved.
bool hasDeviceConnectionFields(const graphql::ResolveContext& rc);
bool hasMoreThanOneDeviceConnectionFields(const graphql::ResolveContext& rc);
bool hasMoreThanOnePolicyConnectionsFields(const graphql::ResolveContext& rc);

// --- policies per device -------------------------------------------------------

// Device ID to the policies applied to it, with the device's own connection
// (pointers into `policies`). Every given ID has an entry; hidden policies
// count only when they carry a firmware-deploy setting.
std::map<std::string, std::vector<types::AppliedDevicePolicy>> policiesForDevice(
    std::vector<types::Policy>& policies, const std::vector<std::string>& deviceIDs);

// --- the steps -------------------------------------------------------------------

Result<Outcome> resolveDevices(const Call& c);
Result<Outcome> resolvePolicies(const Call& c);

// The device IDs a mutation's DeviceSelection names (null: none given).
Result<std::vector<std::string>> getDeviceIDsFromDeviceSelection(const Resolver& r, const graphql::Value* selection);

// `devices` and `policies`.
void AddDeviceQuerySteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
