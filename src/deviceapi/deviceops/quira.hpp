#pragma once
// The plain device calls of the device operations library, one function per
// device request: JSON-RPC calls to the device's JSON interfaces, the
// parameter interface (param.cgi: text lines and an XML schema), the account
// interface (pwdgrp.cgi) and three single requests (brand information, a
// JPEG image, the disk list). Each builds one request relative to the
// device's base URL through its fetch Client and returns the decoded answer;
// fetch failures come back unchanged. The calls know nothing of API
// support: the operations client and the detection choose which to use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deviceapi/deviceops/fetch.hpp"
#include "deviceapi/deviceops/network_info.hpp"

namespace nw::deviceops::quira {

using fetch::Client;

// ---- JSON-RPC --------------------------------------------------------------

// The property list of basic device information. The unrestricted form
// leaves Architecture, Soc and SocSerialNumber empty.
struct PropertyList {
  std::string Architecture, Brand, BuildDate, HardwareID, ProdFullName, ProdNbr, ProdShortName, ProdType,
      ProdVariant, SerialNumber, Soc, SocSerialNumber, Version, WebURL;
};

Result<PropertyList> GetAllUnrestrictedProperties(const Context& ctx, const Client& c);
Result<PropertyList> GetAllProperties(const Context& ctx, const Client& c);

// A text overlay's look; empty texts and a zero size are left out.
struct TextOverlayOptions {
  std::string TextColor{}, TextBGColor{}, TextOLColor{}, Position{};
  int FontSize = 0;
};
Result<void> DynamicoverlayAddText(const Context& ctx, const Client& c, int camera, std::string_view text,
                                   const TextOverlayOptions& options = {});
Result<void> DynamicoverlaySetText(const Context& ctx, const Client& c, int identity, std::string_view text,
                                   const TextOverlayOptions& options = {});
struct TextOverlayID {
  int Camera = 0;
  int Identity = 0;
};
Result<std::vector<TextOverlayID>> DynamicoverlayListIDs(const Context& ctx, const Client& c);

Result<NetworkInfo> ListNetworkInfo(const Context& ctx, const Client& c);

// Empty texts and lists are left out.
struct NTPClientConfig {
  bool Enabled = false;
  bool NTSEnabled = false;
  std::string ServersSource{};
  std::vector<std::string> StaticNTSKEServers{};
  std::vector<std::string> StaticServers{};
};
Result<void> SetNTPClientConfig(const Context& ctx, const Client& c, const NTPClientConfig& config);

struct StreamProfile {
  std::string Name{};
  std::string Description{};
  std::string Parameters{};  // the profile's settings as one query-like text
  bool operator==(const StreamProfile&) const = default;
};
struct StreamProfiles {
  std::vector<quira::StreamProfile> StreamProfile;
  int MaxProfiles = 0;
};
Result<StreamProfiles> GetStreamProfiles(const Context& ctx, const Client& c);
Result<void> CreateStreamProfiles(const Context& ctx, const Client& c, const std::vector<StreamProfile>& profiles);
Result<void> UpdateStreamProfiles(const Context& ctx, const Client& c, const std::vector<StreamProfile>& profiles);

// `zone` is a zone name ("Europe/Stockholm").
Result<void> SetTimeZone(const Context& ctx, const Client& c, std::string_view zone);

// ---- single requests --------------------------------------------------------

struct BrandInfo {
  std::string Brand, ProdFullName, ProdShortName, ProdNbr, ProdType;
};
Result<BrandInfo> GetBrandInfo(const Context& ctx, const Client& c);

// The answer's bytes, as the device sent them.
Result<std::string> GetJPEGImage(const Context& ctx, const Client& c, int64_t width, int64_t height);

struct Disk {
  int64_t CleanupLevel = 0;
  int64_t CleanupMaxAge = 0;
  std::string CleanupPolicy;
  bool DiskEncrypted = false;
  std::string DiskID;
  bool EncryptionEnabled = false;
  std::string FileSystem;
  int64_t FreeSize = 0;
  std::string Full;
  std::string Group;
  std::string Locked;
  std::string Name;
  std::string ReadOnly;
  std::string RequiredFileSystem;
  std::string Status;
  int64_t TotalSize = 0;
};
struct Disks {
  int64_t NumberOfDisks = 0;
  std::vector<quira::Disk> Disk;
};
Result<Disks> GetAllDisks(const Context& ctx, const Client& c);
// The disk list answer (XML root holding "disks").
Result<Disks> ParseDisks(std::string_view xml);

// ---- parameters ---------------------------------------------------------------

// Fields of a query or form; sent in byte order of their names.
using Values = std::multimap<std::string, std::string>;
// The standard form encoding: names in byte order, values escaped, a blank
// as "+" ("action=update&root.Time.NTP.Server=ntp.example").
std::string EncodeValues(const Values& values);

Result<std::string> ParamListValue(const Context& ctx, const Client& c, std::string_view name);
Result<std::map<std::string, std::string>> ParamListValues(const Context& ctx, const Client& c,
                                                           const std::vector<std::string>& names);
Result<std::map<std::string, std::string>> ParamListValuesFromGroup(const Context& ctx, const Client& c,
                                                                    std::string_view group);
Result<void> ParamUpdate(const Context& ctx, const Client& c, const Values& values);
Result<void> ParamAdd(const Context& ctx, const Client& c, const Values& values);

// One line of a parameter answer: its name and value ("missing separator"
// without "="); an error line is an error with the line as text.
Result<std::pair<std::string, std::string>> paramKeyValue(std::string_view line);
// Every line of a parameter answer, the last value of a repeated name kept.
Result<std::map<std::string, std::string>> paramLines(std::string_view answer);

struct ParamBounds {
  std::string Min, Max;
};
struct ParamType {
  std::optional<std::vector<std::string>> Enum;  // the entries of "enum"
  std::optional<ParamBounds> Bounds;             // the "int" bounds
};
struct Parameter {
  std::string Name;
  std::optional<std::string> Value;  // absent differs from empty
  std::optional<ParamType> Type;

  // The enum values, when the type has an enum.
  std::optional<std::vector<std::string>> Options() const;
  // Minimum and maximum, when the type has "int" bounds.
  std::optional<ParamBounds> Bounds() const;
  std::optional<std::string> GetValue() const { return Value; }
};
struct ParamGroup {
  std::string Name;
  std::vector<ParamGroup> Group;  // the first child group (at most one kept)
  std::optional<Parameter> Param;
};
struct ParameterDefinitions {
  std::optional<ParamGroup> Group;
};

Result<Parameter> ParamListDefinitions(const Context& ctx, const Client& c, std::string_view name);
Result<std::vector<std::string>> ParamListDefinitionsEntries(const Context& ctx, const Client& c,
                                                             std::string_view name);
Result<ParamBounds> ParamListDefinitionsBounds(const Context& ctx, const Client& c, std::string_view name);

// A definitions answer: UTF-8, or exactly "iso-8859-1" as declared.
Result<ParameterDefinitions> ParseParameterDefinitions(std::string_view xml);
// The parameter of a dotted name in the definitions ("parameter not found").
Result<Parameter> FindParameter(const ParameterDefinitions& defs, std::string_view name);

// ---- accounts --------------------------------------------------------------------

// The account list has no "digusers" line.
extern const Error ErrNoUsersFound;

struct Account {
  std::string User{};
  std::vector<std::string> Groups{};  // of "admin", "operator", "ptz", "viewer", in this order
  bool operator==(const Account&) const = default;
};

Result<std::vector<Account>> PwdListUsers(const Context& ctx, const Client& c);
// Adds the account of `values`' "user", or updates it when it exists.
Result<std::string> PwdSetUser(const Context& ctx, const Client& c, Values values);
Result<std::string> PwdRemoveUser(const Context& ctx, const Client& c, Values values);

// An account answer judged by the device's error line; the failure carries
// the device's message.
Result<void> pwdCheckAnswer(std::string_view answer);
// The account list of a "get" answer.
Result<std::vector<Account>> pwdParseAccounts(std::string_view answer);

}  // namespace nw::deviceops::quira
