// The inspection's probes and helpers that need no device: the JSON path
// rule, the parameter list reading, the noon thumbnail rule in several
// zones, the retryer on the fake clock, the service-account password, the
// loopback setting, and the reachability rule for addresses that must not
// be asked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "inventory/devices/fixture.hpp"
#include "inventory/devices/inspection.hpp"
#include "inventory/devices/network_loss.hpp"
#include "inventory/devices/probes.hpp"
#include "storage/types/loopback.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/timeutil.hpp"

namespace dv = nw::devices;
using namespace std::chrono_literals;

namespace {

using nwtest::ScopedZone;

// Wall-clock time in the zone in force at the moment of the call, so the ScopedZone has to be set
// up first.
nw::TimePoint Local(int y, int mon, int d, int h, int min) { return nwtest::WallTime(y, mon, d, h, min, true); }
using nwtest::Utc;

}  // namespace

// The walk ends at the first value that is not an object, even when parts of the path remain:
// {"Brand":"just text"} yields the text for Brand.ProdShortName. A missing key gives null, and so
// does a path that ends on an object.
TEST(Probes, FetchJSONMapValStopsAtTheFirstValueThatIsNoObject) {
  struct Case {
    const char* json;
    const char* path;
    const char* want;  // dump of the result; null: none
  } cases[] = {
      {R"({"Brand":{"ProdShortName":"VEXO P7101"}})", "Brand.ProdShortName", R"("VEXO P7101")"},
      {R"({"Brand":"just text"})", "Brand.ProdShortName", R"("just text")"},
      {R"({"Brand":{"Other":1}})", "Brand.ProdShortName", nullptr},
      {R"({"Brand":{"ProdShortName":{"x":1}}})", "Brand.ProdShortName", nullptr},
      {R"({"Brand":{"ProdShortName":7}})", "Brand.ProdShortName", "7"},
      {R"({"data":{"propertyList":{"ProdShortName":"VEXO M5102"}}})", "data.propertyList.ProdShortName",
       R"("VEXO M5102")"},
      {R"({})", "Brand.ProdShortName", nullptr},
  };
  for (const auto& c : cases) {
    auto obj = nlohmann::json::parse(c.json);
    const nlohmann::json* got = dv::fetchJSONMapVal(obj, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.json;
    } else {
      ASSERT_NE(got, nullptr) << c.json;
      // Comparing dumps keeps the JSON types apart, as text comes with its quotes and the number 7
      // without.
      EXPECT_EQ(got->dump(), c.want) << c.json;
    }
  }
}

TEST(Probes, ParamListLinesAndTheirLimit) {
  // Mixes both line endings, a value that contains "=", a line without one and a repeated key. The
  // last line, added below, has no line break at its end.
  std::string body = "root.A=1\r\nroot.B=x=y\nno equals sign\nroot.A=2\n";
  body += "root.Long=" + std::string(dv::kMaxParamLine, 'z') + "\n";
  body += "root.After=kept";
  auto m = dv::ParseParamList(body);
  EXPECT_EQ(m["root.A"], "2");         // a later line wins
  EXPECT_EQ(m["root.B"], "x=y");       // the value keeps every later "="
  // Asked with count, because [] would insert the missing key and spoil the size check below.
  EXPECT_EQ(m.count("root.Long"), 0u);  // over the limit: skipped
  EXPECT_EQ(m["root.After"], "kept");  // and the reading goes on
  EXPECT_EQ(m.size(), 3u);
  // Exactly at the limit still counts.
  std::string exact = "root.E=" + std::string(dv::kMaxParamLine - 7, 'e');
  // "root.E=" has 7 characters, so together with the value the line is exactly kMaxParamLine long.
  EXPECT_EQ(dv::ParseParamList(exact).count("root.E"), 1u);
}

TEST(Probes, ThumbnailOncePerDayAtNoonLocalTime) {
  // The zones differ in their offset from UTC, one of them by a half hour: 12:30 in Kolkata is
  // 07:00 UTC. A rule that took the hour from UTC would fail in two of the three.
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/New_York"}) {
    ScopedZone zone(tz);
    auto at1230 = Local(2025, 3, 14, 12, 30);
    EXPECT_TRUE(dv::shouldFetchSnapshot(std::nullopt, at1230)) << tz;
    // The last picture is 23 hours and 50 minutes old, yet a new one is due: the calendar day
    // decides, not the time that has passed.
    EXPECT_TRUE(dv::shouldFetchSnapshot(Local(2025, 3, 13, 12, 40), at1230)) << tz;
    EXPECT_FALSE(dv::shouldFetchSnapshot(at1230, Local(2025, 3, 14, 12, 45))) << tz;
    // 11:59 and 13:00 are the minutes just outside the noon hour. Even with no earlier picture
    // nothing is fetched then.
    EXPECT_FALSE(dv::shouldFetchSnapshot(std::nullopt, Local(2025, 3, 14, 11, 59))) << tz;
    EXPECT_FALSE(dv::shouldFetchSnapshot(std::nullopt, Local(2025, 3, 14, 13, 0))) << tz;
    // Same day of the month, another month.
    EXPECT_TRUE(dv::shouldFetchSnapshot(Local(2025, 2, 14, 12, 10), at1230)) << tz;
  }
}

TEST(Probes, RetryerRunsElevenTimesWithAPauseAfterEachFailure) {
  auto time = std::make_shared<nwtest::FakeTime>();
  nw::types::Device copy;
  copy.DeviceID = "ACCC8E000001";
  std::atomic<int> calls{0};
  auto start = time->Steady();
  nw::Result<void> result;
  // The retryer pauses on the fake clock, which this thread has to advance, so it needs a thread
  // of its own. result is a plain variable and is read only after the join.
  std::thread t([&] {
    result = dv::retryer(
        nw::Context::Background(), *time,
        [&]() -> nw::Result<void> {
          ++calls;
          return nw::Err("no answer");
        },
        10, 1s, copy);
  });
  for (int i = 0; i < 11; ++i) {
    // Waiting for the timer comes first. If the clock moved before the pause had begun, the pause
    // would count from the later time and the last one would never end.
    time->WaitForTimers(1);
    time->Advance(1s);
  }
  t.join();
  // The 10 counts the retries after the first call, which makes 11 calls. The last failure is
  // followed by a pause too, hence the 11 seconds below.
  EXPECT_EQ(calls.load(), 11);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "no answer");
  EXPECT_EQ(time->Steady() - start, 11s);

  // Success on the third call: two pauses.
  calls = 0;
  std::thread t2([&] {
    result = dv::retryer(
        nw::Context::Background(), *time,
        [&]() -> nw::Result<void> {
          if (++calls < 3) return nw::Err("not yet");
          return {};
        },
        10, 1s, copy);
  });
  for (int i = 0; i < 2; ++i) {
    time->WaitForTimers(1);
    time->Advance(1s);
  }
  // The join also shows that no pause follows the success, since nobody advances the clock for a
  // third one.
  t2.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(calls.load(), 3);

  // A cancelled context: no call, success (the caller tests the context).
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  cancel();
  calls = 0;
  // Runs on the test's own thread with no one to move the clock, so it must return without any
  // pause.
  EXPECT_TRUE(dv::retryer(
      ctx, *time,
      [&]() -> nw::Result<void> {
        ++calls;
        return nw::Err("x");
      },
      10, 1s, copy));
  EXPECT_EQ(calls.load(), 0);
}

TEST(Probes, ServiceAccountPasswordsUseTheWholeAlphabetUniformly) {
  std::map<char, int> counts;
  std::set<std::string> seen;
  for (int i = 0; i < 4000; ++i) {
    std::string pw = dv::randomString(8);
    ASSERT_EQ(pw.size(), 8u);
    seen.insert(pw);
    for (char c : pw) {
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // may hold.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << pw;
      ++counts[c];
    }
  }
  // There are 62^8, about 2.2e14, possible passwords, so a repeat among 4000 uniform ones is
  // practically ruled out.
  EXPECT_EQ(seen.size(), 4000u);
  EXPECT_EQ(counts.size(), 62u);
  // 32000 characters: about 516 each; a biased modulo would give the first
  // eight characters a third more.
  for (auto [c, n] : counts) {
    // For a uniform choice the standard deviation is about 22, so both bounds lie more than five
    // deviations from 516 and chance alone hardly ever fails the test.
    EXPECT_GT(n, 400) << c;
    EXPECT_LT(n, 640) << c;
  }
}

TEST(Probes, LoopbackDeviceAddressBlocks) {
  auto def = nw::types::AddressBlocks::Parse(nw::types::kDefaultLoopbackDeviceAddresses);
  ASSERT_TRUE(def);
  // An address without a prefix length stands for itself alone, and the spaces around it are
  // ignored.
  auto one = nw::types::AddressBlocks::Parse(" 127.0.0.3 ");
  ASSERT_TRUE(one);
  auto mixed = nw::types::AddressBlocks::Parse("10.1.0.0/16,fd00::/8");
  ASSERT_TRUE(mixed);
  struct Case {
    const char* ip;
    bool inDefault, inOne, inMixed;
  } cases[] = {
      {"127.0.0.1", true, false, false},   {"127.0.0.3", true, true, false},     {"127.77.0.9", true, false, false},
      {"::1", true, false, false},         {"::ffff:127.0.0.3", true, true, false}, {"10.1.200.7", false, false, true},
      {"10.2.0.1", false, false, false},   {"fd12::5", false, false, true},      {"localhost", false, false, false},
      {"", false, false, false},           {"127.0.0.1:80", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(def->Contains(c.ip), c.inDefault) << c.ip;
    EXPECT_EQ(one->Contains(c.ip), c.inOne) << c.ip;
    EXPECT_EQ(mixed->Contains(c.ip), c.inMixed) << c.ip;
  }
  // Covers prefix lengths above 32 for IPv4 and 128 for IPv6, a negative one, an empty one, and
  // text that is no address.
  for (const char* bad : {"127.0.0.0/33", "x", "10.0.0.0/-1", "::1/129", "10.0.0.0/"})
    EXPECT_FALSE(nw::types::AddressBlocks::Parse(bad)) << bad;
}

TEST(Probes, ReachabilityAsksNoAddressThatIsNoIPAndNoneOfThisMachine) {
  std::atomic<int> sent{0};
  // Takes the place of the network: it counts the requests and answers them with 404, so sent
  // tells whether an address was asked.
  nw::httpclient::Client counting(nw::httpclient::RoundTripperFunc([&](nw::httpclient::Request&) {
    ++sent;
    return nw::Result<nw::httpclient::Response>(nw::httpclient::MakeResponse(404));
  }));
  auto local = *nw::types::AddressBlocks::Parse(nw::types::kDefaultLoopbackDeviceAddresses);
  const auto ctx = nw::Context::Background();

  nw::types::Device named;
  named.DeviceID = "ACCC8E000001";
  named.IP = "camera.example";
  named.HTTPPort = 80;
  named.HTTPSPort = 443;
  // Fails with the not-reachable error before a request goes out, although both ports are set.
  auto r = dv::checkReachable(ctx, counting, named, local);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dv::ErrDeviceNotReachable));
  EXPECT_EQ(sent.load(), 0);

  nw::types::Device self = named;
  self.IP = "127.0.0.1";
  self.HTTPPort = 8080;
  ASSERT_TRUE(dv::checkReachable(ctx, counting, self, local));
  EXPECT_EQ(*self.PresentationURL, "http://127.0.0.1:8080/");
  self.IP = "127.0.0.9";
  ASSERT_TRUE(dv::checkReachable(ctx, counting, self, local));
  // HTTPPort is still 8080 here, but for another address of the loopback set the URL has no port.
  EXPECT_EQ(*self.PresentationURL, "http://127.0.0.9/");
  EXPECT_EQ(sent.load(), 0);

  // Outside the set: asked, and any status is an answer.
  nw::types::Device lan = named;
  lan.IP = "10.0.0.5";
  ASSERT_TRUE(dv::checkReachable(ctx, counting, lan, local));
  // The device has both ports, and the HTTPS one is chosen and written out even though 443 is the
  // default. The 404 was enough for an answer, and one request settled it.
  EXPECT_EQ(*lan.PresentationURL, "https://10.0.0.5:443/");
  EXPECT_EQ(sent.load(), 1);
  lan.IP = "fd00::5";
  ASSERT_TRUE(dv::checkReachable(ctx, counting, lan, local));
  // An IPv6 address goes into brackets, which keep its colons apart from the port.
  EXPECT_EQ(*lan.PresentationURL, "https://[fd00::5]:443/");
}

TEST(Probes, HourKeysAreUTCWhateverTheZone) {
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/New_York"}) {
    ScopedZone zone(tz);
    EXPECT_EQ(dv::HourKey(Utc(2024, 3, 15, 9, 30)), "2024031509") << tz;
    // The last minute of the year is 05:29 on 1 January 2025 in Kolkata, so a key made from local
    // time would differ even in its year. The minutes are dropped.
    EXPECT_EQ(dv::HourKey(Utc(2024, 12, 31, 23, 59)), "2024123123") << tz;
  }
}

TEST(Probes, ReverseLookupsAgreeWithGetentOnTheHostsFile) {
  if (!nwtest::HaveTool("getent")) NW_PEER_MISSING("getent is not installed");
  // The hosts file answers for loopback, so no query leaves the machine.
  std::istringstream ref(nwtest::Run("getent hosts 127.0.0.1"));
  std::string address, first;
  ref >> address >> first;
  ASSERT_FALSE(first.empty());

  dv::SystemResolver resolver;
  ASSERT_TRUE(resolver.Start(nw::Context::Background()));
  nw::types::Device d;
  d.IP = "127.0.0.1";
  dv::updateHostname(nw::Context::Background(), resolver, d);
  EXPECT_EQ(nw::types::String(d.Hostname), first);

  // A failed lookup or a cancelled caller leaves the name as it was.
  struct Failing : dv::ReverseResolver {
    // Stands in for a resolver whose lookups fail. The device still carries the name found above,
    // so an update that cleared it would be noticed.
    nw::Result<std::vector<std::string>> LookupAddr(const nw::Context&, const std::string& ip) override {
      return nw::Err("lookup %s: no such host", ip);
    }
  } failing;
  dv::updateHostname(nw::Context::Background(), failing, d);
  EXPECT_EQ(nw::types::String(d.Hostname), first);
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  cancel();
  // The same address was resolved above, so it is the cancelled context that makes this lookup
  // fail. The next line has a live context and fails because the text is no address.
  EXPECT_FALSE(resolver.LookupAddr(ctx, "127.0.0.1"));
  EXPECT_FALSE(resolver.LookupAddr(nw::Context::Background(), "not-an-address"));
  (void)resolver.Stop();
}
