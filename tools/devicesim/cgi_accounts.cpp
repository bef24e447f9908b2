// The account CGI: "vexo-cgi/pwdgrp.cgi" (fields in a form-encoded POST
// body or in the query) and the older "vexo-cgi/admin/pwdgrp.cgi" (fields in
// the query of a GET). Both list, add, update and remove accounts.

#include <algorithm>
#include <cctype>

#include "devicesim/cgi.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

Response Failed(const std::string& message) {
  return Response::Text(200,
                        "<html><head><title>Request failed</title></head><body><h1>Error: " + message +
                            "</h1></body></html>\n",
                        "text/html");
}

bool ValidUser(const std::string& u) {
  if (u.empty() || u.size() > 32 || !std::isalpha(static_cast<unsigned char>(u[0]))) return false;
  return std::all_of(u.begin(), u.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

bool ValidPassword(const std::string& p) {
  if (p.empty() || p.size() > 64) return false;
  return std::all_of(p.begin(), p.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

bool ValidGroup(const std::string& g) {
  return !g.empty() && g.size() <= 32 &&
         std::all_of(g.begin(), g.end(), [](unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '-'; });
}

std::string ListGroups(const Device& dev) {
  std::vector<std::string> names =
      dev.variants.profile == "older"
          ? std::vector<std::string>{"root", "vexoadmin", "vexooper", "vexoview", "vexouser"}
          : std::vector<std::string>{"root", "admin", "operator", "viewer", "ptz", "users"};
  auto add_name = [&](const std::string& g) {
    if (g != "digusers" && std::find(names.begin(), names.end(), g) == names.end()) names.push_back(g);
  };
  for (const auto& a : dev.accounts) {
    add_name(a.primary_group);
    for (const auto& g : a.groups) add_name(g);
  }
  std::string out;
  for (const auto& g : names) {
    std::vector<std::string> members;
    for (const auto& a : dev.accounts) {
      if (a.primary_group == g || std::find(a.groups.begin(), a.groups.end(), g) != a.groups.end()) {
        members.push_back(a.user);
      }
    }
    out += g + "=\"" + Join(members, ",") + "\"\n";
  }
  std::vector<std::string> all;
  for (const auto& a : dev.accounts) all.push_back(a.user);
  out += "digusers=\"" + Join(all, ",") + "\"\n";
  return out;
}

std::optional<std::vector<std::string>> ParseGroups(const std::string* sgrp) {
  std::vector<std::string> groups;
  if (sgrp == nullptr) return groups;
  for (auto& g : Split(*sgrp, ":")) {
    if (g.empty()) continue;
    if (!ValidGroup(g)) return std::nullopt;
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  return groups;
}

}  // namespace

Response AccountsCgi(CgiCall& c, bool /*older_path*/) {
  Device& dev = c.dev;
  Fields f = c.req.FormFields();
  const std::string* action = FindField(f, "action");
  const std::string* user = FindField(f, "user");
  const std::string* pwd = FindField(f, "pwd");
  const std::string* grp = FindField(f, "grp");
  const std::string* sgrp = FindField(f, "sgrp");
  const std::string* comment = FindField(f, "comment");
  if (action == nullptr) return Failed("no action given");

  if (dev.setup) {
    // Only the first root password reaches here on a device in set-up.
    if (pwd == nullptr || !ValidPassword(*pwd)) return Failed("invalid password");
    dev.SetRootPassword(*pwd);
    return Response::Text(200, "Created account root.\n");
  }

  if (*action == "get") return Response::Text(200, ListGroups(dev));
  if (user == nullptr || user->empty()) return Failed("no user name given");

  if (*action == "add") {
    if (dev.FindAccount(*user) != nullptr) return Failed("this user name already exists");
    if (!ValidUser(*user)) return Failed("invalid user name");
    if (pwd == nullptr || !ValidPassword(*pwd)) return Failed("invalid password");
    auto groups = ParseGroups(sgrp);
    if (!groups) return Failed("invalid group name");
    if (grp != nullptr && !grp->empty() && !ValidGroup(*grp)) return Failed("invalid group name");
    Account a;
    a.user = *user;
    a.password = *pwd;
    a.primary_group = grp != nullptr && !grp->empty() ? *grp : "users";
    a.groups = std::move(*groups);
    a.comment = comment != nullptr ? *comment : "";
    dev.accounts.push_back(std::move(a));
    return Response::Text(200, "Created account " + *user + ".\n");
  }

  auto it = std::find_if(dev.accounts.begin(), dev.accounts.end(), [&](const Account& a) { return a.user == *user; });
  if (*action == "update") {
    if (it == dev.accounts.end()) return Failed("the user name does not exist");
    if (pwd != nullptr && !ValidPassword(*pwd)) return Failed("invalid password");
    auto groups = ParseGroups(sgrp);
    if (!groups) return Failed("invalid group name");
    if (pwd != nullptr) it->password = *pwd;
    // The root account keeps its groups.
    if (it->user != "root") {
      if (sgrp != nullptr) it->groups = std::move(*groups);
      if (grp != nullptr && ValidGroup(*grp)) it->primary_group = *grp;
    }
    if (comment != nullptr) it->comment = *comment;
    return Response::Text(200, "Modified account " + *user + ".\n");
  }
  if (*action == "remove") {
    if (it == dev.accounts.end()) return Failed("the user name does not exist");
    if (it->user == "root") return Failed("the root account cannot be removed");
    dev.accounts.erase(it);
    return Response::Text(200, "Removed account " + *user + ".\n");
  }
  return Failed("unknown action");
}

}  // namespace nw::devicesim
