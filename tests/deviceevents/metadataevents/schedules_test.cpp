// Event schedules: the check, the periods and the fetch.

#include "deviceevents/metadataevents/schedules.hpp"

#include <gtest/gtest.h>

#include "support/fake_time.hpp"
#include "util/format.hpp"

namespace nw::metadataevents {
namespace {

// For valid literals only: the parse result is dereferenced unchecked.
TimePoint At(const std::string& rfc3339) { return *ParseRFC3339(rfc3339); }

// A weekly period, Mondays 09:00 to 10:00 UTC from 2026-01-05.
const std::string kWeekly =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:w1\r\n"
    "DTSTAMP:20260101T000000Z\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\n"
    "RRULE:FREQ=WEEKLY\r\nEXDATE:20260112T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Each line of event must end in CRLF, the last one too, since END:VEVENT is appended directly.
std::string Calendar(const std::string& event) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\n" + event +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(Periods, Occurrences) {
  struct Case {
    std::string periods, at;
    bool want;
  } cases[] = {
      {kWeekly, "2026-01-05T09:30:00Z", true},
      {kWeekly, "2026-01-05T09:00:00Z", false},  // exactly the start
      {kWeekly, "2026-01-05T10:00:00Z", false},  // exactly the end
      {kWeekly, "2026-01-05T09:00:00.5Z", true},
      {kWeekly, "2026-01-12T09:30:00Z", false},  // excluded
      {kWeekly, "2026-03-02T09:30:00Z", true},
      {kWeekly, "2026-03-03T09:30:00Z", false},
      {kWeekly, "2025-12-29T09:30:00Z", false},  // before the first
      {Calendar("UID:a\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20260110\r\n"), "2026-01-10T23:00:00Z", true},
      {Calendar("UID:a\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260110T080000Z\r\nDURATION:PT2H\r\n"),
       "2026-01-10T09:59:59Z", true},
  };
  for (const auto& c : cases) {
    auto got = PeriodsContain(c.periods, At(c.at));
    // A calendar that fails to parse is kept apart from an instant outside the period, which is a
    // plain false.
    ASSERT_TRUE(got) << c.at << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.at;
  }
}

// In order: no UID, no DTSTAMP, no DTSTART, both DTEND and DURATION, and two texts that are no
// calendar. Each must give an error, not false, so that a broken calendar can be told from a
// period that does not apply.
TEST(Periods, InvalidCalendars) {
  for (const std::string& bad : {
           Calendar("DTSTAMP:20260101T000000Z\r\nDTSTART:20260110T080000Z\r\n"),
           Calendar("UID:a\r\nDTSTART:20260110T080000Z\r\n"),
           Calendar("UID:a\r\nDTSTAMP:20260101T000000Z\r\n"),
           Calendar("UID:a\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260110T080000Z\r\nDTEND:20260110T090000Z\r\n"
                    "DURATION:PT1H\r\n"),
           std::string("not a calendar"),
           std::string(""),
       }) {
    auto got = PeriodsContain(bad, At("2026-01-10T08:30:00Z"));
    EXPECT_FALSE(got) << bad;
  }
}

// The defaults give an entry that is in period on the Monday used below, lists no sources and is
// not snoozed.
DeviceSchedule Sched(std::string topic, std::string status, std::string periods = kWeekly,
                     std::vector<int64_t> sources = {}, std::string snooze = "") {
  // Filled by position, in the struct's order and not that of the parameters. Four of the fields
  // are strings, so a changed order in the struct would still compile and mix them up.
  return DeviceSchedule{std::move(topic), std::move(periods), std::move(snooze), std::move(status), std::move(sources)};
}

// One hour in 2020 without a recurrence, so no time in the table falls into it.
const std::string kNever = Calendar("UID:n\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20200101T000000Z\r\n"
                                    "DTEND:20200101T010000Z\r\n");

// Entries are tried in order. A disabled entry for the topic ends the search even if an enabled
// one follows, while an entry out of its period lets the next one decide. A source list is not
// applied when the source is -1, and the status is compared with its case.
TEST(Check, Table) {
  TimePoint in = At("2026-01-05T09:30:00Z");
  // Both times lie between the snooze ends in the table, 09:00 and 10:00, so the first snooze is
  // over and the second still runs.
  TimePoint now = At("2026-01-05T09:31:00Z");
  struct Case {
    std::string name;
    std::vector<DeviceSchedule> list;
    int64_t source;
    bool want;
    std::string err;
  } cases[] = {
      {"enabled in period", {Sched("relay", "enabled")}, -1, true, ""},
      {"other topic", {Sched("relay", "enabled")}, -1, false, ""},
      {"disabled first ends it", {Sched("t", "disabled"), Sched("t", "enabled")}, -1, false, ""},
      {"out of period tries the next", {Sched("t", "enabled", kNever), Sched("t", "enabled")}, -1, true, ""},
      {"source not listed", {Sched("t", "enabled", kWeekly, {1})}, 2, false, ""},
      {"no source named", {Sched("t", "enabled", kWeekly, {1})}, -1, true, ""},
      {"source listed", {Sched("t", "enabled", kWeekly, {1, 2})}, 2, true, ""},
      {"snooze past", {Sched("t", "enabled", kWeekly, {}, "2026-01-05T09:00:00Z")}, -1, true, ""},
      {"snooze future", {Sched("t", "enabled", kWeekly, {}, "2026-01-05T10:00:00Z")}, -1, false, ""},
      {"snooze bad", {Sched("t", "enabled", kWeekly, {}, "soon")}, -1, false, "failed to parse snoozedUntil: soon"},
      {"status case", {Sched("t", "Enabled")}, -1, false, ""},
  };
  for (const auto& c : cases) {
    DeviceSchedules s{c.list};
    // The case's name is more than a label here: "other topic" asks for a topic its list lacks.
    // The other cases ask for the topic of their first entry.
    std::string name = c.name == "other topic" ? "digitalinput" : (c.list[0].Topic == "relay" ? "relay" : "t");
    auto got = s.IsScheduled(in, name, c.source, now);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      // Only the start is compared, which leaves room for further detail after it.
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A missing list and an empty one both mean no schedules. Keys match in any case, and a null
// snoozedUntil is accepted. A value of the wrong type, even deep inside one entry, fails the whole
// body.
TEST(Body, Parsing) {
  auto a = ParseDeviceSchedules(R"({"schedules": []})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->HasSchedules());
  auto b = ParseDeviceSchedules("{}");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Schedules.empty());
  auto c = ParseDeviceSchedules(
      R"({"Schedules": [{"Topic": "relay", "STATUS": "enabled", "periods": "P", "snoozedUntil": null, "VideoSources": [0, 3]}]})");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Schedules.size(), 1u);
  EXPECT_EQ(c->Schedules[0].Topic, "relay");
  EXPECT_EQ(c->Schedules[0].Status, "enabled");
  EXPECT_EQ(c->Schedules[0].VideoSources, (std::vector<int64_t>{0, 3}));
  for (const char* bad : {"not json", "[]", R"({"schedules": {}})", R"({"schedules": [{"topic": 1}]})",
                          R"({"schedules": [{"videoSources": ["a"]}]})"})
    EXPECT_FALSE(ParseDeviceSchedules(bad)) << bad;
}

// A doer that answers from a script and records the requests.
class ScriptDoer : public Doer {
 public:
  // Has to be set before the first request, since Do calls it unchecked.
  std::function<Result<httpclient::Response>(const httpclient::Request&)> answer;
  std::vector<httpclient::Request> seen;
  Result<httpclient::Response> Do(httpclient::Request req) override {
    // Stored before the answer runs, so a request that fails is recorded too.
    seen.push_back(req);
    return answer(req);
  }
};

// Only the 503 and the failed connection ask for a retry. A 404 or an unreadable body is final,
// and so is 204: it is a success status but brings no schedules.
TEST(Fetch, Outcomes) {
  struct Case {
    int status;
    std::string body;
    bool transportFails;
    bool retry;
    std::string err;  // prefix; empty: success
    size_t count;
  } cases[] = {
      {200, R"({"schedules":[{"topic":"relay","status":"enabled"}]})", false, false, "", 1},
      {200, "{}", false, false, "", 0},
      {204, "", false, false, "get schedules failed with status: 204 No Content, corrID: ", 0},
      {404, "nope", false, false, "get schedules failed with status: 404 Not Found, corrID: ", 0},
      {503, "", false, true, "failed to get schedules from backend, status: 503 Service Unavailable", 0},
      {200, "garbage", false, false, "failed to parse body: garbage, err: ", 0},
      {0, "", true, true, "connection refused", 0},
  };
  for (const auto& c : cases) {
    auto doer = std::make_shared<ScriptDoer>();
    doer->answer = [&](const httpclient::Request&) -> Result<httpclient::Response> {
      if (c.transportFails) return Err("connection refused");
      return httpclient::MakeResponse(c.status, c.body);
    };
    schedulesGetter g({.BackendURL = "https://mes.test"}, doer);
    auto got = g.getDeviceSchedules(Context::Background(), "ACCC8E000001");
    // One request even where retry is set: the getter only reports that a retry makes sense and
    // leaves it to its caller.
    ASSERT_EQ(doer->seen.size(), 1u);
    EXPECT_EQ(doer->seen[0].URL, "https://mes.test/schedules/devices/ACCC8E000001");
    EXPECT_EQ(doer->seen[0].Header.Get("x-vexo-correlation-id").size(), 36u);
    EXPECT_EQ(got.retry, c.retry) << c.status;
    EXPECT_EQ(got.schedules.size(), c.count);
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << got.err->Message();
    } else {
      ASSERT_TRUE(got.err) << c.status;
      // Compared by its start because the correlation id that follows is not known beforehand.
      EXPECT_TRUE(got.err->Message().starts_with(c.err)) << got.err->Message();
      if (c.status == 404) {
        EXPECT_TRUE(got.err->Message().ends_with(", body: nope"));
        // The id in the error is the one sent in the header, so a logged failure can be matched to
        // its request.
        EXPECT_NE(got.err->Message().find(std::string(doer->seen[0].Header.Get("x-vexo-correlation-id"))),
                  std::string::npos);
      }
    }
  }
}

TEST(Fetch, DeadlineOfTwentySeconds) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto doer = std::make_shared<ScriptDoer>();
  // The answer plays a slow backend by moving the fake clock while the request is under way. After
  // 19 s the request's context is still open, after 20 s it is done, and no real time passes.
  doer->answer = [&](const httpclient::Request& r) -> Result<httpclient::Response> {
    time->Advance(std::chrono::seconds(19));
    EXPECT_FALSE(r.Ctx.Done());
    time->Advance(std::chrono::seconds(1));
    EXPECT_TRUE(r.Ctx.Done());
    // Err() is dereferenced, which relies on the context being done by now.
    return Unexpected(*r.Ctx.Err());
  };
  schedulesGetter g({.BackendURL = "https://mes.test"}, doer, time);
  auto got = g.getDeviceSchedules(Context::Background(), "k");
  // Running out of time counts as a passing failure, like a refused connection.
  EXPECT_TRUE(got.retry);
}

}  // namespace
}  // namespace nw::metadataevents
