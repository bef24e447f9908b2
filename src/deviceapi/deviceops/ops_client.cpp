// The operations client: creation, the choice of implementation, disks,
// network identity, time source, text overlay, time zone and accounts.

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <map>

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/ops_internal.hpp"
#include "deviceapi/quira/form.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::ops {

namespace {

using support::OpKind;

Error NotSupported() { return ErrDeviceNotSupported.Bare(); }

// The requirement list of each operation a caller may ask about.
const std::map<int, optable::Entries>& OperationMap() {
  static const std::map<int, optable::Entries> m = {
      {static_cast<int>(Operation::NTP), optable::kNTP},
      {static_cast<int>(Operation::TimeZone), optable::kTimeZone},
      {static_cast<int>(Operation::TextOverlay), optable::kTextOverlay},
      {4, optable::kFourth},
  };
  return m;
}

int ScopeRank(std::string_view scope) {
  if (scope == "global") return 5;
  if (scope == "nowhere") return 4;
  if (scope == "site") return 3;
  if (scope == "link") return 2;
  if (scope == "host") return 1;
  return 0;
}

Result<IPAddress> ParseIP(std::string_view text) {
  auto ip = IPAddress::Parse(text);
  if (!ip) return Err("parse IP address: %q", text);
  return *ip;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.text_ = inet_ntop(AF_INET, buf, out, sizeof out);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  // An IPv4-mapped address is the IPv4 address.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, buf))
    ip.text_ = inet_ntop(AF_INET, buf + 12, out, sizeof out);
  else
    ip.text_ = inet_ntop(AF_INET6, buf, out, sizeof out);
  return ip;
}

// ---- creation -----------------------------------------------------------------

Result<Client> NewClient(const Context& ctx, std::string_view username, std::string_view password,
                         std::string_view baseURL) {
  if (auto ok = nw::quira::ParseURL(std::string(baseURL)); !ok) return Unexpected(ErrInvalidArgument.Detail(ok.error()));
  fetch::Client fc{.BaseURL = std::string(baseURL),
                   .DefaultHeaders = DefaultHeaders(),
                   .Password = std::string(password),
                   .Username = std::string(username)};
  return NewClientFromFetch(ctx, std::move(fc));
}

Result<Client> NewClientFromFetch(const Context& ctx, fetch::Client fetchClient) {
  auto api = support::GetAPI(ctx, fetchClient);
  if (!api) return Unexpected(ErrUnexpectedDeviceResponse.Detail(api.error()));
  if (*api == 0) return Unexpected(NotSupported());
  return Client(std::move(fetchClient), *api);
}

bool Client::Supports(std::initializer_list<Operation> operations) const {
  for (Operation op : operations) {
    auto it = OperationMap().find(static_cast<int>(op));
    if (it == OperationMap().end() || kind(it->second) == OpKind::None) return false;
  }
  return true;
}

// ---- disks and network ------------------------------------------------------------

Result<std::vector<Disk>> Client::GetDisks(const Context& ctx) const {
  if (kind(optable::kGetDisks) != OpKind::CGI) return Unexpected(NotSupported());
  auto disks = quira::GetAllDisks(ctx, fetchClient_);
  if (!disks) return Unexpected(ErrUnexpectedDeviceResponse.Detail(disks.error()));
  std::vector<Disk> out;
  for (const auto& d : disks->Disk) {
    out.push_back(Disk{.DiskID = d.DiskID,
                       .FreeSize = d.FreeSize,
                       .Name = d.Name,
                       .Status = d.Status,
                       .TotalSize = d.TotalSize,
                       .Type = d.DiskID.starts_with("SD_DISK") ? DiskType::SDCard : DiskType::Other});
  }
  return out;
}

Result<NetworkInfo> networkInfoFromSettings(const quira::NetworkInfo& info) {
  if (info.Devices.empty()) return Err("no network devices found");
  const quira::NetworkInterface* chosen = &info.Devices.front();
  for (const auto& d : info.Devices) {
    if (d.Type == "bridge" && d.Name == info.Devices.front().PartOfBridge) {
      chosen = &d;
      break;
    }
  }
  NetworkInfo out;
  int best = 0;
  for (const auto& a : chosen->IPv4.Addresses) {
    int rank = ScopeRank(a.Scope);
    if (rank < best) continue;
    auto ip = ParseIP(a.Address);
    if (!ip) return Unexpected(ip.error());
    out.IPAddress = std::move(*ip);
    best = rank;
  }
  out.Interface = chosen->Name;
  out.HostName = info.System.Hostname.Hostname;
  out.DNSServers = info.System.Resolver.NameServers;
  return out;
}

Result<NetworkInfo> Client::GetNetworkInfo(const Context& ctx) const {
  switch (kind(optable::kNetworkInfo)) {
    case OpKind::JSON: {
      auto info = quira::ListNetworkInfo(ctx, fetchClient_);
      if (!info) return Err("failed to list network info: %w", info.error());
      return networkInfoFromSettings(*info);
    }
    case OpKind::CGI: {
      static const std::vector<std::string> names = {"Network.Interface.I0.SystemDevice", "Network.eth0.IPAddress",
                                                     "Network.HostName", "Network.DNSServer1", "Network.DNSServer2"};
      auto values = quira::ParamListValues(ctx, fetchClient_, names);
      if (!values) return Err("failed to get parameter values: %w", values.error());
      auto& v = *values;
      auto ip = ParseIP(v["Network.eth0.IPAddress"]);
      if (!ip) return Unexpected(ip.error());
      return NetworkInfo{.Interface = v["Network.Interface.I0.SystemDevice"],
                         .HostName = v["Network.HostName"],
                         .IPAddress = std::move(*ip),
                         .DNSServers = {v["Network.DNSServer1"], v["Network.DNSServer2"]}};
    }
    default:
      return Err("%w: unsupported network API", ErrDeviceNotSupported.Bare());
  }
}

// ---- time source, overlay, time zone ----------------------------------------------------

Result<void> Client::SetNTP(const Context& ctx, bool disable, bool dhcp, const std::vector<std::string>& servers) const {
  switch (kind(optable::kNTP)) {
    case OpKind::JSON: {
      quira::NTPClientConfig config;
      if (disable) {
        config.Enabled = false;
      } else if (dhcp) {
        config.Enabled = true;
        config.ServersSource = "DHCP";
      } else if (!servers.empty()) {
        config.Enabled = true;
        config.ServersSource = "static";
        config.StaticServers = servers;
      } else {
        return Unexpected(ErrInvalidArgument.Bare());
      }
      return quira::SetNTPClientConfig(ctx, fetchClient_, config);
    }
    case OpKind::CGI: {
      quira::Values values;
      if (disable) {
        values = {{"Time.SyncSource", "None"}};
      } else if (dhcp) {
        values = {{"Time.SyncSource", "NTP"}, {"Time.ObtainFromDHCP", "yes"}};
      } else if (!servers.empty()) {
        values = {{"Time.SyncSource", "NTP"}, {"Time.ObtainFromDHCP", "no"}, {"Time.NTP.Server", servers.front()}};
      } else {
        return Unexpected(ErrInvalidArgument.Detail(NTPMode{disable, dhcp, servers}));
      }
      return quira::ParamUpdate(ctx, fetchClient_, values);
    }
    default:
      return Unexpected(NotSupported());
  }
}

Result<void> Client::SetTextOverlay(const Context& ctx, TextOverlay overlay) const {
  switch (kind(optable::kTextOverlay)) {
    case OpKind::JSON: {
      auto ids = quira::DynamicoverlayListIDs(ctx, fetchClient_);
      if (!ids) return Unexpected(ids.error());
      std::optional<int> identity;
      for (const auto& id : *ids)
        if (id.Camera == 1 && (!identity || id.Identity < *identity)) identity = id.Identity;
      quira::TextOverlayOptions options{.TextColor = JSONTextColor(overlay.TextColor),
                                        .TextBGColor = JSONTextBGColor(overlay.TextBackgroundColor),
                                        .TextOLColor = JSONTextOLColor(overlay.TextOutlineColor),
                                        .Position = JSONTextPosition(overlay.Position),
                                        .FontSize = overlay.FontSize};
      if (identity) {
        if (options.FontSize < 1 || options.FontSize > 200) options.FontSize = 48;
        return quira::DynamicoverlaySetText(ctx, fetchClient_, *identity, overlay.Text, options);
      }
      return quira::DynamicoverlayAddText(ctx, fetchClient_, 1, overlay.Text, options);
    }
    case OpKind::CGI:
      return quira::ParamUpdate(ctx, fetchClient_,
                                {{"Image.I0.Text.TextEnabled", overlay.Text.empty() ? "no" : "yes"},
                                 {"Image.I0.Text.String", overlay.Text},
                                 {"Image.I0.Text.BGColor", CGITextBGColor(overlay.TextBackgroundColor)},
                                 {"Image.I0.Text.Color", CGITextColor(overlay.TextColor)},
                                 {"Image.I0.Text.Position", CGITextPosition(overlay.Position)}});
    default:
      return Unexpected(NotSupported());
  }
}

Result<void> Client::SetTimeZone(const Context& ctx, std::string_view zoneName) const {
  OpKind k = kind(optable::kTimeZone);
  if (k != OpKind::JSON && k != OpKind::CGI) return Unexpected(NotSupported());
  auto posix = PosixTimeZone(zoneName);
  if (!posix) return Unexpected(ErrInvalidArgument.Detail(zoneName));
  if (k == OpKind::JSON) return quira::SetTimeZone(ctx, fetchClient_, zoneName);
  return quira::ParamUpdate(ctx, fetchClient_, {{"Time.DST.Enabled", "yes"}, {"Time.POSIXTimeZone", std::string(*posix)}});
}

// ---- accounts -----------------------------------------------------------------------

User toUser(const quira::Account& account) {
  auto in = [&](std::string_view g) { return HasString(account.Groups, g); };
  bool viewer = in("viewer"), op = in("operator"), admin = in("admin"), ptz = in("ptz");
  Role role = Role::None;
  if (viewer && op && admin)
    role = Role::Admin;
  else if (viewer && op && ptz)
    role = Role::ViewerOperatorPTZ;
  else if (viewer && op)
    role = Role::ViewerOperator;
  else if (viewer && ptz)
    role = Role::ViewerPTZ;
  else if (viewer)
    role = Role::Viewer;
  return User{.Username = account.User, .Password = "", .Role = role, .Comment = ""};
}

Result<std::vector<User>> Client::GetUsers(const Context& ctx) const {
  if (kind(optable::kUsers) != OpKind::CGI) return Unexpected(NotSupported());
  auto accounts = quira::PwdListUsers(ctx, fetchClient_);
  if (!accounts) return Unexpected(ErrUnexpectedDeviceResponse.Detail(accounts.error()));
  std::vector<User> out;
  for (const auto& a : *accounts) out.push_back(toUser(a));
  return out;
}

Result<void> Client::SetUser(const Context& ctx, std::string_view username, std::string_view password, Role role,
                             std::string_view comment) const {
  if (kind(optable::kUsers) != OpKind::CGI) return Unexpected(NotSupported());
  std::string groups = String(role);
  if (groups.empty()) return Unexpected(ErrInvalidArgument.Detail("invalid role"));
  auto r = quira::PwdSetUser(ctx, fetchClient_,
                             {{"grp", "users"},
                              {"user", std::string(username)},
                              {"pwd", std::string(password)},
                              {"sgrp", groups},
                              {"comment", std::string(comment)}});
  if (!r) return Unexpected(r.error());
  return {};
}

Result<bool> Client::hasUser(const Context& ctx, std::string_view username) const {
  auto users = GetUsers(ctx);
  if (!users) return Unexpected(users.error());
  return std::any_of(users->begin(), users->end(), [&](const User& u) { return u.Username == username; });
}

Result<void> Client::RemoveUser(const Context& ctx, std::string_view username) const {
  if (kind(optable::kUsers) != OpKind::CGI) return Unexpected(NotSupported());
  auto exists = hasUser(ctx, username);
  if (!exists) return Err("failed to check existence of user %q before removal: %w", username, exists.error());
  if (!*exists) return {};
  auto r = quira::PwdRemoveUser(ctx, fetchClient_, {{"user", std::string(username)}});
  if (!r) return Unexpected(r.error());
  return {};
}

}  // namespace nw::deviceops::ops
