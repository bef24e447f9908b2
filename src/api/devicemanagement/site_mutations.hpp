#pragma once
// The site mutations: the site's own settings, the internet proxy, the scan
// ranges, Basic authentication towards the devices, reset and restart of
// the service, and the registration of the remote-access key.

#include "api/devicemanagement/resolver.hpp"

namespace nw::devicemanagement {

// The service restarts this long after the answer to resetNodeward and
// restartNodeward, so that the answer and its user event get out first.
inline constexpr std::chrono::seconds kRestartDelay{1};

// The proxy setting `setSiteProxy` stores for the given text: the current
// URL when `given` is the masked form the site query shows of it (the
// password stays), else `given` itself.
std::optional<std::string> ProxyToStore(const std::optional<std::string>& given,
                                        const std::optional<std::string>& current);

Result<Outcome> resolveUpdateSiteV2(const Call& c);
Result<Outcome> resolveSetSiteProxy(const Call& c);
Result<Outcome> resolveAddIPRange(const Call& c);
Result<Outcome> resolveDeleteIPRange(const Call& c);
Result<Outcome> resolveSetBasicAuthAllowed(const Call& c);
Result<Outcome> resolveResetNodeward(const Call& c);
Result<Outcome> resolveRestartNodeward(const Call& c);
Result<Outcome> resolveEnableSiteRemoteAccess(const Call& c);
Result<Outcome> resolveDisableSiteRemoteAccess(const Call& c);

void AddSiteMutationSteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
