// The software-delivery client against a scripted cloud on a fake clock:
// the retry rule, the supported-apps cache, signing keys, the request of a
// batch and the desired apps made of the answer.

#include "deployment/deviceinfoprovider/handler.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace nw::deviceinfoprovider {
namespace {

namespace http = nw::httpclient;
using namespace std::chrono_literals;

// Passed to the handler as its AccessKey. Tests expect it as "key" in the request body and search
// every captured log message for it, so the text must be distinctive enough not to turn up in a
// log line by chance.
constexpr const char* kKey = "soft_SECRET1";

// Answers requests in memory from a script looked up by the last URL segment, and records each
// one. Requests can arrive on the thread Drive starts, so the round tripper and Calls() take the
// mutex; tests touch replies, seen and bodies without it, which is sound only while no call is
// running.
struct Cloud {
  struct Reply {
    // Tests fill a Reply by position, so the order status, body, fail matters: {404} sets just the
    // status, {0, "", true} a transport failure.
    int status = 200;
    std::string body{};
    bool fail = false;  // a transport failure
  };
  std::mutex mu;
  // Per path, the answers of the next calls (the last one repeats).
  std::map<std::string, std::vector<Reply>> replies;
  // A request adds one entry here and one to bodies. Tests clear seen but not bodies, so after a
  // clear the indexes no longer match; only back() still names the same request in both.
  std::vector<http::Request> seen;
  std::vector<std::string> bodies;

  std::shared_ptr<const http::Client> Client() {
    // The lambda keeps a pointer to this Cloud, so the Cloud must stay in place and outlive each
    // client made from it.
    auto t = http::RoundTripperFunc([this](http::Request& r) -> Result<http::Response> {
      std::string body;
      if (r.Body) {
        char buf[4096];
        for (;;) {
          // A read error ends the loop just as the end of the body does, so what was read up to
          // then is recorded.
          auto n = r.Body->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
      }
      std::lock_guard l(mu);
      // Copied field by field without Body, which the loop above has already consumed; its text is
      // kept in bodies instead.
      http::Request copy;
      copy.Method = r.Method;
      copy.URL = r.URL;
      copy.Header = r.Header;
      seen.push_back(copy);
      bodies.push_back(body);
      std::string path = r.URL.substr(r.URL.rfind('/'));
      // An unscripted path gets an empty list here and so a 404.
      auto& list = replies[path];
      if (list.empty()) return http::MakeResponse(404, "no reply");
      Reply rep = list.front();
      if (list.size() > 1) list.erase(list.begin());
      // Checked after the request is recorded, so failed attempts count in Calls() as well.
      if (rep.fail) return Err("dial tcp: connection refused");
      auto resp = http::MakeResponse(rep.status, rep.body);
      // Gives each status the fixed text that the expected errors quote, such as "403 Status".
      resp.Status = std::to_string(rep.status) + " Status";
      return resp;
    });
    return std::make_shared<http::Client>(t);
  }
  size_t Calls() {
    std::lock_guard l(mu);
    return seen.size();
  }
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler shares the fixture's clock, so Advance in a test ages its cache and fires its
    // retry timers.
    handler = std::make_unique<Handler>(Options{.Client = cloud.Client(),
                                                .DSDCloudBaseURL = "https://dsd.test/prod",
                                                .SiteID = "site-1",
                                                .OrgID = "org-1",
                                                .SiteVersion = "3.272.0",
                                                .NodewardTrack = "stable",
                                                .AccessKey = kKey,
                                                .Time = time});
  }
  // Runs f on its own thread and moves the clock on whenever it waits;
  // the number of waits is counted.
  template <class F>
  auto Drive(F f) {
    // The async policy is required: a deferred future never reports ready, so the loop below would
    // spin forever without running f.
    auto fut = std::async(std::launch::async, f);
    // The 1ms is real time and only sets the polling pace; the fake clock stands still unless a
    // timer is pending.
    while (fut.wait_for(1ms) != std::future_status::ready)
      if (time->PendingTimers() > 0) {
        // One step has to cover a whole retry wait for the count to be right. A timer longer than
        // 5s would still be pending at the next poll and be counted again.
        time->Advance(5s);
        ++waits;
      }
    return fut.get();
  }
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  // Declared before handler and therefore destroyed after it, because the handler's client points
  // into cloud.
  Cloud cloud;
  std::unique_ptr<Handler> handler;
  // Adds up over all Drive calls of a test, so it is reset before a second count.
  int waits = 0;
  const Context ctx = Context::Background();
};

std::string PublicKeyPEM(const std::string& gen) {
  // The redirect binds to the last command of the pipeline only; it keeps that command's chatter
  // out of the terminal, not out of the returned key text.
  return nwtest::Run(gen + " 2>/dev/null");
}

TEST_F(Client, RetriesUntilAFinalStatus) {
  // Four statuses that are retried, then 403, which ends the call: five requests with four waits
  // between them.
  cloud.replies["/get-pub-firmware-key"] = {{404}, {408}, {500}, {503}, {403, "{\"message\":\"no\"}"}};
  auto r = Drive([&] { return handler->FirmwarePublicKey(ctx, "g1"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected status 403 Status");
  EXPECT_EQ(cloud.Calls(), 5u);
  EXPECT_EQ(waits, 4);

  // A group the cloud does not know: five attempts, a wait after each.
  cloud.seen.clear();
  waits = 0;
  cloud.replies["/get-pub-firmware-key"] = {{404}};
  r = Drive([&] { return handler->FirmwarePublicKey(ctx, "unknown"); });
  EXPECT_EQ(r.error().Message(), "no public key exists for this camera group");
  EXPECT_EQ(cloud.Calls(), 5u);
  // One more than above, because the fifth 404 is also followed by a wait before the call gives
  // up.
  EXPECT_EQ(waits, 5);
  EXPECT_EQ(cloud.bodies.back(), "{\"cameraGroup\":\"unknown\"}");
  EXPECT_EQ(cloud.seen.back().Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(cloud.seen.back().Header.Get("X-Vexo-Pal-Site-Id"), "site-1");
  EXPECT_EQ(cloud.seen.back().Header.Get("X-Vexo-Pal-Org-Id"), "org-1");
  EXPECT_EQ(cloud.seen.back().Header.Get("X-Vexo-Pal-Site-Version"), "3.272.0");

  // Transport failures are retried too, and the last one is returned.
  cloud.seen.clear();
  cloud.replies["/get-pub-firmware-key"] = {{0, "", true}};
  r = Drive([&] { return handler->FirmwarePublicKey(ctx, "g1"); });
  EXPECT_NE(r.error().Message().find("failed to do request: "), std::string::npos);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos);
  EXPECT_EQ(cloud.Calls(), 5u);
}

TEST_F(Client, FirmwarePublicKeyAcceptsOnlyRSA2048AndUp) {
  if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  std::string rsa = PublicKeyPEM("openssl genrsa 2048 | openssl rsa -pubout");
  std::string weak = PublicKeyPEM("openssl genrsa 1024 | openssl rsa -pubout");
  std::string ec = PublicKeyPEM("openssl ecparam -name prime256v1 -genkey | openssl ec -pubout");
  // Stops here if key generation produced nothing, so that the cases below cannot fail for that
  // reason.
  ASSERT_NE(rsa.find("BEGIN PUBLIC KEY"), std::string::npos);
  // The block's label is not looked at.
  std::string relabelled = ReplaceAll(rsa, "PUBLIC KEY", "FIRMWARE KEY");
  // An empty error means the key must be accepted; otherwise error is the start of the expected
  // message. The last case has a well-formed frame around something that is no key, so it gets
  // past block decoding and fails in parsing.
  struct {
    std::string body, error;
  } cases[] = {
      {rsa, ""},
      {"text before\n" + relabelled, ""},
      {weak, "key is too short"},
      {ec, "key is of wrong type"},
      {"no pem here", "failed to decode pem block"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "failed to parse key: "},
  };
  for (const auto& c : cases) {
    cloud.replies["/get-pub-firmware-key"] = {{200, c.body}};
    nwtest::LogCapture cap;
    // Called without Drive: a 200 is not retried, so nothing has to move the clock even when the
    // key is rejected.
    auto key = handler->FirmwarePublicKey(ctx, "g1");
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(key->Bits(), 2048);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message().rfind(c.error, 0), 0u) << key.error().Message();
    }
    if (c.error == "failed to decode pem block") {
      EXPECT_EQ(cap.Find(log::LogLevel::Error, "Failed to decode pem block for camera group \"g1\": no pem here").size(),
                1u);
    }
  }
}

TEST_F(Client, SupportedApplicationsCacheAndFallback) {
  // Unreachable at first: five attempts, then the built-in list; the
  // next call asks again.
  cloud.replies["/get-supported-uvros"] = {{0, "", true}};
  nwtest::LogCapture cap;
  auto apps = Drive([&] { return handler->SupportedApplications(); });
  EXPECT_EQ(apps.size(), 28u);
  EXPECT_EQ(cloud.Calls(), 5u);
  EXPECT_EQ(cap.Find(log::LogLevel::Warn, "Failed to retrieve supported applications from cloud: ").size(), 1u);
  // The built-in list: three apps allow downgrade, two are prebundled.
  int downgrade = 0, prebundled = 0;
  // The flags add as 0 or 1, so each sum is the number of apps with that flag set.
  for (const auto& a : apps) downgrade += a.AllowDowngrade, prebundled += a.IsPrebundled;
  EXPECT_EQ(downgrade, 3);
  EXPECT_EQ(prebundled, 2);

  // A refusal with a JSON error object is no list: no retry, built-in list.
  cloud.seen.clear();
  cloud.replies["/get-supported-uvros"] = {{403, "{\"message\":\"Forbidden\"}"}};
  EXPECT_EQ(handler->SupportedApplications().size(), 28u);
  EXPECT_EQ(cloud.Calls(), 1u);

  cloud.seen.clear();
  // This call reaches the cloud at once, since falling back to the built-in list does not count as
  // a cached answer. The entries also show that an unknown field is ignored and that missing ones
  // are allowed.
  cloud.replies["/get-supported-uvros"] = {
      {200, R"([{"id":5,"name":"five","hidden":false,"allowDowngrade":true,"isPrebundled":false,"extra":1},
               {"id":7,"name":"seven"}])"}};
  apps = handler->SupportedApplications();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_TRUE(apps[0].AllowDowngrade);
  EXPECT_EQ(apps[1].Name, "seven");
  EXPECT_EQ(cloud.seen.at(0).Method, "GET");
  EXPECT_EQ(cloud.seen.at(0).URL, "https://dsd.test/prod/get-supported-uvros");
  // Younger than an hour: no call.
  time->Advance(59min);
  EXPECT_EQ(handler->SupportedApplications().size(), 2u);
  EXPECT_EQ(cloud.Calls(), 1u);
  // Older: a failed refresh keeps the stale list, and the next call tries
  // again.
  time->Advance(2min);
  // The list is now 61 minutes old. A 200 that does not parse counts as a failed refresh, and it
  // costs one request, without retries.
  cloud.replies["/get-supported-uvros"] = {{200, "not json"}};
  EXPECT_EQ(handler->SupportedApplications().size(), 2u);
  EXPECT_EQ(cloud.Calls(), 2u);
  cloud.replies["/get-supported-uvros"] = {{200, R"([{"id":9}])"}};
  EXPECT_EQ(handler->SupportedApplications().size(), 1u);
  // The clock has not moved since the failed refresh, so a third request shows that the failure
  // did not renew the list's age.
  EXPECT_EQ(cloud.Calls(), 3u);
}

types::InstalledApplication Installed(std::string name, std::string version, int id) {
  types::InstalledApplication a;
  a.Name = std::move(name);
  a.Version = std::move(version);
  a.ID = id;
  return a;
}

// Sets only the ID; Version stays empty, which is why such an entry later prints as "1@".
std::vector<types::DesiredApplication> DesiredIDs(std::vector<int> ids) {
  std::vector<types::DesiredApplication> out;
  for (int id : ids) {
    types::DesiredApplication d;
    d.ID = id;
    out.push_back(d);
  }
  return out;
}

DeviceWithPolicies Dev(std::string id, std::optional<std::string> hw, std::optional<std::string> fw,
                       std::vector<int> apps, std::optional<std::string> soc = std::nullopt) {
  DeviceWithPolicies d;
  d.Info.Device.DeviceID = std::move(id);
  d.Info.Device.HardwareID = std::move(hw);
  d.Info.Device.FirmwareVersion = std::move(fw);
  d.Info.Device.SystemOnChip = std::move(soc);
  // The IDs the policy asks for, kept in the given order and with duplicates, so tests can check
  // how the handler treats both.
  d.ApplicationPolicySettings = types::ApplicationDeploySetting{std::move(apps)};
  return d;
}

TEST_F(Client, RequestGroupsByModelAndVersion) {
  // A, B and D share model 2A1, the hardware ID up to the dot. A and D also share version 10.12,
  // so [5,7] and [5] merge into [5,7]; B's [7,5,7] becomes [7,5], first occurrence kept. C has
  // neither ID nor version and lands under empty names.
  std::vector<DeviceWithPolicies> batch = {Dev("A", "2A1.3", "10.12", {5, 7}, "artpec-8"),
                                           Dev("B", "2A1", "11.1", {7, 5, 7}), Dev("C", std::nullopt, std::nullopt, {}),
                                           Dev("D", "2A1.1", "10.12", {5})};
  batch.push_back(DeviceWithPolicies{});
  batch.back().Info.Device.HardwareID = "3B0";
  auto req = buildDeviceSwInfoRequest(batch, "stable", true);
  // Models appear in the order first met, not sorted, and socs lists only models for which a
  // device named a chip, here through A.
  EXPECT_EQ(JSONText(req), R"({"nwTrack":"stable","models":{"2A1":{"10.12":[5,7],"11.1":[7,5]},"":{"":[]},)"
                           R"("3B0":{"":[]}},"trackedVexoOS":true,"socs":{"2A1":"artpec-8"}})");

  // The body on the wire, read by jq: the key, one model, two versions.
  cloud.replies["/get-device-sw-info-v1"] = {{200, R"({"models":{}})"}};
  cloud.replies["/get-supported-uvros"] = {{200, "[]"}};
  std::vector<DeviceWithPolicies> two = {Dev("A", "2A1.3", "10.12", {5, 7}), Dev("B", "2A1", "11.1", {5, 7})};
  ASSERT_TRUE(handler->GetDeviceSwInfo(ctx, two));
  ASSERT_EQ(cloud.seen.at(0).URL, "https://dsd.test/prod/get-device-sw-info-v1");
  EXPECT_EQ(cloud.seen.at(0).Header.Get("Content-Type"), "application/json");
  if (!nwtest::HaveTool("jq")) NW_PEER_MISSING("jq is not installed");
  nwtest::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before jq
  // reads it.
  std::ofstream(dir.File("body.json")) << cloud.bodies.at(0);
  EXPECT_EQ(nwtest::Run("jq -c '[.key, .nwTrack, .trackedVexoOS, .models]' " + dir.File("body.json")),
            std::string("[\"") + kKey + "\",\"stable\",false,{\"2A1\":{\"10.12\":[5,7],\"11.1\":[5,7]}}]\n");
  // keys_unsorted keeps the order on the wire, so this pins the field order too.
  EXPECT_EQ(nwtest::Run("jq -r 'keys_unsorted | join(\",\")' " + dir.File("body.json")),
            "key,nwTrack,models,trackedVexoOS,socs\n");
  // No call for an empty batch.
  std::vector<DeviceWithPolicies> none;
  size_t calls = cloud.Calls();
  EXPECT_TRUE(handler->GetDeviceSwInfo(ctx, none));
  EXPECT_EQ(cloud.Calls(), calls);
}

TEST_F(Client, DesiredApplicationsFromTheAnswer) {
  cloud.replies["/get-supported-uvros"] = {{200, R"([{"id":7,"allowDowngrade":true},{"id":5}])"}};
  // Versions list string keys that are resolved through applicationMap. Two keys may carry the
  // same appId: k5new and k5old are both app 5, at 2.0 and 0.9.
  std::string answer = R"({"models":{"2A1":{"applications":{"10.12":["k5new","k7","k9"],"11.1":["k5old","k7"]},
                                           "firmwares":{"final":[]}}},
      "applicationMap":{"k5new":{"appId":5,"name":"five","version":"2.0","urlToBin":"https://dl/5","apiKeyToBin":"K",
                                 "hash":"h5","other":true},
                        "k5old":{"appId":5,"name":"five","version":"0.9"},
                        "k7":{"appId":7,"name":"seven","version":"1.0"},
                        "k9":{"appId":9,"name":"nine","version":"1.0"}},
      "firmwareMap":{}})";
  cloud.replies["/get-device-sw-info-v1"] = {{200, answer}};
  auto a = Dev("A", "2A1.3", "10.12", {7, 5});
  auto b = Dev("B", "2A1", "11.1", {5, 7});
  b.Info.Device.InstalledApplications = std::vector{Installed("five", "1.0", 5), Installed("seven", "3.0", 7)};
  auto c = Dev("C", "2A1", "12.0", {5});  // a version the answer does not list
  // Set beforehand to show that a device whose version is not listed keeps the desired apps it
  // had.
  c.Info.Device.DesiredApplications = DesiredIDs({1});
  auto d = Dev("D", "9Z9", "10.12", {5});  // a model the answer lacks
  std::vector<DeviceWithPolicies> batch = {a, b, c, d};
  nwtest::LogCapture cap;
  ASSERT_TRUE(handler->GetDeviceSwInfo(ctx, batch));
  auto ids = [](const DeviceWithPolicies& x) {
    std::vector<std::string> out;
    // An unset list and an empty one both print as "", so the check on batch[3] looks at the
    // optional itself.
    for (const auto& d : x.Info.Device.DesiredApplications.value_or(std::vector<types::DesiredApplication>{}))
      out.push_back(std::to_string(d.ID) + "@" + d.Version);
    return Join(out, " ");
  };
  // Sorted by ID whatever the orders; app 9 is not asked for.
  EXPECT_EQ(ids(batch[0]), "5@2.0 7@1.0");
  EXPECT_EQ((*batch[0].Info.Device.DesiredApplications)[0].URLToBin, "https://dl/5");
  EXPECT_EQ((*batch[0].Info.Device.DesiredApplications)[0].APIKeyToBin, "K");
  EXPECT_EQ((*batch[0].Info.Device.DesiredApplications)[0].Hash, "h5");
  // B runs 5 at 1.0 (offered 0.9: left out) and 7 at 3.0 (offered 1.0, but
  // 7 allows downgrade).
  EXPECT_EQ(ids(batch[1]), "7@1.0");
  EXPECT_EQ(ids(batch[2]), "1@");
  EXPECT_FALSE(batch[3].Info.Device.DesiredApplications);
  // The access key is in the body and nowhere in the log.
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find(kKey), std::string::npos) << m;
  // Passes if the URL was logged either quoted or bare; it fails only when neither form is found.
  EXPECT_FALSE(cap.Find(log::LogLevel::Debug, "Calling UVRO \"https://dsd.test/prod/get-device-sw-info-v1\"").empty() &&
               cap.Find(log::LogLevel::Debug, "Calling UVRO https://dsd.test/prod/get-device-sw-info-v1").empty());

  // An equal version is included; a key missing from applicationMap stops
  // the batch after the device that names it.
  cloud.replies["/get-device-sw-info-v1"] = {
      {200, R"({"models":{"2A1":{"applications":{"1.0":["k5","gone"]}}},
                "applicationMap":{"k5":{"appId":5,"version":"1.0"}}})"}};
  auto e = Dev("E", "2A1", "1.0", {5});
  e.Info.Device.InstalledApplications = std::vector{Installed("five", "1.0", 5)};
  auto f = Dev("F", "2A1", "1.0", {5});
  f.Info.Device.DesiredApplications = DesiredIDs({});
  std::vector<DeviceWithPolicies> second = {e, f};
  auto r = handler->GetDeviceSwInfo(ctx, second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "inconsistent app info response");
  // The call failed, yet E has been updated: after an error the batch may be partly changed.
  EXPECT_EQ(ids(second[0]), "5@1.0");
  EXPECT_EQ(ids(second[1]), "");
  EXPECT_EQ(cap.Find(log::LogLevel::Warn, "get-device-sw-info inconsistent app response. gone not found in applicationMap")
                .size(),
            1u);
}

TEST_F(Client, DeviceSwInfoFailures) {
  std::vector<DeviceWithPolicies> batch = {Dev("A", "2A1", "1.0", {5})};
  // An error body is quoted up to 4 KiB, never whole.
  cloud.replies["/get-device-sw-info-v1"] = {{403, "{\"message\":\"" + std::string(10000, 'e') + "\"}"}};
  auto r = handler->GetDeviceSwInfo(ctx, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("GetDeviceSwInfo status 403 Status: {\"message\":\"eee", 0), 0u);
  // The quoted part is exactly 4096 bytes of the more than 10000 sent, with no mark where it was
  // cut.
  EXPECT_EQ(r.error().Message().size(), std::string("GetDeviceSwInfo status 403 Status: ").size() + 4096);
  struct {
    std::string body, error;
  } cases[] = {
      {"not json", "unable to decode body: "},
      {"[]", "unable to decode body: json: cannot unmarshal array"},
      {R"({"models":{"2A1":{"applications":{"1.0":[5]}}}})", "unable to decode body: json: cannot unmarshal number"},
      {R"({"applicationMap":{"k":{"appId":"5"}}})", "unable to decode body: json: cannot unmarshal string into field appId"},
      {R"({"models":[]})", "unable to decode body: json: cannot unmarshal array into field models"},
  };
  // All of these arrive with status 200, so the errors come from decoding the body, not from the
  // status check.
  for (const auto& c : cases) {
    cloud.replies["/get-device-sw-info-v1"] = {{200, c.body}};
    auto e = handler->GetDeviceSwInfo(ctx, batch);
    ASSERT_FALSE(e) << c.body;
    EXPECT_EQ(e.error().Message().rfind(c.error, 0), 0u) << e.error().Message();
  }
}

TEST(Decode, StreamedAndCapped) {
  // Holds an unknown member with nested values, which must be skipped whole, and null entries,
  // which must still show up as present keys.
  std::string doc = R"({"x":[1,{"y":null}],"models":{"M":{"applications":{"1":["a","b"]},"firmwares":{"final":["f"]}},
                        "N":null},"applicationMap":{"a":{"appId":3,"name":"n","hash":"h"},"b":null}})";
  auto r = decodeDeviceSwInfo(doc);
  ASSERT_TRUE(r) << r.error().Message();
  // The result maps model to version to keys directly; the "applications" level of the document is
  // gone.
  EXPECT_EQ(r->models.at("M").at("1"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->models.contains("N"));
  EXPECT_EQ(r->applicationMap.at("a").appId, 3);
  EXPECT_EQ(r->applicationMap.at("a").hash, "h");
  EXPECT_TRUE(r->applicationMap.contains("b"));
  // One byte over the limit fails, the limit itself does not.
  EXPECT_TRUE(decodeDeviceSwInfo(doc, doc.size()));
  auto over = decodeDeviceSwInfo(doc, doc.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("larger than"), std::string::npos);
  // A second value after the document is an error, even though the first one is complete.
  EXPECT_FALSE(decodeDeviceSwInfo(doc + " {}"));
}

}  // namespace
}  // namespace nw::deviceinfoprovider
