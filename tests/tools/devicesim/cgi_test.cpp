// The device's CGIs answered through the router, without sockets.

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "devicesim/cgi.hpp"
#include "devicesim/fleet_plan.hpp"

namespace nw::devicesim {
namespace {

using nlohmann::json;

// Base64 done by hand. bits is the number of waiting bits minus six, so -6 means that nothing
// waits. Three input bytes give four characters: bits goes to 2 (one character, then -4), to 4
// (one, then -2), and to 6 (two, then back to -6).
std::string BasicHeader(const std::string& user, const std::string& password) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + password, out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(tbl[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // One or two bytes past a multiple of three leave two or four bits waiting. They are moved to
  // the top of a last group of six, filled with zeros, and the loop below pads the text with '='
  // to a multiple of four.
  if (bits > -6) out.push_back(tbl[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return "Basic " + out;
}

// Drives the router directly: a test makes a device, sends requests through Call, Rpc or Upload,
// and looks at both the response and the device's own state. GoogleTest builds a new fixture for
// each test, so nonces and router do not carry over, while several devices made in one test share
// them.
class Cgi : public ::testing::Test {
 protected:
  // A device of the given model; its variants offer Basic so that requests
  // here stay short (Digest is covered by the authentication tests).
  std::unique_ptr<Device> Make(json state = {{"rootPassword", "pass"}}, json variants = json::object(),
                               const std::string& model = "P7101") {
    DeviceSpec spec;
    // Expected texts are derived from this serial, such as the realm and the host name, so
    // changing it means changing those as well.
    spec.serial = "0A7700000001";
    spec.address = "127.77.0.1";
    spec.model = *FindBuiltinModel(model);
    spec.firmware = "11.11.73";
    // A test that names its own "auth" keeps it; the others get Basic, which is what the request
    // helpers send.
    if (!variants.contains("auth")) variants["auth"] = "basic";
    auto d = std::make_unique<Device>(spec);
    // Both calls return false for input they refuse. EXPECT is used because the ASSERT macros need
    // a function that returns void, so after a failure here the test goes on with a device that is
    // only partly set up.
    EXPECT_TRUE(d->SetVariants(variants));
    EXPECT_TRUE(d->ApplyState(state));
    return d;
  }

  // The default credentials match the default state of Make. A test with another root password has
  // to pass its own, and nullopt leaves the Authorization header out altogether, which is
  // different from sending a wrong one.
  Response Call(Device& d, const std::string& method, const std::string& target, const std::string& body = "",
                std::optional<std::pair<std::string, std::string>> creds = std::pair<std::string, std::string>("root",
                                                                                                               "pass")) {
    Request r;
    r.method = method;
    r.target = target;
    // Works on the target, so it has to follow the assignment above and come before the router
    // sees the request.
    r.SplitTarget();
    r.body = body;
    // No socket layer counts the bytes here, so the size is set by hand.
    r.body_size = body.size();
    if (creds) r.headers.emplace_back("Authorization", BasicHeader(creds->first, creds->second));
    return router_.Handle(d, r, SystemClock::now());
  }

  // Sends a JSON request as a POST. The optional type is written out because both branches of the
  // conditional need a common type, and nullopt alone does not provide one.
  Response Rpc(Device& d, const std::string& path, const json& req, bool anonymous = false) {
    return Call(d, "POST", path, req.dump(), anonymous ? std::nullopt
                                                       : std::optional<std::pair<std::string, std::string>>(
                                                             std::pair<std::string, std::string>("root", "pass")));
  }

  // A multipart upload, as the socket layer hands it to the CGI.
  Response Upload(Device& d, const std::string& path, const std::vector<std::tuple<std::string, std::string, std::string>>& parts,
                  bool complete = true) {
    // The bare boundary: the body puts "--" in front of it for each part and adds another "--"
    // behind it at the end.
    const std::string b = "b0undary";
    std::string body;
    for (const auto& [name, filename, content] : parts) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      // A part without a file name is a plain form field, like the JSON command that precedes a
      // firmware image.
      if (!filename.empty()) body += "; filename=\"" + filename + "\"";
      body += "\r\n\r\n" + content + "\r\n";
    }
    // Leaving out the closing boundary imitates a client that broke off during the upload; the
    // parts before it are still well formed.
    if (complete) body += "--" + b + "--\r\n";
    Request r;
    r.method = "POST";
    r.target = "/" + path;
    r.SplitTarget();
    // The credentials are fixed, so uploads need a device that accepts Basic and has the default
    // root password.
    r.headers = {{"Content-Type", "multipart/form-data; boundary=" + b}, {"Authorization", BasicHeader("root", "pass")}};
    // Follows the order of a streamed request: the router is asked whether the body is to be
    // streamed, then admits the request on its headers alone, and only then is the body fed to the
    // parser. An empty result from Admit means that nothing stands against reading the body.
    EXPECT_TRUE(Router::StreamsBody(r));
    EXPECT_FALSE(router_.Admit(d, r, SystemClock::now()).has_value());
    r.upload.emplace(b, 65536);
    // The whole body arrives in one piece, so these tests do not cover a boundary that is split
    // between two reads.
    r.upload->Feed(body);
    return router_.Handle(d, r, SystemClock::now());
  }

  // Stands in for the reboot. Nothing restarts by itself in these tests, so work that a response
  // has put off until the boot happens only when a test calls this. on_boot may be empty, and it
  // runs with the device's mutex held. A failed ASSERT leaves this function but not the test that
  // called it.
  static void Boot(Device& d, Response& r) {
    ASSERT_TRUE(r.reboot.has_value());
    std::lock_guard lock(d.mu);
    if (r.reboot->on_boot) r.reboot->on_boot(d);
  }

  // Compares names exactly, with case, and returns the first match, so a repeated header such as
  // WWW-Authenticate shows only its first value. An empty result can mean that the header is
  // missing.
  static std::string HeaderOf(const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "";
  }

  // The router is constructed from the two members above it. Members are initialised in the order
  // of declaration, so it has to stay last.
  NonceSource nonces_;
  JpegMaker jpegs_;
  Router router_{nonces_, jpegs_};
};

TEST_F(Cgi, FactoryDefaultedDeviceTakesOnlyItsFirstRootPassword) {
  // In this state no root password exists, so none of the requests below could log in; they all go
  // without credentials.
  auto d = Make({{"setup", true}}, {{"auth", "digest"}});
  Response probe = Call(*d, "GET", "/vexo-cgi/admin/pwdgrp.cgi?action=get", "", std::nullopt);
  EXPECT_EQ(probe.status, 401);
  // The header accompanies the 401 only while the root password is unset; the same probe after the
  // add finds it gone.
  EXPECT_EQ(HeaderOf(probe, "Vexo-Setup"), "quira");
  EXPECT_EQ(HeaderOf(probe, "WWW-Authenticate").rfind("Digest realm=\"VEXO_0A7700000001\"", 0), 0u);

  // Being in setup does not open the CGI in general: an account other than root is refused, and
  // the device stays in setup for the call that follows.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/pwdgrp.cgi?action=add&user=bob&pwd=x&grp=users&sgrp=viewer", "", std::nullopt).status,
            401);
  // The password holds an escaped & and =. The query has to be split before it is decoded: decoded
  // first, "s&cr=t" would fall apart into the password "s" and a parameter "cr".
  Response add = Call(*d, "GET", "/vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=s%26cr%3Dt&grp=root&sgrp=admin:operator:viewer:ptz",
                      "", std::nullopt);
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(add.body, "Created account root.\n");
  EXPECT_FALSE(d->setup);
  EXPECT_EQ(d->PasswordOf("root"), "s&cr=t");

  probe = Call(*d, "GET", "/vexo-cgi/admin/pwdgrp.cgi?action=get", "", std::nullopt);
  EXPECT_EQ(probe.status, 401);
  EXPECT_EQ(HeaderOf(probe, "Vexo-Setup"), "");
  // Once the password is set, the same call needs credentials.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=x&grp=root&sgrp=admin", "", std::nullopt).status,
            401);
}

TEST_F(Cgi, AccountsCanBeListedAddedChangedAndRemoved) {
  auto d = Make();
  // Here the parameters come as a form body and not in the query; the CGI takes them from either
  // place, as the removal below shows.
  Response add = Call(*d, "POST", "/vexo-cgi/pwdgrp.cgi",
                      "action=add&user=VexoDeviceMgmt&pwd=a%26b%3Dc&grp=users&sgrp=viewer:operator:admin:ptz&comment=DeviceController");
  EXPECT_EQ(add.body, "Created account VexoDeviceMgmt.\n");
  // The new account is in "users" through grp and in the other four groups through sgrp. root
  // belongs to the access groups but not to "users", and "digusers" names both accounts.
  EXPECT_EQ(Call(*d, "POST", "/vexo-cgi/pwdgrp.cgi", "action=get").body,
            "root=\"root\"\nadmin=\"root,VexoDeviceMgmt\"\noperator=\"root,VexoDeviceMgmt\"\n"
            "viewer=\"root,VexoDeviceMgmt\"\nptz=\"root,VexoDeviceMgmt\"\nusers=\"VexoDeviceMgmt\"\n"
            "digusers=\"root,VexoDeviceMgmt\"\n");
  // No action is given, and refusals come with status 200 too, so this line proves just one thing:
  // the decoded password lets the new account in.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/pwdgrp.cgi", "", std::pair<std::string, std::string>("VexoDeviceMgmt", "a&b=c")).status,
            200);
  EXPECT_EQ(Call(*d, "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=VexoDeviceMgmt&pwd=new").body,
            "Modified account VexoDeviceMgmt.\n");
  EXPECT_EQ(d->PasswordOf("VexoDeviceMgmt"), "new");
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/pwdgrp.cgi?action=remove&user=VexoDeviceMgmt").body,
            "Removed account VexoDeviceMgmt.\n");
  EXPECT_EQ(d->FindAccount("VexoDeviceMgmt"), nullptr);
}

TEST_F(Cgi, AccountRefusalsAreErrorPages) {
  // bob exists from the start and carl does not, so the cases can tell a name that is taken from
  // one that is free.
  auto d = Make({{"rootPassword", "pass"}, {"accounts", {{{"user", "bob"}, {"password", "x"}}}}});
  struct Case {
    const char* body;
    const char* message;
  };
  // Group names are compared with case, which is why "Admin" is refused, and a password that is
  // left out counts as an invalid one.
  const Case cases[] = {
      {"action=add&user=bob&pwd=x", "this user name already exists"},
      {"action=add&user=1bob&pwd=x", "invalid user name"},
      {"action=add&user=carl", "invalid password"},
      {"action=add&user=carl&pwd=x&sgrp=Admin", "invalid group name"},
      {"action=update&user=nobody&pwd=x", "the user name does not exist"},
      {"action=remove&user=root", "the root account cannot be removed"},
      {"action=frobnicate&user=bob", "unknown action"},
      {"user=bob", "no action given"},
  };
  for (const auto& c : cases) {
    Response r = Call(*d, "POST", "/vexo-cgi/pwdgrp.cgi", c.body);
    // A refusal is still a 200, so a client has to read the page to learn that the call failed.
    EXPECT_EQ(r.status, 200) << c.body;
    // The "<" pins the end of the message: markup has to follow at once, so a longer message that
    // merely starts with the same words would not match.
    EXPECT_NE(r.body.find(std::string("Error: ") + c.message + "<"), std::string::npos) << c.body << " -> " << r.body;
  }
}

TEST_F(Cgi, OlderDeviceHasOnlyTheOlderAccountForm) {
  auto d = Make({{"rootPassword", "pass"}}, {{"profile", "older"}});
  // Credentials are asked for first, then the CGI is missing.
  EXPECT_EQ(Call(*d, "POST", "/vexo-cgi/pwdgrp.cgi", "action=get", std::nullopt).status, 401);
  EXPECT_EQ(Call(*d, "POST", "/vexo-cgi/pwdgrp.cgi", "action=get").status, 404);
  // This form has its own path and its own group names, and the list further down shows them
  // without a ptz group. As on the newer device, root is not in the plain users' group.
  Response add = Call(*d, "GET",
                      "/vexo-cgi/admin/pwdgrp.cgi?action=add&user=svc&pwd=p&grp=vexouser&sgrp=vexoadmin:vexooper:vexoview"
                      "&comment=DeviceController");
  EXPECT_EQ(add.body, "Created account svc.\n");
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/pwdgrp.cgi?action=get").body,
            "root=\"root\"\nvexoadmin=\"root,svc\"\nvexooper=\"root,svc\"\nvexoview=\"root,svc\"\nvexouser=\"svc\"\n"
            "digusers=\"root,svc\"\n");
  // The credentials are valid here, so the 404 says that this JSON interface is absent from the
  // older profile, not that access was refused.
  EXPECT_EQ(Rpc(*d, "/vexo-cgi/basicdeviceinfo.cgi", {{"apiVersion", "1.0"}, {"method", "getAllProperties"}}).status, 404);
}

TEST_F(Cgi, ParameterListsNameParametersAsAskedAndGroupsInFull) {
  auto d = Make();
  struct Case {
    const char* query;
    const char* answer;
  };
  // A full parameter name is answered the way it was written, with or without "root.". A group is
  // answered with full names that start with "root.". In a comma-separated list each entry is
  // answered in its turn: for "Nothing,Brand.Brand" the error line comes first and the value still
  // follows.
  const Case cases[] = {
      {"group=Brand.Brand", "Brand.Brand=VEXO\n"},
      {"group=root.Brand.Brand", "root.Brand.Brand=VEXO\n"},
      {"usergroup=admin&group=Brand.ProdNbr,HTTPS.Port", "Brand.ProdNbr=P7101\nHTTPS.Port=443\n"},
      {"group=Network.Bonjour", "root.Network.Bonjour.Enabled=yes\nroot.Network.Bonjour.FriendlyName=VEXO P7101 - 0A7700000001\n"},
      {"group=Brand.Nothing", "# Error: Error -1 getting param in group 'Brand.Nothing'\n"},
      {"group=Nothing,Brand.Brand", "# Error: Error -1 getting param in group 'Nothing'\nBrand.Brand=VEXO\n"},
  };
  for (const auto& c : cases) {
    Response r = Call(*d, "GET", std::string("/vexo-cgi/admin/param.cgi?action=list&") + c.query);
    EXPECT_EQ(r.body, c.answer) << c.query;
  }
  Response all = Call(*d, "GET", "/vexo-cgi/param.cgi?action=list");
  // The newline on either side makes sure that this is a whole line and not the tail of a longer
  // name.
  EXPECT_NE(all.body.find("\nroot.Properties.Firmware.Version=11.11.73\n"), std::string::npos);
  EXPECT_NE(all.body.find("\nroot.StreamProfile.S0.Name=Quality\n"), std::string::npos);
}

TEST_F(Cgi, ParameterUpdatesApplyInOrderUntilTheFirstRefusal) {
  auto d = Make();
  // The action stands last, so its place in the query must not matter.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?Network.Bonjour.Enabled=no&action=update").body, "OK\n");
  // The three settings are handled from left to right. The text is stored, with "+" read as a
  // space and %26 as "&". FPS is refused because 99 lies above its maximum of 30, and the host
  // name after it is no longer reached. The text keeps its new value: a refusal does not undo what
  // came before it.
  Response r = Call(*d, "GET",
                    "/vexo-cgi/admin/param.cgi?Image.I0.Text.String=a+b%26c&Image.I0.Stream.FPS=99&Network.HostName=x&action=update");
  EXPECT_EQ(r.body, "# Error: Error setting 'root.Image.I0.Stream.FPS' to '99'!\n");
  EXPECT_EQ(d->params.Value("Image.I0.Text.String"), "a b&c");
  EXPECT_NE(d->params.Value("Network.HostName"), "x");
  // A read-only parameter and an unknown one give the same error. The name in it has one "root."
  // in front, whether the request wrote that prefix or not.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=update&root.Brand.Brand=X").body,
            "# Error: Error setting 'root.Brand.Brand' to 'X'!\n");
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=update&Nope.Nope=1").body,
            "# Error: Error setting 'root.Nope.Nope' to '1'!\n");
}

// The service, access and audio switches: each takes the values of its
// list and refuses any other, and audio follows the model.
TEST_F(Cgi, CoreSettingParametersTakeOnlyTheirValues) {
  struct Param {
    std::string name, initial;
    std::vector<std::string> values;
  };
  // The second column is the value on a new device, the third the accepted values in the order in
  // which they are written. The initial value is among them, so setting it again must answer OK as
  // well. The policy starts as "basic" because Make sets that variant, and its list ends with
  // "basic" too.
  const std::vector<Param> common = {
      {"Network.Bonjour.Enabled", "yes", {"yes", "no"}},
      {"Network.FTP.Enabled", "no", {"yes", "no"}},
      {"Network.SSH.Enabled", "no", {"yes", "no"}},
      {"Network.UPnP.Enabled", "yes", {"yes", "no"}},
      {"Network.UPnP.NATTraversal.Enabled", "no", {"yes", "no"}},
      {"Network.ZeroConf.Enabled", "yes", {"yes", "no"}},
      {"RemoteService.Enabled", "no", {"no", "sarplet", "yes"}},
      // ("digest" would refuse this test's Basic credentials: see below.)
      {"Network.HTTP.AuthenticationPolicy", "basic", {"basic_digest", "basic"}},
      {"System.BoaProtViewer", "password", {"anonymous", "password"}},
      {"System.AccessLog", "Off", {"On", "Off"}},
  };
  const std::vector<Param> camera = {{"AudioSource.A0.AudioSupport", "yes", {"yes", "no"}},
                                     {"Audio.A0.Enabled", "yes", {"yes", "no"}}};
  // The speaker has what the camera has, plus channels 1 to 7, which makes eight with channel 0,
  // and a duplex mode.
  std::vector<Param> speaker = camera;
  for (int i = 1; i < 8; ++i) speaker.push_back({"Audio.A" + std::to_string(i) + ".Enabled", "yes", {"yes", "no"}});
  speaker.push_back({"Audio.DuplexMode", "full", {"get", "half", "full"}});

  // The pointers refer to the vectors above, which outlive the loop; nullptr marks a model without
  // audio.
  const std::vector<std::pair<const char*, const std::vector<Param>*>> models = {
      {"P7101", &camera}, {"C7108", &speaker}, {"T7111", nullptr}, {"D7110", nullptr}};
  for (const auto& [model, audio] : models) {
    SCOPED_TRACE(model);
    auto d = Make({{"rootPassword", "pass"}}, json::object(), model);
    std::vector<Param> all = common;
    if (audio) all.insert(all.end(), audio->begin(), audio->end());
    for (const auto& p : all) {
      SCOPED_TRACE(p.name);
      const std::string list = "/vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=" + p.name;
      // Read before any update, since the loop below leaves the last value of the list in place.
      EXPECT_EQ(Call(*d, "GET", list).body, p.name + "=" + p.initial + "\n");
      for (const auto& v : p.values) {
        EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=update&" + p.name + "=" + v).body, "OK\n");
        EXPECT_EQ(d->params.Value(p.name), v);
      }
      // Case matters, and so does every other text.
      for (std::string bad : {"YES", "maybe", ""}) {
        // An empty value, sent as "name=", is refused like a wrong one, and the error then quotes
        // an empty text.
        EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=update&" + p.name + "=" + bad).body,
                  "# Error: Error setting 'root." + p.name + "' to '" + bad + "'!\n");
      }
    }
    if (!audio) {
      // On these models the groups do not exist at all, so asking for one of their parameters
      // gives an error line and not an empty value.
      EXPECT_FALSE(d->params.HasGroup("Audio"));
      EXPECT_FALSE(d->params.HasGroup("AudioSource"));
      EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=list&group=AudioSource.A0.AudioSupport").body,
                "# Error: Error -1 getting param in group 'AudioSource.A0.AudioSupport'\n");
    }
  }
  // The camera has one channel only.
  auto cam = Make();
  EXPECT_EQ(cam->params.Find("Audio.A1.Enabled"), nullptr);
  EXPECT_EQ(cam->params.Find("Audio.DuplexMode"), nullptr);
}

// "Network.HTTP.AuthenticationPolicy" decides what the next request is
// asked for; the "auth" variant sets it.
TEST_F(Cgi, AuthenticationPolicyDecidesTheChallenges) {
  auto d = Make({{"rootPassword", "pass"}}, {{"auth", "digest,basic"}});
  // Asks without credentials so that the router has to challenge, and keeps the first word of each
  // WWW-Authenticate header, which is the scheme. The order of the headers is kept because the
  // expected lists check it.
  auto challenges = [&] {
    std::vector<std::string> out;
    Response r = Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=list&group=Brand", "", std::nullopt);
    EXPECT_EQ(r.status, 401);
    for (const auto& [k, v] : r.headers)
      if (k == "WWW-Authenticate") out.push_back(v.substr(0, v.find(' ')));
    return out;
  };
  const std::string basicList = "/vexo-cgi/admin/param.cgi?action=list&group=Brand.Brand";
  // The parameter has a single value for both schemes, so it does not keep the order of the
  // variant: "basic,digest" further down gives "basic_digest" as well.
  EXPECT_EQ(d->params.Value("Network.HTTP.AuthenticationPolicy"), "basic_digest");
  EXPECT_EQ(challenges(), (std::vector<std::string>{"Digest", "Basic"}));

  // This request still logs in with Basic, which the policy allows until the update has been made;
  // the new value counts from the next request on.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=update&Network.HTTP.AuthenticationPolicy=digest").body,
            "OK\n");
  EXPECT_EQ(challenges(), (std::vector<std::string>{"Digest"}));
  // Basic credentials no longer pass.
  EXPECT_EQ(Call(*d, "GET", basicList).status, 401);

  // The device's own web page sets it back.
  d->params.Force("Network.HTTP.AuthenticationPolicy", "basic");
  // Force changed the parameter without a request. Basic credentials could not have done it
  // through the CGI, because the policy took only Digest at that moment.
  EXPECT_EQ(challenges(), (std::vector<std::string>{"Basic"}));
  EXPECT_EQ(Call(*d, "GET", basicList).body, "Brand.Brand=VEXO\n");
  d->params.Force("Network.HTTP.AuthenticationPolicy", "basic_digest");
  EXPECT_EQ(challenges(), (std::vector<std::string>{"Digest", "Basic"}));

  // A changed variant sets the parameter; an unchanged one leaves it.
  std::lock_guard lock(d->mu);
  // The variant was "digest,basic" before, so the new order counts as a change even though the
  // resulting parameter value is the same.
  ASSERT_TRUE(d->SetVariants({{"auth", "basic,digest"}}));
  EXPECT_EQ(d->params.Value("Network.HTTP.AuthenticationPolicy"), "basic_digest");
  d->params.Force("Network.HTTP.AuthenticationPolicy", "digest");
  // delayMs is new here, but "auth" reads as it did in the call before, so the forced "digest"
  // stays. Without this rule, setting an unrelated variant would wipe out a policy that a client
  // had changed.
  ASSERT_TRUE(d->SetVariants({{"auth", "basic,digest"}, {"delayMs", 0}}));
  EXPECT_EQ(d->params.Value("Network.HTTP.AuthenticationPolicy"), "digest");
  ASSERT_TRUE(d->SetVariants({{"auth", "basic"}}));
  EXPECT_EQ(d->params.Value("Network.HTTP.AuthenticationPolicy"), "basic");
}

TEST_F(Cgi, StreamProfileTemplateAddsTheNextGroup) {
  auto d = Make();
  // The names carry a bare "S" with no number, because the client cannot know which group is free.
  // The device picks the next number and reports it in the answer, here S4.
  Response r = Call(*d, "GET",
                    "/vexo-cgi/param.cgi?StreamProfile.S.Description=d&StreamProfile.S.Name=Night&StreamProfile.S.Parameters="
                    "fps%3D15%26resolution%3D640x360&action=add&group=StreamProfile&template=streamprofile");
  EXPECT_EQ(r.body, "S4 OK\n");
  // The value is itself a query string. It was escaped once and is decoded once, so its "=" and
  // "&" end up in the parameter and do not split the request.
  EXPECT_EQ(d->params.Value("StreamProfile.S4.Parameters"), "fps=15&resolution=640x360");
  // The name Night is in use by now, and a second profile with it is refused. Only the start of
  // the error is compared, not its wording.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/param.cgi?action=add&template=streamprofile&group=StreamProfile&StreamProfile.S.Name=Night")
                .body.rfind("# Error: ", 0),
            0u);
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/param.cgi?action=remove&group=root.StreamProfile.S1").body, "OK\n");
  // The JSON interface sees the same profiles.
  Response list = Rpc(*d, "/vexo-cgi/streamprofile.cgi",
                      {{"apiVersion", "1.0"}, {"method", "list"}, {"params", {{"streamProfileName", json::array()}}}});
  auto data = json::parse(list.body)["data"];
  // One profile was added and one removed, so four remain only if the device began with four. The
  // empty list of names in the request asks for all of them.
  ASSERT_EQ(data["streamProfile"].size(), 4u);
  // The added profile comes last, after the three that are left of the original ones.
  EXPECT_EQ(data["streamProfile"][3]["name"], "Night");
  EXPECT_EQ(data["maxProfiles"], 26);
}

TEST_F(Cgi, DefinitionsNestGroupsFromTheNameAsked) {
  // The variant has to show up in the XML declaration that is checked below.
  auto d = Make({{"rootPassword", "pass"}}, {{"paramEncoding", "iso-8859-1"}});
  Response r = Call(*d, "GET", "/vexo-cgi/param.cgi?action=listdefinitions&listformat=xmlschema&group=Image.I0.Stream.FPS");
  EXPECT_EQ(r.content_type, "text/xml");
  EXPECT_EQ(r.body.rfind("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<parameterDefinitions", 0), 0u) << r.body;
  // Each part of the dotted name becomes one nested group and the last part the parameter: Image,
  // I0 and Stream enclose FPS. The range of 0 to 30 is the one that makes the update test's 99
  // fail.
  EXPECT_NE(r.body.find("<group name=\"Image\">\n    <group name=\"I0\">\n      <group name=\"Stream\">\n        "
                        "<parameter name=\"FPS\" value=\"0\">\n          <type>\n            <int min=\"0\" max=\"30\" />"),
            std::string::npos)
      << r.body;
  // Asked with "root.", the same structure gains an outer group of that name. Brand.Brand is
  // marked read-only, which agrees with the refusal of its update.
  Response rooted = Call(*d, "GET", "/vexo-cgi/param.cgi?action=listdefinitions&listformat=xmlschema&group=root.Brand.Brand");
  EXPECT_NE(rooted.body.find("<group name=\"root\">\n    <group name=\"Brand\">"), std::string::npos) << rooted.body;
  EXPECT_NE(rooted.body.find("<type readonly=\"true\">"), std::string::npos);
}

TEST_F(Cgi, AccountsOnlyDoWhatTheirGroupsAllow) {
  auto d = Make({{"rootPassword", "pass"},
                 {"accounts", {{{"user", "view"}, {"password", "v"}, {"groups", "viewer"}}}}});
  // The account is known, so what its groups do not allow gives 403; the 401 at the end comes from
  // a wrong password. The path counts as well as the action: a list that is allowed at param.cgi
  // is refused under admin/.
  std::pair<std::string, std::string> viewer("view", "v");
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/param.cgi?action=list&group=Brand.Brand", "", viewer).status, 200);
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/param.cgi?action=update&Network.HostName=x", "", viewer).status, 403);
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/admin/param.cgi?action=list", "", viewer).status, 403);
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/jpg/image.cgi", "", viewer).status, 200);
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/param.cgi?action=list", "", std::pair<std::string, std::string>("view", "x")).status,
            401);
}

TEST_F(Cgi, JsonInterfacesAnswerDataOrErrorObjects) {
  // Gives the method a fixed error object, which the last case below expects; the other cases must
  // fail for reasons of their own.
  auto d = Make({{"rootPassword", "pass"}}, {{"jsonErrors", {{"getNetworkInfo", {{"code", 2001}, {"message", "x"}}}}}});
  // Unrestricted properties need no credentials; all properties do.
  Response open = Rpc(*d, "/vexo-cgi/basicdeviceinfo.cgi", {{"apiVersion", "1.0"}, {"method", "getAllUnrestrictedProperties"}}, true);
  ASSERT_EQ(open.status, 200);
  auto list = json::parse(open.body)["data"]["propertyList"];
  EXPECT_EQ(list["SerialNumber"], "0A7700000001");
  // The anonymous answer leaves this property out, while the answer with credentials has it.
  EXPECT_FALSE(list.contains("Soc"));
  EXPECT_EQ(Rpc(*d, "/vexo-cgi/basicdeviceinfo.cgi", {{"apiVersion", "1.0"}, {"method", "getAllProperties"}}, true).status, 401);
  auto all = json::parse(Rpc(*d, "/vexo-cgi/basicdeviceinfo.cgi", {{"apiVersion", "1.0"}, {"context", "deviceops"},
                                                                   {"method", "getAllProperties"}}).body);
  // The context of the request comes back unchanged, so that a client can match an answer to its
  // question.
  EXPECT_EQ(all["context"], "deviceops");
  EXPECT_EQ(all["data"]["propertyList"]["Soc"], "Vexo V8");

  struct Case {
    std::string body;
    int code;
  };
  // The second and third bodies also name getNetworkInfo but get their own codes, so a missing or
  // unsupported version is detected before the configured error is used.
  const Case cases[] = {
      {"not json", 2101},
      {R"({"method":"getNetworkInfo"})", 2103},
      {R"({"apiVersion":"2.0","method":"getNetworkInfo"})", 2100},
      {R"({"apiVersion":"1.0","method":"nope"})", 2102},
      {R"({"apiVersion":"1.0","method":"getNetworkInfo"})", 2001},
  };
  for (const auto& c : cases) {
    Response r = Call(*d, "POST", "/vexo-cgi/network_settings.cgi", c.body);
    // Errors of the JSON interfaces travel in the body under a 200; a client that looks at the
    // status alone would take them for success. The wrong HTTP method at the end does change the
    // status.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code) << c.body;
  }
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/network_settings.cgi").status, 405);
}

TEST_F(Cgi, NetworkInfoShowsTheBridgeWhenTheInterfaceIsPartOfOne) {
  auto d = Make({{"rootPassword", "pass"}}, {{"networkBridge", true}});
  auto data = json::parse(Rpc(*d, "/vexo-cgi/network_settings.cgi", {{"apiVersion", "1.0"}, {"method", "getNetworkInfo"}}).body)["data"];
  ASSERT_EQ(data["devices"].size(), 2u);
  // The interface comes first and names its bridge; the bridge is a device of its own, and the
  // address is listed there.
  EXPECT_EQ(data["devices"][0]["partOfBridge"], "br0");
  EXPECT_EQ(data["devices"][1]["type"], "bridge");
  EXPECT_EQ(data["devices"][1]["IPv4"]["addresses"][0]["address"], "127.77.0.1");
  // The host name is built from the serial in lower case.
  EXPECT_EQ(data["system"]["hostname"]["hostname"], "vexo-0a7700000001");
}

TEST_F(Cgi, NetworkInfoListsTheConfiguredAddresses) {
  // The second entry leaves out everything but the address, to see which defaults are filled in.
  json addresses = {{{"address", "169.254.3.4"}, {"scope", "link"}, {"prefixLength", 16}},
                    {{"address", "192.0.2.10"}}};
  for (bool bridged : {false, true}) {
    auto d = Make({{"rootPassword", "pass"}}, {{"networkBridge", bridged}, {"networkAddresses", addresses}});
    auto data = json::parse(Rpc(*d, "/vexo-cgi/network_settings.cgi", {{"apiVersion", "1.0"}, {"method", "getNetworkInfo"}}).body)["data"];
    // The configured addresses belong to the bridge, at index 1, when there is one, and otherwise
    // to the interface at index 0.
    const json& listed = data["devices"][bridged ? 1 : 0]["IPv4"]["addresses"];
    ASSERT_EQ(listed.size(), 2u) << bridged;
    EXPECT_EQ(listed[0]["scope"], "link");
    EXPECT_EQ(listed[0]["prefixLength"], 16);
    EXPECT_EQ(listed[1]["address"], "192.0.2.10");
    // The default for an entry that gives no scope.
    EXPECT_EQ(listed[1]["scope"], "global");
  }
  DeviceSpec spec;
  spec.serial = "0A7700000001";
  spec.model = *FindBuiltinModel("P7101");
  // Built without Make, which would report the refusals wanted here as failures. An entry without
  // an address is refused, and so is one with an unknown key, so a misspelt key does not pass
  // unnoticed.
  Device d(spec);
  EXPECT_FALSE(d.SetVariants({{"networkAddresses", {{{"scope", "link"}}}}}));
  EXPECT_FALSE(d.SetVariants({{"networkAddresses", {{{"address", "192.0.2.1"}, {"zone", "x"}}}}}));
}

TEST_F(Cgi, OverlaysFromTheStateKeepTheirIdentities) {
  auto d = Make({{"rootPassword", "pass"},
                 {"overlays", {{{"identity", 7}, {"text", "seven"}}, {{"identity", 3}, {"camera", 2}}}}});
  // Takes the request by value so that it can add the version, which would otherwise have to be
  // repeated in each call.
  auto rpc = [&](json req) {
    req["apiVersion"] = "1.0";
    return json::parse(Rpc(*d, "/vexo-cgi/dynamicoverlay/dynamicoverlay.cgi", req).body);
  };
  auto listed = rpc({{"method", "list"}, {"params", json::object()}})["data"]["textOverlays"];
  ASSERT_EQ(listed.size(), 2u);
  // The list keeps the order of the state and does not sort by identity: 7 comes before 3.
  EXPECT_EQ(listed[0]["identity"], 7);
  EXPECT_EQ(listed[0]["text"], "seven");
  EXPECT_EQ(listed[1]["camera"], 2);
  // The next identity is one above the highest, 7 + 1 = 8. Counting from the last entry would give
  // 4, and counting the entries would give 3.
  EXPECT_EQ(rpc({{"method", "addText"}, {"params", {{"camera", 1}, {"text", "new"}}}})["data"]["identity"], 8);
  // Two overlays with one identity could not be told apart by setText, so the state is refused.
  EXPECT_FALSE(d->ApplyState({{"overlays", {{{"identity", 2}}, {{"identity", 2}}}}}));
}

TEST_F(Cgi, VariantsReplaceAndRemoveAnswers) {
  // "missing" takes a CGI away, and "answers" puts a fixed reply in its place. A path matches with
  // or without the leading slash, queryContains narrows an answer to some requests, and beforeAuth
  // decides whether the reply comes ahead of the login.
  auto d = Make({{"rootPassword", "pass"}},
                {{"missing", {"/vexo-cgi/packagemanager.cgi"}},
                 {"answers",
                  {{{"path", "vexo-cgi/param.cgi"}, {"queryContains", "group=Brand"}, {"status", 500}, {"body", "boom"}},
                   {{"path", "vexo-cgi/restart.cgi"}, {"status", 503}, {"beforeAuth", true}}}}});
  EXPECT_EQ(Rpc(*d, "/vexo-cgi/packagemanager.cgi", {{"apiVersion", "1.0"}, {"method", "getInfo"}}).status, 404);
  Response fixed = Call(*d, "GET", "/vexo-cgi/param.cgi?action=list&group=Brand.Brand");
  EXPECT_EQ(fixed.status, 500);
  EXPECT_EQ(fixed.body, "boom");
  // A fixed answer after authentication still asks for credentials first.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/param.cgi?action=list&group=Brand.Brand", "", std::nullopt).status, 401);
  // Same path, but the query lacks the text asked for, so the ordinary CGI answers.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/param.cgi?action=list&group=HTTPS").status, 200);
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/restart.cgi", "", std::nullopt).status, 503);
  // A path that no variant mentions and no CGI serves is also a 404.
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/unknown.cgi").status, 404);
}

TEST_F(Cgi, SnapshotsAreJpegsOfTheSizeAsked) {
  auto d = Make();
  struct Case {
    const char* query;
    int status, width, height;
  };
  // Without a resolution the full size comes back, and names such as CIF stand for fixed sizes. A
  // width of 641 is refused and not rounded to a neighbour, and so is a camera number that this
  // model does not have.
  const Case cases[] = {
      {"", 200, 1920, 1080},       {"?resolution=640x360", 200, 640, 360}, {"?resolution=CIF", 200, 352, 288},
      {"?resolution=4CIF", 200, 704, 576}, {"?resolution=641x360", 400, 0, 0}, {"?resolution=640x360&camera=2", 400, 0, 0},
  };
  for (const auto& c : cases) {
    Response r = Call(*d, "GET", std::string("/vexo-cgi/jpg/image.cgi") + c.query);
    // ASSERT and not EXPECT, so that the decoder below is not given an error page in place of an
    // image.
    ASSERT_EQ(r.status, c.status) << c.query;
    if (c.status != 200) continue;
    EXPECT_EQ(r.content_type, "image/jpeg");
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    // Reads the size from the JPEG itself, which shows that the picture was really made at that
    // size. The decoder returns 0 on success.
    ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size(), &w, &h, &sub, &space), 0);
    tjDestroy(tj);
    EXPECT_EQ(w, c.width) << c.query;
    EXPECT_EQ(h, c.height) << c.query;
  }
  // The new variants replace the old ones as a whole, so "auth" is named again for the requests
  // that follow.
  ASSERT_TRUE(d->SetVariants({{"auth", "basic"}, {"namedResolutions", false}}));
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/jpg/image.cgi?resolution=CIF").status, 400);
  auto speaker = Make({{"rootPassword", "pass"}}, json::object(), "C7108");
  // A speaker has no snapshot CGI at all, hence 404 and not the 400 of a bad parameter.
  EXPECT_EQ(Call(*speaker, "GET", "/vexo-cgi/jpg/image.cgi").status, 404);
}

TEST_F(Cgi, RestartAndFactoryDefaultRebootTheDevice) {
  auto d = Make({{"rootPassword", "pass"}}, {{"restartMs", 50}});
  Response r = Call(*d, "GET", "/vexo-cgi/restart.cgi");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.reboot.has_value());
  // The downtime is only reported in the response; the call returns at once, and nothing here
  // waits for it.
  EXPECT_EQ(r.reboot->downtime.count(), 50);
  Response f = Call(*d, "GET", "/vexo-cgi/hardfactorydefault.cgi");
  // Runs the work that the response left for the boot. Afterwards no account is left, not even
  // root, and the device is back in setup.
  Boot(*d, f);
  EXPECT_TRUE(d->setup);
  EXPECT_TRUE(d->accounts.empty());
}

// Keeps the settings and does not commit by itself, so the new firmware stays on trial with a
// rollback planned.
constexpr const char* kUpgrade =
    R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"15","factoryDefaultMode":"none","autoCommit":"never"}})";
// The opposite choice: no rollback, a hard factory default, and a commit as soon as the new
// firmware has started.
constexpr const char* kDowngrade =
    R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"never","factoryDefaultMode":"hard","autoCommit":"started"}})";

TEST_F(Cgi, FirmwareUpgradeInstallsAfterTheRebootAndWaitsForCommit) {
  auto d = Make();
  // A simulated image is one line of JSON with version and model; the bytes after the newline do
  // not disturb it.
  const std::string image = "{\"version\":\"12.1.60\",\"model\":\"P7101\"}\n....";
  Response up = Upload(*d, "vexo-cgi/admin/firmwaremanagement.cgi", {{"command", "", kUpgrade}, {"file", "fimage", image}});
  EXPECT_EQ(json::parse(up.body)["data"]["firmwareVersion"], "12.1.60") << up.body;
  EXPECT_EQ(d->firmware.active, "11.11.73");  // not before the reboot
  Boot(*d, up);
  auto status = json::parse(Rpc(*d, "/vexo-cgi/admin/firmwaremanagement.cgi", {{"apiVersion", "1.0"}, {"method", "status"}}).body)["data"];
  EXPECT_EQ(status["activeFirmwareVersion"], "12.1.60");
  // The previous version is kept as the inactive one, which is what the rollback at the end
  // returns to.
  EXPECT_EQ(status["inactiveFirmwareVersion"], "11.11.73");
  EXPECT_EQ(status["isCommitted"], false);
  EXPECT_TRUE(status.contains("lastUpgradeAt"));
  // Set because the upgrade asked for an automatic rollback; the commit below has to clear it, or
  // the device would still go back later.
  EXPECT_TRUE(d->firmware.rollback_at.has_value());
  EXPECT_EQ(d->params.Value("Properties.Firmware.Version"), "12.1.60");

  // A second upgrade before the commit is refused.
  Response again = Upload(*d, "vexo-cgi/admin/firmwaremanagement.cgi", {{"command", "", kUpgrade}, {"file", "fimage", image}});
  EXPECT_EQ(json::parse(again.body)["error"]["message"], "Current firmware is not active.");
  EXPECT_TRUE(json::parse(Rpc(*d, "/vexo-cgi/admin/firmwaremanagement.cgi", {{"apiVersion", "1.0"}, {"method", "commit"}}).body)
                  .contains("data"));
  EXPECT_TRUE(d->firmware.committed);
  EXPECT_FALSE(d->firmware.rollback_at.has_value());

  // A rollback also takes effect only at the boot, and it swaps the two versions, so the newer one
  // becomes inactive and is not lost.
  Response back = Rpc(*d, "/vexo-cgi/admin/firmwaremanagement.cgi", {{"apiVersion", "1.0"}, {"method", "rollback"}});
  Boot(*d, back);
  EXPECT_EQ(d->firmware.active, "11.11.73");
  EXPECT_EQ(d->firmware.inactive, "12.1.60");
}

TEST_F(Cgi, FirmwareDowngradeWithFactoryDefaultEndsInSetup) {
  auto d = Make();
  // The image names 7A1 and not P7101 and is still taken for this model, whereas M5102 in the next
  // test is refused.
  Response up = Upload(*d, "vexo-cgi/admin/firmwaremanagement.cgi",
                       {{"command", "", kDowngrade}, {"file", "fimage", "{\"version\":\"10.12.220\",\"model\":\"7A1\"}\n"}});
  Boot(*d, up);
  EXPECT_EQ(d->firmware.active, "10.12.220");
  // The commit comes from "started" and the setup state from "hard", both without a further
  // request.
  EXPECT_TRUE(d->firmware.committed);
  EXPECT_TRUE(d->setup);
}

TEST_F(Cgi, FirmwareImagesAreCheckedOnBothCgis) {
  auto d = Make();
  struct Case {
    std::string image;
    bool complete;
    std::string message;
  };
  // The last image has a readable first line, but its upload is cut off before the closing
  // boundary, and that gets the same message as a file that is no image.
  const Case cases[] = {
      {"{\"version\":\"12.1.60\",\"model\":\"M5102\"}\n", true, "Firmware image does not match this device."},
      {"not an image", true, "Invalid firmware file."},
      {"{\"version\":\"12.1.60\",\"model\":\"*\"}\n", false, "Invalid firmware file."},
  };
  for (const auto& c : cases) {
    Response m = Upload(*d, "vexo-cgi/admin/firmwaremanagement.cgi", {{"command", "", kUpgrade}, {"file", "fimage", c.image}},
                        c.complete);
    EXPECT_EQ(json::parse(m.body)["error"]["message"], c.message) << c.image;
    // Both CGIs make the same checks and differ only in form: one wraps the message in a JSON
    // error, the other sends it as plain text.
    Response o = Upload(*d, "vexo-cgi/admin/firmwareupgrade.cgi", {{"file", "fimage", c.image}}, c.complete);
    EXPECT_EQ(o.body, "Error: " + c.message + "\r\n") << c.image;
    // Without a reboot in the response there is nothing that could install the refused image.
    EXPECT_FALSE(o.reboot.has_value());
  }
  // The image itself would be acceptable, as the upload below shows with a similar one, so the
  // failure comes from the variant.
  ASSERT_TRUE(d->SetVariants({{"auth", "basic"}, {"firmwareError", "Flash failed."}}));
  EXPECT_EQ(Upload(*d, "vexo-cgi/admin/firmwareupgrade.cgi", {{"file", "fimage", "{\"version\":\"1\"}\n"}}).body,
            "Error: Flash failed.\r\n");
  // Leaving firmwareError out is what ends the failure, since each call replaces the variants as a
  // whole.
  ASSERT_TRUE(d->SetVariants({{"auth", "basic"}}));
  Response ok = Upload(*d, "vexo-cgi/admin/firmwareupgrade.cgi", {{"file", "fimage", "{\"version\":\"12.0.1\"}\n"}});
  EXPECT_EQ(ok.body, "OK\r\n");
  Boot(*d, ok);
  EXPECT_EQ(d->firmware.active, "12.0.1");
  // Unlike the managed upgrade, this CGI leaves no inactive version, so there is nothing to roll
  // back to.
  EXPECT_TRUE(d->firmware.inactive.empty());
}

TEST_F(Cgi, AppsCanBeUploadedControlledAndListed) {
  auto d = Make();
  // The content is no JSON, so the details come from the file name: Counter, then 2_1_0 as version
  // 2.1.0, then the architecture.
  EXPECT_EQ(Upload(*d, "vexo-cgi/applications/upload.cgi", {{"file", "Counter_2_1_0_aarch64.eap", "x"}}).body, "OK\n");
  // Here the content is JSON and decides; the file name "p.eap" says nothing about the app.
  EXPECT_EQ(Upload(*d, "vexo-cgi/applications/upload.cgi",
                   {{"file", "p.eap", R"({"name":"Guard","niceName":"Guard Tour","vendor":"ACME","version":"1.5","applicationId":77})"}})
                .body,
            "OK\n");
  // An architecture that does not fit the device has its own error number, while an empty file and
  // a broken-off upload share another.
  EXPECT_EQ(Upload(*d, "vexo-cgi/applications/upload.cgi", {{"file", "Other_1_0_armv7hf.eap", "x"}}).body, "Error: 5");
  EXPECT_EQ(Upload(*d, "vexo-cgi/applications/upload.cgi", {{"file", "Empty_1.eap", ""}}).body, "Error: 1");
  EXPECT_EQ(Upload(*d, "vexo-cgi/applications/upload.cgi", {{"file", "Cut_1.eap", "x"}}, false).body, "Error: 1");

  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/applications/control.cgi?action=start&package=Counter").body, "OK\n");
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/applications/control.cgi?action=start&package=Nope").body, "Error: 6");
  Response list = Call(*d, "GET", "/vexo-cgi/applications/list.cgi");
  EXPECT_NE(list.body.find("<reply result=\"ok\">"), std::string::npos);
  EXPECT_NE(list.body.find("Name=\"Counter\" NiceName=\"Counter\" Vendor=\"\" Version=\"2.1.0\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("Status=\"Running\""), std::string::npos);
  auto items = json::parse(Rpc(*d, "/vexo-cgi/packagemanager.cgi", {{"apiVersion", "1.0"}, {"method", "getInfo"}}).body)["data"]["items"];
  // Two apps were uploaded, so the third one came with the device.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["id"], "Guard");
  EXPECT_EQ(items[2]["name"], "Guard Tour");
  // A single number lets clients compare versions; for 1.5 it equals 1 * 10000 + 5 * 100.
  EXPECT_EQ(items[2]["versionCode"], 10500);
  EXPECT_EQ(Call(*d, "GET", "/vexo-cgi/applications/control.cgi?action=remove&package=Guard").body, "OK\n");
  EXPECT_NE(Call(*d, "GET", "/vexo-cgi/vaconfig.cgi?action=list").body.find("<application name=\"Counter\" />"), std::string::npos);

  // The upload would be fine by itself, so the error number is the one set in the variant.
  ASSERT_TRUE(d->SetVariants({{"auth", "basic"}, {"uploadError", 3}}));
  EXPECT_EQ(Upload(*d, "vexo-cgi/applications/upload.cgi", {{"file", "Counter_2_2_aarch64.eap", "x"}}).body, "Error: 3");
}

TEST_F(Cgi, OverlaysFlagsTimeAndNtpChangeTheDevice) {
  auto d = Make();
  // Adds the version to its own copy of the request and returns the parsed body, so that a caller
  // can look for either "data" or "error".
  auto rpc = [&](const char* path, json req) {
    req["apiVersion"] = "1.0";
    return json::parse(Rpc(*d, path, req).body);
  };
  auto added = rpc("/vexo-cgi/dynamicoverlay/dynamicoverlay.cgi",
                   {{"method", "addText"}, {"params", {{"camera", 1}, {"text", "Gate"}, {"position", "bottomLeft"}}}});
  int id = added["data"]["identity"];
  EXPECT_TRUE(rpc("/vexo-cgi/dynamicoverlay/dynamicoverlay.cgi",
                  {{"method", "setText"}, {"params", {{"identity", id}, {"text", "Door"}, {"fontSize", 48}}}})
                  .contains("data"));
  // An unknown colour is a parameter error; the text set just before has to survive it, as the
  // list below confirms.
  EXPECT_EQ(rpc("/vexo-cgi/dynamicoverlay/dynamicoverlay.cgi",
                {{"method", "setText"}, {"params", {{"identity", id}, {"textColor", "purple"}}}})["error"]["code"],
            2104);
  auto listed = rpc("/vexo-cgi/dynamicoverlay/dynamicoverlay.cgi", {{"method", "list"}, {"params", json::object()}});
  EXPECT_EQ(listed["data"]["textOverlays"][0]["text"], "Door");

  EXPECT_TRUE(rpc("/vexo-cgi/featureflag.cgi",
                  {{"method", "set"}, {"params", {{"context", " "}, {"flagValues", {{"webrtc_streaming", true}}}}}})
                  .contains("data"));
  // An unknown flag is refused and not created, so a misspelt name cannot look like a success.
  EXPECT_EQ(rpc("/vexo-cgi/featureflag.cgi", {{"method", "set"}, {"params", {{"flagValues", {{"nope", true}}}}}})["error"]["code"],
            2104);
  auto flags = rpc("/vexo-cgi/featureflag.cgi", {{"method", "listAll"}})["data"]["flags"];
  EXPECT_EQ(flags[1]["name"], "webrtc_streaming");
  EXPECT_EQ(flags[1]["value"], true);

  EXPECT_TRUE(rpc("/vexo-cgi/time.cgi", {{"method", "setTimeZone"}, {"params", {{"timeZone", "Europe/Berlin"}}}})["data"].is_object());
  // The zone is set by name, but the parameter holds the POSIX rule. There the sign is reversed,
  // so CET-1 is one hour ahead of UTC; M3.5.0 is the last Sunday in March, and M10.5.0/3 the last
  // Sunday in October at 3 o'clock.
  EXPECT_EQ(d->params.Value("Time.POSIXTimeZone"), "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(rpc("/vexo-cgi/time.cgi", {{"method", "setTimeZone"}, {"params", {{"timeZone", "../etc/passwd"}}}})["error"]["code"],
            2104);

  // "static" without any servers is refused, because the device would then have nothing to ask for
  // the time.
  EXPECT_EQ(rpc("/vexo-cgi/ntp.cgi", {{"method", "setNTPClientConfiguration"},
                                      {"params", {{"enabled", true}, {"NTSEnabled", false}, {"serversSource", "static"}}}})["error"]["code"],
            2104);
  EXPECT_TRUE(rpc("/vexo-cgi/ntp.cgi", {{"method", "setNTPClientConfiguration"},
                                        {"params", {{"enabled", true}, {"NTSEnabled", false}, {"serversSource", "static"},
                                                    {"staticServers", {"ntp1.example", "ntp2.example"}}}}})
                  .contains("data"));
  // The parameter has room for one server and takes the first of the list. Choosing static servers
  // also switches off taking them from DHCP, so the JSON interface and the parameters agree.
  EXPECT_EQ(d->params.Value("Time.NTP.Server"), "ntp1.example");
  EXPECT_EQ(d->params.Value("Time.ObtainFromDHCP"), "no");
}

TEST_F(Cgi, DisksListTheirAttributes) {
  auto d = Make();
  Response r = Call(*d, "GET", "/vexo-cgi/disks/list.cgi?diskid=all");
  EXPECT_NE(r.body.find("<disks numberofdisks=\"2\">"), std::string::npos) << r.body;
  // The attributes are matched as one run of text, so their order and spacing count too.
  EXPECT_NE(r.body.find("diskid=\"SD_DISK\" name=\"SD card\" totalsize=\"31154688\" freesize=\"30154688\""), std::string::npos);
  EXPECT_NE(r.body.find("diskid=\"NetworkShare\""), std::string::npos);
  // The share is listed even though it is not connected, so a client cannot take the number of
  // disks for the number of usable ones.
  EXPECT_NE(r.body.find("status=\"disconnected\""), std::string::npos);
}

TEST_F(Cgi, FailNextFailsThatManyCallsOfOneMethod) {
  // The number is a counter per method: with 2, the first two calls of "status" fail and the third
  // is answered normally.
  auto d = Make({{"rootPassword", "pass"}}, {{"failNext", {{"status", 2}}}});
  const json status = {{"apiVersion", "1.0"}, {"method", "status"}};
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto answer = json::parse(Rpc(*d, "/vexo-cgi/admin/firmwaremanagement.cgi", status).body);
    // Error codes are turned into text so that failures and versions fit into one list, which then
    // shows the order of the three answers.
    seen.push_back(answer.contains("error") ? std::to_string(answer["error"]["code"].get<int>())
                                            : answer["data"]["activeFirmwareVersion"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1100", "1100", d->firmware.active}));
  // Other methods are not counted.
  EXPECT_FALSE(json::parse(Rpc(*d, "/vexo-cgi/admin/firmwaremanagement.cgi",
                               {{"apiVersion", "1.0"}, {"method", "commit"}}).body)
                   .contains("error"));
  // A negative count is refused when the variants are set, before any request could meet it.
  EXPECT_FALSE(d->SetVariants({{"failNext", {{"status", -1}}}}));
}

}  // namespace
}  // namespace nw::devicesim
