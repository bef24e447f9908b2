// Operation rules and roles: path keys, roles, user names, token operations
// and the blocking decision of every rule set, as tables.

#include <gtest/gtest.h>

#include "accessproxy/deviceaccess/rules.hpp"
#include "support.hpp"
#include "util/strings.hpp"

namespace da = nw::deviceaccess;
using da::testing::MakeRequest;

namespace {

// Feeds literal inputs through the rule layer in process, with no network or device, and compares
// the outcome with tables. The early tests pin down the pieces: path to key, user name to role,
// operation names to a rule container. The blocking tests then join them: Container turns a short
// name into a rule container, MakeRequest builds a request, and IsBlocked judges it through a
// RequestContext, which may read or rewrite the body. The last test runs such containers over
// device answers. The tests keep no state between them, so their order is free.
TEST(Paths, Keys) {
  struct Case {
    const char* path;
    // Rules are looked up by this key, so different spellings of one path have to end at one key.
    // An access-level folder is dropped: /vexo-cgi/viewer/param.cgi becomes /vexo-cgi/param.cgi.
    // Below /config/rest/ or /devconf/rest/ the key shrinks to the service name, so v1beta and
    // v2beta both give ssh. The prefix counts only at the start, so /x/config/rest/ssh/v1/a stays
    // whole, and with no service name after it /config/rest/ stays as well.
    const char* key;
  } cases[] = {
      {"/vexo-cgi/pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"/vexo-cgi/admin/pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"//vexo-cgi//pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"/vexo-cgi/view/param.cgi", "/vexo-cgi/param.cgi"},
      {"/vexo-cgi/viewer/param.cgi", "/vexo-cgi/param.cgi"},
      {"/vexo-cgi/operator/param.cgi", "/vexo-cgi/param.cgi"},
      {"/config/rest/ssh/v1beta/settings", "ssh"},
      {"/config/rest/ssh/v2beta/x", "ssh"},
      {"/devconf/rest/oauth-ccgrant/v2", "oauth-ccgrant"},
      // The bare service path is keyed by the service too.
      {"/config/rest/ssh", "ssh"},
      {"/config/rest/ssh/", "ssh"},
      {"/config/rest/", "/config/rest/"},
      {"/x/config/rest/ssh/v1/a", "/x/config/rest/ssh/v1/a"},
      // Dot segments are resolved as the device resolves them.
      {"/vexo-cgi/x/../pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"/vexo-cgi/./pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"/a/b/../../vexo-cgi/pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"/../vexo-cgi/pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"/vexo-cgi/admin/../pwdgrp.cgi", "/vexo-cgi/pwdgrp.cgi"},
      {"/config/rest/x/../ssh/v1/y", "ssh"},
      {"/vexo-cgi/param.cgi/..", "/vexo-cgi/"},
      {"", ""},
  };
  // The path is printed on a mismatch, since the loop gives one line number for the whole table.
  // Dot segments have to go before the service is read: /config/rest/x/../ssh/v1/y must first
  // become /config/rest/ssh/v1/y, or its key would be x.
  for (const auto& c : cases) EXPECT_EQ(da::preProcessPath(c.path), c.key) << c.path;
}

TEST(Paths, RemoveDotSegmentsFollowsTheRFC) {
  // RFC 3986 section 5.2.4 and the normal examples of section 5.4.1.
  EXPECT_EQ(da::RemoveDotSegments("/a/b/c/./../../g"), "/a/g");
  // A path without a leading slash stays relative: the .. removes content=5 and leaves mid/.
  EXPECT_EQ(da::RemoveDotSegments("mid/content=5/../6"), "mid/6");
  // A last segment of . or .. names a folder, so the result keeps its closing slash.
  EXPECT_EQ(da::RemoveDotSegments("/b/c/./g/."), "/b/c/g/");
  EXPECT_EQ(da::RemoveDotSegments("/b/c/.."), "/b/");
  // Three .. against two folders: the surplus one is dropped at the root, as nothing lies above
  // it.
  EXPECT_EQ(da::RemoveDotSegments("/b/c/../../../g"), "/g");
  // Two dots count only as a whole segment; ..g and g.. are ordinary names.
  EXPECT_EQ(da::RemoveDotSegments("/b/..g"), "/b/..g");
  EXPECT_EQ(da::RemoveDotSegments("/b/g.."), "/b/g..");
}

// The level is decided first: an unmanaged device gives role 1 to DMeve and root alike. On a
// managed one the first two letters choose: AM gives 3, DM 4, LV 5, and other names fall to role
// 2. The match is case-sensitive, so lvbob gets 2, and a name shorter than the prefix, such as L
// or the empty one, gets 2 too.
TEST(Roles, ByLevelAndName) {
  struct Case {
    const char* user;
    da::DeviceManagementLevel level;
    int id;
  } cases[] = {
      {"DMeve", da::DeviceManagementLevel::Unmanaged, 1}, {"root", da::DeviceManagementLevel::Unmanaged, 1},
      {"AMann", da::DeviceManagementLevel::Managed, 3},   {"DMeve", da::DeviceManagementLevel::Managed, 4},
      {"LVbob", da::DeviceManagementLevel::Managed, 5},   {"lvbob", da::DeviceManagementLevel::Managed, 2},
      {"L", da::DeviceManagementLevel::Managed, 2},       {"", da::DeviceManagementLevel::Managed, 2},
      {"root", da::DeviceManagementLevel::Managed, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(da::GetRole(c.user, c.level).ID, c.id) << c.user;
  const auto& r = da::Roles();
  // ASSERT and not EXPECT, because the loop below indexes five entries and a shorter list would be
  // read past its end.
  ASSERT_EQ(r.size(), 5u);
  const char* names[] = {"Neutral onboarding user", "Default user", "UVRO Manager", "Device Manager", "Live Viewer"};
  const char* desc[] = {"role No Restrictions User", "role Default user", "role UVRO Manager", "role Device Manager",
                        "role Live Viewer"};
  for (int i = 0; i < 5; ++i) {
    // IDs start at 1 and the list at 0, so the role that GetRole reports as 3 is r[2].
    EXPECT_EQ(r[i].ID, i + 1);
    EXPECT_EQ(r[i].Name, names[i]);
    EXPECT_EQ(r[i].Authorization.AuthorizationDescription, desc[i]);
    // Index 4 is the one allow list among the five: what it does not name is blocked, while the
    // others forward what they do not name.
    EXPECT_EQ(r[i].Authorization.IsBlocklist(), i != 4);
  }
}

TEST(Roles, ManagementLevel) {
  using L = da::DeviceManagementLevel;
  // The first known entry decides and unknown ones are passed over: X is skipped, then Unmanaged
  // wins although another known name follows it. With the known names swapped, the next line gives
  // Managed.
  EXPECT_EQ(da::ManagementLevel({"X", "Unmanaged", "MandatoryDeviceSoftwareUpdate"}), L::Unmanaged);
  EXPECT_EQ(da::ManagementLevel({"MandatoryDeviceSoftwareUpdate", "Unmanaged"}), L::Managed);
  // Managed is the fallback, both for an empty list and for one that holds just unknown names.
  EXPECT_EQ(da::ManagementLevel({}), L::Managed);
  EXPECT_EQ(da::ManagementLevel({"X"}), L::Managed);
}

TEST(Roles, UserNames) {
  EXPECT_EQ(da::GetDigestUsername(R"(Digest username="AMann", realm="x", nonce="n")"), "AMann");
  // A missing name, one without its closing quote and an empty one give the same empty result,
  // which GetRole maps to role 2 on a managed device.
  EXPECT_EQ(da::GetDigestUsername(R"(Digest realm="x", nonce="n")"), "");
  EXPECT_EQ(da::GetDigestUsername(R"(Digest username="AMann)"), "");
  EXPECT_EQ(da::GetDigestUsername(R"(Digest username="")"), "");
  EXPECT_EQ(da::GetBasicUsername("Basic " + nw::Base64Encode("LVbob:secret")), "LVbob");
  // The name ends at the first colon, since a password may contain colons: a:b:c gives a. With no
  // colon the whole decoded text is the name.
  EXPECT_EQ(da::GetBasicUsername("Basic " + nw::Base64Encode("nocolon")), "nocolon");
  EXPECT_EQ(da::GetBasicUsername("Basic " + nw::Base64Encode("a:b:c")), "a");
  // Text that does not decode gives an empty name, not a partial one.
  EXPECT_EQ(da::GetBasicUsername("Basic !!notbase64"), "");
  EXPECT_EQ(da::GetBasicUsername("Basic QU1hbm4"), "");  // padding missing
  // The credentials are taken from the last space-separated field, so the extra space and the x
  // before it change nothing.
  EXPECT_EQ(da::GetBasicUsername("Basic  x " + nw::Base64Encode("DMeve:p")), "DMeve");
}

TEST(Operations, Containers) {
  struct Case {
    std::vector<std::string> ops;
    const char* description;
    // False together with a count of 0 is the strictest outcome: an allow list that names nothing.
    bool blocklist;
    std::vector<std::string> keys;  // a sample of keys the container must hold
    // The exact size after merging, so a rule added to or dropped from a shared list shows up here
    // even when the sampled keys still match.
    size_t count;
  } cases[] = {
      {{}, "operations []", false, {}, 0},
      {{"x:Other"}, "operations [x:Other]", false, {}, 0},
      {{"a:ViewLiveVideo", "b:QuiraDeviceManager"},
       "operations [a:ViewLiveVideo b:QuiraDeviceManager]",
       true,
       {"ssh", "/vexo-cgi/firmwareupgrade.cgi", "/vexo-cgi/packagemanager.cgi", "/vexo-cgi/pwdgrp.cgi"},
       19},
      {{"ViewLiveVideo+QuiraDevicePTZ"}, "operations [ViewLiveVideo+QuiraDevicePTZ]", false,
       {"/vexo-cgi/media.cgi", "/vexo-cgi/com/ptz.cgi"}, 9},
      {{"ViewEdgeRecording", "QuiraDeviceAudioStream", "QuiraDeviceAccountManagement"},
       "operations [ViewEdgeRecording QuiraDeviceAudioStream QuiraDeviceAccountManagement]", false,
       {"/vexo-cgi/record/list.cgi", "/vexo-cgi/audio/receive.cgi", "/vexo-cgi/pwdgrp.cgi"}, 5},
      {{"viewlivevideo"}, "operations [viewlivevideo]", false, {}, 0},
  };
  for (const auto& c : cases) {
    // An operation name is found behind a prefix such as a: and inside a joined string such as
    // ViewLiveVideo+QuiraDevicePTZ, but viewlivevideo finds nothing because case counts.
    // QuiraDeviceManager turns the result into a block list even next to ViewLiveVideo, which
    // gives an allow list when it stands alone.
    auto a = da::GetAuthorizationFromOperations(c.ops);
    EXPECT_EQ(a.AuthorizationDescription, c.description);
    EXPECT_EQ(a.IsBlocklist(), c.blocklist) << c.description;
    // Rules() can be null, which counts as 0 here, so a row with 0 accepts a null pointer as well
    // as an empty map.
    size_t n = a.Rules() ? a.Rules()->size() : 0;
    EXPECT_EQ(n, c.count) << c.description;
    for (const auto& k : c.keys) EXPECT_TRUE(a.Rules() && a.Rules()->contains(k)) << c.description << " " << k;
  }
}

TEST(Operations, JoinedListsLetTheLaterRuleWin) {
  // applicationRules' packagemanager check, then protectedApplicationRules'.
  auto c = da::NewAuthorizationContainer("x", true, {&da::applicationRules, &da::protectedApplicationRules});
  // Lists are merged in the order given and a repeated key overwrites, so swapping the two would
  // leave the other check in force. at() throws on a missing key, which fails the test as well.
  EXPECT_EQ(c.Rules()->at("/vexo-cgi/packagemanager.cgi").requestFunc, &da::blockManagedUVROPackagemanager);
  // With no lists there is no map at all, not an empty one, so callers have to test Rules() before
  // they use it.
  EXPECT_EQ(da::NewAuthorizationContainer("x", true, {}).Rules(), nullptr);
}

// One request judged by one container.
struct Judged {
  // A key of Container() below, not a user name.
  const char* who;
  const char* method;
  const char* target;
  // Absent and empty differ: {} gives a request with no body and no Content-Length, while an empty
  // string gives a body of zero bytes with Content-Length 0. The table uses both, for example a
  // POST to param.cgi without a body, which passes, and a POST to pwdgrp.cgi with an empty one,
  // which is an error.
  std::optional<std::string> body;
  bool blocked;
  // None stands for a plain decision by a rule. The other codes mean that the query or the body
  // could not be read; rows with such a code expect a block too, so unreadable input is not
  // forwarded.
  da::ErrorCode code = da::ErrorCode::None;
  // Comes last so that most rows can leave it out. A row that sets it has to spell out the code
  // first, because the members are filled by position.
  const char* contentType = "";
};

// The names role1 to role5 go through GetRole with a made-up user: DMx is role 1 when unmanaged
// and role 4 when managed. The others go through operation names. A name not listed here, such as
// none, gets an empty operation list, which is an allow list without rules and blocks whatever it
// judges; a new key therefore needs its own line above the last return.
da::AuthorizationContainer Container(std::string_view who) {
  using L = da::DeviceManagementLevel;
  if (who == "role1") return da::GetRole("DMx", L::Unmanaged).Authorization;
  if (who == "role2") return da::GetRole("bob", L::Managed).Authorization;
  if (who == "role3") return da::GetRole("AMx", L::Managed).Authorization;
  if (who == "role4") return da::GetRole("DMx", L::Managed).Authorization;
  if (who == "role5") return da::GetRole("LVx", L::Managed).Authorization;
  if (who == "dm") return da::GetAuthorizationFromOperations({"o:QuiraDeviceManager"});
  if (who == "live") return da::GetAuthorizationFromOperations({"o:ViewLiveVideo"});
  if (who == "acct") return da::GetAuthorizationFromOperations({"o:QuiraDeviceAccountManagement"});
  return da::GetAuthorizationFromOperations({});
}

TEST(Blocking, Table) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  // A row read in full: dm posts action=add for AMnew with sgrp=viewer; the rule for pwdgrp.cgi
  // reads the form and refuses, so blocked is true without an error code. The same add with
  // sgrp=admin:operator passes, and adding bob fails even with sgrp=admin. Removing DMeve passes,
  // removing root does not. A repeated field, as in user=bob&user=stsuser, is an error and not a
  // choice between the two values.
  const Judged cases[] = {
      // No rules at all.
      {"role1", "POST", "/vexo-cgi/firmwareupgrade.cgi", "x", false},
      {"none", "GET", "/vexo-cgi/param.cgi?action=list&group=root", {}, true},
      // Block lists forward paths without a rule; allow lists block them.
      {"role2", "GET", "/vexo-cgi/basicdeviceinfo.cgi", {}, false},
      {"role5", "GET", "/vexo-cgi/basicdeviceinfo.cgi", {}, true},
      {"live", "GET", "/vexo-cgi/media.cgi", {}, false},
      {"live", "GET", "/vexo-cgi/admin/media.cgi", {}, false},
      {"live", "GET", "/vexo-cgi/applications/list.cgi", {}, true},
      {"role2", "GET", "/vexo-cgi/applications/list.cgi", {}, false},
      {"live", "GET", "/vexo-cgi/param.cgi?action=list&group=root", {}, false},
      {"live", "GET", "/vexo-cgi/param.cgi?action=list&group=root.Brand", {}, true},
      {"role5", "POST", "/vexo-cgi/capturemode.cgi", "", true},
      {"role5", "POST", "/vexo-cgi/capturemode.cgi", R"({"method":"getCaptureModes"})", false, da::ErrorCode::None, "application/json"},
      {"role5", "POST", "/vexo-cgi/capturemode.cgi", R"({"method":"setCaptureMode"})", true},
      {"role5", "POST", "/vexo-cgi/capturemode.cgi", "{nope", true, da::ErrorCode::BodyUnparsable},
      // REST services.
      {"role3", "GET", "/config/rest/ssh/v1beta/settings", {}, true},
      {"role4", "GET", "/config/rest/ssh/v1beta/settings", {}, true},
      {"dm", "GET", "/config/rest/ssh/v1beta/settings", {}, true},
      {"dm", "GET", "/config/rest/ssh", {}, true},
      {"role2", "GET", "/config/rest/ssh/v1beta/settings", {}, false},
      {"dm", "GET", "/devconf/rest/oauth-ccgrant/v1/x", {}, true},
      // Firmware.
      {"role2", "POST", "/vexo-cgi/firmwareupgrade.cgi", "image", true},
      {"dm", "POST", "/vexo-cgi/firmwaremanagement.cgi", R"({"method":"status"})", false},
      {"dm", "POST", "/vexo-cgi/firmwaremanagement.cgi", R"({"method":"reboot"})", false},
      {"dm", "POST", "/vexo-cgi/firmwaremanagement.cgi", R"({"method":"upgrade"})", true},
      {"dm", "POST", "/vexo-cgi/firmwaremanagement.cgi", "", true},
      {"dm", "POST", "/vexo-cgi/firmwaremanagement.cgi", "--b\r\n", true, da::ErrorCode::None, "multipart/form-data; boundary=b"},
      {"role2", "POST", "/onvif/device_service", "<s:Envelope><StartFirmwareUpgrade/></s:Envelope>", true},
      {"role2", "POST", "/onvif/device_service", "<s:Envelope><UpgradeSystemFirmware/></s:Envelope>", true},
      {"role2", "POST", "/onvif/device_service", "<s:Envelope><GetDeviceInformation/></s:Envelope>", false},
      {"role2", "GET", "/onvif/device_service", {}, false},
      // Apps.
      {"role2", "GET", "/vexo-cgi/applications/control.cgi?action=start", {}, false},
      {"role3", "GET", "/vexo-cgi/applications/control.cgi?action=start", {}, false},
      {"role2", "GET", "/vexo-cgi/applications/control.cgi?action=stop&package=webrtc_app", {}, true},
      {"role3", "POST", "/vexo-cgi/applications/control.cgi", "action=stop&package=VexoKel", true, da::ErrorCode::None, "application/x-www-form-urlencoded"},
      {"role4", "GET", "/vexo-cgi/applications/control.cgi?action=start", {}, true},
      {"dm", "GET", "/vexo-cgi/applications/config.cgi?action=get&name=x", {}, false},
      {"dm", "GET", "/vexo-cgi/applications/config.cgi?action=set&name=x", {}, true},
      {"dm", "POST", "/vexo-cgi/applications/upload.cgi", "pkg", true},
      {"dm", "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"getInfo"})", false},
      {"dm", "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"removeLicenseKey"})", false},
      {"dm", "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"install"})", true},
      {"dm", "POST", "/vexo-cgi/packagemanager.cgi", "", true},
      {"role2", "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"remove","params":{"id":"VexoKel"}})", true},
      {"role2", "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"remove","params":{"id":"other"}})", false},
      {"role2", "POST", "/vexo-cgi/packagemanager.cgi", "--b\r\n", false, da::ErrorCode::None, "multipart/form-data; boundary=b"},
      {"role2", "POST", "/vexo-cgi/packagemanager.cgi", R"({"params":{"generation":1.5}})", true, da::ErrorCode::BodyUnparsable},
      // Accounts.
      {"role2", "GET", "/vexo-cgi/pwdgrp.cgi?action=get", {}, false},
      {"role2", "GET", "/vexo-cgi/pwdgrp.cgi?action=add", {}, true},
      {"role2", "GET", "/vexo-cgi/pwdgrp.cgi?action=get&action=get", {}, true, da::ErrorCode::QueryUnparsable},
      {"role2", "GET", "/vexo-cgi/pwdgrp.cgi?action=%zz", {}, true, da::ErrorCode::QueryUnparsable},
      {"role2", "POST", "/vexo-cgi/pwdgrp.cgi", "", true, da::ErrorCode::BodyUnparsable},
      {"role2", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=stsuser&pwd=x", true},
      {"role2", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=bob&pwd=x", false},
      {"role2", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=bob&user=stsuser", true, da::ErrorCode::BodyUnparsable},
      {"role2", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=", true, da::ErrorCode::BodyUnparsable},
      {"role2", "PUT", "/vexo-cgi/pwdgrp.cgi", "x=y", true},
      {"role2", "POST", "/vexo-cgi/admin/pwdgrp.cgi", "action=update&user=VexoDeviceMgmt&pwd=x", true},
      {"role2", "POST", "/vexo-cgi/x/../pwdgrp.cgi", "action=update&user=VexoDeviceMgmt&pwd=x", true},
      {"role3", "GET", "/vexo-cgi/pwdgrp.cgi?action=get", {}, true},
      {"acct", "GET", "/vexo-cgi/pwdgrp.cgi?action=get", {}, false},
      {"acct", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=webrtcuvrouser&pwd=x", true},
      {"acct", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=AMann&pwd=x", false},
      {"acct", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=AMann&user=x", true, da::ErrorCode::BodyUnparsable},
      {"dm", "GET", "/vexo-cgi/pwdgrp.cgi?action=get", {}, false},
      {"dm", "POST", "/vexo-cgi/pwdgrp.cgi", "action=get", false},
      {"dm", "POST", "/vexo-cgi/pwdgrp.cgi", "user=AMnew&action=add&pwd=p&sgrp=admin:operator", false},
      {"dm", "POST", "/vexo-cgi/pwdgrp.cgi", "user=AMnew&action=add&pwd=p&sgrp=viewer", true},
      {"dm", "POST", "/vexo-cgi/pwdgrp.cgi", "user=bob&action=add&pwd=p&sgrp=admin", true},
      {"dm", "POST", "/vexo-cgi/pwdgrp.cgi", "action=remove&user=DMeve", false},
      {"dm", "POST", "/vexo-cgi/pwdgrp.cgi", "action=remove&user=root", true},
      {"dm", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=DMeve&pwd=x", true},
      // Root password reset.
      {"role3", "GET", "/vexo-cgi/param.cgi?action=update&root.RootPwdSet=no", {}, true},
      {"role4", "GET", "/vexo-cgi/param.cgi?action=update&Root.RootPwdSet%3Dno", {}, true},
      {"role4", "GET", "/vexo-cgi/param.cgi?action=update&temp_param=RootPwdSet&temp_value=no", {}, true},
      {"role4", "GET", "/vexo-cgi/param.cgi?action=update&root.Image.Resolution=4K", {}, false},
      {"role4", "GET", "/vexo-cgi/param.cgi?a=%zz", {}, true, da::ErrorCode::BodyUnparsable},
      {"role4", "POST", "/vexo-cgi/param.cgi", "action=update&root.RootPwdSet=no", true},
      {"role4", "POST", "/vexo-cgi/param.cgi", "action=update&root.RootPwdSet%3dNo", true},
      {"role4", "POST", "/vexo-cgi/param.cgi", "action=update&root.Time.NTP=x", false},
      {"role4", "POST", "/vexo-cgi/param.cgi", {}, false},
      // Other rule sets.
      {"role4", "GET", "/admin-bin/editcgi.cgi", {}, true},
      {"role4", "GET", "/local/webrtc/config.cgi", {}, true},
  };
  for (const auto& c : cases) {
    auto container = Container(c.who);
    // Each row gets its own request, since judging one may consume or replace its body. The
    // context refers to req, so req has to outlive it.
    auto req = MakeRequest(c.method, c.target, c.body, c.contentType);
    da::RequestContext ctx(req);
    auto r = container.IsBlocked(ctx);
    // The failure text names the row, as the rows share one line of code; value_or covers rows
    // without a body.
    std::string what = std::string(c.who) + " " + c.method + " " + c.target + " " + c.body.value_or("");
    EXPECT_EQ(r.blocked, c.blocked) << what;
    // A missing error counts as None, so a row that gives no code also demands that no error came
    // back.
    EXPECT_EQ(r.err ? da::Code(*r.err) : da::ErrorCode::None, c.code) << what << (r.err ? " " + r.err->Message() : "");
  }
}

TEST(Blocking, InspectedBodiesAreForwardedUnchanged) {
  auto c = Container("role2");
  auto req = MakeRequest("POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=bob&pwd=x");
  da::RequestContext ctx(req);
  // The rule has to read the body to find the user name, which would leave nothing for the device
  // if the bytes were not put back.
  EXPECT_FALSE(c.IsBlocked(ctx).blocked);
  EXPECT_EQ(ctx.Body(), "action=update&user=bob&pwd=x");
  // action=update has 13 bytes, user=bob 8 and pwd=x 5; with two & that makes 28.
  EXPECT_EQ(req.ContentLength, 28);
  // Drains the stream, so it has to come after the other checks of the body.
  EXPECT_EQ(da::testing::Remaining(req), "action=update&user=bob&pwd=x");
}

TEST(Blocking, AcceptedAddIsReencodedInSortedOrder) {
  auto c = Container("dm");
  // The password holds a space written as + and an & written as %26, so decoding and encoding
  // again must bring back the same text and not split the field.
  auto req = MakeRequest("POST", "/vexo-cgi/pwdgrp.cgi", "user=AMnew&action=add&pwd=p+w%26d&sgrp=admin:operator");
  da::RequestContext ctx(req);
  EXPECT_FALSE(c.IsBlocked(ctx).blocked);
  // Fields come out sorted by name, and the colon in sgrp becomes %3A. That makes the body two
  // bytes longer than the one that came in, 55 instead of 53.
  const std::string want = "action=add&pwd=p+w%26d&sgrp=admin%3Aoperator&user=AMnew";
  EXPECT_EQ(da::testing::Remaining(req), want);
  // The field and the header both have to follow the new size: with the old 53 the device would
  // miss the last two bytes.
  EXPECT_EQ(req.ContentLength, static_cast<int64_t>(want.size()));
  EXPECT_EQ(req.Header.Get("Content-Length"), std::to_string(want.size()));
}

TEST(Responses, FiltersFollowTheNormalisedPath) {
  auto c = Container("role2");
  // Answers are matched by the same kind of key as requests, so an alias such as
  // /vexo-cgi/admin/pwdgrp.cgi gets the same filter as the plain path.
  EXPECT_TRUE(c.ShouldModifyResponse("/vexo-cgi/pwdgrp.cgi"));
  EXPECT_TRUE(c.ShouldModifyResponse("/vexo-cgi/admin/pwdgrp.cgi"));
  EXPECT_TRUE(c.ShouldModifyResponse("//vexo-cgi/x/../pwdgrp.cgi"));
  EXPECT_TRUE(c.ShouldModifyResponse("/vexo-cgi/applications/list.cgi"));
  // A path can have a request rule and no response filter: role2 may not post to
  // firmwareupgrade.cgi, yet its answers are left alone.
  EXPECT_FALSE(c.ShouldModifyResponse("/vexo-cgi/firmwareupgrade.cgi"));
  // Filters belong to the container and not to the path: the path filtered for role2 has no filter
  // in these three.
  EXPECT_FALSE(Container("role4").ShouldModifyResponse("/vexo-cgi/pwdgrp.cgi"));
  EXPECT_FALSE(Container("role1").ShouldModifyResponse("/vexo-cgi/pwdgrp.cgi"));
  EXPECT_FALSE(Container("none").ShouldModifyResponse("/vexo-cgi/pwdgrp.cgi"));

  auto req = MakeRequest("GET", "/vexo-cgi/admin/pwdgrp.cgi?action=get");
  da::RequestContext ctx(req);
  auto r = c.ModifyResponse("/vexo-cgi/admin/pwdgrp.cgi",
                            nw::httpclient::MakeResponse(200, "admin=\"root,VexoDeviceMgmt,AMann\"\n"), ctx);
  EXPECT_FALSE(r.err);
  // The filter takes VexoDeviceMgmt out of the list and keeps the order of the other names; the
  // closing newline is gone as well.
  EXPECT_EQ(da::testing::ReadBody(r.resp), "admin=\"root,AMann\"");
  // A path without a filter hands the answer through. The path argument is separate from ctx,
  // which still holds the pwdgrp.cgi request.
  auto unchanged = c.ModifyResponse("/vexo-cgi/basicdeviceinfo.cgi", nw::httpclient::MakeResponse(200, "x"), ctx);
  EXPECT_EQ(da::testing::ReadBody(unchanged.resp), "x");
}

}  // namespace
