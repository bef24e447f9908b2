/*
 * Decides whether a device API request is blocked and whether its answer is filtered, from
 * constant tables keyed by path or REST service name. A container joins some of these tables into
 * one map and reads it as a block list or an allow list; a token's operations or a user name pick
 * the container. Find normalises the path with preProcessPath before each lookup, so the request
 * check and the response filter of one path come from the same rule. Copies of a container share
 * its joined map.
 */
#include "accessproxy/deviceaccess/rules.hpp"

#include <re2/re2.h>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceaccess {

const authorizationList emptyRules = {};

// Keys must have the form preProcessPath returns, or Find cannot reach them. "ssh" covers
// /config/rest/ssh and the paths below it, while a key like /vexo-cgi/admin/x.cgi would never
// match, because "admin/" is cut from the request path.
const authorizationList sensitiveConfigRules = {
    {"ssh", {matchAll, nullptr}},
    {"/vexo-cgi/param.cgi", {blockParamResetRoot, nullptr}},
    {"/admin-bin/editcgi.cgi", {matchAll, nullptr}},
    {"/local/webrtc/config.cgi", {matchAll, nullptr}},
    {"oauth-ccgrant", {matchAll, nullptr}},
};

const authorizationList firmwareRules = {
    {"/vexo-cgi/firmwareupgrade.cgi", {discardBodyAndBlock, nullptr}},
    {"/vexo-cgi/firmwaremanagement.cgi", {blockFirmwareManagement, nullptr}},
    {"/onvif/device_service", {blockONVIFUpgradeFirmware, nullptr}},
    {"/quira/services", {blockONVIFUpgradeFirmware, nullptr}},
    {"/onvif/services", {blockONVIFUpgradeFirmware, nullptr}},
};

// An entry with a filter but no request check, like list.cgi, counts as no rule in IsBlocked: a
// block list lets the request through and only its answer is altered, whereas an allow list would
// refuse it.
const authorizationList applicationRules = {
    {"/vexo-cgi/applications/upload.cgi", {discardBodyAndBlock, nullptr}},
    {"/vexo-cgi/applications/config.cgi", {blockApplicationConfig, nullptr}},
    {"/vexo-cgi/applications/control.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/applications/info.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/applications/license.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/applications/list.cgi", {nullptr, ModListHideProtUVROs}},
    {"/vexo-cgi/packagemanager.cgi", {blockPackageManager, ModPackageManagerHideProtUVROs}},
    {"/vexo-cgi/vaconfig.cgi", {matchAll, nullptr}},
};

const authorizationList protectedApplicationRules = {
    {"/vexo-cgi/applications/control.cgi", {blockManagedUVROControl, nullptr}},
    {"/vexo-cgi/applications/list.cgi", {nullptr, ModListHideProtUVROs}},
    {"/vexo-cgi/packagemanager.cgi", {blockManagedUVROPackagemanager, ModPackageManagerHideProtUVROs}},
};

// This table and the next three share one key, so joining two of them keeps only the later. A
// match blocks in a block list but admits in an allow list, so their checks are not
// interchangeable.
const authorizationList userManagementRules = {{"/vexo-cgi/pwdgrp.cgi", {matchAll, nullptr}}};
const authorizationList managedUserRules = {{"/vexo-cgi/pwdgrp.cgi", {blockUserAPIAction, ModPwdgrpShowManagedUsers}}};
const authorizationList systemUserRules = {{"/vexo-cgi/pwdgrp.cgi", {blockSystemUsers, ModPwdgrpHideProtUsers}}};
const authorizationList accountManagementRules = {{"/vexo-cgi/pwdgrp.cgi", {allowNonSystemUsers, ModPwdgrpHideProtUsers}}};
const authorizationList edgeRecordingRules = {{"/vexo-cgi/record/list.cgi", {matchAll, nullptr}}};

const authorizationList liveVideoRules = {
    {"/vexo-cgi/media.cgi", {matchAll, nullptr}},
    {"/vexo-media/media.amp", {matchAll, nullptr}},
    {"/vexo-cgi/mjpg/video.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/capturemode.cgi", {captureModeAllowFunc, nullptr}},
    {"/vexo-cgi/param.cgi", {allowOnlyParamListRoot, nullptr}},
};

const authorizationList ptzRules = {
    {"/vexo-cgi/com/ptz.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/com/ptzconfig.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/ptz/ptzuploader.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/ptz/ptzupgrader.cgi", {matchAll, nullptr}},
};

const authorizationList audioStreamRules = {
    {"/vexo-cgi/audio/transmit.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/audio/receive.cgi", {matchAll, nullptr}},
    {"/vexo-cgi/audiodevicecontrol.cgi", {matchAll, nullptr}},
};

AuthorizationContainer NewAuthorizationContainer(std::string description, bool isBlocklist,
                                                 std::vector<const authorizationList*> lists) {
  AuthorizationContainer c;
  c.AuthorizationDescription = std::move(description);
  c.isBlocklist = isBlocklist;
  if (!lists.empty()) {
    // A repeated key takes the later pair whole, check and filter together. With no lists auth
    // stays null, which Find treats like an empty map.
    auto joined = std::make_shared<authorizationList>();
    for (const auto* l : lists)
      for (const auto& [k, v] : *l) (*joined)[k] = v;
    c.auth = std::move(joined);
  }
  return c;
}

const functionPair* AuthorizationContainer::Find(std::string_view path) const {
  if (!auth) return nullptr;
  auto it = auth->find(preProcessPath(path));
  return it == auth->end() ? nullptr : &it->second;
}

// A match means blocked in a block list and admitted in an allow list. Without a rule or a check
// the kind of list decides alone: a block list admits, an allow list refuses. An error from the
// check travels beside the verdict and does not alter it.
BlockResult AuthorizationContainer::IsBlocked(RequestContext& ctx) const {
  const functionPair* p = Find(ctx.Path());
  if (p && p->requestFunc) {
    CheckResult r = p->requestFunc(ctx);
    return {isBlocklist ? r.match : !r.match, std::move(r.err)};
  }
  return {!isBlocklist, std::nullopt};
}

// Looked up under the normalised key, as IsBlocked judges: a request to
// /vexo-cgi/admin/pwdgrp.cgi is filtered like one to /vexo-cgi/pwdgrp.cgi.
bool AuthorizationContainer::ShouldModifyResponse(std::string_view path) const {
  const functionPair* p = Find(path);
  return p && p->responseFunc;
}

FilterResult AuthorizationContainer::ModifyResponse(std::string_view path, httpclient::Response resp,
                                                    RequestContext& ctx) const {
  const functionPair* p = Find(path);
  if (!p || !p->responseFunc) return {std::move(resp), std::nullopt};
  return p->responseFunc(std::move(resp), ctx);
}

// Keywords are matched as substrings. "QuiraDeviceManager" anywhere in the list discards the allow
// tables gathered so far and returns a block list, so {ViewLiveVideo, QuiraDeviceManager} gets the
// same rules as the second alone. If no keyword is found, the allow list is empty and IsBlocked
// refuses every path.
AuthorizationContainer GetAuthorizationFromOperations(const std::vector<std::string>& operations) {
  std::string description = "operations [" + Join(operations, " ") + "]";
  struct Keyword {
    const char* word;
    const authorizationList* rules;
  };
  static const Keyword kAllow[] = {{"ViewEdgeRecording", &edgeRecordingRules},
                                   {"ViewLiveVideo", &liveVideoRules},
                                   {"QuiraDevicePTZ", &ptzRules},
                                   {"QuiraDeviceAudioStream", &audioStreamRules},
                                   {"QuiraDeviceAccountManagement", &accountManagementRules}};
  std::vector<const authorizationList*> lists;
  for (const auto& op : operations) {
    if (op.find("QuiraDeviceManager") != std::string::npos)
      return NewAuthorizationContainer(std::move(description), true,
                                       {&sensitiveConfigRules, &firmwareRules, &applicationRules, &managedUserRules});
    for (const auto& k : kAllow)
      if (op.find(k.word) != std::string::npos) lists.push_back(k.rules);
  }
  return NewAuthorizationContainer(std::move(description), false, std::move(lists));
}

DeviceManagementLevel ManagementLevel(const std::vector<std::string>& deviceManagement) {
  for (const auto& e : deviceManagement) {
    if (e == "Unmanaged") return DeviceManagementLevel::Unmanaged;
    // Returns the same value as the fallback, but has to end the scan here so that an "Unmanaged"
    // further on does not count.
    if (e == "MandatoryDeviceSoftwareUpdate") return DeviceManagementLevel::Managed;
  }
  return DeviceManagementLevel::Managed;
}

// GetRole picks rows by position, so reordering them changes who gets which role. The rows copy
// from the tables above, which must be initialised before the first call.
const std::vector<AccessRole>& Roles() {
  static const std::vector<AccessRole> roles = {
      {1, "Neutral onboarding user", NewAuthorizationContainer("role No Restrictions User", true, {&emptyRules})},
      {2, "Default user",
       NewAuthorizationContainer("role Default user", true, {&firmwareRules, &protectedApplicationRules, &systemUserRules})},
      {3, "UVRO Manager",
       NewAuthorizationContainer("role UVRO Manager", true,
                                 {&sensitiveConfigRules, &firmwareRules, &protectedApplicationRules, &userManagementRules})},
      {4, "Device Manager",
       NewAuthorizationContainer("role Device Manager", true,
                                 {&sensitiveConfigRules, &firmwareRules, &applicationRules, &userManagementRules})},
      {5, "Live Viewer", NewAuthorizationContainer("role Live Viewer", false, {&liveVideoRules})},
  };
  return roles;
}

// An unmanaged site overrides the name: "LV1" gets role ID 1 there and ID 5 on a managed one.
// Prefixes are case-sensitive, and other names, the empty one included, get ID 2.
AccessRole GetRole(std::string_view userName, DeviceManagementLevel level) {
  const auto& roles = Roles();
  if (level == DeviceManagementLevel::Unmanaged) return roles[0];
  if (userName.starts_with("AM")) return roles[2];
  if (userName.starts_with("DM")) return roles[3];
  if (userName.starts_with("LV")) return roles[4];
  return roles[1];
}

std::string GetDigestUsername(std::string_view header) {
  constexpr std::string_view key = "username=\"";
  size_t p = header.find(key);
  if (p == std::string_view::npos) return {};
  std::string_view rest = header.substr(p + key.size());
  size_t q = rest.find('"');
  if (q == std::string_view::npos) return {};
  return std::string(rest.substr(0, q));
}

// Decodes what follows the last space and cuts at the first colon, so a decoded "AM1:pw" gives
// "AM1". Without a colon the whole decoded text is the name; text that fails to decode gives "".
std::string GetBasicUsername(std::string_view header) {
  size_t sp = header.rfind(' ');
  std::string_view last = sp == std::string_view::npos ? header : header.substr(sp + 1);
  auto decoded = Base64Decode(last);
  if (!decoded) return {};
  return decoded->substr(0, decoded->find(':'));
}

// Moves segments from in to out, each with its leading slash, so that ".." can drop the last one.
// For /a/b/../c, out reaches /a/b, is cut back to /a, and ends as /a/c. With nothing left to drop,
// /../x gives /x.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
      if (in == "/" && in.data() != nullptr) {
        // "/.." at the end leaves "/" as the rest to copy.
      }
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search has to skip a leading slash; otherwise it would find that slash at 0, the
      // segment would be empty and the loop would never end.
      size_t start = in.front() == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      std::string_view seg = in.substr(0, next);
      out += seg;
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

std::string extractServiceName(std::string_view path) {
  if (path.find("/config/rest/") == std::string_view::npos && path.find("/devconf/rest/") == std::string_view::npos) return {};
  // The versioned form "/config/rest/ssh/v2beta/x" and the bare one
  // "/config/rest/ssh" name the same service.
  static const RE2 re("^/(?:config|devconf)/rest/([^/]+)");
  std::string name;
  if (!RE2::PartialMatch(path, re, &name)) return {};
  return name;
}

std::string preProcessPath(std::string_view path) {
  // Judged under the path the device resolves.
  std::string p = RemoveDotSegments(path);
  // /vexo-cgi/view/param.cgi becomes /vexo-cgi//param.cgi here, and the loop below merges the
  // doubled slash.
  for (const char* role : {"admin/", "operator/", "view/", "viewer/"}) p = ReplaceAll(p, role, "/");
  std::string collapsed;
  collapsed.reserve(p.size());
  for (char c : p)
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  // Cutting a role word can create a new dot segment: /a/.view/b has become /a/./b by now and must
  // end as /a/b.
  collapsed = RemoveDotSegments(collapsed);
  if (std::string name = extractServiceName(collapsed); !name.empty()) return name;
  return collapsed;
}

}  // namespace nw::deviceaccess
