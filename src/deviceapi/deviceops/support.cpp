#include "deviceapi/deviceops/support.hpp"

#include <charconv>
#include <vector>

#include "deviceapi/deviceops/quira.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::support {

namespace {

constexpr VexoOS V(uint32_t major, uint32_t minor, uint32_t patch) { return VexoOS{major, minor, patch}; }

Result<uint32_t> ParseUint32(std::string_view s) {
  uint32_t v = 0;
  bool digits = !s.empty();
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Err("strconv.ParseUint: parsing %q: invalid syntax", s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return Err("strconv.ParseUint: parsing %q: value out of range", s);
  return v;
}

}  // namespace

OpKind SelectOpKind(std::span<const OpKindRequirements> entries, API api) {
  for (const auto& e : entries)
    if ((e.RequiredAPI & api) == e.RequiredAPI) return e.Kind;
  return OpKind::None;
}

Result<VexoOS> parseVexoOS(std::string_view text) {
  std::vector<std::string> parts = Split(text, ".");
  if (parts.size() < 3) return Err("failed to parse vexo os version");
  auto major = ParseUint32(parts[0]);
  if (!major) return Err("failed to parse vexo os major version, %w", major.error());
  auto minor = ParseUint32(parts[1]);
  if (!minor) return Err("failed to parse vexo os minor version, %w", minor.error());
  auto patch = ParseUint32(parts[2]);
  if (!patch) return Err("failed to parse vexo os patch number, %w", patch.error());
  return VexoOS{*major, *minor, *patch};
}

int compareVexoOS(const VexoOS& a, const VexoOS& b) {
  for (auto [x, y] : {std::pair{a.Major, b.Major}, {a.Minor, b.Minor}, {a.Patch, b.Patch}})
    if (x != y) return x < y ? -1 : 1;
  return 0;
}

int categoryOf(std::string_view productNumber) {
  if (productNumber.empty()) return 0;
  switch (productNumber.front()) {
    case 'F': case 'M': case 'P': case 'Q': case 'V': case 'X': return 1;
    case 'I': return 2;
    case 'S': return 3;
    case 'C': return 4;
    case 'A': return 5;
    case 'D': return 6;
    case 'T': return 7;
    default: return 0;
  }
}

API quiraCGISupport(const VexoOS& os, int category, Capabilities capabilities) {
  auto below = [&](VexoOS v) { return compareVexoOS(os, v) < 0; };
  if (below(V(5, 0, 0))) return 0;
  switch (category) {
    case 1: {
      API api = 506870;
      if (below(V(6, 50, 0))) api -= 64;
      if (below(V(7, 40, 0))) api -= 32;
      if (below(V(8, 40, 0))) api -= 2;
      if (below(V(8, 50, 0))) api -= APINetworkSettings | APIStreamProfiles;
      if (below(V(9, 30, 0))) api -= APITimeZone;
      if (!below(V(9, 80, 0))) {
        api |= APINTP;
        if (capabilities & CapDynamicOverlay) api |= APIDynamicOverlay;
      }
      if (!below(V(11, 5, 35))) api &= ~APITextOverlayParams;
      if (!below(V(12, 0, 0))) api &= ~APITimeZoneParams;
      return api;
    }
    case 2: case 3: case 4: case 6: return 329010;
    case 5: return below(V(12, 5, 0)) ? 328994 : 329010;
    case 7: return 8;
    default: return 0;
  }
}

Result<bool> supportsQuira(const Context& ctx, const fetch::Client& client) {
  std::vector<Error> remembered;
  // A probe answered with a status that says the interface is not there is
  // forgotten; a device that is busy (5xx) or refuses (401, 403), or an
  // answer that does not read, is remembered.
  auto found = [&](const Result<std::string>& brand) {
    if (brand) return !brand->empty();
    const Error& e = brand.error();
    if (!e.Is(fetch::ErrUnexpectedResponse) || e.Is(fetch::ErrUnavailable)) remembered.push_back(e);
    return false;
  };
  auto brandOf = [](auto r) -> Result<std::string> {
    if (!r) return Unexpected(r.error());
    return r->Brand;
  };
  if (found(brandOf(quira::GetBrandInfo(ctx, client)))) return true;
  if (found(brandOf(quira::GetAllUnrestrictedProperties(ctx, client)))) return true;
  if (found(brandOf(quira::GetAllProperties(ctx, client)))) return true;
  if (found(quira::ParamListValue(ctx, client, "Brand.Brand"))) return true;
  if (!remembered.empty()) return Unexpected(Error::Join(std::move(remembered)));
  return false;
}

Result<VexoOS> getVexoOS(const Context& ctx, const fetch::Client& client) {
  auto text = quira::ParamListValue(ctx, client, "Properties.Firmware.Version");
  if (text) return parseVexoOS(*text);
  if (text.error().Is(fetch::ErrInvalidCredentials))
    return Err("failed to get VEXO OS version from QUIRA params.cgi, %w", text.error());
  auto props = quira::GetAllProperties(ctx, client);
  if (!props)
    return Err("fallback failed to get VEXO OS version from QUIRA basicdeviceinfo.cgi getAllProperties method, %w",
               props.error());
  return parseVexoOS(props->Version);
}

Capabilities GetCapabilities(const Context& ctx, const fetch::Client& client) {
  auto v = quira::ParamListValue(ctx, client, "Properties.DynamicOverlay.DynamicOverlay");
  return v && *v == "yes" ? CapDynamicOverlay : 0;
}

int getVexoDeviceCategory(const Context& ctx, const fetch::Client& client) {
  if (auto props = quira::GetAllProperties(ctx, client)) return categoryOf(props->ProdNbr);
  if (auto brand = quira::GetBrandInfo(ctx, client)) return categoryOf(brand->ProdNbr);
  if (auto nbr = quira::ParamListValue(ctx, client, "Brand.ProdNbr")) return categoryOf(*nbr);
  return 0;
}

Result<API> GetAPI(const Context& ctx, const fetch::Client& client) {
  auto quira = supportsQuira(ctx, client);
  if (!quira) return Unexpected(quira.error());
  if (!*quira) return API{0};
  auto os = getVexoOS(ctx, client);
  if (!os) return Unexpected(os.error());
  Capabilities caps = 0;
  if (compareVexoOS(*os, V(9, 80, 0)) >= 0) caps = GetCapabilities(ctx, client);
  return quiraCGISupport(*os, getVexoDeviceCategory(ctx, client), caps);
}

}  // namespace nw::deviceops::support
