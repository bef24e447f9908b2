// Reading device configuration files: keys in any letter case at every
// level (an exact one wins), the value forms of the table, nulls, the size
// bound, and files that must apply nothing.
#include <gtest/gtest.h>

#include "deviceapi/deviceops/fake_device.hpp"
#include "deviceapi/deviceops/recovery.hpp"

namespace ops = nw::deviceops::ops;
namespace recovery = nw::deviceops::recovery;
namespace fetch = nw::deviceops::fetch;

TEST(DeviceConfig, KeysInAnyCaseAtEveryLevel) {
  auto c = recovery::ParseDeviceConfig(R"({
    "fps": "25",
    "NTPMODE": {"servers": ["a", null, "b"], "dHcP": true},
    "textoverlay": {"TEXT": "Hi", "textcolor": 2, "TextBackgroundColor": 3, "textOutlineColor": 9, "position": 6, "fontsize": 20},
    "timeZone": "Etc/UTC",
    "streamprofiles": [{"NAME": "p", "settings": {"RESOLUTION": "640x480", "fps": 10, "COMPRESSION": 30, "mirror": true,
                        "videoCodec": "h265"}, "ParamGroup": 7}, null],
    "USERS": [{"username": "u", "PASSWORD": "pw", "role": "viewer:ptz", "comment": "c"}],
    "zstrength": "low",
    "RESOLUTION": "1x2",
    "somethingElse": [1, 2, 3]
  })");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->FPS, std::optional<std::string>("25"));
  ASSERT_TRUE(c->NTPMode);
  EXPECT_TRUE(c->NTPMode->DHCP);
  EXPECT_FALSE(c->NTPMode->Disable);
  EXPECT_EQ(c->NTPMode->Servers, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(c->TextOverlay);
  EXPECT_EQ(c->TextOverlay->Text, "Hi");
  EXPECT_EQ(c->TextOverlay->TextColor, ops::TextOverlayColor::Red);
  EXPECT_EQ(c->TextOverlay->TextBackgroundColor, ops::TextOverlayColor::SemiTransparent);
  EXPECT_EQ(static_cast<int>(c->TextOverlay->TextOutlineColor), 9);  // the operation writes it as nothing
  EXPECT_EQ(c->TextOverlay->Position, ops::TextOverlayPosition::TopRight);
  EXPECT_EQ(c->TextOverlay->FontSize, 20);
  EXPECT_EQ(c->Timezone, std::optional<std::string>("Etc/UTC"));
  ASSERT_TRUE(c->StreamProfiles);
  ASSERT_EQ(c->StreamProfiles->size(), 2u);
  EXPECT_EQ((*c->StreamProfiles)[0],
            (ops::StreamProfile{"p", "", {{640, 480}, 10, 30, true, ops::Videocodec::H265}, 0}));  // ParamGroup not read
  EXPECT_EQ((*c->StreamProfiles)[1], ops::StreamProfile{});
  ASSERT_TRUE(c->Users);
  EXPECT_EQ((*c->Users)[0], (ops::User{"u", "pw", ops::Role::ViewerPTZ, "c"}));
  EXPECT_EQ(c->ZStrength, std::optional<ops::ZStrength>(ops::ZStrength::Low));
  EXPECT_EQ(c->Resolution, std::optional<ops::Resolution>(ops::Resolution{1, 2}));
}

TEST(DeviceConfig, FilesAndTheirReading) {
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: it reads
    std::function<bool(const recovery::DeviceConfig&)> check = nullptr;
  } cases[] = {
      {"empty object", "{}", "", [](const auto& c) { return !c.FPS && !c.Users && !c.ZStrength && !c.StreamProfiles; }},
      {"null file", "null", "", [](const auto& c) { return !c.NTPMode && !c.Resolution; }},
      {"nulls are absent", R"({"FPS": null, "ZStrength": null, "Resolution": null, "Users": null, "NTPMode": null})", "",
       [](const auto& c) { return !c.FPS && !c.ZStrength && !c.Resolution && !c.Users && !c.NTPMode; }},
      {"empty lists are present", R"({"Users": [], "StreamProfiles": []})", "",
       [](const auto& c) { return c.Users && c.Users->empty() && c.StreamProfiles && c.StreamProfiles->empty(); }},
      {"exact key wins", R"({"fps": "20", "FPS": "10", "Fps": "30"})", "", [](const auto& c) { return c.FPS == "10"; }},
      {"exact key wins when null", R"({"fps": "20", "FPS": null})", "", [](const auto& c) { return !c.FPS; }},
      {"duplicate key: the later", R"({"FPS": "20", "FPS": "10"})", "", [](const auto& c) { return c.FPS == "10"; }},
      {"ambiguous case", R"({"fps": "20", "Fps": "30"})", "json: members \"Fps\" and \"fps\" both name field \"FPS\""},
      {"ambiguous nested", R"({"NTPMode": {"dhcp": true, "Dhcp": false}})",
       "json: members \"Dhcp\" and \"dhcp\" both name field \"DHCP\""},
      {"not JSON", "FPS=25", "parse error at line 1, column 1: syntax error"},
      {"empty file", "", "unexpected end of JSON input"},
      {"a list", "[]", "json: cannot unmarshal array into a device configuration"},
      {"Z strength upper case", R"({"ZStrength": "HIGH"})", "invalid Z strength"},
      {"Z strength as a number", R"({"ZStrength": 3})", "invalid Z strength"},
      {"role not exact", R"({"Users": [{"Username": "u", "Role": "Viewer"}]})", "invalid Sgrp"},
      {"role escaped", R"({"Users": [{"Username": "u", "Role": "viewer\u003aptz"}]})", "", nullptr},
      {"role null", R"({"Users": [{"Username": "u", "Role": null}]})", "invalid Sgrp"},
      {"role deep", R"({"Users": [{"Role": )" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
       "invalid Sgrp"},
      {"codec unknown", R"({"StreamProfiles": [{"Settings": {"Videocodec": "vp9"}}]})", "invalid videocodec"},
      {"codec null", R"({"StreamProfiles": [{"Settings": {"Videocodec": null}}]})", "invalid videocodec"},
      {"resolution without x", R"({"Resolution": "1280"})", "expected format: WxH"},
      {"resolution as a number", R"({"Resolution": 1280})", "expected format: WxH"},
      {"resolution with blanks", R"({"Resolution": "1280 x 720"})", "strconv.Atoi: parsing \"1280 \": invalid syntax"},
      {"FPS as a number", R"({"FPS": 25})", "json: cannot unmarshal number into a value of type string"},
      {"font size a fraction", R"({"TextOverlay": {"FontSize": 1.5}})",
       "json: cannot unmarshal number into field \"FontSize\" of type integer"},
      {"profiles not a list", R"({"StreamProfiles": {"Name": "p"}})",
       "json: cannot unmarshal object into field \"StreamProfiles\" of type array"},
      {"user not an object", R"({"Users": ["root"]})", "json: cannot unmarshal string into field \"Users\" of type object"},
      {"mirror a text", R"({"StreamProfiles": [{"Settings": {"Mirror": "yes"}}]})",
       "json: cannot unmarshal string into a value of type bool"},
  };
  for (const auto& c : cases) {
    auto r = recovery::ParseDeviceConfig(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      if (c.check) {
        EXPECT_TRUE(c.check(*r)) << c.name;
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().Message();
    }
  }
  // The escaped role reads as its text (the decoder has no raw token).
  EXPECT_EQ((*nw::Must(recovery::ParseDeviceConfig(R"({"Users": [{"Role": "viewer\u003aptz"}]})")).Users)[0].Role,
            ops::Role::ViewerPTZ);

  std::string big = R"({"Unknown": ")" + std::string(recovery::kMaxFileData, 'x') + R"("})";
  auto tooBig = recovery::ParseDeviceConfig(big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "file data is larger than 1048576 bytes");
  std::string fits = R"({"FPS": "5", "Unknown": ")" + std::string(recovery::kMaxFileData - 40, 'x') + R"("})";
  EXPECT_TRUE(recovery::ParseDeviceConfig(fits));
}

// A file that does not read applies nothing and sends nothing.
TEST(Restore, UnreadableFileAppliesNothing) {
  deviceopstest::FakeDevice dev;
  dev.scheme = deviceopstest::FakeDevice::Scheme::None;
  fetch::Client fc{.BaseURL = "http://192.0.2.7/", .AuthTransport = std::make_shared<fetch::AuthTransport>(dev.Transport())};
  ops::Client client(fc, ~nw::deviceops::support::API{0});
  for (std::string file : {std::string(R"({"Timezone": "Etc/UTC", "ZStrength": "HIGH"})"), std::string("{"),
                           std::string(recovery::kMaxFileData + 1, ' ')}) {
    auto [outcome, err] = recovery::RestoreFromFileData(nw::Context::Background(), client, file);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Message().starts_with("failed to read fileData: ")) << err.error().Message();
    EXPECT_EQ(outcome, recovery::RestoreResult{});
  }
  EXPECT_TRUE(dev.Requests().empty());
  auto [outcome, err] = recovery::RestoreFromFileData(nw::Context::Background(), client, "{}");
  EXPECT_TRUE(err);
  EXPECT_EQ(outcome, recovery::RestoreResult{});
  EXPECT_TRUE(dev.Requests().empty());
}
