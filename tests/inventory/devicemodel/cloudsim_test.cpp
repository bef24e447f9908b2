// The three requests against the simulated software-delivery service over
// TLS, trusted through the settings file it writes: the bodies as sent
// (member order and sorted maps, read by jq and Python's json), the site's
// headers, the answers, every fault mode per path, and the stored records
// read by the sqlite3 tool and Python's msgpack with no download key in
// the clear.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "host/cloudenv/table.hpp"
#include "httpclient/curl_transport.hpp"
#include "inventory/devicemodel/handler.hpp"
#include "inventory/devicemodel/pauses.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace dm = nw::devicemodel;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Sends the handler's requests through the curl client over TLS to one simulated service shared by
// the whole suite, and compares the requests recorded there, the values or errors returned and the
// stored rows with the data in Config. SetUp forgets earlier requests and faults, then loads the
// settings file the simulator wrote; the base address, trust anchors and API keys come from that
// table, so it must be loaded before Make builds a handler. Pauses between attempts wait on the
// fake clock, which WithPauses moves and counts, whereas the client's time-out runs in real time.
constexpr const char* kDownloadKey = "dl-key-7c1f3e9a55";

// The parts refer to one another by key: a firmware list names entries of firmwareMap, so "2A1"
// with "fw-11" and "fw-12" yields two final versions, and a serial's unit number leads to its
// modelInfo row. "1C4" is known but has empty lists, unlike an ID that is absent. json::array() is
// spelled out because bare braces would not make an array.
json Config() {
  return {{"modules",
           {{"softwaredelivery",
             {{"salesUnits", {{"S1", 101}, {"S2", 102}}},
              {"modelInfo",
               {{"101", {{"id", 101}, {"salesUnitName", "P7101 EU"}, {"productVariantId", 55},
                         {"productVariantName", "VEXO P7101 Bullet"}, {"endOfLife", "2030-01-01"},
                         {"endOfSupport", "2035-01-01"},
                         {"replacements", json::array({{{"id", 9001}, {"name", "P7201"}}, {{"id", 9002}, {"name", "P7202"}}})}}},
                {"102", {{"id", 102}, {"productVariantName", "VEXO P7102 Dome"}, {"replacements", json::array()}}}}},
              {"firmware",
               {{"2A1", {{"final", {"fw-11", "fw-12"}}, {"daily", {{"main", "fw-d"}}}}},
                {"1C4", {{"final", json::array()}, {"daily", json::object()}}}}},
              {"firmwareMap",
               {{"fw-11", {{"firmwareId", 11}, {"firmwareVersion", "11.9.60"}, {"track", "ACTIVE"},
                           {"externalLtsName", "LTS 2024"}, {"urlToBin", "https://dl.vexo.com/fw-11.bin"},
                           {"apiKeyToBin", kDownloadKey}, {"hash", "abc"}, {"isLatest", false},
                           {"releaseNotesPath", "/notes/11"}}},
                {"fw-12", {{"firmwareId", 12}, {"firmwareVersion", "12.0.1"}, {"track", "ACTIVE"},
                           {"urlToBin", "https://dl.vexo.com/fw-12.bin"}, {"apiKeyToBin", kDownloadKey},
                           {"isLatest", true}}},
                {"fw-d", {{"firmwareId", 13}, {"firmwareVersion", "12.1.0"}, {"track", "DAILY"},
                          {"urlToBin", "https://dl.vexo.com/fw-d.bin"}}}}},
              {"applications", {{"2A1", {{"77", {"app-77"}}}}}},
              {"applicationMap", {{"app-77", {{"appId", 77}, {"name", "MotionGuard"}, {"version", "4.2"}}}}}}}}}};
}

// The simulator lives as long as the suite, while the store, clock and handler are new for each
// test.
class DSDCloudSim : public nwtest::TypesStore {
 protected:
  static void SetUpTestSuite() { cloud = new nw::testing::CloudSim({.config = Config()}); }
  static void TearDownTestSuite() { delete cloud; }

  void SetUp() override {
    TypesStore::SetUp();
    // Requests and faults stay in the shared simulator, so leftovers of the previous test would
    // spoil counts and answers here.
    cloud->ClearRequests();
    cloud->Control("DELETE", "/control/softwaredelivery/faults");
    auto t = nw::cloudenv::LoadFile(cloud->SettingsFile());
    ASSERT_TRUE(t) << t.error().Message();
    table = *t;
    handler = Make(230s);
  }
  // Builds a handler from the loaded table with a time-out chosen by the caller. The cloud client
  // supplies only its transport, which trusts the simulator's certificates; wrapping that in a new
  // Client sets the time-out.
  std::shared_ptr<dm::Handler> Make(std::chrono::nanoseconds timeout) {
    auto client = std::make_shared<nw::httpclient::Client>(
        nw::httpclient::Client(nw::httpclient::NewCloudClient(nullptr, {.ExtraRootCAsPEM = table.TrustAnchorsPEM()})
                                   .Transport(),
                               timeout));
    nw::types::Site site;
    site.ID = "site-77";
    site.OrganizationID = "org-9";
    return dm::Handler::NewHandler(
        db, *nw::cloudenv::GetDSDCloudBaseURL("prod", table), client, "beta", store, site,
        {.Time = time,
         .SerialNumbersKey = *table.APIKey(nw::cloudenv::key::DSDSerialNumbers, "prod"),
         .DeviceSoftwareKey = *table.APIKey(nw::cloudenv::key::DSDDeviceSoftware, "prod"),
         .Version = "4.5.6"});
  }
  // The requests since the last ClearRequests, in the order they arrived.
  json Recorded() { return cloud->Requests("softwaredelivery"); }
  void Fault(const json& f) { cloud->Control("POST", "/control/softwaredelivery/faults", f); }
  template <class F>
  int WithPauses(F f) {
    // A retrying call would stand still on the fake clock, so calls that may be retried run inside
    // this. The result is the number of pauses that were ended.
    return nwtest::EndEveryPause(*time, f);
  }
  // One ID with firmware, one that is known but has none, and one the simulator does not know: a
  // good answer therefore has two entries.
  std::vector<dm::DeviceSoftwareInfoInput> Inputs() {
    return {{"2A1.1", "11.9.60", "artpec-8"}, {"1C4.2", "10.12.1", ""}, {"9Z9", "1.0", "x"}};
  }

  static inline nw::testing::CloudSim* cloud = nullptr;
  nw::cloudenv::Table table;
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<dm::Handler> handler;
};

TEST_F(DSDCloudSim, BodiesAndHeadersAsSentReadByJqAndPython) {
  // Has to be set before the firmware request, where it appears as trackedVexoOS true.
  nw::dsddbsettings::saveDBSetting(*db, nw::dsddbsettings::kUseTrackedVexoOsKey, true);
  ASSERT_TRUE(handler->GetSalesUnitIDs({"S2", "S1", "S9"}));
  ASSERT_TRUE(handler->GetModelInfoV2({"102", "101"}));
  // Two of the three IDs share the major "2A1", so they fall into one member of the body. It
  // carries the values of the one listed later: version 11.9.60 and "artpec-8", not 11.11.0 and
  // "artpec-9".
  ASSERT_TRUE(handler->GetFirmware({{"2A1.3", "11.11.0", "artpec-9"}, {"1C4", "10.12.1", ""}, {"2A1.1", "11.9.60", "artpec-8"}}));
  json recs = Recorded();
  ASSERT_EQ(recs.size(), 3u);
  std::vector<std::string> paths;
  for (const auto& r : recs) {
    paths.push_back(r["path"]);
    std::map<std::string, std::string> h;
    // Header names are compared in lower case, as HTTP gives their case no meaning.
    for (const auto& f : r["headers"]) h[nw::ToLower(f[0].get<std::string>())] = f[1];
    EXPECT_EQ(h["x-vexo-pal-site-id"], "site-77");
    EXPECT_EQ(h["x-vexo-pal-org-id"], "org-9");
    EXPECT_EQ(h["x-vexo-pal-site-version"], "4.5.6");
    EXPECT_EQ(h["content-type"], "application/json");
    EXPECT_EQ(r["environment"], "prod");
    EXPECT_EQ(r["status"], 200);
  }
  EXPECT_THAT(paths, ElementsAre("/get-sn-info-v1", "/get-device-model-info-v2", "/get-device-sw-info-v1"));
  // The checks above need no outside tool and so have run already when jq is absent.
  if (!nwtest::HaveTool("jq")) NW_PEER_MISSING("jq is not installed");
  nwtest::TempDir tmp;
  // Member names as sent, in order, at every level, by jq and by Python.
  std::string want[] = {
      R"(["serialNumbers","key"])",
      R"(["salesUnitIds"])",
      R"(["key","nwTrack","trackedVexoOS","models","socs"])",
  };
  for (size_t i = 0; i < 3; ++i) {
    std::string file = tmp.File("b" + std::to_string(i) + ".json");
    // Writes the text as received. Taking it through this JSON type first would sort the members
    // and hide the order that is being checked.
    ASSERT_TRUE(nw::WriteFile(file, recs[i]["bodyText"].get<std::string>(), 0600));
    // keys_unsorted keeps the order in the file, where plain keys would sort it; Python's json
    // likewise keeps members as read.
    EXPECT_EQ(nwtest::Run("jq -c keys_unsorted " + nwtest::ShellQuote(file)), want[i] + "\n");
    EXPECT_EQ(nwtest::Run("/usr/bin/python3 -c 'import json,sys; print(json.dumps(list(json.load(open(sys.argv[1])).keys()), "
                          "separators=(\",\", \":\")))' " + nwtest::ShellQuote(file)),
              want[i] + "\n");
  }
  std::string sw = tmp.File("b2.json");
  // Here the maps must be sorted by major ID, "1C4" before "2A1", although the inputs came the
  // other way round.
  EXPECT_EQ(nwtest::Run("jq -c '[(.models|keys_unsorted), (.socs|keys_unsorted), .models[\"2A1\"], .socs, .nwTrack, .trackedVexoOS]' " +
                        nwtest::ShellQuote(sw)),
            R"([["1C4","2A1"],["1C4","2A1"],{"11.9.60":[]},{"1C4":"","2A1":"artpec-8"},"beta",true])"
            "\n");
  EXPECT_EQ(nwtest::Run("jq -r .key " + nwtest::ShellQuote(sw)),
            *table.APIKey(nw::cloudenv::key::DSDDeviceSoftware, "prod") + "\n");
  // An array keeps the caller's order: S2, S1, S9 is not sorted.
  EXPECT_EQ(nwtest::Run("jq -c .serialNumbers " + nwtest::ShellQuote(tmp.File("b0.json"))), "[\"S2\",\"S1\",\"S9\"]\n");
}

TEST_F(DSDCloudSim, AnswersBecomeRecords) {
  auto units = handler->GetSalesUnitIDs({"S1", "S2", "S9"});
  ASSERT_TRUE(units) << units.error().Message();
  // S9 is unknown to the simulator and is simply missing from the answer, as is unit 103 below.
  EXPECT_EQ(units->SalesUnitIDs, (std::map<std::string, int>{{"S1", 101}, {"S2", 102}}));
  auto info = handler->GetModelInfoV2({"101", "102", "103"});
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->size(), 2u);
  // The status follows from the replacements: "OK" for the two of unit 101, "N/A" for the empty
  // list of unit 102.
  EXPECT_EQ(info->at("101").ModelReplacement->Status, "OK");
  EXPECT_EQ(info->at("101").ModelReplacement->Replacements[1].ModelName, "P7202");
  EXPECT_EQ(info->at("101").ProductVariantID, std::optional<int>(55));
  EXPECT_EQ(info->at("102").ModelReplacement->Status, "N/A");
  nwtest::LogCapture cap;
  // Makes the answer name a firmware key that its map does not hold. The handler must warn and
  // skip that entry, yet still return the two good ones for "2A1.1".
  Fault({{"path", "/get-device-sw-info-v1"}, {"missingFinalKey", true}, {"times", 1}});
  auto fw = handler->GetFirmware(Inputs());
  ASSERT_TRUE(fw) << fw.error().Message();
  EXPECT_EQ(fw->size(), 2u);
  const auto& a = fw->at("2A1.1");
  ASSERT_EQ(a.Final.size(), 2u);
  // Track takes externalLtsName where the entry has one, as "fw-11" does; "fw-12" has none and
  // keeps its own track, ACTIVE.
  EXPECT_EQ(a.Final[0].Track, "LTS 2024");
  EXPECT_EQ(a.Final[0].APIKeyToBin, kDownloadKey);
  EXPECT_EQ(a.Final[1].Track, "ACTIVE");
  EXPECT_EQ(a.Daily.at("main").FirmwareID, 13);
  // A known ID without firmware still gets an entry with empty lists, whereas "9Z9" gets none.
  EXPECT_TRUE(fw->at("1C4.2").Final.empty());
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "malformed response key: missing-2A1 does not exist in Firmware map").size(), 1u);
  // The answer held the deployer's app part too.
  EXPECT_TRUE(Recorded().back()["status"] == 200);
}

TEST_F(DSDCloudSim, FaultsPerPath) {
  std::string snKey = *table.APIKey(nw::cloudenv::key::DSDSerialNumbers, "prod");
  // A pause follows every attempt that may be retried, the last one included: a lasting 503 gives
  // five attempts and five pauses, while a 404 sent twice gives three attempts and two pauses. A
  // 400 and an answer that cannot be decoded end the call after one attempt.
  struct {
    const char* what;
    json fault;
    int call;  // 0 serials, 1 model info, 2 firmware
    size_t attempts;
    int pauses;
    const char* error;  // prefix, "" for success, or a part with a leading '~'
  } cases[] = {
      {"400", {{"status", 400}}, 0, 1, 0, "getSnapiInfo status 400 Bad Request: {\"message\":\"simulated failure\"}"},
      {"503 every time", {{"status", 503}}, 1, 5, 5, "getModelInfoFromCloud status 503 Service Unavailable: "},
      {"404 twice", {{"status", 404}, {"times", 2}}, 2, 3, 2, ""},
      {"408 once", {{"status", 408}, {"times", 1}}, 0, 2, 1, ""},
      {"500 once", {{"status", 500}, {"times", 1}}, 0, 2, 1, ""},
      {"dropped connection every time", {{"close", true}}, 0, 5, 5, "httpClient.Do error:Post "},
      {"dropped once", {{"close", true}, {"times", 1}}, 1, 2, 1, ""},
      {"extra member", {{"extraMember", true}}, 0, 1, 0, "json: unknown field \"requestId\""},
      {"model information over its bound", {{"oversize", true}}, 1, 1, 0, "json decode error: "},
      {"firmware answer over its bound", {{"oversize", true}}, 2, 1, 0, "decode DeviceSwInfo: "},
      {"download address on another host", {{"foreignURL", true}}, 2, 1, 0, "~downloads.elsewhere.example"},
  };
  std::string paths[] = {"/get-sn-info-v1", "/get-device-model-info-v2", "/get-device-sw-info-v1"};
  for (auto& c : cases) {
    cloud->ClearRequests();
    // A fault without "times" stays in force, so each row has to remove the one before it.
    cloud->Control("DELETE", "/control/softwaredelivery/faults");
    json f = c.fault;
    // Ties the fault to the request under test.
    f["path"] = paths[c.call];
    Fault(f);
    // Carries only the error out of the lambda, since the three calls return different types; it
    // stays a success if none is set.
    nw::Result<void> r;
    int pauses = WithPauses([&] {
      if (c.call == 0) {
        auto a = handler->GetSalesUnitIDs({"S1"});
        if (!a) r = nw::Unexpected(a.error());
      } else if (c.call == 1) {
        auto a = handler->GetModelInfoV2({"101"});
        if (!a) r = nw::Unexpected(a.error());
      } else {
        // An answer without "2A1.1" is turned into an error, so a row that expects success cannot
        // pass on an empty map.
        auto a = handler->GetFirmware(Inputs());
        if (!a) r = nw::Unexpected(a.error());
        else if (!a->count("2A1.1")) r = nw::Err("no firmware");
      }
    });
    EXPECT_EQ(Recorded().size(), c.attempts) << c.what;
    EXPECT_EQ(pauses, c.pauses) << c.what;
    std::string err = r ? "" : r.error().Message();
    // Has to come before the prefix check, because a text with '~' is not empty either. The +1
    // steps over the mark.
    if (*c.error == '~') {
      EXPECT_THAT(err, HasSubstr(c.error + 1)) << c.what;
    } else if (*c.error) {
      EXPECT_THAT(err, StartsWith(c.error)) << c.what;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
    // The key travels in the request body and must not turn up in an error text, whichever way the
    // call failed.
    EXPECT_THAT(err, ::testing::Not(HasSubstr(snKey))) << c.what;
  }
}

TEST_F(DSDCloudSim, AWrongKeyIsRefusedAndADelayBeyondTheTimeOutIsRetried) {
  // A wrong key: 403 after one attempt; the key is in no text.
  auto wrong = dm::Handler::NewHandler(db, *nw::cloudenv::GetDSDCloudBaseURL("prod", table),
                                       std::make_shared<nw::httpclient::Client>(nw::httpclient::NewCloudClient(
                                           nullptr, {.ExtraRootCAsPEM = table.TrustAnchorsPEM()})),
                                       "beta", store, {}, {.Time = time, .SerialNumbersKey = "not-the-key"});
  // Called without WithPauses, as a 403 is not retried and no pause has to be ended.
  auto r = wrong->GetSalesUnitIDs({"S1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "getSnapiInfo status 403 Forbidden: {\"message\":\"Forbidden\"}");
  // The first answer comes after the client's time-out; the second in time.
  auto quick = Make(1s);
  // The 3 s delay exceeds the 1 s time-out in real time. With "times" at 1 only the first attempt
  // meets it, so the second gets its answer.
  Fault({{"path", "/get-sn-info-v1"}, {"delayMs", 3000}, {"times", 1}});
  // Starts as an error, so a call that never ran cannot pass for a success.
  nw::Result<nw::types::SalesUnitInfo> got = nw::Err("not run");
  int pauses = WithPauses([&] { got = quick->GetSalesUnitIDs({"S1"}); });
  ASSERT_TRUE(got) << got.error().Message();
  // One pause means two attempts: the one that timed out and the one that was answered.
  EXPECT_EQ(pauses, 1);
}

TEST_F(DSDCloudSim, StoredRecordsReadBySqliteAndMsgpackHoldNoDownloadKeyInTheClear) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  if (nwtest::Run("/usr/bin/python3 -c 'import msgpack; print(1)'") != "1\n") NW_PEER_MISSING("python3-msgpack is missing");
  {
    nw::types::Device d;
    d.DeviceID = "S1";
    d.IP = "10.0.0.1";
    d.PresentationURL = "http://10.0.0.1/";
    d.IsPartOfSite = true;
    d.HardwareID = "2A1.1";
    d.ModelName = "P7101";
    d.FirmwareVersion = "11.9.60";
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // Called directly on a handler that was never started, so the work is done when the call returns
  // and nothing has to be polled.
  handler->RefreshDeviceModels();  // no model yet: unit and model information only
  {
    nw::types::DeviceModel m;
    m.HardwareID = "2A1.1";
    auto tx = store->MustBegin(true);
    tx.MustPut(m);
    tx.MustCommit();
  }
  // This pass finds the model stored above and so also asks for firmware, which brings the
  // download key into the database.
  handler->RefreshDeviceModels();
  std::string file = dir.File("nodeward.sqlite3");
  auto q = [&](const std::string& sql) {
    // A separate process reads the file while the store still has it open. Both arguments are
    // quoted, as the SQL itself contains quotes.
    return nwtest::Run("sqlite3 " + nwtest::ShellQuote(file) + " " + nwtest::ShellQuote(sql));
  };
  EXPECT_EQ(q("SELECT id, SalesUnitID FROM \"Device\" WHERE id='S1'"), "S1|101\n");
  EXPECT_EQ(q("SELECT id FROM \"DeviceModelBySalesUnit\" WHERE deleted=0"), "101\n");
  EXPECT_EQ(q("SELECT id FROM \"DeviceModel\" WHERE deleted=0"), "2A1.1\n");
  // The rows decoded by msgpack: fields by name, the key sealed.
  std::string py = R"(
import msgpack, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
def row(table, key):
    (blob,) = db.execute('SELECT serializedObj FROM "%s" WHERE id=?' % table, (key,)).fetchone()
    return msgpack.unpackb(blob, raw=False, strict_map_key=False)
m = row('DeviceModel', '2A1.1')
fw = m['Firmware']
print(m['HardwareID'], [f['Version'] for f in fw['Final']], sorted(fw['Daily'].keys()), fw['Final'][0]['Track'])
print(isinstance(fw['Final'][0]['APIKeyToBin'], msgpack.ExtType))
u = row('DeviceModelBySalesUnit', '101')
print(u['ModelName'], u['ProductVariantID'], u['ModelReplacement']['Status'], [r['ModelName'] for r in u['ModelReplacement']['Replacements']])
print(row('Device', 'S1')['SalesUnitID'])
)";
  std::string script = dir.File("read.py");
  ASSERT_TRUE(nw::WriteFile(script, py, 0600));
  // The redirect puts a Python error into the compared text, so a failing script shows its reason.
  // "True" in the expected text means that the key came back as a msgpack extension type and not
  // as a string.
  EXPECT_EQ(nwtest::Run("/usr/bin/python3 " + nwtest::ShellQuote(script) + " " + nwtest::ShellQuote(file) + " 2>&1"),
            "2A1.1 ['11.9.60', '12.0.1'] ['main'] LTS 2024\nTrue\nVEXO P7101 Bullet 55 OK ['P7201', 'P7202']\n101\n");
  // Nowhere in the database files is the download key in the clear.
  std::string all;
  // Recent rows may still be in the write-ahead log and not in the main file, so both are
  // searched. If there is no such log, nothing is added.
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(file + suffix, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(all.find(kDownloadKey), std::string::npos);
  // Readers still get the plain value.
  auto tx = store->MustBegin(false);
  nw::types::DeviceModel m;
  tx.MustGet("2A1.1", &m);
  tx.MustRollback();
  // Without this, the search above would also pass if the key had been lost instead of sealed.
  EXPECT_EQ(m.Firmware->Final[0].APIKeyToBin, kDownloadKey);
}

}  // namespace
