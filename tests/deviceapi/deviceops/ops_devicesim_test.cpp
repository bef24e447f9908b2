// The operations client against simulated devices, in both
// implementations of every operation: a fleet whose firmware versions and
// product numbers select the parameter (CGI) and the JSON forms, checked
// through what the devices recorded and the state they ended in.
#include <gtest/gtest.h>

#include <fstream>

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/recovery.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace fetch = nw::deviceops::fetch;
namespace ops = nw::deviceops::ops;
namespace quira = nw::deviceops::quira;
namespace recovery = nw::deviceops::recovery;
namespace support = nw::deviceops::support;
using nlohmann::json;
using nw::testing::DeviceSim;

namespace {

enum Dev {
  kCGI,        // P on 8.40.0: every operation through parameters
  kJSON,       // P on 9.80.1 with dynamic overlays: the JSON calls; overlays 7 and 3 on camera 1
  kNTPParams,  // P on 9.75.0: NTP through parameters, time zone and network through JSON
  kIO,         // T: a set of 8, no operation
  kBridge,     // P on 9.80.1, its interface part of a bridge that holds link and global addresses
  kTwelve,     // P on 8.40.0 with stream profile groups S0 to S11
  kSnap,       // lists 1920x1080, 320x240 and 160x90
  kSnap80,     // lists 640x480 and 80x60
  kBlank,      // its resolution list has a blank after a comma
  kIntercom,   // I on 12.2.41: no image parameters, no stream profiles
  kNoOverlay,  // P on 9.80.1 without overlays
  kRestoreCGI,   // P on 8.40.0, for restores
  kRestoreJSON,  // P on 9.80.1, for restores
  kCount
};

json Fleet() {
  json twelve = json::object();
  for (int n = 4; n < 12; ++n) {
    std::string g = "StreamProfile.S" + std::to_string(n);
    twelve[g + ".Name"] = n == 10 ? "Group10" : "Extra" + std::to_string(n);
    twelve[g + ".Description"] = "group " + std::to_string(n);
    twelve[g + ".Parameters"] = "videocodec=h264&resolution=640x360&compression=30&fps=15";
  }
  auto device = [](int index, json more) {
    more["index"] = index;
    return more;
  };
  return {{"count", kCount},
          {"rootPassword", "pass"},
          {"models", {"P7101"}},
          {"firmware", {"11.11.73"}},
          {"devices",
           {device(kCGI, {{"firmware", "8.40.0"}}),
            device(kJSON, {{"firmware", "9.80.1"},
                           {"state",
                            {{"overlays",
                              {{{"identity", 1}, {"camera", 2}, {"text", "other camera"}},
                               {{"identity", 7}, {"text", "seven"}},
                               {{"identity", 3}, {"text", "three"}}}}}}}),
            device(kNTPParams, {{"firmware", "9.75.0"}}),
            device(kIO, {{"model", "T7111"}}),
            device(kBridge,
                   {{"firmware", "9.80.1"},
                    {"variants",
                     {{"networkBridge", true},
                      {"networkAddresses",
                       {{{"address", "169.254.20.1"}, {"scope", "link"}},
                        {{"address", "192.0.2.21"}, {"scope", "global"}},
                        {{"address", "192.0.2.22"}, {"scope", "global"}}}}}}}),
            device(kTwelve, {{"firmware", "8.40.0"}, {"state", {{"params", twelve}}}}),
            device(kSnap, {{"model", {{"base", "P7101"}, {"prodNbr", "P7199"}, {"resolutions", {"1920x1080", "320x240", "160x90"}}}}}),
            device(kSnap80, {{"model", {{"base", "P7101"}, {"prodNbr", "P7198"}, {"resolutions", {"640x480", "80x60"}}}}}),
            device(kBlank, {{"state", {{"params", {{"Properties.Image.Resolution", "1920x1080, 1280x720"}}}}}}),
            device(kIntercom, {{"model", "I7106"}, {"firmware", "12.2.41"}}),
            device(kNoOverlay, {{"firmware", "9.80.1"}}),
            device(kRestoreCGI, {{"firmware", "8.40.0"}}),
            device(kRestoreJSON, {{"firmware", "9.80.1"}})}}};
}

std::string RequestHeader(const json& rec, std::string_view name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return "";
}

}  // namespace

class Ops : public ::testing::Test {
 protected:
  static inline const nw::Context ctx = nw::Context::Background();

  static void SetUpTestSuite() { sim_ = new DeviceSim({.fleet = Fleet()}); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static const nw::testing::SimDevice& D(int i) { return sim_->Device(static_cast<size_t>(i)); }
  static ops::Client Client(int i) {
    auto c = ops::NewClient(ctx, "root", "pass", D(i).HttpURL());
    if (!c) throw std::runtime_error("no client for device " + std::to_string(i) + ": " + c.error().Message());
    sim_->ClearRequests(D(i).serial);
    return std::move(*c);
  }
  // What the device answered with credentials accepted (no 401s).
  static std::vector<json> Answered(int i) {
    std::vector<json> out;
    for (const auto& r : sim_->Requests(D(i).serial))
      if (r["status"] != 401) out.push_back(r);
    return out;
  }
  static std::vector<std::string> Targets(int i) {
    std::vector<std::string> out;
    for (const auto& r : Answered(i)) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }
  static std::vector<std::string> Bodies(int i) {
    std::vector<std::string> out;
    for (const auto& r : Answered(i))
      if (r["method"] == "POST") out.push_back(r["body"].get<std::string>());
    return out;
  }
  static json Params(int i) { return sim_->State(D(i).serial)["params"]; }
  static DeviceSim* sim_;
};
DeviceSim* Ops::sim_ = nullptr;

TEST_F(Ops, DetectionSelectsTheImplementations) {
  struct Case {
    int dev;
    support::API api;
  } cases[] = {
      {kCGI, 506870 - 4352 - 65536},
      {kJSON, 506870 | support::APINTP | support::APIDynamicOverlay},
      {kNTPParams, 506870},
      {kIntercom, 329010},
  };
  for (const auto& c : cases) EXPECT_EQ(Client(c.dev).APISupport(), c.api) << c.dev;
  // Every request carries the library's default header.
  for (const auto& r : Answered(kIntercom)) EXPECT_EQ(RequestHeader(r, "Vexo-Orig-sw"), "true") << r["target"];

  auto io = ops::NewClient(ctx, "root", "pass", D(kIO).HttpURL());
  ASSERT_TRUE(io) << io.error().Message();  // a set of 8 is accepted ...
  EXPECT_EQ(io->APISupport(), 8u);
  EXPECT_FALSE(io->Supports(ops::OperationNTP));
  auto disks = io->GetDisks(ctx);  // ... but does nothing
  ASSERT_FALSE(disks);
  EXPECT_TRUE(disks.error().Is(ops::ErrDeviceNotSupported));

  auto wrong = ops::NewClient(ctx, "root", "wrong", D(kCGI).HttpURL());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ops::ErrUnexpectedDeviceResponse)) << wrong.error().Message();
  EXPECT_NE(wrong.error().Message().find("invalid credentials"), std::string::npos) << wrong.error().Message();
}

TEST_F(Ops, NTPThroughParametersAndJSON) {
  std::vector<std::string> servers = {"ntp1.example", "ntp2.example"};
  auto params = Client(kNTPParams);
  ASSERT_TRUE(params.SetNTP(ctx, false, false, servers));
  ASSERT_TRUE(params.SetNTP(ctx, false, true, servers));
  ASSERT_TRUE(params.SetNTP(ctx, true, true, servers));
  EXPECT_EQ(Targets(kNTPParams),
            (std::vector<std::string>{
                "GET /vexo-cgi/param.cgi?Time.NTP.Server=ntp1.example&Time.ObtainFromDHCP=no&Time.SyncSource=NTP&action=update",
                "GET /vexo-cgi/param.cgi?Time.ObtainFromDHCP=yes&Time.SyncSource=NTP&action=update",
                "GET /vexo-cgi/param.cgi?Time.SyncSource=None&action=update",
            }));
  EXPECT_EQ(Params(kNTPParams)["Time.NTP.Server"], "ntp1.example");
  EXPECT_EQ(Params(kNTPParams)["Time.SyncSource"], "None");

  auto rpc = Client(kJSON);
  ASSERT_TRUE(rpc.SetNTP(ctx, false, true, {}));
  ASSERT_TRUE(rpc.SetNTP(ctx, true, false, servers));
  ASSERT_TRUE(rpc.SetNTP(ctx, false, false, servers));
  EXPECT_EQ(Targets(kJSON), std::vector<std::string>(3, "POST /vexo-cgi/ntp.cgi"));
  const std::string head = R"({"apiVersion":"1.0","context":"deviceops","method":"setNTPClientConfiguration","params":)";
  EXPECT_EQ(Bodies(kJSON), (std::vector<std::string>{
                               head + R"({"enabled":true,"NTSEnabled":false,"serversSource":"DHCP"}})",
                               head + R"({"enabled":false,"NTSEnabled":false}})",
                               head + R"({"enabled":true,"NTSEnabled":false,"serversSource":"static","staticServers":["ntp1.example","ntp2.example"]}})",
                           }));
  json ntp = sim_->State(D(kJSON).serial)["ntp"];
  EXPECT_EQ(ntp["serversSource"], "static");
  EXPECT_EQ(ntp["staticServers"], json(servers));
}

TEST_F(Ops, TextOverlayThroughParametersAndJSON) {
  ops::TextOverlay overlay{.Text = "Gate 4",
                           .TextColor = ops::TextOverlayColor::Red,
                           .TextBackgroundColor = ops::TextOverlayColor::SemiTransparent,
                           .TextOutlineColor = ops::TextOverlayColor::White,
                           .Position = ops::TextOverlayPosition::TopRight,
                           .FontSize = 0};
  // Camera 1 holds overlays 7 and 3: the lower one changes, with size 48.
  auto rpc = Client(kJSON);
  ASSERT_TRUE(rpc.SetTextOverlay(ctx, overlay));
  EXPECT_EQ(Bodies(kJSON),
            (std::vector<std::string>{
                R"({"apiVersion":"1.0","context":"deviceops","method":"list","params":{}})",
                R"({"apiVersion":"1.0","context":"deviceops","method":"setText","params":{"identity":3,"text":"Gate 4","textColor":"red","textBGColor":"semiTransparent","textOLColor":"white","position":"topRight","fontSize":48}})",
            }));
  json overlays = sim_->State(D(kJSON).serial)["overlays"];
  ASSERT_EQ(overlays.size(), 3u);
  EXPECT_EQ(overlays[2]["identity"], 3);
  EXPECT_EQ(overlays[2]["text"], "Gate 4");
  EXPECT_EQ(overlays[1]["text"], "seven");

  // Without an overlay on camera 1 one is added, with the size as given.
  auto added = Client(kNoOverlay);
  overlay.FontSize = 300;
  auto refused = added.SetTextOverlay(ctx, overlay);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("fontSize"), std::string::npos) << refused.error().Message();
  overlay.FontSize = 0;
  ASSERT_TRUE(added.SetTextOverlay(ctx, overlay));
  auto bodies = Bodies(kNoOverlay);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[1].find(R"("fontSize":300)"), std::string::npos) << bodies[1];
  EXPECT_EQ(bodies[3],
            R"({"apiVersion":"1.0","context":"deviceops","method":"addText","params":{"camera":1,"text":"Gate 4","textColor":"red","textBGColor":"semiTransparent","textOLColor":"white","position":"topRight"}})");
  EXPECT_EQ(sim_->State(D(kNoOverlay).serial)["overlays"].size(), 1u);

  // Parameters: an empty text turns the overlay off, colours and position
  // are still written.
  auto params = Client(kCGI);
  ASSERT_TRUE(params.SetTextOverlay(ctx, {.Text = "",
                                          .TextColor = ops::TextOverlayColor::Black,
                                          .TextBackgroundColor = ops::TextOverlayColor::Transparent,
                                          .TextOutlineColor = ops::TextOverlayColor::Red,
                                          .Position = ops::TextOverlayPosition::BottomLeft,
                                          .FontSize = 20}));
  ASSERT_TRUE(params.SetTextOverlay(ctx, {.Text = "Lobby",
                                          .TextColor = ops::TextOverlayColor::White,
                                          .TextBackgroundColor = ops::TextOverlayColor::SemiTransparent,
                                          .TextOutlineColor = ops::TextOverlayColor::Unset,
                                          .Position = ops::TextOverlayPosition::Unset,
                                          .FontSize = 0}));
  EXPECT_EQ(Targets(kCGI),
            (std::vector<std::string>{
                "GET /vexo-cgi/param.cgi?Image.I0.Text.BGColor=transparent&Image.I0.Text.Color=black&Image.I0.Text.Position=bottom"
                "&Image.I0.Text.String=&Image.I0.Text.TextEnabled=no&action=update",
                "GET /vexo-cgi/param.cgi?Image.I0.Text.BGColor=transparent&Image.I0.Text.Color=white&Image.I0.Text.Position=top"
                "&Image.I0.Text.String=Lobby&Image.I0.Text.TextEnabled=yes&action=update",
            }));
  EXPECT_EQ(Params(kCGI)["Image.I0.Text.String"], "Lobby");
}

TEST_F(Ops, TimeZoneThroughParametersAndJSON) {
  auto params = Client(kCGI);
  ASSERT_TRUE(params.SetTimeZone(ctx, "Asia/Jerusalem"));
  EXPECT_EQ(Params(kCGI)["Time.POSIXTimeZone"], "IST-2IDT,M3.4.4/26,M10.5.0");
  ASSERT_TRUE(params.SetTimeZone(ctx, "Etc/UTC"));
  EXPECT_EQ(Params(kCGI)["Time.POSIXTimeZone"], "UTC0");
  EXPECT_TRUE(params.SetTimeZone(ctx, "UTC").error().Is(ops::ErrInvalidArgument));
  EXPECT_EQ(Targets(kCGI),
            (std::vector<std::string>{
                "GET /vexo-cgi/param.cgi?Time.DST.Enabled=yes&Time.POSIXTimeZone=IST-2IDT%2CM3.4.4%2F26%2CM10.5.0&action=update",
                "GET /vexo-cgi/param.cgi?Time.DST.Enabled=yes&Time.POSIXTimeZone=UTC0&action=update",
            }));

  // The JSON call sends the name; the device works the rule out itself.
  auto rpc = Client(kNTPParams);
  ASSERT_TRUE(rpc.SetTimeZone(ctx, "Pacific/Chatham"));
  EXPECT_EQ(Bodies(kNTPParams), std::vector<std::string>{
                                    R"({"apiVersion":"1.0","context":"deviceops","method":"setTimeZone","params":{"timeZone":"Pacific/Chatham"}})"});
  EXPECT_EQ(Params(kNTPParams)["Time.TimeZone"], "Pacific/Chatham");
  EXPECT_EQ(Params(kNTPParams)["Time.POSIXTimeZone"], std::string(*ops::PosixTimeZone("Pacific/Chatham")));
}

TEST_F(Ops, NetworkIdentityThroughParametersAndJSON) {
  auto params = Client(kCGI);
  auto p = params.GetNetworkInfo(ctx);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Interface, "eth0");
  EXPECT_EQ(p->IPAddress.String(), D(kCGI).address);
  EXPECT_EQ(p->HostName, "vexo-" + nw::ToLower(D(kCGI).serial));
  EXPECT_EQ(p->DNSServers, (std::vector<std::string>{"192.168.0.1", ""}));
  EXPECT_EQ(Targets(kCGI), std::vector<std::string>{
                               "GET /vexo-cgi/param.cgi?action=list&group=Network.Interface.I0.SystemDevice%2CNetwork.eth0.IPAddress"
                               "%2CNetwork.HostName%2CNetwork.DNSServer1%2CNetwork.DNSServer2"});

  auto rpc = Client(kJSON);
  auto j = rpc.GetNetworkInfo(ctx);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->Interface, "eth0");
  EXPECT_EQ(j->IPAddress.String(), D(kJSON).address);
  EXPECT_EQ(j->DNSServers, std::vector<std::string>{"192.168.0.1"});
  EXPECT_EQ(Bodies(kJSON), std::vector<std::string>{R"({"apiVersion":"1.0","context":"deviceops","method":"getNetworkInfo"})"});

  // The bridge holds the addresses: link, then two global ones; the last
  // of the highest scope wins.
  auto bridged = Client(kBridge).GetNetworkInfo(ctx);
  ASSERT_TRUE(bridged) << bridged.error().Message();
  EXPECT_EQ(bridged->Interface, "br0");
  EXPECT_EQ(bridged->IPAddress.String(), "192.0.2.22");
}

TEST_F(Ops, DisksAndAccounts) {
  auto c = Client(kCGI);
  auto disks = c.GetDisks(ctx);
  ASSERT_TRUE(disks) << disks.error().Message();
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].DiskID, "SD_DISK");
  EXPECT_EQ((*disks)[0].Type, ops::DiskType::SDCard);
  EXPECT_GT((*disks)[0].TotalSize, 0);
  EXPECT_EQ((*disks)[1].Type, ops::DiskType::Other);
  EXPECT_EQ((*disks)[1].Status, "disconnected");

  auto users = c.GetUsers(ctx);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_FALSE(users->empty());
  EXPECT_EQ((*users)[0], (ops::User{.Username = "root", .Password = "", .Role = ops::Role::Admin, .Comment = ""}));

  sim_->ClearRequests(D(kCGI).serial);
  ASSERT_TRUE(c.SetUser(ctx, "op1", "Secret-1", ops::Role::ViewerOperator, "night shift"));
  ASSERT_TRUE(c.SetUser(ctx, "op1", "Secret-2", ops::Role::ViewerPTZ, ""));
  auto bodies = Bodies(kCGI);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "action=add&comment=night+shift&grp=users&pwd=Secret-1&sgrp=viewer%3Aoperator&user=op1");
  EXPECT_EQ(bodies[1], "action=update&comment=&grp=users&pwd=Secret-2&sgrp=viewer%3Aptz&user=op1");
  for (const auto& r : Answered(kCGI))
    if (r["method"] == "POST") {
      EXPECT_EQ(RequestHeader(r, "Content-Type"), "text/html");
    }
  json state = sim_->State(D(kCGI).serial);
  bool found = false;
  for (const auto& a : state["accounts"]) {
    if (a["user"] != "op1") continue;
    found = true;
    EXPECT_EQ(a["password"], "Secret-2");
    EXPECT_EQ(a["groups"], json({"viewer", "ptz"}));
  }
  EXPECT_TRUE(found);
  auto listed = nw::Must(c.GetUsers(ctx));
  EXPECT_EQ(listed.back(), (ops::User{.Username = "op1", .Password = "", .Role = ops::Role::ViewerPTZ, .Comment = ""}));

  // Removing an absent account costs one listing; a present one is removed.
  sim_->ClearRequests(D(kCGI).serial);
  ASSERT_TRUE(c.RemoveUser(ctx, "ghost"));
  EXPECT_EQ(Targets(kCGI), std::vector<std::string>{"GET /vexo-cgi/pwdgrp.cgi?action=get"});
  ASSERT_TRUE(c.RemoveUser(ctx, "op1"));
  EXPECT_EQ(Bodies(kCGI), std::vector<std::string>{"action=remove&user=op1"});

  // A device answer that echoes the form keeps the password out of the error.
  sim_->PatchVariants(D(kCGI).serial, {{"answers",
                                        {{{"path", "vexo-cgi/pwdgrp.cgi"},
                                          {"method", "POST"},
                                          {"bodyContains", "action=add"},
                                          {"body", "<html><body><h1>Error: cannot add user=op9&amp;pwd=Echo%26Pass "
                                                   "(Echo&amp;Pass, Echo&Pass)</h1></body></html>"}}}}});
  auto echoed = c.SetUser(ctx, "op9", "Echo&Pass", ops::Role::Viewer, "");
  sim_->PatchVariants(D(kCGI).serial, {{"answers", nullptr}});
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().Message(), "cannot add user=op9&amp;pwd=xxxxx (xxxxx, xxxxx)");
}

TEST_F(Ops, SnapshotAtASize) {
  auto c = Client(kSnap);
  auto img = c.GetSnapshot(ctx, {80, 60});
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width, 80);
  EXPECT_EQ(img->Height, 60);
  EXPECT_EQ(Targets(kSnap), (std::vector<std::string>{
                                "GET /vexo-cgi/param.cgi?action=list&group=Properties.Image.Format",
                                "GET /vexo-cgi/param.cgi?action=list&group=Properties.Image.Resolution",
                                "GET /vexo-cgi/jpg/image.cgi?resolution=160x90",
                            }));

  // The thumbnail as the inspection stores it, read by ImageMagick; and the
  // scaled picture beside ImageMagick's own bilinear (triangle) resize of
  // the same JPEG.
  if (!nwtest::HaveTool("identify") || !nwtest::HaveTool("compare") || !nwtest::HaveTool("convert"))
    NW_PEER_MISSING("ImageMagick (identify, convert, compare) is not installed");
  nwtest::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.File(name), std::ios::binary) << bytes;
    return dir.File(name);
  };
  std::string thumb = write("thumb.jpg", nw::Must(nw::quira::EncodeJPEG(*img, 25)));
  EXPECT_EQ(nwtest::Run("identify -format '%w %h' " + thumb + " 2>&1"), "80 60");

  std::string source = write("source.jpg", nw::Must(quira::GetJPEGImage(ctx, c.FetchClient(), 160, 90)));
  ASSERT_EQ(img->Channels, 3);
  std::string ppm = "P6\n80 60\n255\n";
  ppm.append(reinterpret_cast<const char*>(img->Pixels.data()), img->Pixels.size());
  std::string ours = write("ours.ppm", ppm);
  std::string theirs = dir.File("theirs.ppm");
  int status = 0;
  nwtest::Run("convert " + source + " -filter Triangle -resize '80x60!' " + theirs + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  std::string psnr = nwtest::Run("compare -metric PSNR " + ours + " " + theirs + " null: 2>&1");
  double db = std::atof(psnr.c_str());
  EXPECT_GT(db, 28.0) << psnr;
}

TEST_F(Ops, SnapshotEdges) {
  // A listed size is fetched and returned as the device sent it.
  auto exact = Client(kSnap80);
  auto img = exact.GetSnapshot(ctx, {80, 60});
  ASSERT_TRUE(img) << img.error().Message();
  auto sent = nw::Must(nw::quira::DecodeJPEG(nw::Must(quira::GetJPEGImage(ctx, exact.FetchClient(), 80, 60))));
  EXPECT_EQ(img->Pixels, sent.Pixels);

  auto blank = Client(kBlank).GetSnapshot(ctx, {80, 60});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(ops::ErrFailedParsingResponse)) << blank.error().Message();
  EXPECT_EQ(blank.error().Message(), "failed parsing response, strconv.Atoi: parsing \" 1280\": invalid syntax");

  auto intercom = Client(kIntercom).GetSnapshot(ctx, {80, 60});
  ASSERT_FALSE(intercom);
  EXPECT_TRUE(intercom.error().Is(ops::ErrDeviceNotSupported));
  EXPECT_TRUE(Answered(kIntercom).empty());
}

TEST_F(Ops, FrameRateResolutionAndZStrength) {
  auto c = Client(kCGI);
  ASSERT_TRUE(c.SetFPS(ctx, "25"));
  EXPECT_EQ(Params(kCGI)["Image.I0.Stream.FPS"], "25");
  auto refused = c.SetFPS(ctx, "99");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "# Error: Error setting 'root.Image.I0.Stream.FPS' to '99'!\n\nmust be in range 0 to 30");

  sim_->ClearRequests(D(kCGI).serial);
  ASSERT_TRUE(c.SetClosestResolution(ctx, {1000, 560}));
  EXPECT_EQ(Targets(kCGI), (std::vector<std::string>{
                               "GET /vexo-cgi/param.cgi?action=listdefinitions&group=Image.I0.Appearance.Resolution&listformat=xmlschema",
                               "GET /vexo-cgi/param.cgi?Image.I0.Appearance.Resolution=1024x576&action=update",
                           }));
  EXPECT_EQ(nw::Must(c.GetSupportedResolutions(ctx)).front(), (ops::Resolution{1920, 1080}));

  sim_->ClearRequests(D(kCGI).serial);
  ASSERT_TRUE(c.SetZStrength(ctx, ops::ZStrength::High));
  EXPECT_TRUE(c.SetZStrength(ctx, static_cast<ops::ZStrength>(6)).error().Is(ops::ErrInvalidArgument));
  EXPECT_EQ(Targets(kCGI), std::vector<std::string>{"GET /vexo-cgi/param.cgi?Image.I0.MPEG.ZStrength=30&action=update"});
  EXPECT_EQ(Params(kCGI)["Image.I0.MPEG.ZStrength"], "30");

  // Image settings need the image parameters, which the JSON generation of
  // an intercom lacks.
  EXPECT_TRUE(Client(kIntercom).SetFPS(ctx, "10").error().Is(ops::ErrDeviceNotSupported));
}

TEST_F(Ops, StreamProfilesThroughParameterGroups) {
  auto c = Client(kTwelve);
  auto listed = c.GetStreamProfiles(ctx);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 12u);
  const ops::StreamProfile& ten = (*listed)[10];
  EXPECT_EQ(ten.Name, "Group10");
  EXPECT_EQ(ten.ParamGroup, 10);
  EXPECT_EQ(ten.Settings, (ops::Settings{{640, 360}, 15, 30, std::nullopt, ops::Videocodec::H264}));

  ops::Settings hd{{1280, 720}, 20, 40, true, ops::Videocodec::H265};
  sim_->ClearRequests(D(kTwelve).serial);
  auto [errs, ok] = c.SetStreamProfiles(ctx, {{"Group10", "updated", hd, 0},
                                              {"NewOne", "added", {{640, 360}, 10, 50, false, ops::Videocodec::JPEG}, 0},
                                              {"BadRes", "", {{1, 1}, 10, 50, std::nullopt, ops::Videocodec::H264}, 0},
                                              {"Bounds", "", {{640, 360}, 31, 101, std::nullopt, ops::Videocodec::H264}, 0}});
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_FALSE(errs["Group10"]);
  EXPECT_FALSE(errs["NewOne"]);
  ASSERT_TRUE(errs["BadRes"]);
  EXPECT_EQ(errs["BadRes"]->Message(),
            "name: BadRes. target resolution 1x1 not supported "
            "([1920x1080 1280x720 1024x576 800x450 640x360 480x270 320x180 160x90])");
  ASSERT_TRUE(errs["Bounds"]);
  EXPECT_EQ(errs["Bounds"]->Message(), "name: Bounds. compression must be in range 0 to 100\nfps must be in range 0 to 30");

  auto targets = Targets(kTwelve);
  ASSERT_EQ(targets.size(), 4 * 3 + 3u);
  EXPECT_EQ(targets[12], "GET /vexo-cgi/param.cgi?action=list&group=StreamProfile");
  EXPECT_EQ(targets[13],
            "GET /vexo-cgi/param.cgi?StreamProfile.S10.Description=updated&StreamProfile.S10.Name=Group10"
            "&StreamProfile.S10.Parameters=compression%3D40%26fps%3D20%26mirror%3D1%26resolution%3D1280x720%26videocodec%3Dh265"
            "&action=update");
  EXPECT_EQ(targets[14],
            "GET /vexo-cgi/param.cgi?StreamProfile.S.Description=added&StreamProfile.S.Name=NewOne"
            "&StreamProfile.S.Parameters=compression%3D50%26fps%3D10%26mirror%3D0%26resolution%3D640x360%26videocodec%3Djpeg"
            "&action=add&group=StreamProfile&template=streamprofile");

  auto after = nw::Must(c.GetStreamProfiles(ctx));
  ASSERT_EQ(after.size(), 13u);
  EXPECT_EQ(after[10], (ops::StreamProfile{"Group10", "updated", hd, 10}));
  EXPECT_EQ(after[12].Name, "NewOne");
  EXPECT_EQ(after[12].ParamGroup, 12);
}

TEST_F(Ops, StreamProfilesThroughJSON) {
  auto c = Client(kJSON);
  auto listed = nw::Must(c.GetStreamProfiles(ctx));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].Name, "Quality");
  EXPECT_EQ(listed[0].ParamGroup, 0);

  ops::Settings s{{640, 360}, 12, 35, std::nullopt, ops::Videocodec::H264};
  sim_->ClearRequests(D(kJSON).serial);
  auto [errs, ok] = c.SetStreamProfiles(ctx, {{"Quality", "changed", s, 0}, {"Night", "new", s, 0}});
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_FALSE(errs["Night"]);
  EXPECT_FALSE(errs["Quality"]);
  auto bodies = Bodies(kJSON);
  ASSERT_EQ(bodies.size(), 3u);  // the listing, one update, one creation
  const std::string params = "compression=35&fps=12&mirror=0&resolution=640x360&videocodec=h264";
  EXPECT_EQ(bodies[1], R"({"apiVersion":"1.0","context":"deviceops","method":"update","params":{"streamProfile":[{"name":"Quality","description":"changed","parameters":")" +
                           nw::ReplaceAll(params, "&", "\\u0026") + R"("}]}})");
  EXPECT_NE(bodies[2].find(R"("method":"create","params":{"streamProfile":[{"name":"Night")"), std::string::npos) << bodies[2];
  auto after = nw::Must(c.GetStreamProfiles(ctx));
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0].Description, "changed");
  EXPECT_EQ(after[4].Name, "Night");

  // The device refuses the creation (a name too long): only the new
  // profile carries the failure.
  std::string longName(30, 'n');
  auto [errs2, ok2] = c.SetStreamProfiles(ctx, {{"Balanced", "again", s, 0}, {longName, "", s, 0}});
  ASSERT_TRUE(ok2);
  EXPECT_FALSE(errs2["Balanced"]);
  ASSERT_TRUE(errs2[longName]);
  EXPECT_EQ(errs2[longName]->Message(),
            "name: " + longName + ". response code: 2104, message: \"Invalid parameter value specified: streamProfile\"");
  EXPECT_EQ(nw::Must(c.GetStreamProfiles(ctx))[1].Description, "again");
}

// The restore edge cases as one table of files and outcomes; jq reads the
// same fixtures.
TEST_F(Ops, RestoreFiles) {
  if (!nwtest::HaveTool("jq")) NW_PEER_MISSING("jq is not installed");
  const std::string dir = NW_SOURCE_DIR "/tests/deviceapi/deviceops/fixtures/restore/";
  const std::string wide = "[1920x1080 1280x720 1024x576 800x450 640x360 480x270 320x180 160x90]";
  const std::string tooSmall = "name: TooSmall. target resolution 2x2 not supported (" + wide + ")";
  recovery::RestoreResult full{
      .FPS = "OK",
      .NTPMode = "OK",
      .StreamProfiles = {"Name: Night. OK", "Name: Quality. OK", tooSmall},
      .TextOverlay = "OK",
      .Timezone = "OK",
      .Users = {"Username: restored. OK"},
      .Resolution = "OK",
      .ZStrength = "OK",
  };
  struct Case {
    std::string file;
    int dev;
    bool json;                     // what jq makes of the file
    recovery::RestoreResult want;  // the outcome
    std::string error;             // the joined failures; empty: none
    bool sends = true;             // whether anything reaches the device
  } cases[] = {
      {"empty.json", kRestoreCGI, true, {}, "", false},
      {"not_json.txt", kRestoreCGI, false, {}, "failed to read fileData: parse error at line 1, column 1: syntax error", false},
      {"zstrength_upper.json", kRestoreCGI, true, {}, "failed to read fileData: invalid Z strength", false},
      {"zone_fails_users_ok.json", kRestoreCGI, true,
       {.Timezone = "Error: invalid argument, Mars/Olympus_Mons", .Users = {"Username: op1. OK", "Username: op2. OK"}},
       "invalid argument, Mars/Olympus_Mons"},
      {"first_user_fails.json", kRestoreCGI, true,
       {.Users = {"Username: 9starts-with-a-digit. Error: invalid user name", "Username: op3. OK"}}, "invalid user name"},
      {"profiles_only.json", kIntercom, true, {.StreamProfiles = {"Error: device not supported"}}, "device not supported"},
      {"full.json", kRestoreCGI, true, full, tooSmall},
      {"full.json", kRestoreJSON, true, full, tooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " on device " + std::to_string(c.dev));
    int status = 0;
    nwtest::Run("jq -e . " + dir + c.file + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status == 0, c.json);

    std::ifstream in(dir + c.file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto client = Client(c.dev);
    auto [outcome, err] = recovery::RestoreFromFileData(ctx, client, data);
    EXPECT_EQ(outcome.FPS, c.want.FPS);
    EXPECT_EQ(outcome.NTPMode, c.want.NTPMode);
    EXPECT_EQ(outcome.StreamProfiles, c.want.StreamProfiles);
    EXPECT_EQ(outcome.TextOverlay, c.want.TextOverlay);
    EXPECT_EQ(outcome.Timezone, c.want.Timezone);
    EXPECT_EQ(outcome.Users, c.want.Users);
    EXPECT_EQ(outcome.Resolution, c.want.Resolution);
    EXPECT_EQ(outcome.ZStrength, c.want.ZStrength);
    if (c.error.empty()) {
      EXPECT_TRUE(err) << err.error().Message();
    } else {
      ASSERT_FALSE(err);
      EXPECT_TRUE(err.error().Message().starts_with(c.error)) << err.error().Message();
      // The file's passwords are in no outcome and no error.
      EXPECT_EQ(err.error().Message().find("Restore-Secret"), std::string::npos);
    }
    for (const auto& u : outcome.Users) EXPECT_EQ(u.find("Restore-Secret"), std::string::npos) << u;
    EXPECT_EQ(!Answered(c.dev).empty(), c.sends);
  }

  // What the full file left on the two devices.
  for (int dev : {kRestoreCGI, kRestoreJSON}) {
    SCOPED_TRACE(dev);
    json state = sim_->State(D(dev).serial);
    const json& p = state["params"];
    EXPECT_EQ(p["Image.I0.Stream.FPS"], "15");
    EXPECT_EQ(p["Image.I0.Appearance.Resolution"], "1024x576");
    EXPECT_EQ(p["Image.I0.MPEG.ZStrength"], "40");
    EXPECT_EQ(p["Time.POSIXTimeZone"], "CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(p["Time.NTP.Server"], "ntp1.example");
    EXPECT_EQ(p["StreamProfile.S0.Parameters"], "compression=20&fps=25&mirror=1&resolution=1280x720&videocodec=h265");
    EXPECT_EQ(p["StreamProfile.S4.Name"], "Night");
    bool restored = false;
    for (const auto& a : state["accounts"])
      if (a["user"] == "restored") restored = a["password"] == "Restore-Secret-5" && a["comment"] == "from file";
    EXPECT_TRUE(restored);
  }
  EXPECT_EQ(sim_->State(D(kRestoreCGI).serial)["params"]["Image.I0.Text.String"], "Restored");
  json overlays = sim_->State(D(kRestoreJSON).serial)["overlays"];
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ(overlays[0]["text"], "Restored");
  EXPECT_EQ(overlays[0]["textColor"], "white");
  EXPECT_EQ(overlays[0]["position"], "bottomLeft");
  EXPECT_EQ(overlays[0]["fontSize"], 32);

  // A device that echoes the form it refuses: the outcome shows the
  // device's message with the password masked.
  sim_->PatchVariants(D(kRestoreCGI).serial,
                      {{"answers",
                        {{{"path", "vexo-cgi/pwdgrp.cgi"},
                          {"method", "POST"},
                          {"bodyContains", "action=add"},
                          {"body", "<html><h1>Error: refused pwd=Restore-Secret-7</h1></html>"}}}}});
  auto [echo, echoErr] = recovery::RestoreFromFileData(
      ctx, Client(kRestoreCGI), R"({"Users": [{"Username": "echo", "Password": "Restore-Secret-7", "Role": "viewer"}]})");
  sim_->PatchVariants(D(kRestoreCGI).serial, {{"answers", nullptr}});
  EXPECT_EQ(echo.Users, std::vector<std::string>{"Username: echo. Error: refused pwd=xxxxx"});
  ASSERT_FALSE(echoErr);
  EXPECT_EQ(echoErr.error().Message(), "refused pwd=xxxxx");
}
