// The three software-delivery requests over a scripted transport and the
// fake clock: the retry table, the framing (headers, exact bodies, status
// texts, bounds), and the readers of the three answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "inventory/devicemodel/handler.hpp"
#include "inventory/devicemodel/pauses.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace dm = nw::devicemodel;
namespace hc = nw::httpclient;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* kSerialKey = "Qe7rLw2nZk9Xb4Tc6Vd1Hf8Jm3Sp5Ga0";
constexpr const char* kSwKey = "soft_p7qx2zd";

// Answers each attempt from a script (status, or 0 for a transport
// failure); the last entry repeats. Keeps every request.
struct Script {
  explicit Script(std::vector<std::pair<int, std::string>> a) : answers(std::move(a)) {}
  std::vector<std::pair<int, std::string>> answers;
  std::mutex mu;
  std::vector<hc::Request> seen;
  std::vector<std::string> bodies;
  size_t n = 0;

  std::shared_ptr<hc::RoundTripper> Transport() {
    return hc::RoundTripperFunc([this](hc::Request& r) -> nw::Result<hc::Response> {
      std::lock_guard l(mu);
      std::string body;
      if (r.Body) {
        char buf[4096];
        while (auto got = r.Body->Read(buf, sizeof buf)) {
          if (*got == 0) break;
          body.append(buf, *got);
        }
      }
      bodies.push_back(body);
      seen.push_back(r);
      auto [status, text] = answers[std::min(n++, answers.size() - 1)];
      if (status == 0) return nw::Err("connection refused");
      auto resp = hc::MakeResponse(status, text);
      resp.Status = std::to_string(status) + (status == 200 ? " OK" : " Something");
      return resp;
    });
  }
};

class Requests : public ::testing::Test {
 protected:
  std::shared_ptr<dm::Handler> Make(Script& s, const std::string& org = "org-1") {
    nw::types::Site site;
    site.ID = "site-1";
    if (!org.empty()) site.OrganizationID = org;
    auto client = std::make_shared<hc::Client>(s.Transport());
    return dm::Handler::NewHandler(nullptr, "https://dsd.test/prod", client, "experimental-owl", nullptr, site,
                                   {.Time = time, .SerialNumbersKey = kSerialKey, .DeviceSoftwareKey = kSwKey,
                                    .Version = "3.2.1"});
  }
  template <class F>
  int WithPauses(F f) {
    return nwtest::EndEveryPause(*time, f);
  }
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
};

TEST_F(Requests, RetryTable) {
  struct {
    const char* what;
    std::vector<std::pair<int, std::string>> answers;
    size_t attempts;
    int pauses;
    const char* result;  // prefix of the error, or "" for success
  } cases[] = {
      {"400 ends at once", {{400, "bad serials"}}, 1, 0, "getSnapiInfo status 400 Something: bad serials"},
      {"403 ends at once", {{403, "{\"message\":\"Forbidden\"}"}}, 1, 0, "getSnapiInfo status 403 Something: "},
      {"503 every time", {{503, "busy"}}, 5, 5, "getSnapiInfo status 503 Something: busy"},
      {"transport error every time", {{0, ""}}, 5, 5, "httpClient.Do error:Post \"https://dsd.test/prod/get-sn-info-v1\": "},
      {"404 then success", {{404, ""}, {200, R"({"salesUnitIds":{"S1":5}})"}}, 2, 1, ""},
      {"408 then success", {{408, ""}, {200, R"({"salesUnitIds":{"S1":5}})"}}, 2, 1, ""},
      {"500, 502, then success", {{500, ""}, {502, ""}, {200, R"({"salesUnitIds":{}})"}}, 3, 2, ""},
  };
  for (auto& c : cases) {
    Script s{c.answers};
    auto h = Make(s);
    nw::Result<nw::types::SalesUnitInfo> r = nw::Err("not run");
    int pauses = WithPauses([&] { r = h->GetSalesUnitIDs({"S1"}); });
    EXPECT_EQ(s.seen.size(), c.attempts) << c.what;
    EXPECT_EQ(pauses, c.pauses) << c.what;
    if (*c.result) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_THAT(r.error().Message(), StartsWith(c.result)) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
    }
    // Every attempt is a request of its own with the whole body.
    for (const auto& b : s.bodies) EXPECT_EQ(b, s.bodies[0]) << c.what;
  }
}

TEST_F(Requests, ThePausesEndWithTheContext) {
  Script s{{{503, ""}}};
  auto h = Make(s);
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::thread t([&, ctx = ctx] {
    auto r = h->cloudRequestWithRetry(ctx, "POST", "https://dsd.test/x", {}, "{}");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->StatusCode, 503);
  });
  ASSERT_TRUE(time->WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_EQ(s.seen.size(), 1u);
  // An address that is no URL ends before any attempt.
  auto bad = h->cloudRequestWithRetry(nw::Context::Background(), "POST", "dsd.test/x", {}, "{}");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("could not create http request \"dsd.test/x\": "));
  EXPECT_EQ(s.seen.size(), 1u);
}

TEST_F(Requests, ExactRequestsHeadersAndKeysNeverInErrorsOrLogs) {
  nwtest::LogCapture cap;
  Script s{{{400, std::string(10000, 'b')}}};
  auto h = Make(s);
  auto sn = h->GetSalesUnitIDs({"S1", "S2"});
  auto mi = h->GetModelInfoV2({"12", "7"});
  auto fw = h->GetFirmware({{"2A1.1", "11.9.60", "artpec-8"}, {"1C4", "10.12.1", ""}, {"2A1.3", "11.11.0", "artpec-9"}});
  ASSERT_EQ(s.bodies.size(), 3u);
  EXPECT_EQ(s.bodies[0], std::string(R"({"serialNumbers":["S1","S2"],"key":")") + kSerialKey + "\"}");
  EXPECT_EQ(s.bodies[1], R"({"salesUnitIds":["12","7"]})");
  // The later of two inputs of one major hardware ID counts.
  EXPECT_EQ(s.bodies[2], std::string(R"({"key":")") + kSwKey +
                             R"(","nwTrack":"experimental-owl","trackedVexoOS":false,)"
                             R"("models":{"1C4":{"10.12.1":[]},"2A1":{"11.11.0":[]}},"socs":{"1C4":"","2A1":"artpec-9"}})");
  const char* paths[] = {"https://dsd.test/prod/get-sn-info-v1", "https://dsd.test/prod/get-device-model-info-v2",
                         "https://dsd.test/prod/get-device-sw-info-v1"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = s.seen[i];
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.URL, paths[i]);
    EXPECT_EQ(r.Header.Get("X-Vexo-Pal-Site-Id"), "site-1");
    EXPECT_EQ(r.Header.Get("X-Vexo-Pal-Org-Id"), "org-1");
    EXPECT_EQ(r.Header.Get("X-Vexo-Pal-Site-Version"), "3.2.1");
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
  }
  // A status error quotes 4 KiB of the answer.
  ASSERT_FALSE(sn);
  EXPECT_EQ(sn.error().Message(), "getSnapiInfo status 400 Something: " + std::string(4096, 'b'));
  EXPECT_EQ(mi.error().Message(), "getModelInfoFromCloud status 400 Something: " + std::string(4096, 'b'));
  EXPECT_EQ(fw.error().Message(), "GetDeviceSwInfo status 400 Something: " + std::string(4096, 'b'));
  EXPECT_TRUE(cap.Has("Calling https://dsd.test/prod/get-device-model-info-v2"));
  EXPECT_TRUE(cap.Has("Calling FW https://dsd.test/prod/get-device-sw-info-v1"));
  for (const auto& m : cap.Messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr(kSerialKey)));
    EXPECT_THAT(m, ::testing::Not(HasSubstr(kSwKey)));
  }
  // No organisation: the header is sent empty.
  Script s2{{{400, ""}}};
  (void)Make(s2, "")->GetModelInfoV2({"1"});
  EXPECT_TRUE(s2.seen[0].Header.Has("X-Vexo-Pal-Org-Id"));
  EXPECT_EQ(s2.seen[0].Header.Get("X-Vexo-Pal-Org-Id"), "");
  auto none = Make(s2)->GetFirmware({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no hwids given");
}

TEST_F(Requests, AnswerBounds) {
  struct {
    const char* what;
    size_t size;
    int call;  // 0 serials, 1 model info, 2 firmware
    const char* error;
  } cases[] = {
      {"serial answer over 1 MiB", (1u << 20) + 1, 0, "http: response body too large"},
      {"model information over 307200 bytes", 307201, 1, "json decode error: "},
      {"model information of 307200 bytes is read", 307200, 1, nullptr},
  };
  for (const auto& c : cases) {
    // A JSON text of exactly the size.
    std::string text = c.call == 0 ? R"({"salesUnitIds":{}})" : "{}";
    text.insert(1, std::string(c.size - text.size(), ' '));
    Script s{{{200, text}}};
    auto h = Make(s);
    nw::Result<void> r;
    if (c.call == 0) {
      auto a = h->GetSalesUnitIDs({"S1"});
      if (!a) r = nw::Unexpected(a.error());
    } else {
      auto a = h->GetModelInfoV2({"1"});
      if (!a) r = nw::Unexpected(a.error());
    }
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
    }
  }
}

TEST(Readers, SalesUnitAnswerIsReadStrictly) {
  struct {
    const char* text;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"({"salesUnitIds":{"S1":12,"S2":7}})", nullptr},
      {R"({"salesUnitIds":{"S1":12},"requestId":"x"})", "json: unknown field \"requestId\""},
      {R"({"salesUnitIds":{"S1":"12"}})", "json: cannot unmarshal string into field salesUnitIds of type int"},
      {R"({"salesUnitIds":{"S1":1.5}})", "json: cannot unmarshal number into field salesUnitIds of type int"},
      {R"({"salesUnitIds":[1]})", "json: cannot unmarshal array into field salesUnitIds of type map[string]int"},
      {R"({"salesUnitIds":{"S1":12})", "invalid JSON at byte 26"},
      {R"({"salesUnitIds":{"S1":1e999}})", "invalid JSON: a number out of range"},
      {R"({"salesUnitIds":x})", "invalid JSON at byte 17"},
  };
  for (const auto& c : cases) {
    auto r = dm::decodeSalesUnitInfo(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->SalesUnitIDs.at("S1"), 12);
    }
  }
}

TEST(Readers, ModelInformationBecomesOneRecordPerUnit) {
  auto r = dm::decodeModelInfoV2(R"({
    "a": {"id": 12, "salesUnitName": "x", "productVariantId": 77, "productVariantName": "P7101 Bullet",
          "endOfLife": "2030-01-01", "endOfSupport": "2035-06-30", "more": [1, 2],
          "replacements": [{"id": 9001, "name": "P7201"}, {"id": 9002, "name": "P7202"}]},
    "b": {"id": 13, "replacements": []},
    "c": {"id": 14, "productVariantId": 0, "productVariantName": ""}})");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  const auto& a = r->at("12");
  EXPECT_EQ(a.SalesUnitID, "12");
  EXPECT_EQ(a.ModelName, std::optional<std::string>("P7101 Bullet"));
  EXPECT_EQ(a.ProductVariantID, std::optional<int>(77));
  EXPECT_EQ(a.EndOfSupport, std::optional<std::string>("2035-06-30"));
  EXPECT_EQ(a.ModelReplacement->Status, "OK");
  ASSERT_EQ(a.ModelReplacement->Replacements.size(), 2u);
  EXPECT_EQ(a.ModelReplacement->Replacements[0].ModelName, "P7201");
  EXPECT_EQ(a.ModelReplacement->Replacements[1].ProductID, 9002);
  for (const char* id : {"13", "14"}) {
    const auto& m = r->at(id);
    EXPECT_EQ(m.ModelReplacement->Status, "N/A");
    EXPECT_TRUE(m.ModelReplacement->Replacements.empty());
    // Always set, also when empty or zero.
    EXPECT_EQ(m.ModelName, std::optional<std::string>(""));
    EXPECT_EQ(m.ProductVariantID, std::optional<int>(0));
    EXPECT_EQ(m.EndOfLife, std::optional<std::string>(""));
    EXPECT_EQ(m.Version, 0u);
  }
  auto bad = dm::decodeModelInfoV2(R"({"a": {"id": "12"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into field id of type int");
}

TEST(Readers, FirmwareListsFromTheAnswer) {
  nwtest::LogCapture cap;
  auto answer = dm::decodeDeviceSwInfo(R"({
    "models": {"2A1": {"firmwares": {"final": ["f1", "nope", "f2"], "daily": {"main": "d1"}},
                        "applications": {"11.9.60": [1]}},
               "3B0": {"firmwares": {"final": [], "daily": {}}}},
    "firmwareMap": {
      "f1": {"firmwareId": 1, "firmwareVersion": "11.9.60", "track": "LTS_2024", "urlToBin": "https://dl.vexo.com/f1",
             "apiKeyToBin": "k1", "hash": "h1", "isLatest": false, "releaseNotesPath": "/n1"},
      "f2": {"firmwareId": 2, "firmwareVersion": "12.0.1", "track": "ACTIVE", "externalLtsName": "LTS 2026",
             "urlToBin": "https://downloads.vexo.com/f2", "isLatest": true},
      "d1": {"firmwareId": 3, "firmwareVersion": "12.1.0-beta", "urlToBin": "https://dl.vexo.com/d1"}},
    "applicationMap": {"1": {"appId": 1, "name": "app"}}})");
  ASSERT_TRUE(answer) << answer.error().Message();
  auto check = [](std::string_view url) { return nw::types::VerifyIsVexoHost(url); };
  auto r = dm::parseResponse({"2A1.1", "2A1.2", "3B0.5", "9Z9"}, *answer, check);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 3u);  // "9Z9" is not in the answer
  const auto& fw = r->at("2A1.1");
  ASSERT_EQ(fw.Final.size(), 2u);
  EXPECT_EQ(fw.Final[0].Track, "LTS_2024");
  EXPECT_EQ(fw.Final[0].APIKeyToBin, "k1");
  EXPECT_EQ(fw.Final[0].BuildStage, "final");
  EXPECT_EQ(fw.Final[1].Track, "LTS 2026");
  EXPECT_TRUE(fw.Final[1].IsLatest);
  EXPECT_EQ(fw.Daily.at("main").BuildStage, "daily");
  EXPECT_EQ(fw.Daily.at("main").Version, "12.1.0-beta");
  EXPECT_EQ(r->at("2A1.2").Final.size(), 2u);  // the same major hardware ID
  EXPECT_TRUE(r->at("3B0.5").Final.empty());
  EXPECT_TRUE(r->at("3B0.5").Daily.empty());
  // The key that the map lacks is logged once per hardware ID asked about.
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "malformed response key: nope does not exist in Firmware map").size(), 2u);

  // One download address on another host: nothing of the answer is used.
  auto foreign = *answer;
  foreign.firmwareMap["d1"].urlToBin = "https://dl.elsewhere.example/d1";
  auto f = dm::parseResponse({"3B0.5", "2A1.1"}, foreign, check);
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Message(), HasSubstr("dl.elsewhere.example"));

  auto bad = dm::decodeDeviceSwInfo(R"({"models": {"2A1": {"firmwares": {"final": "f1"}}}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into field final of type []string");
}

// The start-up's check takes the built-in domain and the endpoint table's
// download hosts (a simulated cloud on loopback), over https only.
TEST(DownloadHostVerifier, TheDomainAndTheTablesHosts) {
  auto check = dm::DownloadHostVerifier({"127.0.0.1", "downloads.example.net"});
  struct Case {
    std::string url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"https://dl.vexo.com/f1", true},
           {"https://127.0.0.1:4431/fixed/downloads/f.bin", true},
           {"https://downloads.example.net/f", true},
           {"https://eu.downloads.example.net/f", true},
           {"http://127.0.0.1:4431/fixed/downloads/f.bin", false},
           {"https://127.0.0.2/f", false},
           {"https://example.net/f", false},
       }) {
    auto r = check(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
  }
  // A refusal names the built-in domain's rule.
  EXPECT_EQ(check("https://dl.elsewhere.example/x").error().Message(),
            nw::types::VerifyIsVexoHost("https://dl.elsewhere.example/x").error().Message());
  // Without hosts it is the built-in check.
  EXPECT_FALSE(dm::DownloadHostVerifier({})("https://127.0.0.1/f"));
}

}  // namespace
