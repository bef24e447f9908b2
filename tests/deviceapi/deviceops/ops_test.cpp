// The operations client against scripted answers: which implementation
// each capability mask selects (and that a missing one sends nothing), the
// value forms (roles, Z strengths, codecs, resolutions, parameters texts),
// the stream profiles of parameter groups, the network identity rules, the
// time-zone table against the installed tz database, snapshots of hostile
// answers and the scaler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "deviceapi/deviceops/fake_device.hpp"
#include "deviceapi/deviceops/ops.hpp"
#include "support/support.hpp"

namespace fetch = nw::deviceops::fetch;
namespace ops = nw::deviceops::ops;
namespace support = nw::deviceops::support;
namespace quira = nw::deviceops::quira;
namespace hc = nw::httpclient;
using deviceopstest::FakeDevice;
using deviceopstest::ctx;
using deviceopstest::Seen;

namespace {

// A result without its value.
template <class T>
nw::Result<void> Void(const nw::Result<T>& r) {
  if (!r) return nw::Unexpected(r.error());
  return {};
}

// A device whose answers a test scripts by request; it keeps what it got.
struct Scripted {
  FakeDevice dev;
  std::function<hc::Response(const Seen&)> answer = [](const Seen&) { return hc::MakeResponse(200, "OK\n"); };
  fetch::Client client{.BaseURL = "http://192.0.2.7/",
                       .Password = "pass",
                       .Username = "root",
                       .AuthTransport = std::make_shared<fetch::AuthTransport>(dev.Transport())};
  Scripted() {
    dev.scheme = FakeDevice::Scheme::None;
    dev.answer = [this](const Seen& s) { return answer(s); };
  }
  ops::Client Ops(support::API api) const { return ops::Client(client, api); }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& s : dev.Requests()) out.push_back(s.Method + " " + s.URL.substr(std::string("http://192.0.2.7").size()));
    return out;
  }
};

// A small JPEG of the given size: a gradient with a bright square.
std::string MakeJPEG(int w, int h, int quality = 90) {
  ops::Image img;
  img.Width = w;
  img.Height = h;
  img.Channels = 3;
  img.Pixels.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.Pixels[(static_cast<size_t>(y) * w + x) * 3];
      bool square = x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2;
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = square ? 250 : 40;
    }
  return nw::Must(nw::quira::EncodeJPEG(img, quality));
}

std::string Definitions(const std::string& group, const std::string& sub, const std::string& name,
                        const std::string& type) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><parameterDefinitions><group name=\"" + group + "\"><group name=\"I0\"><group name=\"" +
         sub + "\"><parameter name=\"" + name + "\" value=\"1\"><type>" + type +
         "</type></parameter></group></group></group></parameterDefinitions>";
}

// The definitions a camera answers for its bounds and resolutions.
hc::Response CameraDefinitions(const Seen& seen) {
  if (seen.URL.find("Compression") != std::string::npos)
    return hc::MakeResponse(200, Definitions("Image", "Appearance", "Compression", "<int min=\"0\" max=\"100\"/>"));
  if (seen.URL.find("FPS") != std::string::npos)
    return hc::MakeResponse(200, Definitions("Image", "Stream", "FPS", "<int min=\"0\" max=\"30\"/>"));
  return hc::MakeResponse(
      200, Definitions("Image", "Appearance", "Resolution", "<enum><entry value=\"640x480\"/><entry value=\"320x240\"/></enum>"));
}

}  // namespace

// Every operation, with a mask that lacks its bits, fails with "device not
// supported" before sending anything; the stream profile writer first runs
// its validation requests and then fails through the listing.
TEST(OpsClient, NoFittingImplementationSendsNothing) {
  Scripted s;
  // The unnamed bits only make a mask non-zero; 32 and 64 gate no operation.
  ops::Client c = s.Ops(2 | 4 | 8 | 32 | 64);
  std::vector<std::pair<const char*, std::function<nw::Result<void>()>>> calls = {
      {"GetDisks", [&] { return Void(c.GetDisks(ctx)); }},
      {"SetNTP", [&] { return c.SetNTP(ctx, true, false, {}); }},
      {"SetTextOverlay", [&] { return c.SetTextOverlay(ctx, {.Text = "x"}); }},
      {"SetTimeZone", [&] { return c.SetTimeZone(ctx, "Etc/UTC"); }},
      {"GetUsers", [&] { return Void(c.GetUsers(ctx)); }},
      {"SetUser", [&] { return c.SetUser(ctx, "op", "pw", ops::Role::Viewer, ""); }},
      {"RemoveUser", [&] { return c.RemoveUser(ctx, "op"); }},
      {"GetSnapshot", [&] { return Void(c.GetSnapshot(ctx, {80, 60})); }},
      {"SetFPS", [&] { return c.SetFPS(ctx, "25"); }},
      {"SetClosestResolution", [&] { return c.SetClosestResolution(ctx, {640, 480}); }},
      {"SetZStrength", [&] { return c.SetZStrength(ctx, ops::ZStrength::High); }},
      {"GetStreamProfiles", [&] { return Void(c.GetStreamProfiles(ctx)); }},
  };
  for (auto& [name, call] : calls) {
    auto r = call();
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ops::ErrDeviceNotSupported)) << name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "device not supported") << name;
  }
  auto net = c.GetNetworkInfo(ctx);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().Message(), "device not supported: unsupported network API");
  EXPECT_TRUE(net.error().Is(ops::ErrDeviceNotSupported));
  EXPECT_TRUE(s.dev.Requests().empty());

  s.answer = CameraDefinitions;
  auto [errs, listed] = c.SetStreamProfiles(ctx, {ops::StreamProfile{.Name = "p"}});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ops::ErrDeviceNotSupported));
  EXPECT_EQ(errs.size(), 1u);
  // Three definition requests, nothing written.
  EXPECT_EQ(s.dev.Requests().size(), 3u);
  for (const auto& t : s.Targets()) EXPECT_NE(t.find("action=listdefinitions"), std::string::npos) << t;
}

TEST(OpsClient, OperationTableAndSupports) {
  using support::OpKind;
  struct Case {
    support::API api;
    bool ntp, zone, overlay;
  } cases[] = {
      {support::APINTP | support::APINTPParams, true, false, false},
      {support::APINTPParams | support::APITimeZoneParams | support::APITextOverlayParams, true, true, true},
      {support::APIDynamicOverlay | support::APITimeZone | support::APINTP, true, true, true},
      {support::APIUsers | support::APIImageParams, false, false, false},
  };
  for (const auto& c : cases) {
    Scripted s;
    ops::Client client = s.Ops(c.api);
    EXPECT_EQ(client.Supports(ops::OperationNTP), c.ntp) << c.api;
    EXPECT_EQ(client.Supports(ops::OperationTimeZone), c.zone) << c.api;
    EXPECT_EQ(client.Supports(ops::OperationTextOverlay), c.overlay) << c.api;
    EXPECT_EQ(client.Supports(ops::OperationNTP, ops::OperationTimeZone, ops::OperationTextOverlay),
              c.ntp && c.zone && c.overlay);
  }
  Scripted s;
  // Operation 4 is in the map, any other number is not.
  EXPECT_TRUE(s.Ops(32).Supports(static_cast<ops::Operation>(4)));
  EXPECT_FALSE(s.Ops(~support::API{0}).Supports(static_cast<ops::Operation>(5)));
  // The first entry whose bits all are there wins.
  const support::OpKindRequirements list[] = {{0x3, OpKind::JSON}, {0x2, OpKind::CGI}};
  EXPECT_EQ(support::SelectOpKind(list, 0x3), OpKind::JSON);
  EXPECT_EQ(support::SelectOpKind(list, 0x2), OpKind::CGI);
  EXPECT_EQ(support::SelectOpKind(list, 0x1), OpKind::None);
}

TEST(OpsClient, ArgumentsRefusedBeforeAnyRequest) {
  Scripted s;
  ops::Client cgi = s.Ops(~support::API{0} & ~(support::APINTP | support::APITimeZone | support::APIDynamicOverlay));
  ops::Client json = s.Ops(~support::API{0});
  struct Case {
    const char* name;
    nw::Result<void> r;
    std::string text;
  } cases[] = {
      {"NTP JSON", json.SetNTP(ctx, false, false, {}), "invalid argument"},
      {"NTP CGI", cgi.SetNTP(ctx, false, false, {}), "invalid argument, {false false []}"},
      {"zone UTC JSON", json.SetTimeZone(ctx, "UTC"), "invalid argument, UTC"},
      {"zone UTC CGI", cgi.SetTimeZone(ctx, "UTC"), "invalid argument, UTC"},
      {"zone case", cgi.SetTimeZone(ctx, "europe/paris"), "invalid argument, europe/paris"},
      {"role 0", cgi.SetUser(ctx, "op", "pw", ops::Role::None, ""), "invalid argument, invalid role"},
      {"role 6", cgi.SetUser(ctx, "op", "pw", static_cast<ops::Role>(6), ""), "invalid argument, invalid role"},
      {"Z 6", cgi.SetZStrength(ctx, static_cast<ops::ZStrength>(6)), "invalid argument, invalid Z strength"},
      {"Z 0", cgi.SetZStrength(ctx, ops::ZStrength::Unset), "invalid argument, invalid Z strength"},
      {"snapshot 0x0", Void(cgi.GetSnapshot(ctx, {0, 0})), "invalid argument, invalid picture size 0x0"},
      {"snapshot huge", Void(cgi.GetSnapshot(ctx, {100000, 100000})),
       "invalid argument, invalid picture size 100000x100000"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_TRUE(c.r.error().Is(ops::ErrInvalidArgument)) << c.name;
    EXPECT_EQ(c.r.error().Message(), c.text) << c.name;
  }
  EXPECT_TRUE(s.dev.Requests().empty());
}

TEST(OpsClient, NewClientRefusesABadURLAndKeepsTheMask) {
  auto bad = ops::NewClient(ctx, "root", "pass", "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ops::ErrInvalidArgument)) << bad.error().Message();

  // Detection failures and an empty mask.
  Scripted s;
  s.answer = [](const Seen&) { return hc::MakeResponse(404, ""); };
  auto none = ops::NewClientFromFetch(ctx, s.client);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "device not supported");
  s.answer = [](const Seen&) { return hc::MakeResponse(503, ""); };
  auto failed = ops::NewClientFromFetch(ctx, s.client);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ops::ErrUnexpectedDeviceResponse));
  EXPECT_FALSE(failed.error().Is(fetch::ErrUnexpectedResponse));
  EXPECT_TRUE(failed.error().Message().starts_with("unexpected response, unexpected response, 503")) << failed.error().Message();
  EXPECT_EQ(ops::DefaultHeaders().at("Vexo-Orig-sw"), "true");
}

TEST(Roles, AccountsAndJSONForms) {
  struct Case {
    std::vector<std::string> groups;
    ops::Role role;
  } accounts[] = {
      {{"admin", "operator", "viewer"}, ops::Role::Admin},
      {{"admin", "operator", "ptz", "viewer"}, ops::Role::Admin},
      {{"operator", "ptz", "viewer"}, ops::Role::ViewerOperatorPTZ},
      {{"operator", "viewer"}, ops::Role::ViewerOperator},
      {{"ptz", "viewer"}, ops::Role::ViewerPTZ},
      {{"viewer"}, ops::Role::Viewer},
      {{"admin"}, ops::Role::None},
      {{"admin", "operator", "ptz"}, ops::Role::None},
      {{}, ops::Role::None},
  };
  for (const auto& a : accounts) {
    ops::User u = ops::toUser(quira::Account{"bob", a.groups});
    EXPECT_EQ(u.Role, a.role) << nw::Sprint(a.groups);
    EXPECT_EQ(u.Username, "bob");
    EXPECT_TRUE(u.Password.empty() && u.Comment.empty());
  }

  EXPECT_EQ(ops::String(ops::Role::ViewerOperatorPTZ), "viewer:operator:ptz");
  EXPECT_EQ(ops::String(static_cast<ops::Role>(9)), "");
  EXPECT_EQ(nw::Must(ops::MarshalJSON(ops::Role::Admin)), "\"viewer:operator:admin:ptz\"");
  EXPECT_EQ(ops::MarshalJSON(ops::Role::None).error().Message(), "invalid Sgrp");
  struct Raw {
    std::string token;
    std::optional<ops::Role> role;
  } raws[] = {
      {R"("viewer")", ops::Role::Viewer},
      {R"("viewer:operator:admin:ptz")", ops::Role::Admin},
      {R"("viewer ")", std::nullopt},
      {R"(" viewer")", std::nullopt},
      {R"("\u0076iewer")", std::nullopt},
      {R"("Viewer")", std::nullopt},
      {"viewer", std::nullopt},
      {"null", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& r : raws) {
    ops::Role got = ops::Role::None;
    auto ok = ops::UnmarshalJSON(r.token, got);
    if (r.role) {
      ASSERT_TRUE(ok) << r.token;
      EXPECT_EQ(got, *r.role) << r.token;
    } else {
      ASSERT_FALSE(ok) << r.token;
      EXPECT_EQ(ok.error().Message(), "invalid Sgrp") << r.token;
    }
  }
}

TEST(ValueForms, ZStrengthCodecAndResolution) {
  EXPECT_EQ(ops::DeviceValue(ops::ZStrength::High), "30");
  EXPECT_EQ(ops::String(ops::ZStrength::Higher), "higher");
  EXPECT_EQ(nw::Must(ops::MarshalJSON(ops::ZStrength::Extreme)), "\"extreme\"");
  EXPECT_EQ(ops::MarshalJSON(static_cast<ops::ZStrength>(6)).error().Message(), "invalid Z strength");
  ops::ZStrength z{};
  EXPECT_TRUE(ops::UnmarshalJSON(R"("medium")", z));
  EXPECT_EQ(z, ops::ZStrength::Medium);
  EXPECT_EQ(ops::UnmarshalJSON(R"("HIGH")", z).error().Message(), "invalid Z strength");

  EXPECT_EQ(nw::Must(ops::MarshalJSON(ops::Videocodec::H265)), "\"h265\"");
  EXPECT_EQ(ops::MarshalJSON(ops::Videocodec::Unset).error().Message(), "invalid videocodec");
  ops::Videocodec v{};
  EXPECT_TRUE(ops::UnmarshalJSON(R"("jpeg")", v));
  EXPECT_EQ(v, ops::Videocodec::JPEG);
  EXPECT_EQ(ops::UnmarshalJSON(R"("mjpeg")", v).error().Message(), "invalid videocodec");

  EXPECT_EQ(ops::MarshalJSON(ops::Resolution{1280, 720}), "\"1280x720\"");
  struct Case {
    std::string raw;
    std::optional<ops::Resolution> want;
    std::string error;
  } cases[] = {
      {R"("1280x720")", ops::Resolution{1280, 720}, ""},
      {R"(""640x480"")", ops::Resolution{640, 480}, ""},
      {"1920x1080", ops::Resolution{1920, 1080}, ""},
      {"1280", std::nullopt, "expected format: WxH"},
      {"null", std::nullopt, "expected format: WxH"},
      {R"("12 x7")", std::nullopt, "strconv.Atoi: parsing \"12 \": invalid syntax"},
      {R"("x")", std::nullopt, "strconv.Atoi: parsing \"\": invalid syntax"},
      {R"("1x2x3")", std::nullopt, "strconv.Atoi: parsing \"2x3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    ops::Resolution r;
    auto ok = ops::UnmarshalJSON(c.raw, r);
    if (c.want) {
      ASSERT_TRUE(ok) << c.raw << ": " << ok.error().Message();
      EXPECT_EQ(r, *c.want) << c.raw;
    } else {
      ASSERT_FALSE(ok) << c.raw;
      EXPECT_EQ(ok.error().Message(), c.error) << c.raw;
    }
  }
}

TEST(StreamSettings, ParametersText) {
  ops::Settings s{.Resolution = {1280, 720}, .FPS = 25, .Compression = 30, .Videocodec = ops::Videocodec::H264};
  EXPECT_EQ(ops::toParameters(s), "compression=30&fps=25&mirror=0&resolution=1280x720&videocodec=h264");
  EXPECT_EQ(ops::toParameters(ops::Settings{.Mirror = true}), "compression=0&fps=0&mirror=1&resolution=0x0&videocodec=");
  EXPECT_EQ(nw::Must(ops::parseSettings(ops::toParameters(s))), (ops::Settings{s.Resolution, 25, 30, false, s.Videocodec}));

  auto read = nw::Must(ops::parseSettings("fps=15&mirror=1&resolution=640x480&videocodec=h265&compression=20&zipstream=on"));
  EXPECT_EQ(read, (ops::Settings{{640, 480}, 15, 20, true, ops::Videocodec::H265}));
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"", ""},
      {"fps&mirror=0&=x", ""},
      {"fps=10&fps=12", ""},
      {"mirror=yes", ""},
      {"videocodec=mjpeg", "invalid videocodec"},
      {"videocodec=", "invalid videocodec"},
      {"resolution=640", "invalid resolution"},
      {"resolution=640xabc", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"fps=ten", "strconv.Atoi: parsing \"ten\": invalid syntax"},
      {"compression=%33%30", "strconv.Atoi: parsing \"%33%30\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ops::parseSettings(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(nw::Must(ops::parseSettings("fps=10&fps=12")).FPS, 12);
  EXPECT_EQ(nw::Must(ops::parseSettings("mirror=yes")).Mirror, std::optional<bool>(false));
}

TEST(StreamProfiles, FromParameterGroups) {
  std::map<std::string, std::string> params = {{"root.StreamProfile.MaxGroups", "26"}};
  for (int n = 0; n < 12; ++n) {
    std::string g = "root.StreamProfile.S" + std::to_string(n);
    params[g + ".Name"] = "P" + std::to_string(n);
    params[g + ".Description"] = "group " + std::to_string(n);
    params[g + ".Parameters"] = "fps=" + std::to_string(n + 1) + "&resolution=640x480&videocodec=h264";
  }
  auto profiles = nw::Must(ops::toStreamProfiles(params));
  ASSERT_EQ(profiles.size(), 12u);
  const auto& ten = profiles[10];
  EXPECT_EQ(ten.Name, "P10");
  EXPECT_EQ(ten.ParamGroup, 10);
  EXPECT_EQ(ten.Description, "group 10");
  EXPECT_EQ(ten.Settings.FPS, 11);
  EXPECT_EQ(ten.Settings.Resolution, (ops::Resolution{640, 480}));

  auto bad = ops::toStreamProfiles({{"root.StreamProfile.Sx.Name", "P"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "strconv.Atoi: parsing \"x\": invalid syntax");
  auto badParams = ops::toStreamProfiles({{"root.StreamProfile.S1.Parameters", "videocodec=vp9"}});
  ASSERT_FALSE(badParams);
  EXPECT_EQ(badParams.error().Message(), "invalid videocodec");
}

TEST(Resolutions, ClosestAndParse) {
  using R = ops::Resolution;
  struct Case {
    R wanted;
    std::vector<R> supported;
    R want;
  } cases[] = {
      {{80, 60}, {{160, 90}, {320, 240}, {1920, 1080}}, {160, 90}},
      {{80, 60}, {{1920, 1080}, {80, 60}, {160, 90}}, {80, 60}},
      {{100, 100}, {{50, 100}, {100, 50}}, {50, 100}},
      {{100, 100}, {{100, 50}, {50, 100}}, {100, 50}},
      {{1000, 560}, {{1920, 1080}, {1280, 720}, {1024, 576}, {800, 450}}, {1024, 576}},
      {{1, 1}, {{1LL << 40, 1LL << 40}, {2, 2}}, {2, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nw::Must(ops::closestSupportedResolution(c.wanted, c.supported)), c.want) << c.want.String();
  EXPECT_EQ(ops::closestSupportedResolution({1, 1}, {}).error().Message(), "expected at least 1 supported resolution");

  EXPECT_EQ(nw::Must(ops::parseResolutions({"160x90", "320x240"})), (std::vector<R>{{160, 90}, {320, 240}}));
  auto blank = ops::parseResolutions(nw::Split("160x90, 320x240", ","));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "strconv.Atoi: parsing \" 320\": invalid syntax");
  EXPECT_EQ(ops::parseResolution("640").error().Message(), "strconv.Atoi: parsing \"\": invalid syntax");
}

TEST(NetworkIdentity, FromSettings) {
  auto iface = [](std::string name, std::string type, std::string bridge,
                  std::vector<std::pair<std::string, std::string>> addresses) {
    quira::NetworkInterface i;
    i.Name = std::move(name);
    i.Type = std::move(type);
    i.PartOfBridge = std::move(bridge);
    for (auto& [a, scope] : addresses) i.IPv4.Addresses.push_back({.Address = a, .PrefixLength = 24, .Broadcast = "", .Origin = "dhcp", .Scope = scope});
    i.IPv6.Addresses.push_back({.Address = "2001:db8::1", .PrefixLength = 64, .Broadcast = "", .Origin = "", .Scope = "global"});
    return i;
  };
  quira::NetworkInfo info;
  info.System.Hostname.Hostname = "cam";
  info.System.Resolver.NameServers = {"192.0.2.53"};
  struct Case {
    const char* name;
    std::vector<quira::NetworkInterface> devices;
    std::string iface, ip, error;
  } cases[] = {
      {"first", {iface("eth0", "wired", "", {{"192.0.2.7", "global"}}), iface("wlan0", "wireless", "", {{"192.0.2.8", "global"}})},
       "eth0", "192.0.2.7", ""},
      {"bridge", {iface("eth0", "wired", "br0", {}), iface("br1", "bridge", "", {{"192.0.2.6", "global"}}),
                  iface("br0", "bridge", "", {{"192.0.2.9", "global"}})},
       "br0", "192.0.2.9", ""},
      {"bridge not listed", {iface("eth0", "wired", "br0", {{"192.0.2.7", "global"}}), iface("br0", "wired", "", {})},
       "eth0", "192.0.2.7", ""},
      {"scopes", {iface("eth0", "wired", "", {{"169.254.1.1", "link"}, {"192.0.2.1", "global"}, {"192.0.2.2", "global"}, {"10.0.0.1", "site"}})},
       "eth0", "192.0.2.2", ""},
      {"unknown scope first", {iface("eth0", "wired", "", {{"192.0.2.3", "odd"}, {"127.0.0.1", "host"}})}, "eth0", "127.0.0.1", ""},
      {"no IPv4", {iface("eth0", "wired", "", {})}, "eth0", "", ""},
      {"bad address", {iface("eth0", "wired", "", {{"192.0.2.300", "global"}})}, "", "", "parse IP address: \"192.0.2.300\""},
      {"bad but outranked", {iface("eth0", "wired", "", {{"192.0.2.1", "global"}, {"junk", "link"}})}, "eth0", "192.0.2.1", ""},
      {"none", {}, "", "", "no network devices found"},
  };
  for (const auto& c : cases) {
    info.Devices = c.devices;
    auto r = ops::networkInfoFromSettings(info);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Interface, c.iface) << c.name;
    EXPECT_EQ(r->IPAddress.String(), c.ip) << c.name;
    EXPECT_EQ(r->IPAddress.IsValid(), !c.ip.empty()) << c.name;
    EXPECT_EQ(r->HostName, "cam");
    EXPECT_EQ(r->DNSServers, std::vector<std::string>{"192.0.2.53"});
  }
}

TEST(NetworkIdentity, IPAddressForms) {
  struct Case {
    std::string text, canonical;  // empty: refused
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"}, {"2001:DB8:0:0::1", "2001:db8::1"}, {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::", "::"},               {"192.0.2.07", ""},                  {"192.0.2", ""},
      {"fe80::1%eth0", ""},       {" 192.0.2.7", ""},                  {"", ""},
  };
  for (const auto& c : cases) {
    auto ip = ops::IPAddress::Parse(c.text);
    EXPECT_EQ(ip.has_value(), !c.canonical.empty()) << c.text;
    if (ip) {
      EXPECT_EQ(ip->String(), c.canonical) << c.text;
    }
  }
}

// The POSIX strings of the parameter implementation are what the installed
// tz database writes as the last line of each zone file.
TEST(TimeZones, TableMatchesTheTzDatabase) {
  const std::string dir = "/usr/share/zoneinfo/";
  if (!std::filesystem::exists(dir + "Europe/Paris")) NW_PEER_MISSING("tzdata is not installed");
  const auto& table = ops::TimeZoneTable();
  EXPECT_EQ(table.size(), 96u);
  std::vector<std::string> differing;
  for (const auto& [zone, posix] : table) {
    std::ifstream in(dir + std::string(zone), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string data = s.str();
    while (!data.empty() && data.back() == '\n') data.pop_back();
    std::string footer = data.substr(data.rfind('\n') + 1);
    if (!data.starts_with("TZif") || footer != posix)
      differing.push_back(std::string(zone) + ": table " + std::string(posix) + ", tzdata " + footer);
  }
  EXPECT_TRUE(differing.empty()) << nw::Join(differing, "\n");

  EXPECT_EQ(ops::PosixTimeZone("Etc/UTC"), std::optional<std::string_view>("UTC0"));
  EXPECT_EQ(ops::PosixTimeZone("Asia/Jerusalem"), std::optional<std::string_view>("IST-2IDT,M3.4.4/26,M10.5.0"));
  EXPECT_FALSE(ops::PosixTimeZone("UTC"));
  EXPECT_FALSE(ops::PosixTimeZone("Europe/Stockholm"));
}

TEST(Snapshot, Scaler) {
  ops::Image two;
  two.Width = 2;
  two.Height = 2;
  two.Channels = 1;
  two.Pixels = {0, 100, 200, 255};
  // One pixel in the middle of four: their mean.
  auto one = ops::resizeImage(two, {1, 1});
  EXPECT_EQ(one.Pixels, (std::vector<uint8_t>{139}));
  // The same size is the picture itself.
  auto same = ops::resizeImage(two, {2, 2});
  EXPECT_EQ(same.Pixels, two.Pixels);
  // Stretching keeps the edges.
  auto wide = ops::resizeImage(two, {4, 2});
  ASSERT_EQ(wide.Pixels.size(), 8u);
  EXPECT_EQ(wide.Pixels[0], 0);
  EXPECT_EQ(wide.Pixels[3], 100);
  EXPECT_EQ(wide.Pixels[4], 200);
  EXPECT_EQ(wide.Pixels[7], 255);
  EXPECT_EQ(wide.Pixels[1], 25);  // a quarter of the way
}

// What a device may answer instead of a picture: each is refused with the
// error kind of its step, and nothing crashes.
TEST(Snapshot, HostileAnswers) {
  std::string jpeg = MakeJPEG(160, 90);
  // The same picture claiming 8000 by 8000 pixels in its frame header.
  std::string huge = jpeg;
  size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t i : {sof + 5, sof + 7}) {
    huge[i] = static_cast<char>(8000 >> 8);
    huge[i + 1] = static_cast<char>(8000 & 0xFF);
  }
  struct Case {
    const char* name;
    std::string formats, resolutions, image;
    const nw::Error* kind;  // null: success
    std::string text;
  } cases[] = {
      {"scaled", "jpeg,mjpeg", "160x90,1920x1080", jpeg, nullptr, ""},
      {"no JPEG", "mjpeg,h264", "160x90", jpeg, &ops::ErrDeviceNotSupported.Bare(),
       "device not supported, image format JPEG not supported"},
      {"blank in list", "jpeg", "160x90, 320x240", jpeg, &ops::ErrFailedParsingResponse.Bare(), ""},
      {"empty list", "jpeg", "", jpeg, &ops::ErrFailedParsingResponse.Bare(), ""},
      {"HTML", "jpeg", "160x90", "<html>busy</html>", &ops::ErrFailedParsingResponse.Bare(),
       "failed parsing response, not a JPEG image"},
      {"empty", "jpeg", "160x90", "", &ops::ErrFailedParsingResponse.Bare(), ""},
      {"truncated header", "jpeg", "160x90", jpeg.substr(0, 20), &ops::ErrFailedParsingResponse.Bare(), ""},
      {"too many pixels", "jpeg", "160x90", huge, &ops::ErrFailedParsingResponse.Bare(),
       "failed parsing response, image size 8000x8000 out of range"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.answer = [&](const Seen& seen) {
      if (seen.URL.find("Properties.Image.Format") != std::string::npos)
        return hc::MakeResponse(200, "Properties.Image.Format=" + c.formats + "\n");
      if (seen.URL.find("Properties.Image.Resolution") != std::string::npos)
        return hc::MakeResponse(200, "Properties.Image.Resolution=" + c.resolutions + "\n");
      return hc::MakeResponse(200, c.image);
    };
    auto img = s.Ops(support::APIImageParams).GetSnapshot(ctx, {80, 60});
    if (c.kind == nullptr) {
      ASSERT_TRUE(img) << c.name << ": " << img.error().Message();
      EXPECT_EQ(img->Width, 80);
      EXPECT_EQ(img->Height, 60);
      EXPECT_EQ(s.Targets().back(), "GET /vexo-cgi/jpg/image.cgi?resolution=160x90");
      continue;
    }
    ASSERT_FALSE(img) << c.name;
    EXPECT_TRUE(img.error().Is(*c.kind)) << c.name << ": " << img.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(img.error().Message(), c.text) << c.name;
    }
  }
}

TEST(SetFPS, RefusalCarriesTheBounds) {
  Scripted s;
  bool definitions = true;
  s.answer = [&](const Seen& seen) {
    if (seen.URL.find("listdefinitions") != std::string::npos)
      return definitions ? hc::MakeResponse(200, Definitions("Image", "Stream", "FPS", "<int min=\"0\" max=\"30\"/>"))
                         : hc::MakeResponse(500, "");
    return hc::MakeResponse(200, "# Error: Error setting 'root.Image.I0.Stream.FPS' to '99'!\n");
  };
  auto r = s.Ops(support::APIImageParams).SetFPS(ctx, "99");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "# Error: Error setting 'root.Image.I0.Stream.FPS' to '99'!\n\nmust be in range 0 to 30");
  definitions = false;
  r = s.Ops(support::APIImageParams).SetFPS(ctx, "99");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "# Error: Error setting 'root.Image.I0.Stream.FPS' to '99'!\n");
}
