// The metadata events against real peers: python3-icalendar with
// python3-recurring-ical-events as the oracle of the periods, and apache2's
// mod_auth_digest as the device of a stream's GET leg.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "deviceevents/metadataevents/schedules.hpp"
#include "deviceevents/metadataevents/stream.hpp"
#include "fixed_info.hpp"
#include "lib/httpclient/peers.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "util/timeutil.hpp"

namespace nw::metadataevents {
namespace {

using testing::FixedInfo;

namespace fs = std::filesystem;

std::string RunOracle(const std::string& input) {
  fs::path dir = fs::temp_directory_path() / ("nw-ical-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.json") << input;
  std::string cmd = "/usr/bin/python3 " + std::string(NW_SOURCE_DIR) + "/tests/deviceevents/metadataevents/ical_oracle.py < " +
                    (dir / "in.json").string() + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  fs::remove_all(dir);
  return out;
}

bool HaveOracle() {
  return std::system("/usr/bin/python3 -c 'import icalendar, recurring_ical_events' >/dev/null 2>&1") == 0;
}

const std::string kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

std::string Cal(const std::string& events, const std::string& tz = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + tz + events + "END:VCALENDAR\r\n";
}

TEST(PeriodsOracle, AgreesWithRecurringIcalEvents) {
  if (!HaveOracle()) NW_PEER_MISSING("python3-icalendar and python3-recurring-ical-events are not installed");
  struct Case {
    std::string name, calendar;
    std::vector<std::string> instants;
  } cases[] = {
      {"weekly with EXDATE",
       Cal("BEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\n"
           "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nEXDATE:20260112T090000Z\r\nEND:VEVENT\r\n"),
       {"2026-01-05T09:00:00Z", "2026-01-05T09:00:01Z", "2026-01-07T09:59:59Z", "2026-01-12T09:30:00Z",
        "2026-01-14T09:30:00Z", "2026-01-05T10:00:00Z", "2026-01-06T09:30:00Z"}},
      {"TZID across DST",
       Cal("BEGIN:VEVENT\r\nUID:b\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20260323T080000\r\n"
           "DTEND;TZID=Europe/Berlin:20260323T090000\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n",
           kBerlin),
       {"2026-03-23T07:30:00Z", "2026-03-23T06:30:00Z", "2026-03-30T06:30:00Z", "2026-03-30T07:30:00Z",
        "2026-04-06T06:00:00Z"}},
      {"all-day",
       Cal("BEGIN:VEVENT\r\nUID:c\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20260110\r\n"
           "DTEND;VALUE=DATE:20260111\r\nEND:VEVENT\r\n"),
       {"2026-01-10T00:00:00Z", "2026-01-10T12:00:00Z", "2026-01-11T00:00:00Z", "2026-01-09T23:59:59Z"}},
      {"daily with a count and a duration",
       Cal("BEGIN:VEVENT\r\nUID:d\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T220000Z\r\nDURATION:PT4H\r\n"
           "RRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"),
       {"2026-01-02T01:00:00Z", "2026-01-03T23:00:00Z", "2026-01-04T23:00:00Z", "2026-01-01T22:00:00Z"}},
  };
  for (const auto& c : cases) {
    nlohmann::json in{{"calendar", c.calendar}, {"instants", c.instants}};
    std::string out = RunOracle(in.dump());
    auto want = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(want.is_array()) << c.name << ": " << out;
    for (size_t i = 0; i < c.instants.size(); ++i) {
      auto got = PeriodsContain(c.calendar, *ParseRFC3339(c.instants[i]));
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, want[i].get<bool>()) << c.name << " at " << c.instants[i];
    }
  }
}

// apache2's mod_auth_digest (qop auth, an opaque value) as the device of a
// stream: the HTTP Digest of the production GET leg.
class ApacheDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveProgram("apache2")) NW_PEER_MISSING("apache2 is not installed (scripts/install-deps)");
    ASSERT_TRUE(srv_.Start(dir_, nwtest::HtdigestLine("root", "nw-test", "secret")))
        << nwtest::ReadText(dir_ / "apache-error.log");
  }
  nwtest::PeerDir dir_;
  nwtest::Apache srv_;
};

// The devices take the nonce count in decimal and quoted (nc="1"), and that
// form is kept; apache2 2.4 wants RFC 2617's eight hexadecimal digits and
// refuses it as a malformed header (AH01782), whatever the password. This
// records that on the stream's GET leg: apache challenges the first
// request, the one retry carries a header that apache parses field by
// field and refuses for its nc alone, and the attempt ends on that 401
// without a third request or a POST leg.
TEST_F(ApacheDigest, RefusesTheDecimalNonceCount) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto io = std::make_shared<StreamIO>();
  ASSERT_TRUE(io->Start(ctx));
  auto base = "http://127.0.0.1:" + std::to_string(srv_.port);
  auto stream = streamDevice::New(StreamDeviceParams{
      .device = std::make_shared<Device>(std::make_shared<FixedInfo>(base, "root", "secret"), "ACCC8E000001",
                                         "ACCC8E000001"),
      .sender = nullptr,
      .names = std::make_shared<NiceNames>(),
      .io = io,
      .time = time,
  });
  stream->StartMetadataStreamRoutineWithRetry(ctx);
  // The attempt's end leaves the pause before the next one.
  bool ended = time->WaitForTimerDueWithin(std::chrono::seconds(2), std::chrono::seconds(9)).has_value();
  cancel();
  ASSERT_TRUE(io->Stop());
  ASSERT_TRUE(ended) << time->DescribeTimers();
  EXPECT_EQ(stream->Attempts(), 1u);
  std::string errors = nwtest::ReadText(dir_ / "apache-error.log");
  size_t refusals = 0;
  for (size_t at = errors.find("AH01782"); at != std::string::npos; at = errors.find("AH01782", at + 1)) ++refusals;
  EXPECT_EQ(refusals, 1u) << errors;
  EXPECT_EQ(errors.find("password mismatch"), std::string::npos) << errors;
}

}  // namespace
}  // namespace nw::metadataevents
