#pragma once
// Which parts of the Quira API a device offers, as a bit set worked out
// once per device: it speaks the API at all (a brand from one of four
// probes), its OS version, one capability on newer versions, and its product
// category (the first letter of the product number). A set of 0 means the
// library does not support the device.
//
//   auto api = support::GetAPI(ctx, client);
//   if (api && (*api & support::APINTP)) ... the JSON NTP call ...

#include <cstdint>
#include <span>
#include <string_view>

#include "deviceapi/deviceops/fetch.hpp"

namespace nw::deviceops::support {

using API = uint64_t;

// Bits that gate operations (the unnamed bits 2, 4 and 8 only make a set
// non-zero; 32 and 64 choose between two kinds of one operation).
inline constexpr API APIDiskList = 16;
inline constexpr API APIImageParams = 128;
inline constexpr API APINetworkSettings = 256;
inline constexpr API APINetworkParams = 512;
inline constexpr API APINTP = 1024;
inline constexpr API APINTPParams = 2048;
inline constexpr API APIStreamProfiles = 4096;
inline constexpr API APIStreamProfileParams = 8192;
inline constexpr API APIDynamicOverlay = 16384;
inline constexpr API APITextOverlayParams = 32768;
inline constexpr API APITimeZone = 65536;
inline constexpr API APITimeZoneParams = 131072;
inline constexpr API APIUsers = 262144;

// The device's OS version.
struct VexoOS {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Patch = 0;
  bool operator==(const VexoOS&) const = default;
};

using Capabilities = uint32_t;
inline constexpr Capabilities CapDynamicOverlay = 1;

// Which implementation of an operation runs: the classic CGIs (parameters,
// accounts, disks, images) or the JSON-RPC interfaces.
enum class OpKind : int { None = 0, CGI = 1, JSON = 2 };
inline constexpr OpKind OpKindCGI = OpKind::CGI;
inline constexpr OpKind OpKindJSON = OpKind::JSON;

// One implementation of an operation and the bits it needs.
struct OpKindRequirements {
  API RequiredAPI = 0;
  OpKind Kind = OpKind::None;
};

// The kind of the first entry whose required bits all are in `api`; None
// when no entry fits.
OpKind SelectOpKind(std::span<const OpKindRequirements> entries, API api);

// The bit set of the device; 0 without error: not supported. Between three
// and nine requests, one after another.
Result<API> GetAPI(const Context& ctx, const fetch::Client& client);
// The device's capabilities; a failed request counts as none.
Capabilities GetCapabilities(const Context& ctx, const fetch::Client& client);

// The parts of detection, each on its own.
// Whether one of the four brand probes names a brand; the probes' joined
// failures when none does and some failed other than by absence.
Result<bool> supportsQuira(const Context& ctx, const fetch::Client& client);
Result<VexoOS> getVexoOS(const Context& ctx, const fetch::Client& client);
int getVexoDeviceCategory(const Context& ctx, const fetch::Client& client);
// "10.12.220" (further parts ignored).
Result<VexoOS> parseVexoOS(std::string_view text);
int compareVexoOS(const VexoOS& a, const VexoOS& b);
// The category of a product number's first character; 0 for none.
int categoryOf(std::string_view productNumber);
API quiraCGISupport(const VexoOS& os, int category, Capabilities capabilities);

}  // namespace nw::deviceops::support
