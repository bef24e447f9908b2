#pragma once
// The site and system queries over components that have landed: `site`
// (the site record with its policies, limits, addresses and settings),
// `systemLogs` (the system log, paged, newest first) and `fetchSnapshot` (a
// large picture taken from one device at the time of the request).

#include <string_view>
#include <vector>

#include "api/devicemanagement/resolver.hpp"
#include "graphql/ast.hpp"

namespace nw::devicemanagement {

// The `input` of the first `allPolicies` field selected under `site`,
// written in the query or given through a variable: the policy ID and the
// tags; neither when not written or null. Values that are not texts fail
// with "invalid allPolicies input".
struct PoliciesFilter {
  std::optional<std::string> id;
  std::vector<std::string> tags;
};
Result<PoliciesFilter> collectPoliciesInput(const graphql::ResolveContext& rc);
// The same among the fields of the given selection sets (the fields below a
// `site` that a mutation's payload selects).
Result<PoliciesFilter> collectPoliciesInput(const graphql::ResolveContext& rc,
                                            const std::vector<const graphql::ast::SelectionSet*>& site);
// The selection sets of the field being resolved, and of its subfields
// named `name`.
std::vector<const graphql::ast::SelectionSet*> SelectionsOf(const graphql::ResolveContext& rc);
std::vector<const graphql::ast::SelectionSet*> SelectionsOfSubfield(const graphql::ResolveContext& rc,
                                                                   std::string_view name);

// Built whole, whatever the query selects. The proxy URL is shown with its
// password masked.
Result<Outcome> resolveSite(const Call& c);
// The site answer, its allPolicies input read among `under`.
Result<graphql::Value> siteValue(const Call& c, const std::vector<const graphql::ast::SelectionSet*>& under);
Result<Outcome> resolveSystemLogs(const Call& c);
// An unknown device answers {data: null}; the registry's snapshot error ends
// the query unchanged.
Result<Outcome> resolveFetchSnapshot(const Call& c);

// The report archive of `generateSystemReport`, its Base64 made once and
// moved into the answer (the operation's response limit fits the largest
// report). Without a report generator: "the system report is not in this
// build".
Result<Outcome> resolveGenerateSystemReport(const Call& c);

// The deployer's offers: the firmware policy rules (always a list), the
// installable apps, and how many selected devices can take an app.
Result<Outcome> resolveFirmwarePolicies(const Call& c);
Result<Outcome> resolveInstallableApplications(const Call& c);
Result<Outcome> resolveAppToInstallCount(const Call& c);

// `site`, `systemLogs`, `fetchSnapshot`, `generateSystemReport` and the
// deployer's three queries.
void AddSystemQuerySteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
