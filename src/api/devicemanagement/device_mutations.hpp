#pragma once
// The device mutations: devices brought into the site as local tasks (one
// group per request), the deprecated direct add, removal, names, restart and
// credentials. User names and passwords go only to the task payloads, the
// registry or the device-account policy: never to a log line, an error text
// or an answer.

#include <string_view>

#include "api/devicemanagement/resolver.hpp"

namespace nw::devicemanagement {

// The discover-and-add entry checks, in this order, with their texts.
bool ValidSerialNumber(std::string_view serial);  // 12 of 0-9 A-F
bool ValidIPAddress(std::string_view ip);         // IPv4 or IPv6 text form

Result<Outcome> resolveAddDevicesToSiteV2(const Call& c);
Result<Outcome> resolveAddDevicesToSite(const Call& c);
Result<Outcome> resolveDiscoverAndAddDevices(const Call& c);
Result<Outcome> resolveRemoveDevicesFromSite(const Call& c);
Result<Outcome> resolveUpdateDevice(const Call& c);
// An unknown device answers "device %s not found".
Result<Outcome> resolveRestartDevice(const Call& c);
Result<Outcome> resolveAddDevicesPassword(const Call& c);
Result<Outcome> resolveSetDevicePassword(const Call& c);
// The device's refusal of the account is answered, not swallowed.
Result<Outcome> resolveSetDeviceRootPassword(const Call& c);
Result<Outcome> resolveSetDeviceRootPasswordOnAll(const Call& c);
Result<Outcome> resolveAddExstingUserToBeSiteDeviceUser(const Call& c);

void AddDeviceMutationSteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
