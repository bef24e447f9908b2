#pragma once
// The policy mutations: create and update (checked, converted, and written
// in one transaction with the site's Zmo rule inside it), remove, apply to
// the site and take off it, change the policies of a selection of devices,
// and cancel firmware deployments of the recommended-firmware policy. The
// connection, overlap and status rules are the policy engine's.
//
// A policy's root password goes into the stored policy only: never into an
// answer, a log line or an error text.

#include <optional>

#include "api/devicemanagement/resolver.hpp"
#include "storage/types/policy.hpp"

namespace nw::devicemanagement {

// The settings block of a VexoSettingsInput (null: none). The firmware and
// device-account settings are never set through the API.
std::optional<types::VexoSettings> convertVexoSettingsInput(const graphql::Value* settings);
// The policy record of a create or update input; `create` applies the
// 256-byte notes limit and always sets the tags.
Result<types::Policy> convertPolicyInput(const graphql::Value* input, bool create);

// The first stored policy with the recommended-firmware rule.
std::optional<types::Policy> orloRecommendedPolicy(eventsource::Handler& store);

Result<Outcome> resolveCreatePolicyV2(const Call& c);
Result<Outcome> resolveUpdatePolicyV2(const Call& c);
Result<Outcome> resolveRemovePolicy(const Call& c);
Result<Outcome> resolveApplySitePolicy(const Call& c);
Result<Outcome> resolveRemoveSitePolicy(const Call& c);
Result<Outcome> SetDevicePolicyConnections(const Call& c);
Result<Outcome> resolveCancelFirmwareDeployments(const Call& c);

void AddPolicyMutationSteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
