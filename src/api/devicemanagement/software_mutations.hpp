#pragma once
// The software mutations: a firmware version chosen for groups of devices,
// applications deployed, installed, removed, started and stopped, and the
// firmware policy rule of device selections. The nodeward's own on-device
// application is never touched. Failures per device are answered in the
// payload; failures of the whole request are errors.

#include "api/devicemanagement/resolver.hpp"

namespace nw::devicemanagement {

// The application IDs of the nodeward itself.
bool IsNodewardApp(int64_t appID);

Result<Outcome> resolveSelectFirmwares(const Call& c);
Result<Outcome> resolveDeployApplications(const Call& c);
// Registers one "application-install" per selected device itself.
Result<Outcome> resolveInstallApplication(const Call& c);
Result<Outcome> resolveRemoveApplication(const Call& c);
Result<Outcome> resolveSetApplicationState(const Call& c);
// Registers one "firmware-policy-set" per device itself.
Result<Outcome> resolveSetFirmwarePolicy(const Call& c);

void AddSoftwareMutationSteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
