// The Bonjour reader on answers that dnspython writes: device answers and
// the edge shapes, each with the outcome the reader must give.

#include <gtest/gtest.h>

#include "inventory/discovery/bonjour.hpp"
#include "support/support.hpp"

#include <nlohmann/json.hpp>

namespace nd = nw::discovery;

namespace {

// Runs a Python peer that prints a JSON list of DNS answers in hex, then feeds each one to
// parsePacket and, where it is accepted, to handlePacketRoutine. The verdict must match the list's
// flag, and an accepted answer must yield exactly one device, even when its serial is empty.
TEST(CraftedAnswers, DnspythonShapes) {
  if (std::system("/usr/bin/python3 -c 'import dns.message' >/dev/null 2>&1") != 0)
    NW_PEER_MISSING("python3-dnspython is not installed");
  int status = 0;
  std::string out =
      nwtest::Run("/usr/bin/python3 " NW_SOURCE_DIR "/tests/inventory/discovery/peers/craft_answers.py 192.168.1.20", &status);
  ASSERT_EQ(status, 0) << out;
  auto answers = nlohmann::json::parse(out)["answers"];
  ASSERT_GE(answers.size(), 15u);
  for (const auto& a : answers) {
    std::string hex = a["hex"], bytes;
    // Two hex digits make one byte; the bound on i + 1 leaves out an odd last digit, so "0A1"
    // gives the single byte 0x0A.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    auto p = nd::bonjour::parsePacket(bytes, "192.168.1.20:5353");
    std::string name = a["name"];
    ASSERT_EQ(static_cast<bool>(p), a["accepted"].get<bool>()) << name << (p ? "" : ": " + p.error().Message());
    if (!p) continue;
    std::vector<nd::DiscoveredDevice> got;
    nd::bonjour::handlePacketRoutine(*p, [&](nd::DiscoveredDevice d) { got.push_back(std::move(d)); });
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].Serial, a["serial"].get<std::string>()) << name;
    if (!got[0].Serial.empty()) {
      EXPECT_EQ(got[0].IP, "192.168.1.20") << name;
    }
  }
}

}  // namespace
