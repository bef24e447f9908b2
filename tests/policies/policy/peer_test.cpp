// The stored outcome of jobs as independent tools read it: the Policy rows
// and the derived DevicePolicyConnectionSending rows read with the sqlite3
// tool and decoded by Python's msgpack (strict UTF-8), and the created IDs
// read by Python's uuid module.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "policies/policy/engine_fixture.hpp"
#include "support/peer.hpp"

namespace {

using namespace nwtest;
using nw::policy::AdjustResult;
using nw::policy::CheckResult;
using nw::policy::deviceAdjustStatus;
using nw::policy::deviceCheckStatus;

class PolicyPeer : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!HaveTool("sqlite3") || !HaveTool("/usr/bin/python3")) NW_PEER_MISSING("sqlite3 or /usr/bin/python3 missing");
  }
  // Every row of a table: key -> {deleted, record}, decoded by Python.
  std::map<std::string, nlohmann::json> Rows(const std::string& table) {
    std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"" + table + "\" ORDER BY id";
    int status = 0;
    std::string out = nwtest::Run("sqlite3 " + ShellQuote(dir.File("nodeward.sqlite3")) + " " + ShellQuote(sql) +
                              " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, nlohmann::json> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto a = line.find(' '), b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      rows[line.substr(0, a)] = nlohmann::json::parse(line.substr(b + 1));
    }
    return rows;
  }
};

TEST_F(PolicyPeer, StatusesOfJobsAsStoredAndMirroredForTheCloud) {
  Put(Dev("D"));
  Put(Dev("E"));
  Make();
  auto bj = Register(vs::Bonjour);
  auto ssh = Register(vs::SSH);
  ASSERT_TRUE(Probe::StartWorkers(*engine, nw::Context::Background()));
  auto p = Pol("", {vs::Bonjour, vs::SSH}, {});
  p.DeviceConnections.reset();
  const std::string id = engine->Create(p);
  {
    auto tx = store->MustBegin(true);
    ASSERT_TRUE(engine->AddDeviceConnections(tx, id, {"D", "E"}, true));
    tx.MustCommit();
  }
  // D fails with a long text whose cut falls inside a character; E is fine.
  const std::string longText = std::string(87, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9 more text after the limit";
  bj->SetCheck("D", CheckResult{deviceCheckStatus::DeviceSettingMismatchNoAdjust, longText});
  ssh->SetCheck("D", CheckResult{deviceCheckStatus::DeviceSettingMismatchAdjust, ""});
  ssh->SetAdjust("D", AdjustResult{deviceAdjustStatus::DeviceAdjustDeviceNotAvailable, "timeout"});
  auto stored = Read<Policy>(id);
  Probe::Queue(*engine).addNewDeviceConnection("D", &stored);
  Probe::Queue(*engine).addNewDeviceConnection("E", &stored);
  Probe::Sweep(*engine);
  ASSERT_TRUE(Probe::WaitIdle(*engine));

  auto policies = Rows("Policy");
  ASSERT_EQ(policies.count(id), 1u);
  std::map<std::string, nlohmann::json> conns;
  for (const auto& c : policies[id]["DeviceConnections"]) conns[c["DeviceID"]] = c;
  const auto& d = conns["D"];
  EXPECT_EQ(d["Status"], 2);
  const std::string text = d["StatusText"];
  EXPECT_LE(text.size(), 100u);
  EXPECT_EQ(text, "Bonjour: " + std::string(87, 'x') + "..." );
  ASSERT_EQ(d["DetailedStatus"].size(), 2u);
  EXPECT_EQ(d["DetailedStatus"][0], (nlohmann::json{{"Setting", "Bonjour"}, {"Status", 1}, {"StatusText", longText}}));
  EXPECT_EQ(d["DetailedStatus"][1], (nlohmann::json{{"Setting", "SSH"}, {"Status", 2}, {"StatusText", "timeout"}}));
  EXPECT_EQ(conns["E"]["Status"], 3);
  EXPECT_EQ(conns["E"]["StatusText"], "");

  // The cloud's copies mirror each connection.
  auto sending = Rows("DevicePolicyConnectionSending");
  for (const char* dev : {"D", "E"}) {
    SCOPED_TRACE(dev);
    ASSERT_EQ(sending.count(id + "_" + dev), 1u);
    const auto& row = sending[id + "_" + dev];
    EXPECT_EQ(row["Status"], conns[dev]["Status"]);
    EXPECT_EQ(row["StatusText"], conns[dev]["StatusText"]);
    EXPECT_EQ(row["DetailedStatus"], conns[dev]["DetailedStatus"]);
    EXPECT_EQ(row["StatusChanged"], conns[dev]["StatusChanged"]);
    EXPECT_EQ(row["RemovedFromPolicy"], false);
  }

  int status = 0;
  std::string version =
      nwtest::Run("/usr/bin/python3 -c 'import sys, uuid; print(uuid.UUID(sys.argv[1]).version)' " + ShellQuote(id), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(version, "4\n");
}

}  // namespace
