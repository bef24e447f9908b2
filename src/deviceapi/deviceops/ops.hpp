#pragma once
// Whole device operations, whichever generation of the device API a device
// speaks: storage disks, network identity, time source, text overlay, time
// zone, accounts, snapshots, image settings and stream profiles.
//
// A Client is made once per device and use. At creation it works out which
// parts of the API the device offers (support::GetAPI) and keeps that mask;
// every operation then runs the first implementation, classic CGI or JSON,
// whose required bits the device has, and fails with ErrDeviceNotSupported
// without sending anything when none fits.
//
//   auto c = ops::NewClient(ctx, "root", pw, "https://192.0.2.7/");
//   if (!c) ...
//   if (auto err = c->SetTimeZone(ctx, "Europe/Paris"); !err && err.error().Is(ops::ErrInvalidArgument)) ...
//
// A client never changes after creation and may be used from several
// threads at once.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deviceapi/deviceops/errors.hpp"
#include "deviceapi/deviceops/fetch.hpp"
#include "deviceapi/deviceops/network_info.hpp"
#include "deviceapi/deviceops/quira.hpp"
#include "deviceapi/deviceops/support.hpp"
#include "deviceapi/quira/image.hpp"
#include "util/format.hpp"

namespace nw::deviceops::ops {

// The error kinds of the operations; callers test them with Is.
extern const DetailedError ErrFatal;                     // "fatal"
extern const DetailedError ErrInvalidArgument;           // "invalid argument"
extern const DetailedError ErrDeviceNotSupported;        // "device not supported"
extern const DetailedError ErrUnexpectedDeviceResponse;  // "unexpected response" (not fetch's kind of that text)
extern const DetailedError ErrFailedParsingResponse;     // "failed parsing response"

// {"Vexo-Orig-sw": "true"}: the headers of every client NewClient makes.
const fetch::Headers& DefaultHeaders();

// The operations a caller may test in advance with Supports.
enum class Operation : int { NTP = 1, TimeZone = 2, TextOverlay = 3 };
inline constexpr Operation OperationNTP = Operation::NTP;
inline constexpr Operation OperationTimeZone = Operation::TimeZone;
inline constexpr Operation OperationTextOverlay = Operation::TextOverlay;

// ---- records -----------------------------------------------------------------

enum class DiskType : int { Other = 0, SDCard = 1 };

struct Disk {
  std::string DiskID{};
  int64_t FreeSize = 0;
  std::string Name{};
  std::string Status{};  // as reported ("disconnected", "OK", ...)
  int64_t TotalSize = 0;
  DiskType Type = DiskType::Other;
  bool operator==(const Disk&) const = default;
};

// An IPv4 or IPv6 address; the default value is the invalid address.
class IPAddress {
 public:
  IPAddress() = default;
  // Dotted IPv4 or RFC 4291 IPv6 text (no zone); none for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);
  bool IsValid() const { return !text_.empty(); }
  // The canonical text ("192.0.2.7", "2001:db8::1"); empty when invalid.
  const std::string& String() const { return text_; }
  bool operator==(const IPAddress&) const = default;

 private:
  std::string text_;
};

struct NetworkInfo {
  std::string Interface{};  // the network device chosen
  std::string HostName{};
  ops::IPAddress IPAddress{};  // invalid when the chosen device listed none
  std::vector<std::string> DNSServers{};
  bool operator==(const NetworkInfo&) const = default;
};

// The time source; Disable wins over DHCP, DHCP over Servers.
struct NTPMode {
  bool Disable = false;
  bool DHCP = false;
  std::vector<std::string> Servers{};
};

enum class TextOverlayColor : int { Unset = 0, Black = 1, Red = 2, SemiTransparent = 3, Transparent = 4, White = 5 };
enum class TextOverlayPosition : int {
  Unset = 0,
  Bottom = 1,
  BottomLeft = 2,
  BottomRight = 3,
  Top = 4,
  TopLeft = 5,
  TopRight = 6
};

struct TextOverlay {
  std::string Text{};
  TextOverlayColor TextColor = TextOverlayColor::Unset;
  TextOverlayColor TextBackgroundColor = TextOverlayColor::Unset;
  TextOverlayColor TextOutlineColor = TextOverlayColor::Unset;
  TextOverlayPosition Position = TextOverlayPosition::Unset;
  int FontSize = 0;
};

// How each overlay value is written: the CGI parameter texts and the JSON
// member texts; empty outside the tables.
std::string CGITextColor(TextOverlayColor c);    // "Image.I0.Text.Color"
std::string CGITextBGColor(TextOverlayColor c);  // "Image.I0.Text.BGColor"
std::string CGITextPosition(TextOverlayPosition p);
std::string JSONTextColor(TextOverlayColor c);    // "textColor"
std::string JSONTextBGColor(TextOverlayColor c);  // "textBGColor"
std::string JSONTextOLColor(TextOverlayColor c);  // "textOLColor"
std::string JSONTextPosition(TextOverlayPosition p);

// An account's role: 1 "viewer", 2 "viewer:ptz", 3 "viewer:operator", 4
// "viewer:operator:ptz", 5 "viewer:operator:admin:ptz"; 0 none.
enum class Role : int { None = 0, Viewer = 1, ViewerPTZ = 2, ViewerOperator = 3, ViewerOperatorPTZ = 4, Admin = 5 };
// The group list ("sgrp"); empty outside the table.
std::string String(Role r);
inline std::string EnumName(Role r) { return String(r); }
// The group list as a JSON string; "invalid Sgrp" outside the table.
Result<std::string> MarshalJSON(Role r);
// `raw` is the JSON token as it stands, quotes included; only the five
// quoted group lists are taken ("invalid Sgrp").
Result<void> UnmarshalJSON(std::string_view raw, Role& out);

struct User {
  std::string Username{};
  std::string Password{};
  ops::Role Role = Role::None;
  std::string Comment{};
  bool operator==(const User&) const = default;
};

// The pairs of a zone name and the POSIX TZ text that the parameter
// implementation writes, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& TimeZoneTable();
// The POSIX TZ text of a known zone name.
std::optional<std::string_view> PosixTimeZone(std::string_view zone);

// ---- image and stream profile records ---------------------------------------

struct Resolution {
  int64_t Width = 0;
  int64_t Height = 0;
  // "1280x720".
  std::string String() const;
  bool operator==(const Resolution&) const = default;
};
// The text form as a JSON string.
std::string MarshalJSON(const Resolution& r);
// Every leading and trailing double quote of `raw` stripped, cut at the
// first "x", both sides decimal ("expected format: WxH" without an "x").
Result<void> UnmarshalJSON(std::string_view raw, Resolution& out);

enum class ZStrength : int { Unset = 0, Low = 1, Medium = 2, High = 3, Higher = 4, Extreme = 5 };
// "low", "medium", "high", "higher", "extreme"; empty outside the table.
std::string String(ZStrength z);
inline std::string EnumName(ZStrength z) { return String(z); }
// The value written to the device: "10" to "50"; empty outside the table.
std::string DeviceValue(ZStrength z);
Result<std::string> MarshalJSON(ZStrength z);                    // "invalid Z strength"
Result<void> UnmarshalJSON(std::string_view raw, ZStrength& out);  // the five quoted names only

enum class Videocodec : int { Unset = 0, H264 = 1, H265 = 2, JPEG = 3 };
// "h264", "h265", "jpeg"; empty outside the table.
std::string String(Videocodec v);
inline std::string EnumName(Videocodec v) { return String(v); }
Result<std::string> MarshalJSON(Videocodec v);                    // "invalid videocodec"
Result<void> UnmarshalJSON(std::string_view raw, Videocodec& out);  // the three quoted names only

// The encoding settings of one stream profile.
struct Settings {
  ops::Resolution Resolution{};
  int64_t FPS = 0;
  int64_t Compression = 0;
  std::optional<bool> Mirror{};  // absent: not mirrored when written
  ops::Videocodec Videocodec = Videocodec::Unset;
  bool operator==(const Settings&) const = default;
};

struct StreamProfile {
  std::string Name{};  // identifies the profile on the device
  std::string Description{};
  ops::Settings Settings{};
  // The n of the parameter group "StreamProfile.S<n>" that holds it; known
  // only for profiles listed through the parameters.
  int64_t ParamGroup = 0;
  bool operator==(const StreamProfile&) const = default;
};

// The outcome of SetStreamProfiles per requested name: none is success.
using ProfileErrors = std::map<std::string, std::optional<Error>>;

using Image = nw::quira::Image;

// ---- the client -----------------------------------------------------------------

class Client {
 public:
  Client(fetch::Client fetchClient, support::API apiSupport)
      : fetchClient_(std::move(fetchClient)), apiSupport_(apiSupport) {}

  const fetch::Client& FetchClient() const { return fetchClient_; }
  // The mask detected at creation; never refreshed.
  support::API APISupport() const { return apiSupport_; }

  // True when the device can do every operation listed.
  bool Supports(std::initializer_list<Operation> operations) const;
  template <class... O>
  bool Supports(O... operations) const {
    return Supports({operations...});
  }

  Result<std::vector<Disk>> GetDisks(const Context& ctx) const;
  Result<NetworkInfo> GetNetworkInfo(const Context& ctx) const;
  Result<void> SetNTP(const Context& ctx, bool disable, bool dhcp, const std::vector<std::string>& servers) const;
  Result<void> SetTextOverlay(const Context& ctx, TextOverlay overlay) const;
  Result<void> SetTimeZone(const Context& ctx, std::string_view zoneName) const;
  Result<std::vector<User>> GetUsers(const Context& ctx) const;
  // Creates the account, or changes it when it exists.
  Result<void> SetUser(const Context& ctx, std::string_view username, std::string_view password, Role role,
                       std::string_view comment) const;
  // Removing an absent account succeeds.
  Result<void> RemoveUser(const Context& ctx, std::string_view username) const;

  // A picture of exactly `size`: the device's closest JPEG resolution,
  // decoded and, when it differs, scaled (stretched) to `size`.
  Result<Image> GetSnapshot(const Context& ctx, Resolution size) const;
  // `fps` is written as given.
  Result<void> SetFPS(const Context& ctx, std::string_view fps) const;
  Result<void> SetClosestResolution(const Context& ctx, Resolution wanted) const;
  // The resolutions the image parameter takes, in the device's order.
  Result<std::vector<Resolution>> GetSupportedResolutions(const Context& ctx) const;
  Result<void> SetZStrength(const Context& ctx, ZStrength strength) const;
  Result<std::vector<StreamProfile>> GetStreamProfiles(const Context& ctx) const;
  // Validates, then creates or updates each profile. The map holds one
  // entry per distinct requested name in every case; the second result
  // fails only when the device's own profiles could not be read.
  std::pair<ProfileErrors, Result<void>> SetStreamProfiles(const Context& ctx,
                                                           const std::vector<StreamProfile>& profiles) const;

 private:
  support::OpKind kind(std::span<const support::OpKindRequirements> entries) const {
    return support::SelectOpKind(entries, apiSupport_);
  }
  Result<bool> hasUser(const Context& ctx, std::string_view username) const;
  // What is wrong with a profile for this device, or what kept it from being checked.
  std::optional<Error> validate(const Context& ctx, const StreamProfile& profile) const;

  fetch::Client fetchClient_;
  support::API apiSupport_ = 0;
};

// A client for the device at `baseURL` with the library's default
// transport, the default headers and no time-out of its own.
Result<Client> NewClient(const Context& ctx, std::string_view username, std::string_view password,
                         std::string_view baseURL);
// A client over a fetch client the caller built (its own transport,
// headers and time-out).
Result<Client> NewClientFromFetch(const Context& ctx, fetch::Client fetchClient);

// ---- the steps, each on its own ---------------------------------------------------

// The user of a listed account: its name and the role its groups give.
User toUser(const quira::Account& account);
// The interface and address the network settings interface reports.
Result<NetworkInfo> networkInfoFromSettings(const quira::NetworkInfo& info);
// The first of `supported` with the same size, else the first with the
// smallest difference in area.
Result<Resolution> closestSupportedResolution(const Resolution& wanted, const std::vector<Resolution>& supported);
// "1280x720": both sides decimal, no blanks.
Result<Resolution> parseResolution(std::string_view text);
Result<std::vector<Resolution>> parseResolutions(const std::vector<std::string>& texts);
// The picture itself when it has `size`, else a bilinear scaled copy.
Image resizeImage(Image picture, const Resolution& size);
// "compression=30&fps=25&mirror=0&resolution=1280x720&videocodec=h264".
std::string toParameters(const Settings& s);
// The settings of a parameters text; unknown keys are ignored.
Result<Settings> parseSettings(std::string_view parameters);
// The profiles of a "StreamProfile" group listing, in group order.
Result<std::vector<StreamProfile>> toStreamProfiles(const std::map<std::string, std::string>& params);

}  // namespace nw::deviceops::ops

template <>
struct nw::fmtx::Printer<nw::deviceops::ops::NTPMode> {
  static void Print(std::string& out, const Spec& spec, const nw::deviceops::ops::NTPMode& m) {
    RecordWriter(out, spec).Field("Disable", m.Disable).Field("DHCP", m.DHCP).Field("Servers", m.Servers);
  }
};

template <>
struct nw::fmtx::Printer<nw::deviceops::ops::User> {
  static void Print(std::string& out, const Spec& spec, const nw::deviceops::ops::User& u) {
    RecordWriter(out, spec)
        .Field("Username", u.Username)
        .Masked("Password", !u.Password.empty())
        .Field("Role", u.Role)
        .Field("Comment", u.Comment);
  }
};
