// The account interface.

#include "deviceapi/deviceops/quira.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::quira {

const Error ErrNoUsersFound = Error::Sentinel("no users found");

namespace {

constexpr const char* kPwd = "/vexo-cgi/pwdgrp.cgi";
// An error answer without the device's "Error: " marker gives its text, up
// to this many bytes.
constexpr size_t kMaxErrorText = 256;

std::string StripTags(std::string_view s) {
  std::string out;
  bool inTag = false;
  for (char c : s) {
    if (c == '<') inTag = true;
    if (!inTag) out += c;
    if (c == '>') inTag = false;
  }
  return out;
}

// At most `n` bytes, never cutting a UTF-8 sequence.
std::string_view Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The device's message with the password of the request masked, as sent,
// form-encoded or HTML-escaped: some devices echo the form fields they
// refuse.
Error Redacted(const Error& err, const Values& values) {
  auto pwd = values.find("pwd");
  if (pwd == values.end() || pwd->second.empty()) return err;
  const std::string& p = pwd->second;
  std::string html = ReplaceAll(ReplaceAll(ReplaceAll(ReplaceAll(ReplaceAll(p, "&", "&amp;"), "<", "&lt;"), ">", "&gt;"),
                                           "\"", "&quot;"),
                                "'", "&#39;");
  std::string text = err.Message();
  for (const std::string& form : {EncodeValues({{"p", p}}).substr(2), html, p})
    if (!form.empty()) text = ReplaceAll(text, form, "xxxxx");
  if (text == err.Message()) return err;
  return Error(std::move(text));
}

Result<std::string> PwdChange(const Context& ctx, const Client& c, Values values, std::string_view action) {
  auto user = values.find("user");
  std::string name = user == values.end() ? "" : user->second;
  values.emplace("action", std::string(action));
  auto resp = c.Post(ctx, kPwd, "text/html", EncodeValues(values));
  if (!resp) return Unexpected(resp.error());
  if (auto ok = pwdCheckAnswer(resp->Body); !ok) return Unexpected(Redacted(ok.error(), values));
  return name;
}

}  // namespace

Result<void> pwdCheckAnswer(std::string_view answer) {
  std::string text = ReplaceAll(ReplaceAll(answer, "\\u003c", "<"), "\\u003e", ">");
  if (!nw::quira::cgi::HasErrorLine(text)) return {};
  size_t at = text.find("Error: ");
  if (at == std::string::npos)
    return Unexpected(Error(std::string(Prefix(TrimSpace(StripTags(text)), kMaxErrorText))));
  std::string_view message = std::string_view(text).substr(at + 7);
  message = message.substr(0, message.find('<'));
  return Unexpected(Error(std::string(TrimSpace(message))));
}

Result<std::vector<Account>> pwdParseAccounts(std::string_view answer) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& line : Split(answer, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name(TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value = ReplaceAll(TrimSpace(std::string_view(line).substr(eq + 1)), "\"", "");
    groups[name] = value.empty() ? std::vector<std::string>{} : Split(value, ",");
  }
  auto users = groups.find("digusers");
  if (users == groups.end()) return Err("failed to parse accounts, %w", ErrNoUsersFound);
  std::vector<Account> out;
  for (const auto& user : users->second) {
    Account a{user, {}};
    for (const char* g : {"admin", "operator", "ptz", "viewer"}) {
      auto members = groups.find(g);
      if (members != groups.end() && HasString(members->second, user)) a.Groups.emplace_back(g);
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<Account>> PwdListUsers(const Context& ctx, const Client& c) {
  auto resp = c.Fetch(ctx, std::string(kPwd) + "?" + EncodeValues({{"action", "get"}}), "GET");
  if (!resp) return Unexpected(resp.error());
  if (auto ok = pwdCheckAnswer(resp->Body); !ok) return Unexpected(ok.error());
  return pwdParseAccounts(resp->Body);
}

Result<std::string> PwdSetUser(const Context& ctx, const Client& c, Values values) {
  auto user = values.find("user");
  if (user == values.end()) return Err("values must hold \"user\"");
  auto accounts = PwdListUsers(ctx, c);
  if (!accounts) return Unexpected(accounts.error());
  bool exists = false;
  for (const auto& a : *accounts) exists = exists || a.User == user->second;
  return PwdChange(ctx, c, std::move(values), exists ? "update" : "add");
}

Result<std::string> PwdRemoveUser(const Context& ctx, const Client& c, Values values) {
  return PwdChange(ctx, c, std::move(values), "remove");
}

}  // namespace nw::deviceops::quira
