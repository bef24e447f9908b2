// The device calls against scripted answers: the parameter line rule, the
// definitions and disk XML, the account answers, the JSON-RPC answer forms
// and the exact requests the calls make.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "deviceapi/deviceops/fake_device.hpp"
#include "deviceapi/deviceops/quira.hpp"
#include "support/support.hpp"

namespace fetch = nw::deviceops::fetch;
namespace quira = nw::deviceops::quira;
namespace hc = nw::httpclient;
using deviceopstest::FakeDevice;
using deviceopstest::ctx;

namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(NW_SOURCE_DIR "/tests/deviceapi/deviceops/fixtures/") + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A device that answers every request with the same scripted answer and
// keeps what it received.
struct SameAnswer {
  FakeDevice dev;
  int status = 200;
  std::string body;
  std::shared_ptr<fetch::AuthTransport> transport = std::make_shared<fetch::AuthTransport>(dev.Transport());
  fetch::Client client{.BaseURL = "http://192.0.2.7/", .Password = "pass", .Username = "root", .AuthTransport = transport};
  SameAnswer() {
    dev.scheme = FakeDevice::Scheme::None;
    dev.answer = [this](const deviceopstest::Seen&) { return hc::MakeResponse(status, body); };
  }
  SameAnswer& Answer(std::string b, int s = 200) {
    body = std::move(b);
    status = s;
    return *this;
  }
  deviceopstest::Seen Last() { return dev.Requests().back(); }
};

}  // namespace

TEST(ParamLineRule, Lines) {
  struct Case {
    std::string line, name, value, error;
  } cases[] = {
      {"root.Brand.Brand=VEXO", "root.Brand.Brand", "VEXO", ""},
      {"  A.B=x=y \r", "A.B", "x=y", ""},
      {"A.B=", "A.B", "", ""},
      {"#comment=1", "#comment", "1", ""},  // "#" alone is no error
      {"# Error: Error -1 getting param in group 'X'", "", "", "# Error: Error -1 getting param in group 'X'"},
      {"#Request FAILED", "", "", "#Request FAILED"},
      {"no separator", "", "", "missing separator"},
      {"", "", "", "missing separator"},
  };
  for (const auto& c : cases) {
    auto kv = quira::paramKeyValue(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(kv) << c.line;
      EXPECT_EQ(kv.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(kv) << c.line << ": " << kv.error().Message();
    EXPECT_EQ(kv->first, c.name);
    EXPECT_EQ(kv->second, c.value);
  }
}

TEST(ParamCalls, ListAnswers) {
  SameAnswer s;
  auto v = quira::ParamListValue(ctx, s.Answer("Brand.Brand=VEXO\n").client, "Brand.Brand");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "VEXO");
  EXPECT_EQ(s.Last().URL, "http://192.0.2.7/vexo-cgi/param.cgi?action=list&group=Brand.Brand");
  EXPECT_EQ(s.Last().Method, "GET");

  struct Bad {
    std::string answer;
  } bad[] = {{"Brand.ProdNbr=P7101\n"}, {"# Error: Error -1 getting param in group 'Brand.Brand'\n"}};
  for (const auto& b : bad) {
    v = quira::ParamListValue(ctx, s.Answer(b.answer).client, "Brand.Brand");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), b.answer);
  }

  auto m = quira::ParamListValues(ctx, s.Answer("A.X=1\r\nB.Y=a=b\nA.X=2\n").client, {"A.X", "B.Y"});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"A.X", "2"}, {"B.Y", "a=b"}}));
  EXPECT_EQ(s.Last().URL, "http://192.0.2.7/vexo-cgi/param.cgi?action=list&group=A.X%2CB.Y");
  m = quira::ParamListValues(ctx, s.Answer("A.X=1\n").client, {"A.X", "B.Y"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "A.X=1\n");
  m = quira::ParamListValues(ctx, s.Answer("A.X=1\n\nB.Y=2\n").client, {"A.X", "B.Y"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "missing separator");

  m = quira::ParamListValuesFromGroup(ctx, s.Answer("root.A.X=1\nroot.A.Y=2\n").client, "A");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->size(), 2u);

  // Updates: upper-case names sort before "action".
  auto ok = quira::ParamUpdate(ctx, s.Answer("OK\n").client, {{"Network.HostName", "cam one"}, {"A.b", "1"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(s.Last().URL, "http://192.0.2.7/vexo-cgi/param.cgi?A.b=1&Network.HostName=cam+one&action=update");
  ok = quira::ParamAdd(ctx, s.Answer("# Error: Error setting 'root.X' to 'v'!\n").client, {{"group", "X"}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "# Error: Error setting 'root.X' to 'v'!\n");
  EXPECT_EQ(s.Last().URL, "http://192.0.2.7/vexo-cgi/param.cgi?action=add&group=X");
}

TEST(ParamDefinitions, FixturesAreWellFormedXML) {
  if (!nwtest::HaveTool("xmllint")) NW_PEER_MISSING("xmllint is not installed (libxml2-utils)");
  for (const char* f : {"definitions_enum.xml", "definitions_int.xml", "definitions_latin1.xml",
                        "definitions_latin1_upper.xml", "disks.xml"}) {
    int st = 0;
    std::string out = nwtest::Run("xmllint --noout " NW_SOURCE_DIR "/tests/deviceapi/deviceops/fixtures/" + std::string(f) + " 2>&1",
                                  &st);
    EXPECT_EQ(st, 0) << f << ": " << out;
  }
}

TEST(ParamDefinitions, ReadAndLookUp) {
  SameAnswer s;
  s.Answer(Fixture("definitions_enum.xml"));
  auto entries = quira::ParamListDefinitionsEntries(ctx, s.client, "Image.I0.Appearance.Resolution");
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(*entries, (std::vector<std::string>{"1920x1080", "1280x720", "640x360"}));
  EXPECT_EQ(s.Last().URL,
            "http://192.0.2.7/vexo-cgi/param.cgi?action=listdefinitions&group=Image.I0.Appearance.Resolution"
            "&listformat=xmlschema");
  auto p = quira::ParamListDefinitions(ctx, s.client, "Image.I0.Appearance.Resolution");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Resolution");
  EXPECT_EQ(p->GetValue(), "1920x1080");
  EXPECT_FALSE(p->Bounds());
  auto bounds = quira::ParamListDefinitionsBounds(ctx, s.client, "Image.I0.Appearance.Resolution");
  ASSERT_FALSE(bounds);
  EXPECT_EQ(bounds.error().Message(), "values not found");
  for (const char* name : {"Image", "Image.I0.Resolution", "Image.I1.Appearance.Resolution", "Audio.I0.Appearance.Resolution",
                           "Image.I0.Appearance.Rotation", "Image.I0.Appearance.Resolution.X"}) {
    auto missing = quira::ParamListDefinitions(ctx, s.client, name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().Message(), "parameter not found") << name;
  }

  s.Answer(Fixture("definitions_int.xml"));
  bounds = quira::ParamListDefinitionsBounds(ctx, s.client, "Audio.Volume");
  ASSERT_TRUE(bounds) << bounds.error().Message();
  EXPECT_EQ(bounds->Min, "0");
  EXPECT_EQ(bounds->Max, "100");
  p = quira::ParamListDefinitions(ctx, s.client, "Audio.Volume");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->GetValue());  // no value attribute: absent, not empty
  entries = quira::ParamListDefinitionsEntries(ctx, s.client, "Audio.Volume");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().Message(), "parameter value not found");

  // ISO 8859-1 only when declared exactly so.
  s.Answer(Fixture("definitions_latin1.xml"));
  p = quira::ParamListDefinitions(ctx, s.client, "Network.FriendlyName");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->GetValue(), "Caf\xc3\xa9 entr\xc3\xa9" "e");
  for (const std::string& text : std::vector<std::string>{
           Fixture("definitions_latin1_upper.xml"),
           "<?xml version=\"1.0\" encoding=\"windows-1252\"?><parameterDefinitions/>"}) {
    p = quira::ParamListDefinitions(ctx, s.Answer(text).client, "Network.FriendlyName");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "unexpected response format");
  }
  // Not XML at all; groups nested beyond any parameter name.
  p = quira::ParamListDefinitions(ctx, s.Answer("# Error: Error -1 getting param in group 'X'\n").client, "X.Y");
  ASSERT_FALSE(p);
  std::string deep = "<parameterDefinitions>";
  for (int i = 0; i < 5000; ++i) deep += "<group name=\"g\">";
  p = quira::ParamListDefinitions(ctx, s.Answer(deep).client, "g.x");
  ASSERT_FALSE(p);
}

TEST(Disks, ReadTheList) {
  SameAnswer s;
  auto d = quira::GetAllDisks(ctx, s.Answer(Fixture("disks.xml")).client);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(s.Last().URL, "http://192.0.2.7/vexo-cgi/disks/list.cgi?diskid=all");
  EXPECT_EQ(d->NumberOfDisks, 2);
  ASSERT_EQ(d->Disk.size(), 2u);
  EXPECT_EQ(d->Disk[0].DiskID, "SD_DISK");
  EXPECT_EQ(d->Disk[0].TotalSize, 31154688);
  EXPECT_EQ(d->Disk[0].FreeSize, 30000000);
  EXPECT_EQ(d->Disk[0].CleanupLevel, 90);
  EXPECT_FALSE(d->Disk[0].DiskEncrypted);
  EXPECT_TRUE(d->Disk[0].EncryptionEnabled);
  EXPECT_EQ(d->Disk[1].Status, "disconnected");
  EXPECT_EQ(d->Disk[1].TotalSize, 0);  // empty attribute
  EXPECT_EQ(d->Disk[1].CleanupLevel, 0);

  d = quira::GetAllDisks(ctx, s.Answer("<root><disks numberofdisks=\"x\"/></root>").client);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "failed to parse disks from XML response, failed to decode disks XML data, strconv.ParseInt: parsing \"x\": "
            "invalid syntax");
  d = quira::GetAllDisks(ctx, s.Answer("<root><disks><disk diskencrypted=\"maybe\"/></disks></root>").client);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("strconv.ParseBool: parsing \"maybe\""), std::string::npos);
  d = quira::GetAllDisks(ctx, s.Answer("<root><disks").client);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Message().starts_with("failed to parse disks from XML response, failed to decode disks XML data, "));
}

TEST(Accounts, ErrorLineRule) {
  struct Case {
    std::string answer;
    std::optional<std::string> error;  // none: not an error
  } cases[] = {
      {"admin=\"root,terror\"\noperator=\"failedlogin\"\ndigusers=\"root,terror,failedlogin\"\n", std::nullopt},
      {"Created account errorlog.\n", std::nullopt},
      {"<html><body><h1>Error: the user does not exist</h1></body></html>", "the user does not exist"},
      {"Error: bad password<br>\n", "bad password"},
      {"\\u003ch1\\u003eError: escaped markup\\u003c/h1\\u003e", "escaped markup"},
      {"# Error: Error setting group\n", "Error setting group"},
      // The error line without the device's exact marker: the text without
      // its tags.
      {"<p>error:no blank</p>", "error:no blank"},
      {"ERROR:", "ERROR:"},
      {std::string("Error:") + std::string(400, 'x'), std::string("Error:") + std::string(250, 'x')},
  };
  for (const auto& c : cases) {
    auto ok = quira::pwdCheckAnswer(c.answer);
    if (!c.error) {
      EXPECT_TRUE(ok) << c.answer << ": " << ok.error().Message();
      continue;
    }
    ASSERT_FALSE(ok) << c.answer;
    EXPECT_EQ(ok.error().Message(), *c.error);
  }
  // 256 bytes at most, never half a character.
  auto ok = quira::pwdCheckAnswer("Error:" + std::string(249, 'x') + "\xc3\xa9\xc3\xa9");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "Error:" + std::string(249, 'x'));
}

TEST(Accounts, ListFormat) {
  auto a = quira::pwdParseAccounts(
      "admin=\"root, bob\"\noperator=\"op,root\"\nptz=\"\"\nviewer=\"op\"\r\ndigusers=\"root,op, bob\"\nother=\"x\"\n");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, (std::vector<quira::Account>{
                    {"root", {"admin", "operator"}}, {"op", {"operator", "viewer"}}, {" bob", {"admin"}}}));
  a = quira::pwdParseAccounts("digusers=\"\"\n");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  a = quira::pwdParseAccounts("admin=\"root\"\n");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "failed to parse accounts, no users found");
  EXPECT_TRUE(a.error().Is(quira::ErrNoUsersFound));
}

TEST(Accounts, Calls) {
  SameAnswer s;
  auto list = quira::PwdListUsers(ctx, s.Answer("admin=\"root\"\ndigusers=\"root\"\n").client);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(s.Last().URL, "http://192.0.2.7/vexo-cgi/pwdgrp.cgi?action=get");
  // The user exists: an update, sent as a form in a POST.
  auto user = quira::PwdSetUser(ctx, s.client, {{"user", "root"}, {"pwd", "new pass"}});
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(*user, "root");
  auto seen = s.Last();
  EXPECT_EQ(seen.Method, "POST");
  EXPECT_EQ(seen.URL, "http://192.0.2.7/vexo-cgi/pwdgrp.cgi");
  EXPECT_EQ(seen.Header.Get("Content-Type"), "text/html");
  EXPECT_EQ(seen.Body, "action=update&pwd=new+pass&user=root");
  user = quira::PwdSetUser(ctx, s.client, {{"user", "op"}, {"pwd", "x"}, {"grp", "users"}});
  ASSERT_TRUE(user);
  EXPECT_EQ(s.Last().Body, "action=add&grp=users&pwd=x&user=op");
  user = quira::PwdSetUser(ctx, s.client, {{"pwd", "x"}});
  ASSERT_FALSE(user);
  user = quira::PwdRemoveUser(ctx, s.Answer("<h1>Error: no such account</h1>").client, {{"user", "ghost"}});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "no such account");
  EXPECT_EQ(s.Last().Body, "action=remove&user=ghost");
  list = quira::PwdListUsers(ctx, s.Answer("<h1>Error: busy</h1>").client);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "busy");
}

TEST(JsonRPC, RequestsAndAnswerForms) {
  SameAnswer s;
  auto props = quira::GetAllProperties(
      ctx, s.Answer(R"({"apiVersion":"1.3","method":"getAllProperties","data":{"propertyList":{"Brand":"VEXO","ProdNbr":"P7101","Version":"11.11.73"}}})")
               .client);
  ASSERT_TRUE(props) << props.error().Message();
  EXPECT_EQ(props->Brand, "VEXO");
  EXPECT_EQ(props->Version, "11.11.73");
  EXPECT_EQ(s.Last().URL, "http://192.0.2.7/vexo-cgi/basicdeviceinfo.cgi");
  EXPECT_EQ(s.Last().Body, R"({"apiVersion":"1.0","context":"deviceops","method":"getAllProperties"})");
  EXPECT_EQ(s.Last().Header.Get("Content-Type"), "application/json");

  s.Answer(R"({"data":{}})");
  ASSERT_TRUE(quira::DynamicoverlayAddText(ctx, s.client, 1, "Gate <2>", {.TextColor = "red", .FontSize = 32}));
  EXPECT_EQ(s.Last().Body,
            R"({"apiVersion":"1.0","context":"deviceops","method":"addText","params":{"camera":1,"text":"Gate \u003c2\u003e","textColor":"red","fontSize":32}})");
  ASSERT_TRUE(quira::SetNTPClientConfig(ctx, s.client, {.Enabled = true, .StaticServers = {"ntp.example"}}));
  EXPECT_EQ(s.Last().Body,
            R"({"apiVersion":"1.0","context":"deviceops","method":"setNTPClientConfiguration","params":{"enabled":true,"NTSEnabled":false,"staticServers":["ntp.example"]}})");
  ASSERT_TRUE(quira::GetStreamProfiles(ctx, s.client));
  EXPECT_EQ(s.Last().Body,
            R"({"apiVersion":"1.0","context":"deviceops","method":"list","params":{"streamProfileName":[]}})");
  ASSERT_TRUE(quira::CreateStreamProfiles(ctx, s.client, {{"p", "d", "fps=1"}}));
  EXPECT_EQ(s.Last().Body,
            R"({"apiVersion":"1.0","context":"deviceops","method":"create","params":{"streamProfile":[{"name":"p","description":"d","parameters":"fps=1"}]}})");

  struct Case {
    std::string answer;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"data":{"timeZone":"UTC"},"error":{"code":2104,"message":"Invalid \"zone\""}})",
       R"(response code: 2104, message: "Invalid \"zone\"")"},
      {R"({"apiVersion":"1.0"})", "empty response data"},
      {R"({"data":null})", ""},
      {R"({"data":"text"})", "json: cannot unmarshal string into an object"},
      {R"({"error":"busy"})", "json: cannot unmarshal string into field \"error\""},
      {"", "unexpected end of JSON input"},
      {"[1", ""},
  };
  for (const auto& c : cases) {
    auto ok = quira::SetTimeZone(ctx, s.Answer(c.answer).client, "Europe/Stockholm");
    if (c.error.empty() && c.answer != "[1") {
      EXPECT_TRUE(ok) << c.answer << ": " << ok.error().Message();
      continue;
    }
    ASSERT_FALSE(ok) << c.answer;
    if (!c.error.empty()) {
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
  // The overlay list wraps its failures.
  auto ids = quira::DynamicoverlayListIDs(ctx, s.Answer(R"({"data":{"textOverlays":[{"camera":1,"identity":"x"}]}})").client);
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().Message().starts_with("failed to parse dynamic overlay list ids: ")) << ids.error().Message();
  ids = quira::DynamicoverlayListIDs(ctx, s.Answer("gone", 404).client);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "failed to request dynamic overlay list: unexpected response, 404");
  EXPECT_TRUE(ids.error().Is(fetch::ErrUnexpectedResponse));
}
