#pragma once
// A device's user accounts through its account CGI. Devices offer a newer
// form (form-encoded POST to "vexo-cgi/pwdgrp.cgi") and an older one (the
// same kind of fields in the query of a GET to "vexo-cgi/admin/pwdgrp.cgi");
// every operation tries the newer form first and falls back to the older.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deviceapi/quira/cgi.hpp"

namespace nw::quira::users {

inline constexpr std::chrono::seconds kTimeout{10};

struct Role {
  std::string Name;
  int Level = 0;  // higher is stronger
  const std::string& String() const { return Name; }
  bool operator==(const Role&) const = default;
};

// The role of an account group ("admin" and "vexoadmin" are Administrator
// 30, "operator"/"vexooper" Operator 20, "viewer"/"vexoviewer" Viewer 10),
// or null.
const Role* RoleOfGroup(std::string_view group);

struct User {
  std::string Username;
  users::Role Role;
  bool operator==(const User&) const = default;
};

// Group name to its members, as the device lists them.
using UsersPerGroup = std::map<std::string, std::vector<std::string>>;

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::CgiHandler> cgiClient) : cgiClient_(std::move(cgiClient)) {}

  Result<UsersPerGroup> GetUsersPerGroup(const Context& ctx, const Device& device) const;
  Result<std::vector<std::string>> GetGroups(const Context& ctx, const Device& device) const;
  // Distinct members over all groups.
  Result<std::vector<std::string>> GetUsers(const Context& ctx, const Device& device) const;
  // Members of "admin", or of "vexoadmin" when "admin" is missing or empty.
  Result<std::vector<std::string>> GetAdminUsers(const Context& ctx, const Device& device) const;
  // Whether a group lists exactly that name (case matters).
  Result<bool> DoesDeviceHaveUser(const Context& ctx, const Device& device, const std::string& username) const;

  Result<void> AddAdmin(const Context& ctx, const Device& device, const std::string& username,
                        const std::string& password) const;
  Result<void> Update(const Context& ctx, const Device& device, const std::string& username,
                      const std::string& password) const;
  Result<void> Delete(const Context& ctx, const Device& device, const std::string& username) const;

  // Gives a device without a root password its root account. The device
  // takes this without credentials; it succeeds only on a 200 answer without
  // an error line (anything else is a failure, a device error with the
  // answer's status when one came).
  Result<void> AddRoot(const Context& ctx, const Device& device, const std::string& password) const;

 private:
  Result<std::string> withFallback(const Context& ctx, const Device& device, const std::string& newerBody,
                                   const std::string& olderQuery) const;

  std::shared_ptr<const cgi::CgiHandler> cgiClient_;
};

// The users that can log in with Digest credentials ("digusers") and their
// strongest role, sorted by name.
std::vector<User> QuiraUsersToDeviceUsers(const UsersPerGroup& groups);

// The answer of an account list: lines of a group name, "=" and a quoted,
// comma-separated member list.
Result<UsersPerGroup> ParseGetUsers(std::string_view answer);

// An account answer with an error line (cgi::HasErrorLine) is a failure
// "could not perform user account operation, <answer>".
Result<void> parseResponse(std::string_view answer);

// Decodes one double-quoted string with backslash escapes (\n, \t, \", \\,
// \xHH, octal \NNN, \uHHHH, \UHHHHHHHH, ...); none when it is not exactly
// one such string.
std::optional<std::string> UnquoteString(std::string_view s);

}  // namespace nw::quira::users
