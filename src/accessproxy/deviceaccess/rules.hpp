#pragma once
// Operation rules and roles: which device API requests a caller may make.
//
// An AuthorizationContainer holds rules keyed by normalised device API path
// (or by REST service name), each with an optional request check
// (checks.hpp) and an optional response filter (filters.hpp), and says
// whether it is a block list (a matching rule blocks) or an allow list
// (only a matching rule lets through). Token callers get a container built
// from their operations (GetAuthorizationFromOperations); callers with a
// device user name get a fixed role (GetRole).
//
//   auto c = deviceaccess::GetAuthorizationFromOperations(ops);
//   auto [blocked, err] = c.IsBlocked(ctx);
//   ... forward ...
//   if (c.ShouldModifyResponse(path)) { auto r = c.ModifyResponse(path, std::move(resp), ctx); ... }

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessproxy/deviceaccess/checks.hpp"
#include "accessproxy/deviceaccess/filters.hpp"

namespace nw::deviceaccess {

// One rule.
struct functionPair {
  filterReqFunc requestFunc = nullptr;
  filterRespFunc responseFunc = nullptr;
};
using authorizationList = std::map<std::string, functionPair, std::less<>>;

// The thirteen rule sets.
extern const authorizationList emptyRules;
extern const authorizationList sensitiveConfigRules;
extern const authorizationList firmwareRules;
extern const authorizationList applicationRules;
extern const authorizationList protectedApplicationRules;
extern const authorizationList userManagementRules;
extern const authorizationList managedUserRules;
extern const authorizationList systemUserRules;
extern const authorizationList accountManagementRules;
extern const authorizationList edgeRecordingRules;
extern const authorizationList liveVideoRules;
extern const authorizationList ptzRules;
extern const authorizationList audioStreamRules;

struct BlockResult {
  bool blocked = false;
  std::optional<Error> err;
};

class AuthorizationContainer {
 public:
  AuthorizationContainer() = default;

  // Names the container in refusals: "role ..." or "operations [...]".
  std::string AuthorizationDescription;

  bool IsBlocklist() const { return isBlocklist; }
  // The rules (null: none).
  const authorizationList* Rules() const { return auth.get(); }

  BlockResult IsBlocked(RequestContext& ctx) const;
  // Whether the rule of the request's normalised path has a response filter.
  bool ShouldModifyResponse(std::string_view path) const;
  // That filter's result, or the answer unchanged.
  FilterResult ModifyResponse(std::string_view path, httpclient::Response resp, RequestContext& ctx) const;

 private:
  friend AuthorizationContainer NewAuthorizationContainer(std::string, bool, std::vector<const authorizationList*>);
  const functionPair* Find(std::string_view path) const;

  std::shared_ptr<const authorizationList> auth;
  bool isBlocklist = false;
};

// The lists joined in order (a later key replaces an earlier one); no lists:
// no rules.
AuthorizationContainer NewAuthorizationContainer(std::string description, bool isBlocklist,
                                                 std::vector<const authorizationList*> lists);

// "operations [a b]" and the rules the token's operations grant.
AuthorizationContainer GetAuthorizationFromOperations(const std::vector<std::string>& operations);

// The management level of the site: unmanaged (zero) or managed.
enum class DeviceManagementLevel : int { Unmanaged = 0, Managed = 1 };
// From the site's device-management list: the first "Unmanaged" or
// "MandatoryDeviceSoftwareUpdate" decides; neither (or an empty list):
// managed.
DeviceManagementLevel ManagementLevel(const std::vector<std::string>& deviceManagement);

struct AccessRole {
  int ID = 0;
  std::string Name;
  AuthorizationContainer Authorization;
};
// The five roles, in table order.
const std::vector<AccessRole>& Roles();
// The role of a Digest or Basic user.
AccessRole GetRole(std::string_view userName, DeviceManagementLevel level);

std::string GetDigestUsername(std::string_view header);
std::string GetBasicUsername(std::string_view header);

// RFC 3986 section 5.2.4 on a path: "." and ".." segments resolved.
std::string RemoveDotSegments(std::string_view path);
// The key a request path is judged under.
std::string preProcessPath(std::string_view path);
// The REST service name of "/config/rest/NAME..." or "/devconf/rest/NAME...";
// "" for other paths.
std::string extractServiceName(std::string_view path);

}  // namespace nw::deviceaccess
