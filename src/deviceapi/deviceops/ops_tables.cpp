// The fixed tables of the operations: error kinds, default headers, how
// overlay values, roles, Z strengths and codecs are written, the time zones
// the parameter implementation knows, and the JSON forms of the small
// value types.

#include <algorithm>
#include <array>
#include <unordered_map>

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/ops_internal.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::deviceops::ops {

const DetailedError ErrFatal("fatal");
const DetailedError ErrInvalidArgument("invalid argument");
const DetailedError ErrDeviceNotSupported("device not supported");
const DetailedError ErrUnexpectedDeviceResponse("unexpected response");
const DetailedError ErrFailedParsingResponse("failed parsing response");

const fetch::Headers& DefaultHeaders() {
  static const fetch::Headers h = {{"Vexo-Orig-sw", "true"}};
  return h;
}

namespace {

template <class E, size_t N>
std::string NameOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, n] : table)
    if (v == value) return std::string(n);
  return "";
}

// A raw JSON token that must be one of the names, in double quotes, byte
// for byte (escapes and blanks inside it are refused).
template <class E, size_t N>
Result<void> FromQuotedName(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw,
                            E& out, std::string_view failure) {
  for (const auto& [v, n] : table) {
    if (raw.size() == n.size() + 2 && raw.front() == '"' && raw.back() == '"' && raw.substr(1, n.size()) == n) {
      out = v;
      return {};
    }
  }
  return Unexpected(Error(std::string(failure)));
}

template <class E, size_t N>
Result<std::string> ToQuotedName(const std::array<std::pair<E, std::string_view>, N>& table, E value,
                                 std::string_view failure) {
  std::string name = NameOf(table, value);
  if (name.empty()) return Unexpected(Error(std::string(failure)));
  return "\"" + name + "\"";
}

using C = TextOverlayColor;
using P = TextOverlayPosition;

// One row per colour value: CGI Color, CGI BGColor, JSON textColor,
// textBGColor, textOLColor.
struct ColorRow {
  C value;
  std::string_view cgiColor, cgiBG, jsonColor, jsonBG, jsonOL;
};
constexpr std::array<ColorRow, 6> kColors = {{
    {C::Unset, "white", "black", "black", "semiTransparent", "transparent"},
    {C::Black, "black", "black", "black", "black", "black"},
    {C::Red, "black", "black", "red", "red", "red"},
    {C::SemiTransparent, "black", "transparent", "semiTransparent", "semiTransparent", "semiTransparent"},
    {C::Transparent, "black", "transparent", "transparent", "transparent", "transparent"},
    {C::White, "white", "white", "white", "white", "white"},
}};

struct PositionRow {
  P value;
  std::string_view cgi, json;
};
constexpr std::array<PositionRow, 7> kPositions = {{
    {P::Unset, "top", "topLeft"},
    {P::Bottom, "bottom", "bottomLeft"},
    {P::BottomLeft, "bottom", "bottomLeft"},
    {P::BottomRight, "bottom", "bottomRight"},
    {P::Top, "top", "topLeft"},
    {P::TopLeft, "top", "topLeft"},
    {P::TopRight, "top", "topRight"},
}};

template <class Row, size_t N, class V, class F>
std::string Column(const std::array<Row, N>& rows, V value, F field) {
  for (const auto& r : rows)
    if (r.value == value) return std::string(r.*field);
  return "";
}

constexpr std::array<std::pair<Role, std::string_view>, 5> kRoles = {{
    {Role::Viewer, "viewer"},
    {Role::ViewerPTZ, "viewer:ptz"},
    {Role::ViewerOperator, "viewer:operator"},
    {Role::ViewerOperatorPTZ, "viewer:operator:ptz"},
    {Role::Admin, "viewer:operator:admin:ptz"},
}};

constexpr std::array<std::pair<ZStrength, std::string_view>, 5> kZStrengths = {{
    {ZStrength::Low, "low"},
    {ZStrength::Medium, "medium"},
    {ZStrength::High, "high"},
    {ZStrength::Higher, "higher"},
    {ZStrength::Extreme, "extreme"},
}};
constexpr std::array<std::pair<ZStrength, std::string_view>, 5> kZStrengthValues = {{
    {ZStrength::Low, "10"},
    {ZStrength::Medium, "20"},
    {ZStrength::High, "30"},
    {ZStrength::Higher, "40"},
    {ZStrength::Extreme, "50"},
}};

constexpr std::array<std::pair<Videocodec, std::string_view>, 3> kCodecs = {{
    {Videocodec::H264, "h264"},
    {Videocodec::H265, "h265"},
    {Videocodec::JPEG, "jpeg"},
}};

// Zone names and the POSIX TZ texts of the parameter implementation, as the
// last line of each zone's compiled file in the tz database has them.
const std::vector<std::pair<std::string_view, std::string_view>> kTimeZones = {
    {"Africa/Abidjan", "GMT0"},
    {"Africa/Cairo", "EET-2EEST,M4.5.5/0,M10.5.4/24"},
    {"Africa/Casablanca", "<+01>-1"},
    {"Africa/Lagos", "WAT-1"},
    {"Africa/Maputo", "CAT-2"},
    {"Africa/Nairobi", "EAT-3"},
    {"Africa/Tripoli", "EET-2"},
    {"Africa/Tunis", "CET-1"},
    {"America/Adak", "HST10HDT,M3.2.0,M11.1.0"},
    {"America/Anchorage", "AKST9AKDT,M3.2.0,M11.1.0"},
    {"America/Argentina/Buenos_Aires", "<-03>3"},
    {"America/Argentina/Cordoba", "<-03>3"},
    {"America/Asuncion", "<-03>3"},
    {"America/Bogota", "<-05>5"},
    {"America/Chicago", "CST6CDT,M3.2.0,M11.1.0"},
    {"America/Denver", "MST7MDT,M3.2.0,M11.1.0"},
    {"America/Edmonton", "MST7MDT,M3.2.0,M11.1.0"},
    {"America/Halifax", "AST4ADT,M3.2.0,M11.1.0"},
    {"America/Havana", "CST5CDT,M3.2.0/0,M11.1.0/1"},
    {"America/La_Paz", "<-04>4"},
    {"America/Lima", "<-05>5"},
    {"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
    {"America/Manaus", "<-04>4"},
    {"America/Matamoros", "CST6CDT,M3.2.0,M11.1.0"},
    {"America/Mazatlan", "MST7"},
    {"America/Mexico_City", "CST6"},
    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
    {"America/Noronha", "<-02>2"},
    {"America/Nuuk", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0"},
    {"America/Panama", "EST5"},
    {"America/Phoenix", "MST7"},
    {"America/Puerto_Rico", "AST4"},
    {"America/Regina", "CST6"},
    {"America/Santiago", "<-04>4<-03>,M9.1.6/24,M4.1.6/24"},
    {"America/Sao_Paulo", "<-03>3"},
    {"America/Scoresbysund", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0"},
    {"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0"},
    {"America/Tijuana", "PST8PDT,M3.2.0,M11.1.0"},
    {"America/Toronto", "EST5EDT,M3.2.0,M11.1.0"},
    {"America/Vancouver", "PST8PDT,M3.2.0,M11.1.0"},
    {"America/Whitehorse", "MST7"},
    {"America/Winnipeg", "CST6CDT,M3.2.0,M11.1.0"},
    {"Asia/Almaty", "<+05>-5"},
    {"Asia/Bangkok", "<+07>-7"},
    {"Asia/Dubai", "<+04>-4"},
    {"Asia/Hong_Kong", "HKT-8"},
    {"Asia/Jayapura", "WIT-9"},
    {"Asia/Jerusalem", "IST-2IDT,M3.4.4/26,M10.5.0"},
    {"Asia/Kabul", "<+0430>-4:30"},
    {"Asia/Kamchatka", "<+12>-12"},
    {"Asia/Karachi", "PKT-5"},
    {"Asia/Kathmandu", "<+0545>-5:45"},
    {"Asia/Kolkata", "IST-5:30"},
    {"Asia/Manila", "PST-8"},
    {"Asia/Novosibirsk", "<+07>-7"},
    {"Asia/Seoul", "KST-9"},
    {"Asia/Shanghai", "CST-8"},
    {"Asia/Singapore", "<+08>-8"},
    {"Asia/Srednekolymsk", "<+11>-11"},
    {"Asia/Tehran", "<+0330>-3:30"},
    {"Asia/Tokyo", "JST-9"},
    {"Asia/Vladivostok", "<+10>-10"},
    {"Asia/Yangon", "<+0630>-6:30"},
    {"Atlantic/Azores", "<-01>1<+00>,M3.5.0/0,M10.5.0/1"},
    {"Atlantic/Cape_Verde", "<-01>1"},
    {"Australia/Adelaide", "ACST-9:30ACDT,M10.1.0,M4.1.0/3"},
    {"Australia/Darwin", "ACST-9:30"},
    {"Australia/Eucla", "<+0845>-8:45"},
    {"Australia/Lord_Howe", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
    {"Australia/Perth", "AWST-8"},
    {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
    {"Etc/UTC", "UTC0"},
    {"Europe/Athens", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Istanbul", "<+03>-3"},
    {"Europe/Lisbon", "WET0WEST,M3.5.0/1,M10.5.0"},
    {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
    {"Europe/Moscow", "MSK-3"},
    {"Europe/Paris", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Pacific/Auckland", "NZST-12NZDT,M9.5.0,M4.1.0/3"},
    {"Pacific/Bougainville", "<+11>-11"},
    {"Pacific/Chatham", "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45"},
    {"Pacific/Easter", "<-06>6<-05>,M9.1.6/22,M4.1.6/22"},
    {"Pacific/Fiji", "<+12>-12"},
    {"Pacific/Gambier", "<-09>9"},
    {"Pacific/Guadalcanal", "<+11>-11"},
    {"Pacific/Honolulu", "HST10"},
    {"Pacific/Kanton", "<+13>-13"},
    {"Pacific/Kiritimati", "<+14>-14"},
    {"Pacific/Marquesas", "<-0930>9:30"},
    {"Pacific/Niue", "<-11>11"},
    {"Pacific/Norfolk", "<+11>-11<+12>,M10.1.0,M4.1.0/3"},
    {"Pacific/Pago_Pago", "SST11"},
    {"Pacific/Pitcairn", "<-08>8"},
    {"Pacific/Port_Moresby", "<+10>-10"},
    {"Pacific/Tarawa", "<+12>-12"},
};

}  // namespace

std::string CGITextColor(TextOverlayColor c) { return Column(kColors, c, &ColorRow::cgiColor); }
std::string CGITextBGColor(TextOverlayColor c) { return Column(kColors, c, &ColorRow::cgiBG); }
std::string JSONTextColor(TextOverlayColor c) { return Column(kColors, c, &ColorRow::jsonColor); }
std::string JSONTextBGColor(TextOverlayColor c) { return Column(kColors, c, &ColorRow::jsonBG); }
std::string JSONTextOLColor(TextOverlayColor c) { return Column(kColors, c, &ColorRow::jsonOL); }
std::string CGITextPosition(TextOverlayPosition p) { return Column(kPositions, p, &PositionRow::cgi); }
std::string JSONTextPosition(TextOverlayPosition p) { return Column(kPositions, p, &PositionRow::json); }

std::string String(Role r) { return NameOf(kRoles, r); }
Result<std::string> MarshalJSON(Role r) { return ToQuotedName(kRoles, r, "invalid Sgrp"); }
Result<void> UnmarshalJSON(std::string_view raw, Role& out) { return FromQuotedName(kRoles, raw, out, "invalid Sgrp"); }

std::string String(ZStrength z) { return NameOf(kZStrengths, z); }
std::string DeviceValue(ZStrength z) { return NameOf(kZStrengthValues, z); }
Result<std::string> MarshalJSON(ZStrength z) { return ToQuotedName(kZStrengths, z, "invalid Z strength"); }
Result<void> UnmarshalJSON(std::string_view raw, ZStrength& out) {
  return FromQuotedName(kZStrengths, raw, out, "invalid Z strength");
}

std::string String(Videocodec v) { return NameOf(kCodecs, v); }
Result<std::string> MarshalJSON(Videocodec v) { return ToQuotedName(kCodecs, v, "invalid videocodec"); }
Result<void> UnmarshalJSON(std::string_view raw, Videocodec& out) {
  return FromQuotedName(kCodecs, raw, out, "invalid videocodec");
}
std::optional<Videocodec> VideocodecNamed(std::string_view name) {
  for (const auto& [v, n] : kCodecs)
    if (n == name) return v;
  return std::nullopt;
}

std::string Resolution::String() const { return Sprintf("%dx%d", Width, Height); }
std::string MarshalJSON(const Resolution& r) { return "\"" + r.String() + "\""; }
Result<void> UnmarshalJSON(std::string_view raw, Resolution& out) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  size_t x = raw.find('x');
  if (x == std::string_view::npos) return Err("expected format: WxH");
  auto w = Atoi(raw.substr(0, x));
  if (!w) return Unexpected(w.error());
  auto h = Atoi(raw.substr(x + 1));
  if (!h) return Unexpected(h.error());
  out = Resolution{*w, *h};
  return {};
}

const std::vector<std::pair<std::string_view, std::string_view>>& TimeZoneTable() { return kTimeZones; }

std::optional<std::string_view> PosixTimeZone(std::string_view zone) {
  static const std::unordered_map<std::string_view, std::string_view> byName(kTimeZones.begin(), kTimeZones.end());
  auto it = byName.find(zone);
  if (it == byName.end()) return std::nullopt;
  return it->second;
}

}  // namespace nw::deviceops::ops
