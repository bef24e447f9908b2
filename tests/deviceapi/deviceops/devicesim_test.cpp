// Every device call and the API detection against simulated devices,
// through the library's default transport: the answers, the error forms,
// and what the devices recorded (targets with sorted queries, JSON-RPC
// bodies, content types).
#include <gtest/gtest.h>

#include "deviceapi/deviceops/quira.hpp"
#include "deviceapi/deviceops/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace fetch = nw::deviceops::fetch;
namespace quira = nw::deviceops::quira;
namespace support = nw::deviceops::support;
using nlohmann::json;
using nw::testing::DeviceSim;

namespace {

const nw::Context ctx = nw::Context::Background();

// The recorder keeps each header as a name and value pair. Names are compared without regard to
// case and the first match wins. A header that is absent gives the empty string, so a missing
// header and an empty one look the same to the caller.
std::string Header(const json& rec, std::string_view name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return "";
}

// The requests a device answered with credentials accepted (no 401s).
std::vector<json> Answered(const DeviceSim& sim, const std::string& serial) {
  // The order of arrival is kept, because the tests index this list and compare it whole. Only 401
  // is filtered out; other refusals stay in, such as the image request for 3x3.
  std::vector<json> out;
  for (const auto& r : sim.Requests(serial))
    if (r["status"] != 401) out.push_back(r);
  return out;
}

// The default password equals the rootPassword of the fleets below, so a test has to pass another
// one to be refused.
fetch::Client ClientFor(const nw::testing::SimDevice& d, std::string password = "pass") {
  return fetch::Client{.BaseURL = d.HttpURL(), .Password = std::move(password), .Username = "root"};
}

}  // namespace

// One simulator serves the whole suite, so parameters, accounts, overlays and recorded requests
// outlive a single test. A test that counts or indexes requests must clear the records first or
// filter them.
class Calls : public ::testing::Test {
 protected:
  // The enumerators are device indexes in the fleet, and kCount, being last, is the number of
  // devices. A new device goes before kCount. kCurrent has no entry under "devices" and so runs on
  // the fleet-wide model and firmware.
  enum { kCurrent, kOlder, kJsonErrors, kCount };
  static void SetUpTestSuite() {
    json fleet = {{"count", kCount},
                  {"rootPassword", "pass"},
                  {"models", {"P7101"}},
                  {"firmware", {"11.11.73"}},
                  {"devices",
                   {{{"index", kOlder}, {"variants", {{"profile", "older"}}}},
                    {{"index", kJsonErrors},
                     {"variants", {{"jsonErrors", {{"getAllProperties", {{"code", 2001}, {"message", "not now"}}}}}}}}}}};
    // Suite setup is static, so the simulator hangs on a static pointer, created once before the
    // first test and deleted in TearDownTestSuite.
    sim_ = new DeviceSim({.fleet = fleet});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  const nw::testing::SimDevice& Dev(int i) const { return sim_->Device(static_cast<size_t>(i)); }
  static DeviceSim* sim_;
};
DeviceSim* Calls::sim_ = nullptr;

TEST_F(Calls, PropertiesBrandAndImages) {
  const auto& d = Dev(kCurrent);
  auto c = ClientFor(d);
  // The target list at the end is compared from its first element, so requests left by other tests
  // on this shared device must go.
  sim_->ClearRequests(d.serial);
  auto unrestricted = quira::GetAllUnrestrictedProperties(ctx, c);
  ASSERT_TRUE(unrestricted) << unrestricted.error().Message();
  EXPECT_EQ(unrestricted->SerialNumber, d.serial);
  // The unrestricted answer carries the serial number but leaves Architecture empty.
  EXPECT_EQ(unrestricted->Architecture, "");
  auto all = quira::GetAllProperties(ctx, c);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Brand, "VEXO");
  EXPECT_EQ(all->ProdNbr, "P7101");
  EXPECT_EQ(all->Version, "11.11.73");
  EXPECT_FALSE(all->Soc.empty());
  auto brand = quira::GetBrandInfo(ctx, c);
  ASSERT_TRUE(brand) << brand.error().Message();
  EXPECT_EQ(brand->Brand, "VEXO");
  EXPECT_EQ(brand->ProdNbr, "P7101");

  // The size comes from the device's own list, so the image request asks for something it offers.
  // The same text is reused in the expected target below.
  auto res = quira::ParamListValue(ctx, c, "Properties.Image.Resolution");
  ASSERT_TRUE(res) << res.error().Message();
  std::string first = nw::Split(*res, ",").front();
  int w = 0, h = 0;
  // sscanf returns the number of fields it converted. A first entry of 640x480 would give 2, with
  // w at 640 and h at 480; anything less means the list is not in the expected form.
  ASSERT_EQ(std::sscanf(first.c_str(), "%dx%d", &w, &h), 2) << *res;
  auto jpeg = quira::GetJPEGImage(ctx, c, w, h);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  // FF D8 is the marker that starts a JPEG stream, so an error page returned as an image would
  // fail here.
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8")) << jpeg->size();
  // A refused size has to surface as an error instead of as image bytes. The request was still
  // answered, so it appears in the target list below.
  auto bad = quira::GetJPEGImage(ctx, c, 3, 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(fetch::ErrUnexpectedResponse)) << bad.error().Message();

  auto disks = quira::GetAllDisks(ctx, c);
  ASSERT_TRUE(disks) << disks.error().Message();
  ASSERT_FALSE(disks->Disk.empty());
  // The count the device reports and the length of the parsed list are separate values, and they
  // must agree.
  EXPECT_EQ(disks->NumberOfDisks, static_cast<int64_t>(disks->Disk.size()));
  EXPECT_EQ(disks->Disk[0].DiskID, "SD_DISK");
  EXPECT_GT(disks->Disk[0].TotalSize, 0);

  auto recorded = Answered(*sim_, d.serial);
  std::vector<std::string> targets;
  for (const auto& r : recorded) targets.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  // The first two entries are the same because both property calls post to one path and differ
  // only in their bodies. The comparison is exact, so an added, missing or reordered request fails
  // it.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "POST /vexo-cgi/basicdeviceinfo.cgi",
                         "POST /vexo-cgi/basicdeviceinfo.cgi",
                         "GET /vexo-cgi/prod_brand_info/getbrand.cgi",
                         "GET /vexo-cgi/param.cgi?action=list&group=Properties.Image.Resolution",
                         "GET /vexo-cgi/jpg/image.cgi?resolution=" + first,
                         "GET /vexo-cgi/jpg/image.cgi?resolution=3x3",
                         "GET /vexo-cgi/disks/list.cgi?diskid=all",
                     }));
  // The body is compared as text, so the order of its keys and the absence of blanks matter too.
  EXPECT_EQ(recorded[0]["body"], R"({"apiVersion":"1.0","context":"deviceops","method":"getAllUnrestrictedProperties"})");
  EXPECT_EQ(Header(recorded[0], "Content-Type"), "application/json");
}

TEST_F(Calls, Parameters) {
  const auto& d = Dev(kCurrent);
  auto c = ClientFor(d);
  auto v = quira::ParamListValue(ctx, c, "Brand.Brand");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "VEXO");
  auto missing = quira::ParamListValue(ctx, c, "Brand.Nothing");
  ASSERT_FALSE(missing);
  // The device's own error text becomes the message unchanged, including its trailing newline.
  EXPECT_EQ(missing.error().Message(), "# Error: Error -1 getting param in group 'Brand.Nothing'\n");
  auto values = quira::ParamListValues(ctx, c, {"Brand.Brand", "Brand.ProdNbr"});
  ASSERT_TRUE(values) << values.error().Message();
  // Values requested by name are found under the name as requested, while the group call below
  // keeps the device's "root." prefix in its keys.
  EXPECT_EQ((*values)["Brand.ProdNbr"], "P7101");
  auto group = quira::ParamListValuesFromGroup(ctx, c, "Brand");
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_EQ((*group)["root.Brand.Brand"], "VEXO");

  // Cleared after the reads above, so that the indexes below count from the first update.
  sim_->ClearRequests(d.serial);
  ASSERT_TRUE(quira::ParamUpdate(ctx, c, {{"Network.HostName", "cam-one"}}));
  // The check looks at the simulator's state, so it proves that the value arrived and not merely
  // that the call reported success.
  EXPECT_EQ(sim_->State(d.serial)["params"]["Network.HostName"], "cam-one");
  auto refused = quira::ParamUpdate(ctx, c, {{"Brand.Brand", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "# Error: Error setting 'root.Brand.Brand' to 'x'!\n");
  ASSERT_TRUE(quira::ParamAdd(ctx, c,
                              {{"template", "streamprofile"},
                               {"group", "StreamProfile"},
                               {"StreamProfile.S.Name", "Night"},
                               {"StreamProfile.S.Parameters", "fps=5"}}));
  auto recorded = Answered(*sim_, d.serial);
  // The accepted update, the refused one and the add make three. The refusal is not a 401 and
  // therefore counts, which puts the add at index 2.
  ASSERT_EQ(recorded.size(), 3u);
  // Queries are recorded sorted, and capitals sort before small letters, so Network.HostName
  // precedes action. In the add below, the equals sign inside fps=5 is escaped as %3D to keep it
  // apart from the separators.
  EXPECT_EQ(recorded[0]["query"], "Network.HostName=cam-one&action=update");
  EXPECT_EQ(recorded[2]["query"],
            "StreamProfile.S.Name=Night&StreamProfile.S.Parameters=fps%3D5&action=add&group=StreamProfile&template="
            "streamprofile");

  auto entries = quira::ParamListDefinitionsEntries(ctx, c, "Image.I0.Appearance.Rotation");
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(*entries, (std::vector<std::string>{"0", "180"}));
  auto bounds = quira::ParamListDefinitionsBounds(ctx, c, "Image.I0.Appearance.Compression");
  ASSERT_TRUE(bounds) << bounds.error().Message();
  // Bounds are handed over as text, not as numbers.
  EXPECT_EQ(bounds->Min, "0");
  EXPECT_EQ(bounds->Max, "100");

  // Definitions in ISO 8859-1, only as the exact declaration.
  ASSERT_TRUE(quira::ParamUpdate(ctx, c, {{"Network.Bonjour.FriendlyName", "Caf\xc3\xa9"}}));
  // The value was set as UTF-8, where the accented letter is the two bytes C3 A9. The same two
  // bytes must come back although the device now declares another encoding.
  sim_->PatchVariants(d.serial, {{"paramEncoding", "iso-8859-1"}});
  auto p = quira::ParamListDefinitions(ctx, c, "Network.Bonjour.FriendlyName");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->GetValue(), "Caf\xc3\xa9");
  // Only the spelling of the declaration changes, from small letters to capitals, and the answer
  // is now rejected.
  sim_->PatchVariants(d.serial, {{"paramEncoding", "ISO-8859-1"}});
  p = quira::ParamListDefinitions(ctx, c, "Network.Bonjour.FriendlyName");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "unexpected response format");
  // The device is shared with the other tests, so the encoding variant is reset before this one
  // ends.
  sim_->PatchVariants(d.serial, {{"paramEncoding", nullptr}});
}

TEST_F(Calls, Accounts) {
  const auto& d = Dev(kCurrent);
  auto c = ClientFor(d);
  auto list = quira::PwdListUsers(ctx, c);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ((*list)[0].User, "root");
  EXPECT_TRUE(nw::HasString((*list)[0].Groups, "admin"));

  // The test follows one account through its life: add, update, remove, then remove again. The
  // order matters, because each step depends on the account state left by the one before.
  auto user = quira::PwdSetUser(ctx, c, {{"user", "op1"}, {"pwd", "secret1"}, {"grp", "users"}, {"sgrp", "viewer:operator"}});
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(*user, "op1");
  list = quira::PwdListUsers(ctx, c);
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& a : *list)
    if (a.User == "op1") {
      found = true;
      // The groups come from sgrp, split at the colon. Sent as viewer:operator, they are listed as
      // operator, viewer; the primary group "users" is not among them.
      EXPECT_EQ(a.Groups, (std::vector<std::string>{"operator", "viewer"}));
    }
  EXPECT_TRUE(found);
  // Again: now an update.
  ASSERT_TRUE(quira::PwdSetUser(ctx, c, {{"user", "op1"}, {"pwd", "secret2"}}));
  ASSERT_TRUE(quira::PwdRemoveUser(ctx, c, {{"user", "op1"}}));
  // The account went with the call before, so the same request now meets a missing user.
  auto gone = quira::PwdRemoveUser(ctx, c, {{"user", "op1"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "the user name does not exist");
  // The blank makes the name invalid, which gives a different message from that of an unknown
  // user.
  auto bad = quira::PwdSetUser(ctx, c, {{"user", "op 2"}, {"pwd", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid user name");

  // The records are not cleared in this test. Filtering by method and path picks out the account
  // changes from whatever else the device was asked.
  std::vector<std::string> actions;
  for (const auto& r : Answered(*sim_, d.serial)) {
    if (r["method"] != "POST" || r["path"] != "vexo-cgi/pwdgrp.cgi") continue;
    EXPECT_EQ(Header(r, "Content-Type"), "text/html");
    actions.push_back(r["body"]);
  }
  // This is a lower bound because only the first three changes are pinned down.
  ASSERT_GE(actions.size(), 3u);
  // Form fields are sorted by name, with action among them, and the colon between the groups is
  // escaped as %3A.
  EXPECT_EQ(actions[0], "action=add&grp=users&pwd=secret1&sgrp=viewer%3Aoperator&user=op1");
  // The second post is already the update, so the client does not first try another add for a user
  // that exists.
  EXPECT_EQ(actions[1], "action=update&pwd=secret2&user=op1");
  EXPECT_EQ(actions[2], "action=remove&user=op1");
}

TEST_F(Calls, JSONInterfaces) {
  const auto& d = Dev(kCurrent);
  auto c = ClientFor(d);
  // The loop at the end requires application/json on every POST, and the account calls post to
  // this same device as text/html. Without clearing, their records would fail it.
  sim_->ClearRequests(d.serial);
  ASSERT_TRUE(quira::DynamicoverlayAddText(ctx, c, 1, "Gate 1", {.Position = "bottom"}));
  auto ids = quira::DynamicoverlayListIDs(ctx, c);
  ASSERT_TRUE(ids) << ids.error().Message();
  // The exact count relies on no other test in this suite adding an overlay to this device.
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].Camera, 1);
  // The identity has to be the one the device listed; the text is then read back from the
  // simulator's state.
  ASSERT_TRUE(quira::DynamicoverlaySetText(ctx, c, (*ids)[0].Identity, "Gate 2"));
  EXPECT_EQ(sim_->State(d.serial)["overlays"][0]["text"], "Gate 2");

  auto net = quira::ListNetworkInfo(ctx, c);
  ASSERT_TRUE(net) << net.error().Message();
  EXPECT_FALSE(net->System.Hostname.Hostname.empty());
  EXPECT_EQ(net->System.Resolver.MaxSupportedStaticNameServers, 3);
  ASSERT_FALSE(net->Devices.empty());
  EXPECT_EQ(net->Devices[0].Name, "eth0");
  ASSERT_FALSE(net->Devices[0].IPv4.Addresses.empty());
  // The address reported inside the answer has to match the one the fixture gave this device.
  EXPECT_EQ(net->Devices[0].IPv4.Addresses[0].Address, d.address);
  EXPECT_EQ(net->Devices[0].Wired.SupportedLinkModes.size(), 3u);

  // Checked against the device's state, since that shows the server list was stored and not just
  // accepted.
  ASSERT_TRUE(quira::SetNTPClientConfig(ctx, c, {.Enabled = true, .ServersSource = "static", .StaticServers = {"ntp.example"}}));
  EXPECT_EQ(sim_->State(d.serial)["ntp"]["staticServers"], json::array({"ntp.example"}));

  auto profiles = quira::GetStreamProfiles(ctx, c);
  ASSERT_TRUE(profiles) << profiles.error().Message();
  // The device starts with profiles of its own, so the test asks for a minimum and looks for its
  // own profile by name further down.
  EXPECT_GE(profiles->StreamProfile.size(), 4u);
  EXPECT_GT(profiles->MaxProfiles, 0);
  ASSERT_TRUE(quira::CreateStreamProfiles(ctx, c, {{"Lobby", "lobby view", "videocodec=h264&fps=10"}}));
  // The profile is addressed by its name. Its description and parameters both change, with fps
  // going from 10 to 12.
  ASSERT_TRUE(quira::UpdateStreamProfiles(ctx, c, {{"Lobby", "lobby", "videocodec=h264&fps=12"}}));
  profiles = quira::GetStreamProfiles(ctx, c);
  ASSERT_TRUE(profiles);
  bool lobby = false;
  // Only the update wrote fps=12, so a profile that was created but never updated leaves the flag
  // false.
  for (const auto& p : profiles->StreamProfile) lobby = lobby || (p.Name == "Lobby" && p.Parameters == "videocodec=h264&fps=12");
  EXPECT_TRUE(lobby);

  ASSERT_TRUE(quira::SetTimeZone(ctx, c, "Europe/Stockholm"));
  auto zone = quira::SetTimeZone(ctx, c, "Nowhere/Else");
  ASSERT_FALSE(zone);
  // The message combines the code and the text of the device's JSON error, with the text in
  // quotes.
  EXPECT_EQ(zone.error().Message(), "response code: 2104, message: \"Invalid parameter value specified: timeZone\"");

  for (const auto& r : Answered(*sim_, d.serial)) {
    if (r["method"] != "POST") continue;
    EXPECT_EQ(Header(r, "Content-Type"), "application/json") << r.dump();
    // The context is searched for as compact text, without a blank after the colon.
    EXPECT_NE(r["body"].get<std::string>().find("\"context\":\"deviceops\""), std::string::npos) << r.dump();
  }
}

TEST_F(Calls, OlderDevicesAndRefusals) {
  auto older = ClientFor(Dev(kOlder));
  auto props = quira::GetAllProperties(ctx, older);
  ASSERT_FALSE(props);
  EXPECT_TRUE(props.error().Is(fetch::ErrUnexpectedResponse));
  // The missing interface shows as an HTTP status in the message, unlike the next device, which
  // answers with an error inside the JSON.
  EXPECT_EQ(props.error().Message(), "unexpected response, 404");
  auto list = quira::PwdListUsers(ctx, older);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(fetch::ErrUnexpectedResponse));

  props = quira::GetAllProperties(ctx, ClientFor(Dev(kJsonErrors)));
  ASSERT_FALSE(props);
  EXPECT_EQ(props.error().Message(), "response code: 2001, message: \"not now\"");

  auto wrong = quira::ParamListValue(ctx, ClientFor(Dev(kCurrent), "wrong"), "Brand.Brand");
  ASSERT_FALSE(wrong);
  // A wrong password has its own error kind, so callers can tell it from a device that lacks the
  // interface.
  EXPECT_TRUE(wrong.error().Is(fetch::ErrInvalidCredentials));
}

// Detection over firmware versions, product numbers and failure forms.
TEST(Detection, CheckValues) {
  // Rows come in pairs on either side of a change: 11.5.34 and 11.5.35 differ by one bit, as do
  // 12.4.0 and 12.5.0 for the A model. The last two rows keep a P model as base but change the
  // product number, and a small p is not taken for a capital one.
  struct Case {
    const char* name;
    std::string firmware;
    json model;
    // A set of bits. 506870 contains neither 1024 nor 16384, so the 9.80.1 row with overlay wants
    // 524278. The subtractions in the F row clear bits that are set in 506870, which leaves
    // 436884.
    support::API want;
    // Whether the overlay capability must be queried. It can be true where the result is 0, as in
    // the L row, because the product number is fetched only after the capability.
    bool asksCapability;
  } cases[] = {
      {"P 4.99.0", "4.99.0", "P7101", 0, false},
      {"P 9.75.0", "9.75.0", {{"base", "P7101"}, {"dynamicOverlay", true}}, 506870, false},
      {"P 9.80.1 overlay", "9.80.1", {{"base", "P7101"}, {"dynamicOverlay", true}}, 506870 | 1024 | 16384, true},
      {"P 9.80.1 no overlay", "9.80.1", {{"base", "P7101"}, {"dynamicOverlay", false}}, 506870 | 1024, true},
      {"P 11.5.34", "11.5.34", {{"base", "P7101"}, {"dynamicOverlay", false}}, 506870 | 1024, true},
      {"P 11.5.35", "11.5.35", {{"base", "P7101"}, {"dynamicOverlay", false}}, (506870 | 1024) & ~32768, true},
      {"P 12.2.41", "12.2.41", {{"base", "P7101"}, {"dynamicOverlay", false}}, (506870 | 1024) & ~(32768 | 131072), true},
      {"F 6.40.0", "6.40.0", "F4105", 506870 - 64 - 32 - 2 - 4352 - 65536, false},
      {"A 12.4.0", "12.4.0", "A7109", 328994, true},
      {"A 12.5.0", "12.5.0", "A7109", 329010, true},
      {"I 11.11.73", "11.11.73", "I7106", 329010, true},
      {"T 12.5.0", "12.5.0", "T7111", 8, true},
      {"L", "12.5.0", {{"base", "P7101"}, {"prodNbr", "L7101"}}, 0, true},
      {"lower-case p", "12.5.0", {{"base", "P7101"}, {"prodNbr", "p7101"}}, 0, true},
  };
  json devices = json::array();
  int i = 0;
  // The index follows the row, so device k always belongs to cases[k]. After the loop i is the
  // number of rows and serves as the fleet's count.
  for (const auto& c : cases) devices.push_back({{"index", i++}, {"firmware", c.firmware}, {"model", c.model}});
  DeviceSim sim({.fleet = {{"count", i}, {"rootPassword", "pass"}, {"devices", devices}}});
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const auto& d = sim.Device(k);
    auto api = support::GetAPI(ctx, ClientFor(d));
    ASSERT_TRUE(api) << c.name << ": " << api.error().Message();
    EXPECT_EQ(*api, c.want) << c.name;
    bool asked = false;
    // This looks at all requests, including those answered with 401, so even an attempt counts as
    // asking.
    for (const auto& r : sim.Requests(d.serial))
      asked = asked || r["query"].get<std::string>().find("Properties.DynamicOverlay.DynamicOverlay") != std::string::npos;
    EXPECT_EQ(asked, c.asksCapability) << c.name;
  }
  // The order of the requests: brand, version, capability, product number.
  std::vector<std::string> order;
  // Device 5 is the row "P 11.5.35", which goes through all four steps. A request without a query
  // leaves a bare question mark at the end of its entry.
  for (const auto& r : Answered(sim, sim.Device(5).serial))
    order.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{
                       "vexo-cgi/prod_brand_info/getbrand.cgi?",
                       "vexo-cgi/param.cgi?action=list&group=Properties.Firmware.Version",
                       "vexo-cgi/param.cgi?action=list&group=Properties.DynamicOverlay.DynamicOverlay",
                       "vexo-cgi/basicdeviceinfo.cgi?",
                   }));
}

TEST(Detection, AbsenceRefusalsAndBusyDevices) {
  const std::vector<std::string> paths = {"vexo-cgi/prod_brand_info/getbrand.cgi", "vexo-cgi/basicdeviceinfo.cgi",
                                          "vexo-cgi/param.cgi"};
  // These are all the paths detection asks for, so this device has nothing left that could answer.
  json absent = {{"missing", paths}};
  json busy = {{"answers", json::array()}};
  // With beforeAuth the 503 comes ahead of the credential check, so the client sees a busy device
  // and not a challenge.
  for (const auto& p : paths) busy["answers"].push_back({{"path", p}, {"status", 503}, {"beforeAuth", true}});
  DeviceSim sim({.fleet = {{"count", 3},
                           {"rootPassword", "pass"},
                           {"models", {"P7101"}},
                           {"devices", {{{"index", 0}, {"variants", absent}}, {{"index", 2}, {"variants", busy}}}}}});
  // 404 to every probe: not supported, no error.
  auto api = support::GetAPI(ctx, ClientFor(sim.Device(0)));
  ASSERT_TRUE(api) << api.error().Message();
  EXPECT_EQ(*api, 0u);

  // 401 to every probe: four joined refusals. The anonymous CGIs are made
  // to ask for credentials too.
  const auto& d = sim.Device(1);
  // The realm contains the serial number, which is known only once the simulator runs. That is why
  // device 1 is patched here and not described in the fleet.
  std::string challenge = "Digest realm=\"VEXO_" + d.serial + "\", nonce=\"fixed\", qop=\"auth\"";
  json refuse = json::array();
  for (const char* p : {"vexo-cgi/prod_brand_info/getbrand.cgi", "vexo-cgi/basicdeviceinfo.cgi"})
    refuse.push_back({{"path", p}, {"status", 401}, {"beforeAuth", true}, {"headers", {{"WWW-Authenticate", challenge}}}});
  sim.PatchVariants(d.serial, {{"answers", refuse}});
  api = support::GetAPI(ctx, ClientFor(d, "wrong"));
  ASSERT_FALSE(api);
  // One line for each probe: brand, firmware version, overlay capability and product number. Two
  // of them go to param.cgi, so three paths give four refusals, and a refused probe does not stop
  // the next.
  EXPECT_EQ(api.error().Message(), "invalid credentials\ninvalid credentials\ninvalid credentials\ninvalid credentials");
  // The joined error still answers to the kind of its parts.
  EXPECT_TRUE(api.error().Is(fetch::ErrInvalidCredentials));

  // A busy device (5xx) is a failure of detection, not an unsupported one.
  api = support::GetAPI(ctx, ClientFor(sim.Device(2)));
  ASSERT_FALSE(api);
  EXPECT_TRUE(api.error().Is(fetch::ErrUnavailable)) << api.error().Message();
}
