#include "deviceapi/quira/users.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "deviceapi/quira/form.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::quira::users {

namespace {

const Role kAdministrator{"Administrator", 30};
const Role kOperator{"Operator", 20};
const Role kViewer{"Viewer", 10};

constexpr const char* kNewerPath = "vexo-cgi/pwdgrp.cgi";
constexpr const char* kOlderPath = "vexo-cgi/admin/pwdgrp.cgi?";

void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A group name (no white space, "=" or double quote) directly followed by
// "=" and a double quote.
bool HasGroupPrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] != '=' && line[i] != '"' &&
         !std::isspace(static_cast<unsigned char>(line[i])))
    ++i;
  return i > 0 && i + 1 < line.size() && line[i] == '=' && line[i + 1] == '"';
}

}  // namespace

const Role* RoleOfGroup(std::string_view group) {
  if (group == "admin" || group == "vexoadmin") return &kAdministrator;
  if (group == "operator" || group == "vexooper") return &kOperator;
  if (group == "viewer" || group == "vexoviewer") return &kViewer;
  return nullptr;
}

std::optional<std::string> UnquoteString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string_view in = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= in.size()) return std::nullopt;
    char e = in[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 1; k <= digits; ++k) {
          if (i + k >= in.size()) return std::nullopt;
          int h = HexDigitValue(in[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
          AppendUTF8(out, v);
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
          if (i + k >= in.size() || in[i + k] < '0' || in[i + k] > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(in[i + k] - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

Result<UsersPerGroup> ParseGetUsers(std::string_view answer) {
  UsersPerGroup groups;
  for (const auto& raw : Split(TrimSpace(answer), "\n")) {
    std::string line(TrimSpace(raw));
    auto fail = [&](const std::string& what) {
      return Err("failed to parse get users response from Quira device: %s", what);
    };
    if (!HasGroupPrefix(line)) return fail(Sprintf("expected group name followed by =\" in '%s'", line));
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail(Sprintf("expected at least 1 = (equal sign) in '%s'", line));
    std::string name = line.substr(0, eq);
    std::string rest = line.substr(eq + 1);
    if (TrimSpace(name).empty())
      return fail(Sprintf("expected group name left of = that isn't a blank string in '%s'", line));
    if (TrimSpace(rest).empty())
      return fail(Sprintf("expected a quoted string of users, not a blank string in '%s'", line));
    auto members = UnquoteString(rest);
    if (!members) return Err("invalid syntax");
    groups[name] = members->empty() ? std::vector<std::string>{} : Split(*members, ",");
  }
  return groups;
}

Result<void> parseResponse(std::string_view answer) {
  if (cgi::HasErrorLine(answer)) return Err("could not perform user account operation, %s", answer);
  return {};
}

std::vector<User> QuiraUsersToDeviceUsers(const UsersPerGroup& groups) {
  auto dig = groups.find("digusers");
  if (dig == groups.end()) return {};
  std::set<std::string> digest(dig->second.begin(), dig->second.end());
  std::map<std::string, Role> best;
  for (const auto& [group, members] : groups) {
    const Role* role = RoleOfGroup(group);
    if (role == nullptr) continue;
    for (const auto& m : members) {
      if (!digest.contains(m)) continue;
      auto it = best.find(m);
      if (it == best.end() || it->second.Level < role->Level) best[m] = *role;
    }
  }
  std::vector<User> out;
  for (auto& [name, role] : best) out.push_back(User{name, role});
  return out;
}

Result<std::string> Handler::withFallback(const Context& ctx, const Device& device, const std::string& newerBody,
                                          const std::string& olderQuery) const {
  nw::Error newerFailure;
  auto newer = cgiClient_->PostTextRequest(ctx, kTimeout, device, kNewerPath, newerBody);
  if (!newer) {
    const auto* de = AsError(newer.error());
    if (de == nullptr || de->StatusCode() != 404) return Unexpected(newer.error());
    newerFailure = newer.error();
  } else {
    auto check = parseResponse(*newer);
    if (check) return std::move(*newer);
    newerFailure = check.error();
  }
  auto older = cgiClient_->GetTextRequest(ctx, kTimeout, device, kOlderPath + olderQuery);
  if (!older) return Unexpected(newerFailure);
  auto check = parseResponse(*older);
  if (!check) return Err("failed, Error New %v, Error old: %v", newerFailure, check.error());
  return std::move(*older);
}

Result<UsersPerGroup> Handler::GetUsersPerGroup(const Context& ctx, const Device& device) const {
  auto answer = withFallback(ctx, device, "action=get", "action=get");
  if (!answer) return Unexpected(answer.error());
  return ParseGetUsers(*answer);
}

Result<std::vector<std::string>> Handler::GetGroups(const Context& ctx, const Device& device) const {
  auto groups = GetUsersPerGroup(ctx, device);
  if (!groups) return Unexpected(groups.error());
  std::vector<std::string> out;
  for (const auto& [g, members] : *groups) out.push_back(g);
  return out;
}

Result<std::vector<std::string>> Handler::GetUsers(const Context& ctx, const Device& device) const {
  auto groups = GetUsersPerGroup(ctx, device);
  if (!groups) return Unexpected(groups.error());
  std::set<std::string> all;
  for (const auto& [g, members] : *groups) all.insert(members.begin(), members.end());
  return std::vector<std::string>(all.begin(), all.end());
}

Result<std::vector<std::string>> Handler::GetAdminUsers(const Context& ctx, const Device& device) const {
  auto groups = GetUsersPerGroup(ctx, device);
  if (!groups) return Unexpected(groups.error());
  if (auto it = groups->find("admin"); it != groups->end() && !it->second.empty()) return it->second;
  if (auto it = groups->find("vexoadmin"); it != groups->end()) return it->second;
  return std::vector<std::string>{};
}

Result<bool> Handler::DoesDeviceHaveUser(const Context& ctx, const Device& device,
                                         const std::string& username) const {
  auto groups = GetUsersPerGroup(ctx, device);
  if (!groups) return Unexpected(groups.error());
  for (const auto& [g, members] : *groups)
    if (std::find(members.begin(), members.end(), username) != members.end()) return true;
  return false;
}

// The user name and the password are escaped; the fixed values are sent as
// they are written.
Result<void> Handler::AddAdmin(const Context& ctx, const Device& device, const std::string& username,
                               const std::string& password) const {
  Form newer, older;
  newer.AddRaw("action", "add").Add("user", username).Add("pwd", password).AddRaw("grp", "users");
  newer.AddRaw("sgrp", "viewer:operator:admin:ptz").AddRaw("comment", "DeviceController");
  older.AddRaw("action", "add").Add("user", username).Add("pwd", password).AddRaw("grp", "vexouser");
  older.AddRaw("sgrp", "vexoadmin:vexooper:vexoview").AddRaw("comment", "DeviceController");
  auto r = withFallback(ctx, device, newer.Encode(), older.Encode());
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> Handler::Update(const Context& ctx, const Device& device, const std::string& username,
                             const std::string& password) const {
  Form newer, older;
  newer.AddRaw("action", "update").Add("user", username).Add("pwd", password);
  older.AddRaw("action", "update").Add("user", username).Add("pwd", password).AddRaw("grp", "vexouser");
  older.AddRaw("sgrp", "vexoadmin:vexooper:vexoview");
  auto r = withFallback(ctx, device, newer.Encode(), older.Encode());
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> Handler::Delete(const Context& ctx, const Device& device, const std::string& username) const {
  Form form;
  form.AddRaw("action", "remove").Add("user", username);
  auto r = withFallback(ctx, device, form.Encode(), form.Encode());
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> Handler::AddRoot(const Context& ctx, const Device& device, const std::string& password) const {
  Form form;
  form.AddRaw("action", "add").AddRaw("user", "root").Add("pwd", password).AddRaw("grp", "root");
  form.AddRaw("sgrp", "admin:operator:viewer:ptz");
  std::string url = device.URL + kNewerPath + "?" + form.Encode();
  if (auto ok = ParseURL(url); !ok)
    return Err("[AddRoot] error while forming http request. This should not occur: %v", ok.error());
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  auto resp = cgiClient_->SendUnauthenticated(std::move(req), kTimeout);
  if (!resp) {
    // The transport's text names the URL; its cause does not, and is
    // scrubbed all the same, since the query holds the password.
    const nw::Error& cause = resp.error().Causes().empty() ? resp.error() : resp.error().Causes().front();
    return Err("[AddRoot] error while performing http request: %v", cgi::ScrubRequestURL(cause.Message(), url));
  }
  auto body = resp->Body->ReadAll(cgi::kMaxAnswerSize);
  resp->Body->Close();
  if (!body) return Err("[AddRoot] unable to read the response body: %v", body.error());
  if (resp->StatusCode != 200) {
    return Unexpected(NewError(device.URL, resp->StatusCode,
                               Sprintf("[AddRoot] the device did not take the root password: %q\n%q", resp->Status,
                                       *body)));
  }
  return parseResponse(*body);
}

}  // namespace nw::quira::users
