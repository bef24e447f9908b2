// The log, crash, user-event and warranty senders against the simulated
// cloud: what each sends, what it does with refusals and failures, and the
// schedules on the fake clock.

#include <fstream>
#include <thread>

#include "cloudlink/cloud/crashreporter.hpp"
#include "cloudlink/cloud/logpublisher.hpp"
#include "cloudlink/cloud/panicpublisher.hpp"
#include "cloudlink/userevents/handler.hpp"
#include "cloudlink/warranty/handler.hpp"
#include "fixture.hpp"
#include "storage/types/device.hpp"
#include "storage/types/logentry.hpp"
#include "support/peer.hpp"
#include "util/timeutil.hpp"

namespace nw::cloud::testing {
namespace {

using nw::log::LogLevel;

// Keeps two clocks apart: the senders' schedules follow a fake clock that the tests advance, while
// their work happens on other threads, so a test polls in real time with Eventually() until the
// simulated cloud, the database or the captured log shows the effect. Senders prepares the
// publisher and the connection state, and UserEvents and Warranty each put their handler on top.
// Order matters in the scheduled tests: a timer must be known to be pending before the clock
// moves, or it would be set from the later time and not fire when expected.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    // The limit is looked at only after f() has failed, so f() runs at least once and a condition
    // that already holds returns without sleeping.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Senders : public SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    if (HasFatalFailure()) return;
    time = std::make_shared<nwtest::FakeTime>();
    publisher = MakePublisher(SystemTime(), "stable");
    // Starts out connected; a test that needs the offline case sets it to false before it starts
    // its sender.
    connected = std::make_shared<observable::Property<bool>>("connected");
    connected->Update(true);
  }
  std::shared_ptr<nwtest::FakeTime> time;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<observable::Property<bool>> connected;
  nwtest::LogCapture log;
};

// --- crash texts -------------------------------------------------------------------

TEST_F(Senders, CrashTextsPassTheFilterAndLandAsFilesOfTheVersionAndTrack) {
  // A lone line ending in "is stopping" is held back, with or without its newline. The same words
  // followed by more text or further lines go out, and so does an empty text.
  struct Case {
    std::string text;
    bool sent;
  } cases[] = {
      {"nodeward is stopping\n", false},
      {"service is stopping", false},
      {"nodeward is stopping after a panic\n", true},
      {"is stopping\nline two\nline three\n", true},
      {"panic: runtime error\n\ngoroutine 1 [running]:\n", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldPublishPanic(c.text), c.sent) << c.text;
  // The name carries whole seconds: 1767603600123456789 ns becomes 1767603600, the fraction being
  // dropped.
  EXPECT_EQ(PanicFileName(FromUnixNano(1767603600123456789LL), "3.272.0", "stable"), "1767603600.3.272.0-stable.txt");

  cloud.Control("POST", "/control/uploader", {{"clear", true}});
  PanicPublisher pp(publisher->TLSPublisher(), track::Track("stable"), "3.272.0", time);
  // A text that is held back still counts as success, so only the file count below tells that
  // nothing was uploaded for it.
  ASSERT_TRUE(pp.PublishPanic("nodeward is stopping\n"));
  ASSERT_TRUE(pp.PublishPanic("panic: boom\nstack\nmore\n"));
  auto files = cloud.State("uploader")["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["folder"], "panic");
  // The stamp comes from the fake clock, which nobody has moved, so the full name can be compared.
  EXPECT_EQ(files[0]["name"], "1767603600.3.272.0-stable.txt");
  auto req = Last("uploader");
  EXPECT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  EXPECT_EQ(req["method"], "PUT");
  EXPECT_EQ(req["body"], "panic: boom\nstack\nmore\n");

  cloud.SetFault("uploader", {{"status", 500}, {"times", 1}});
  EXPECT_EQ(pp.PublishPanic("panic: x\n").error().Message(), "could not publish panic, status code : 500 returned");
  // The text below has 9 bytes, so a limit of 3 refuses it.
  cloud.Control("POST", "/control/uploader", {{"maxBytes", 3}});
  EXPECT_TRUE(pp.PublishPanic("panic: x\n").error().Is(ErrRequestTooLarge));
}

TEST_F(Senders, TheCrashReportGoesThroughAPublisherOfItsOwn) {
  cloud.Control("POST", "/control/uploader", {{"clear", true}});
  // Built from the fixture's parts and not from its publisher, so the report depends on nothing
  // that SetUp() made for the other senders.
  CrashReporter services(prov, shared, proxies, track::Track("stable"), table);
  watchdog::ReportPanicToCloud("panic: boom\nframe 1\nframe 2\n", services, "3.272.0");
  auto files = cloud.State("uploader")["files"];
  ASSERT_EQ(files.size(), 1u) << cloud.Log();
  // No fake clock is handed over here, so the leading seconds cannot be predicted and only the
  // tail of the name is compared.
  EXPECT_NE(files[0]["name"].get<std::string>().find(".3.272.0-stable.txt"), std::string::npos);
  auto req = Last("uploader");
  EXPECT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  EXPECT_EQ(req["checks"]["token"], "cached");
  // Stays false when the header is missing, so the check below fails for an absent header as well
  // as for a wrong value.
  bool unknownMode = false;
  for (const auto& h : req["headers"])
    if (h[0] == "X-Vexo-Pal-Mode") unknownMode = h[1] == "unknown";
  EXPECT_TRUE(unknownMode);
}

// --- the log publisher -------------------------------------------------------------

TEST_F(Senders, TheTestLogIsOneWarnEntryOfTheTestCaller) {
  // The publisher is never started: the test log is sent within the call itself and needs neither
  // the schedule nor the memory logger's entries.
  auto lp = LogPublisher::New(log::MemLogger::New(), ConnectionOf(connected), publisher->TLSPublisher());
  ASSERT_TRUE(lp->PublishSingleTestLog("hello cloud"));
  auto req = Last("logs");
  EXPECT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  auto e = req["body"]["logs"][0];
  // The level travels as a number; 2 is Warn.
  EXPECT_EQ(e["logLevel"], 2);
  EXPECT_EQ(e["caller"], "TEST LOG PUBLISHER");
  EXPECT_EQ(e["message"], "hello cloud");
  EXPECT_TRUE(ParseRFC3339(e["time"].get<std::string>()));
  cloud.SetFault("logs", {{"status", 503}, {"times", 1}});
  EXPECT_EQ(lp->PublishSingleTestLog("x").error().Message(), "could not publish logs, status code: 503");
}

TEST_F(Senders, TheLogIsDrainedInBatchesWhileConnectedAndAFailedBatchGoesAgainUnchanged) {
  auto mem = log::MemLogger::New();
  auto fill = [&](int from, int n) {
    for (int i = from; i < from + n; ++i)
      mem->Log(log::LogEntry{.Time = Clock::now(), .Level = LogLevel::Info, .Caller = "src/x(1)",
                             .Message = Sprintf("entry %d", i)});
  };
  // Sizes of the accepted batches in order of arrival. A refused batch is missing here, though
  // Requests("logs") does count it.
  auto batches = [&] {
    auto st = cloud.State("logs");
    return st["batches"].get<std::vector<size_t>>();
  };
  cloud.Control("POST", "/control/logs", {{"clear", true}});
  // Has to happen before Start(), or the sender could begin draining the 250 entries before the
  // test looks at them.
  connected->Update(false);
  fill(0, 250);
  auto lp = LogPublisher::New(mem, ConnectionOf(connected), publisher->TLSPublisher(), {.Time = time});
  ASSERT_TRUE(lp->Start(bg));
  // Disconnected: nothing is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mem->Size(), 250u);

  connected->Update(true);
  ASSERT_TRUE(Eventually([&] { return batches().size() == 3; }));
  // A batch holds at most 100 entries, so 250 go as 100, 100 and 50. They follow one another
  // without the clock being moved.
  EXPECT_EQ(batches(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(mem->Size(), 0u);
  // Empty: looked at again 30 s later.
  ASSERT_TRUE(time->WaitForTimers(1));
  // Added while the sender sits in its 30 s wait, so the ten entries are picked up together at the
  // next look.
  fill(250, 10);
  cloud.SetFault("logs", {{"status", 500}, {"times", 1}});
  time->Advance(std::chrono::seconds(30));
  // Three accepted requests and the failed one make four. Waiting on batches() would not do, as it
  // stays at three.
  ASSERT_TRUE(Eventually([&] { return cloud.Requests("logs").size() >= 4; }));
  // The failed batch waits 30 s and goes unchanged, with nothing new in it.
  ASSERT_TRUE(time->WaitForTimers(1));
  // The new entries are in the logger before the retry is due. A retry put together afresh would
  // carry 15 entries instead of 10.
  fill(260, 5);
  time->Advance(std::chrono::seconds(30));
  // The retry carries the same ten; the five new ones follow at once.
  ASSERT_TRUE(Eventually([&] { return batches().size() == 5; }));
  EXPECT_EQ(batches()[3], 10u);
  EXPECT_EQ(batches()[4], 5u);
  auto st = cloud.State("logs");
  // The retry brought entries 250 to 259 and the batch after it 260 to 264, so the last one in the
  // cloud is 264.
  EXPECT_EQ(st["entries"].back()["message"], "entry 264");

  // Too large: dropped with the WARN, the next batch at once.
  ASSERT_TRUE(time->WaitForTimers(1));
  // Of the 120 entries below, the first 100 exceed the limit of 50 and are given up; the remaining
  // 20 fit. That makes the sixth accepted batch 20 long, with one warning for the lost hundred.
  cloud.Control("POST", "/control/logs", {{"maxEntries", 50}});
  fill(300, 120);
  time->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return batches().size() == 6; }));
  EXPECT_EQ(batches().back(), 20u);
  EXPECT_EQ(log.Find(LogLevel::Warn, "could not send logs due to request too large").size(), 1u);
  ASSERT_TRUE(lp->Stop());
}

// --- user events --------------------------------------------------------------------

class UserEvents : public Senders {
 protected:
  void SetUp() override {
    Senders::SetUp();
    if (HasFatalFailure()) return;
    ue = userevents::Handler::New(db, siteID, "org1", {.Time = time});
    // The publisher is set apart from construction, and has to be there before the first send.
    ue->SetMTLSPublisher(publisher->MTLSPublisher());
    // A null maxEvents lifts the limit on the size of a request, so that full batches of 500 are
    // accepted until a test sets one.
    cloud.Control("POST", "/control/userevents", {{"clear", true}, {"maxEvents", nullptr}});
  }
  size_t Stored() {
    auto all = ue->getAllUserEvents();
    // A failed read gives a number no test expects. Returning 0 would look like an emptied table,
    // which is what several tests wait for.
    return all ? all->size() : 9999;
  }
  // `n` events of restarted devices, a microsecond apart, oldest first.
  static std::vector<userevents::Event> Restarts(int n) {
    std::vector<userevents::Event> out;
    for (int i = 0; i < n; ++i) {
      auto e = userevents::NewDeviceRestartedUserEvent("u", Sprintf("D%04d", i));
      // Distinct times make "oldest" unambiguous, and the device number follows the age: D0000 is
      // the oldest event, D0001 comes 1000 ns later.
      e.Timestamp = FromUnixNano(1767603600000000000LL + i * 1000LL);
      out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<userevents::Handler> ue;
};

TEST_F(UserEvents, TheConstructorsSetTheirDataAndTheJSONPrunesWhatIsEmpty) {
  using namespace userevents;
  // The data is compared as text, so key order counts too. An empty name disappears while the
  // object around it stays, as in {"policy":{}}; an event without any data gives {}.
  struct Case {
    Event e;
    std::string op, data;
  } cases[] = {
      {NewApplicationStateSetUserEvent("u", "D1", "42", "RUNNING"), "application-state-set",
       R"({"device":{"id":"D1"},"app":{"id":"42"},"appState":"RUNNING"})"},
      {NewDevicePasswordSetUserEvent("u", "root"), "device-password-set", R"({"deviceUser":{"name":"root"}})"},
      {NewFirmwarePolicySetUserEvent("u", "D2", "latest"), "firmware-policy-set",
       R"({"device":{"id":"D2"},"firmwarePolicyRule":"latest"})"},
      {NewPolicyCreatedUserEvent("u", "Lobby"), "policy-created", R"({"policy":{"name":"Lobby"}})"},
      {NewPolicyUpdatedUserEvent("u", ""), "policy-updated", R"({"policy":{}})"},
      {NewSitePolicyRemovedUserEvent("u", "p1"), "site-policy-removed", R"({"policy":{"id":"p1"}})"},
      {NewSiteUpdatedUserEvent("u"), "site-updated", "{}"},
      {NewDevicesAddedToSiteUserEvent("", "D3"), "devices-added-to-site", R"({"device":{"id":"D3"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Operation, c.op);
    EXPECT_EQ(JSONText(EventJSON(c.e)["data"]), c.data) << c.op;
  }
  // Six fraction digits at most, the local offset.
  Event e = New("u", "site-updated");
  // The nine digits .123456789 must come out as .123456: the first check finds the six, the second
  // makes sure that no seventh follows.
  e.Timestamp = FromUnixNano(1767603600123456789LL);
  auto ts = LocalTimestamp(e.Timestamp);
  EXPECT_NE(ts.find(".123456"), std::string::npos) << ts;
  EXPECT_EQ(ts.find(".1234567"), std::string::npos) << ts;
}

TEST_F(UserEvents, StoredTogetherReadBackBySqliteAndMsgpackAndSentOverMutualTLS) {
  using namespace userevents;
  ASSERT_TRUE(ue->RegisterUserEvents({NewDevicesAddedToSiteUserEvent("user-1", "D1"),
                                      NewDevicesAddedToSiteUserEvent("user-1", "D2"),
                                      NewDevicesAddedToSiteUserEvent("user-1", "D3")}));
  EXPECT_EQ(Stored(), 3u);
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  // The shell prints any import error first and the exit status last, so the output begins with 0
  // only when the import worked.
  if (nwtest::Run("/usr/bin/python3 -c 'import msgpack' 2>&1; echo $?").find('0') != 0)
    NW_PEER_MISSING("python3-msgpack");
  // Reads the table with foreign tools, so that the stored format is not checked by the code that
  // wrote it. Hex keeps each binary value on one line of the pipe, and the tight separators make
  // the printed JSON comparable character by character.
  auto decoded = nwtest::Run("sqlite3 " + dir.File("nodeward.sqlite3") +
                             " \"select hex(data) from user_events order by event_id\" | /usr/bin/python3 -c "
                             "'import sys,msgpack,json\nfor l in sys.stdin: print(json.dumps(msgpack.unpackb("
                             "bytes.fromhex(l.strip())),separators=(\",\",\":\")))'");
  EXPECT_EQ(decoded, "{\"device\":{\"id\":\"D1\"}}\n{\"device\":{\"id\":\"D2\"}}\n{\"device\":{\"id\":\"D3\"}}\n");

  // Called directly, without Start(), so no timer is involved; the result is the number of events
  // the registry accepted.
  ASSERT_EQ(*ue->sendAndDeleteAllEvents(bg), 3u);
  EXPECT_EQ(Stored(), 0u);
  auto req = Last("userevents");
  EXPECT_TRUE(req["clientCertificateVerified"].get<bool>());
  EXPECT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  // On this route the verified client certificate identifies the site, and no token goes along.
  EXPECT_EQ(req["checks"]["token"], "none");
  auto events = cloud.State("userevents")["events"];
  ASSERT_EQ(events.size(), 3u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev["operation"], "devices-added-to-site");
    EXPECT_EQ(ev["userId"], "user-1");
    std::string ts = ev["timestamp"];
    // An ISO time without an offset would parse as well, but its utcoffset() is None and the
    // script would print False.
    auto py = nwtest::Run("/usr/bin/python3 -c 'import sys,datetime; d=datetime.datetime.fromisoformat(sys.argv[1]); "
                          "print(d.utcoffset() is not None)' " + nwtest::ShellQuote(ts));
    EXPECT_EQ(py, "True\n") << ts;
  }
  // Nothing stored: no request.
  auto n = cloud.Requests("userevents").size();
  // An empty table is a success with a count of 0, not an error.
  ASSERT_EQ(*ue->sendAndDeleteAllEvents(bg), 0u);
  EXPECT_EQ(cloud.Requests("userevents").size(), n);
}

TEST_F(UserEvents, BacklogsGoInBatchesOldestFirstAndRefusalsHalveThem) {
  using namespace userevents;
  std::vector<Event> many = Restarts(1203);
  ASSERT_TRUE(ue->RegisterUserEvents(many));
  ASSERT_EQ(*ue->sendAndDeleteAllEvents(bg), 1203u);
  // 1203 events fill two batches of 500 and leave 203 for the third.
  EXPECT_EQ(cloud.State("userevents")["batches"].get<std::vector<size_t>>(), (std::vector<size_t>{500, 500, 203}));
  // Oldest 500 first, newest first inside the request.
  auto events = cloud.State("userevents")["events"];
  // The first request holds D0000 to D0499 in reverse, so index 0 is D0499 and index 499 is D0000.
  EXPECT_EQ(events[0]["data"]["device"]["id"], "D0499");
  EXPECT_EQ(events[499]["data"]["device"]["id"], "D0000");

  // The registry takes at most 120: 500 -> 250 -> 125 -> 62, then on.
  cloud.Control("POST", "/control/userevents", {{"clear", true}, {"maxEvents", 120}});
  many.resize(300);
  ASSERT_TRUE(ue->RegisterUserEvents(many));
  // The refusals on the way do not show in the result: all 300 events arrive in the end.
  ASSERT_EQ(*ue->sendAndDeleteAllEvents(bg), 300u);
  auto st = cloud.State("userevents");
  // 300 events are refused, half of them, 150, are refused too, and 75 pass the limit of 120.
  EXPECT_EQ(st["refused"].get<std::vector<size_t>>(), (std::vector<size_t>{300, 150}));
  // The size that worked is kept for the rest: four times 75 makes 300, with no further attempt at
  // 150.
  EXPECT_EQ(st["batches"].get<std::vector<size_t>>(), (std::vector<size_t>{75, 75, 75, 75}));

  // Refused whatever the size: each is dropped with a WARN naming it.
  cloud.Control("POST", "/control/userevents", {{"clear", true}, {"maxEvents", 0}});
  many.resize(2);
  ASSERT_TRUE(ue->RegisterUserEvents(many));
  // Nothing was accepted, so the count is 0, and yet the table ends up empty. An event refused on
  // its own is removed, as it would otherwise block the ones behind it for good.
  ASSERT_EQ(*ue->sendAndDeleteAllEvents(bg), 0u);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(log.Find(LogLevel::Warn, "(\"device-restarted\") as too large").size(), 2u);
}

TEST_F(UserEvents, AFailedSendKeepsEverythingForTheNextTick) {
  using namespace userevents;
  ASSERT_TRUE(ue->Start(bg));
  ue->RegisterUserEventsLogError({NewSiteProxySetUserEvent("u")});
  cloud.SetFault("userevents", {{"status", 500}, {"body", "registry down"}, {"times", 1}});
  // Stops one second short of the 30 s period to show that the send does not come early; the next
  // second brings it.
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(29)));
  EXPECT_TRUE(cloud.Requests("userevents").empty());
  time->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] {
    return !log.Find(LogLevel::Warn, "Failed to send user events to cloud: got non-200 status: 500, error: registry down")
                .empty();
  }));
  // Events are deleted only after the registry has accepted them, so the failed send leaves this
  // one in the table.
  EXPECT_EQ(Stored(), 1u);
  ue->RegisterUserEventsLogError({NewSiteUpdatedUserEvent("u")});
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(30)));
  ASSERT_TRUE(Eventually([&] { return Stored() == 0; }));
  // The kept event and the one registered after the failure travel together, as a single batch of
  // two.
  EXPECT_EQ(cloud.State("userevents")["batches"].get<std::vector<size_t>>(), (std::vector<size_t>{2}));
  ASSERT_TRUE(ue->Stop());
}

// A row nobody can decode (another program's bytes) is kept and passed
// over with one ERROR, and the events around it go; while the registry
// fails, the pause doubles.
TEST_F(UserEvents, AnUnreadableRowIsPassedOverAndFailingSendsBackOff) {
  using namespace userevents;
  using namespace std::chrono_literals;
  ASSERT_TRUE(ue->RegisterUserEvents(
      {NewSiteProxySetUserEvent("u"), NewSiteUpdatedUserEvent("u"), NewPolicyCreatedUserEvent("u", "Lobby")}));
  // Overwrites the stored bytes behind the handler's back. 0xc1 is the one byte msgpack leaves
  // unused, so decoding has to fail.
  ASSERT_TRUE(db->Exec("UPDATE user_events SET data = x'c1c1' WHERE user_operation = 'site-updated'"));
  // Counts in SQL, so that the unreadable row is included without anything having to decode it.
  auto rows = [&] { return Must(db->Query("SELECT count(*) FROM user_events")).at(0).Int(); };
  auto failures = [&] { return log.Find(LogLevel::Warn, "Failed to send user events to cloud: got non-200").size(); };
  // Three failures use up the fault. They come 30 s, 60 s and 120 s after the start, and the send
  // that works is due another 120 s later.
  cloud.SetFault("userevents", {{"status", 500}, {"body", "registry down"}, {"times", 3}});
  ASSERT_TRUE(ue->Start(bg));
  ASSERT_TRUE(time->WaitForTimerDueIn(30s));
  time->Advance(30s);
  ASSERT_TRUE(Eventually([&] { return failures() == 1; }));
  // One period after the first failure, then twice as long each time.
  for (auto [pause, n] : {std::pair{30s, 2}, std::pair{60s, 3}}) {
    // Waiting for a timer of exactly this length checks the pause and also makes sure that it is
    // pending before the clock moves.
    ASSERT_TRUE(time->WaitForTimerDueIn(pause)) << time->DescribeTimers();
    time->Advance(pause);
    ASSERT_TRUE(Eventually([&] { return failures() == size_t(n); })) << n;
  }
  ASSERT_TRUE(time->WaitForTimerDueIn(120s)) << time->DescribeTimers();
  time->Advance(120s);
  // The two readable events are gone and the damaged row is the one that remains.
  ASSERT_TRUE(Eventually([&] { return rows() == 1; }));
  auto events = cloud.State("userevents")["events"];
  ASSERT_EQ(events.size(), 2u) << events.dump();
  // Newest first within the request: the policy event was registered last and leads.
  EXPECT_EQ(events[0]["operation"], "policy-created");
  EXPECT_EQ(events[1]["operation"], "site-proxy-set");
  // A send that went brings back the period; the row is not logged again.
  ASSERT_TRUE(time->WaitForTimerDueIn(30s)) << time->DescribeTimers();
  time->Advance(30s);
  // The timer being set again shows that another tick has gone by, and with it another pass over
  // the damaged row. Only then does a single error prove that it is not logged each time.
  ASSERT_TRUE(time->WaitForTimerDueIn(30s)) << time->DescribeTimers();
  ASSERT_TRUE(ue->Stop());
  auto errors = log.Find(LogLevel::Error, "(\"site-updated\") cannot be read, left out: failed to decode data field: ");
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(rows(), 1);
}

// Every page the sender reads holds at most a batch: a backlog read whole
// would grow with every tick the registry was away.
TEST_F(UserEvents, TheBacklogIsReadAPageAtATime) {
  using namespace userevents;
  // A second handler on the same database with batches of 3, so that ten events are enough to show
  // the paging.
  auto small = userevents::Handler::New(db, siteID, "org1", {.Time = time, .MaxBatch = 3});
  small->SetMTLSPublisher(publisher->MTLSPublisher());
  std::vector<Event> many = Restarts(10);
  ASSERT_TRUE(small->RegisterUserEvents(many));
  ASSERT_TRUE(db->Exec("UPDATE user_events SET data = x'c1' WHERE event_id IN (2, 3, 4)"));
  ASSERT_EQ(*small->sendAndDeleteAllEvents(bg), 7u);
  // The pages are taken before unreadable rows are left out: 1 to 3 yield one event, 4 to 6 two, 7
  // to 9 three, and 10 the last one. That is 7 sent, and the short batches are not topped up from
  // the next page.
  EXPECT_EQ(cloud.State("userevents")["batches"].get<std::vector<size_t>>(), (std::vector<size_t>{1, 2, 3, 1}));
  EXPECT_EQ(log.Find(LogLevel::Error, "cannot be read, left out").size(), 3u);
}

// --- warranty -----------------------------------------------------------------------

class Warranty : public Senders {
 protected:
  void SetUp() override {
    Senders::SetUp();
    if (HasFatalFailure()) return;
    cloud.Control("POST", "/control/warranty", {{"clear", true}});
    // Each test sets the TLS publisher itself, which lets some of them hand over IDs first.
    w = warranty::Handler::New(es, siteID, "org1", "3.272.0", {.Time = time});
  }
  // Without a value the device has no warranty part at all, which is not the same record as one
  // marked not registered. The search for unregistered devices has to find both kinds.
  void PutDevice(const std::string& id, std::optional<bool> registered = std::nullopt) {
    types::Device d;
    d.DeviceID = id;
    d.IP = "192.168.1.30";
    d.PresentationURL = "http://192.168.1.30/";
    d.IsPartOfSite = true;
    d.ModelName = "M3086";
    if (registered) {
      d.Warranty = types::Warranty{};
      d.Warranty->Registered = *registered;
    }
    auto tx = es->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  types::Warranty Stored(const std::string& id) {
    auto tx = es->MustBegin(false);
    auto d = Must(tx.ValueMap<types::Device>()).at(id);
    tx.MustRollback();
    // A missing warranty part reads as a default one, so Registered is false both for devices
    // never asked about and for those without a match.
    return d.Warranty.value_or(types::Warranty{});
  }
  size_t Requests() { return cloud.State("softwaredelivery")["warrantyRequests"].size(); }
  std::shared_ptr<warranty::Handler> w;
};

TEST_F(Warranty, DatesGiveTheStateAndSerialsMatchInUpperCase) {
  PutDevice("ACCC8E000001");
  PutDevice("ACCC8E000002");
  PutDevice("accc8e000003");
  PutDevice("ACCC8E000004");
  cloud.Control("POST", "/control/warranty",
                {{"warranties",
                  {{"ACCC8E000001", {{"warrantyYears", 5}, {"startDate", "2024-01-01"}, {"endDate", "2029-01-01"}}},
                   {"ACCC8E000002", {{"endDate", "2029-01-01"}, {"infoMissing", true}}},
                   {"ACCC8E000004", json::object()},
                   {"ACCC8E000003", {{"endDate", "2030-01-01"}}}}}});
  w->SetTLSPublisher(publisher->TLSPublisher());
  std::vector<types::Device> devices;
  {
    auto tx = es->MustBegin(false);
    for (auto& [k, d] : Must(tx.ValueMap<types::Device>())) devices.push_back(d);
    tx.MustRollback();
  }
  // Skips the schedule: the devices are passed in directly, and the answers are in the database
  // when the call returns.
  ASSERT_TRUE(w->registerDevicesRequest(bg, devices));  // estimated 0: one request
  EXPECT_EQ(Requests(), 1u);
  auto req = Last("softwaredelivery");
  EXPECT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  EXPECT_EQ(req["body"]["orgId"], "org1");
  EXPECT_EQ(req["body"]["nwVersion"], "3.272.0");
  EXPECT_EQ(req["body"]["devices"][0]["model"], "M3086");
  EXPECT_EQ(req["body"]["devices"][0]["firmware"], "");

  // Registered and State are separate matters. An end date with infoMissing gives
  // ErrorIncompleteInfo and an empty answer ErrorNoInfo, yet both devices count as registered and
  // need not be asked about again.
  struct Case {
    std::string id;
    bool registered;
    types::WarrantyState state;
  } cases[] = {{"ACCC8E000001", true, types::WarrantyState::Success},
               {"ACCC8E000002", true, types::WarrantyState::ErrorIncompleteInfo},
               {"ACCC8E000004", true, types::WarrantyState::ErrorNoInfo},
               // The device ID in lower case is asked for in upper case: no match.
               {"accc8e000003", false, types::WarrantyState::NotSet}};
  for (const auto& c : cases) {
    auto s = Stored(c.id);
    EXPECT_EQ(s.Registered, c.registered) << c.id;
    EXPECT_EQ(s.State, c.state) << c.id;
  }
  EXPECT_EQ(Stored("ACCC8E000001").WarrantyYears, 5);
  EXPECT_TRUE(Stored("ACCC8E000002").InfoMissing);
}

TEST_F(Warranty, RunsWaitTheEstimateThenTwentySecondsAndPauseADayAfterElevenRequests) {
  PutDevice("ACCC8E000001");
  PutDevice("ACCC8E000002");
  // Only the first device is marked ready, so the second stays open and has to be asked about
  // again; the estimate of 5 s sets the wait before that.
  cloud.Control("POST", "/control/warranty",
                {{"warranties", {{"ACCC8E000001", {{"endDate", "2029-01-01"}}},
                                 {"ACCC8E000002", {{"endDate", "2029-01-01"}}}}},
                 {"ready", {"ACCC8E000001"}},
                 {"estimatedSeconds", 5}});
  // Handed over before the start: they wait for it, and go first.
  w->RegisterDevices({"ACCC8E000001", "ACCC8E000002", "NOSUCHDEVICE"});
  w->SetTLSPublisher(publisher->TLSPublisher());
  ASSERT_TRUE(w->Start(bg));
  ASSERT_TRUE(Eventually([&] { return Requests() == 1; }));
  // The first wait is the estimate; the second request asks for the rest.
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(4)));
  EXPECT_EQ(Requests(), 1u);
  time->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Requests() == 2; }));
  auto second = cloud.State("softwaredelivery")["warrantyRequests"][1]["devices"];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["serial"], "ACCC8E000002");
  // From then on at least 20 s.
  for (int n = 3; n <= 11; ++n) {
    ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(19)));
    EXPECT_EQ(Requests(), size_t(n - 1));
    time->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return Requests() == size_t(n); })) << n;
  }
  // Eleven requests, then a day.
  ASSERT_TRUE(Eventually([&] {
    return !log.Find(LogLevel::Warn, "Asked for Warranty info 10 times. Waiting 24h0m0s before asking again").empty();
  }));
  // IDs handed over meanwhile wait for the next run, merged.
  w->RegisterDevices({"ACCC8E000001"});
  w->RegisterDevices({"ACCC8E000001"});
  // The clock is taken to an hour before the end of the pause, so that the count of 11 shows
  // neither the old run nor the new IDs cut it short.
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::hours(23)));
  EXPECT_EQ(Requests(), 11u);
  // Set while the handler is still pausing, so that the next request finds both devices ready and
  // no further wait is needed.
  cloud.Control("POST", "/control/warranty", {{"estimatedSeconds", 0}, {"ready", {"ACCC8E000001", "ACCC8E000002"}}});
  time->Advance(std::chrono::hours(1));
  // Two requests follow the eleven: one ends the waiting run, the other is the next run. The ID
  // handed over twice costs a single request with a single device.
  ASSERT_TRUE(Eventually([&] { return Requests() == 13 && w->Busy() == 0; }));
  EXPECT_EQ(cloud.State("softwaredelivery")["warrantyRequests"][12]["devices"].size(), 1u);
  EXPECT_TRUE(Stored("ACCC8E000002").Registered);
  ASSERT_TRUE(w->Stop());
}

// What is left to register is in the database: at the start, and again
// whenever a user attaches, every site device whose warranty part is
// missing or marked not registered is asked for.
TEST_F(Warranty, TheStartAndAUserAttachingRegisterTheUnregisteredSiteDevices) {
  // One device is marked not registered, one is registered and one has no warranty part, so the
  // first and third are to be asked about.
  PutDevice("ACCC8E000001", false);
  PutDevice("ACCC8E000002", true);
  PutDevice("ACCC8E000003");
  // There is no warranty for the third device. It therefore stays unregistered, and is what the
  // attaching user's search finds later.
  cloud.Control("POST", "/control/warranty", {{"warranties", {{"ACCC8E000001", {{"endDate", "2029-01-01"}}}}}});
  w->SetTLSPublisher(publisher->TLSPublisher());
  ASSERT_TRUE(w->Start(bg));
  // The cloud records a request before the handler has stored its answer, so the request count
  // alone would let the checks below read too early. Busy() at 0 means that the work is finished.
  ASSERT_TRUE(Eventually([&] { return Requests() == 1 && w->Busy() == 0; }));
  auto asked = cloud.State("softwaredelivery")["warrantyRequests"][0]["devices"];
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["serial"], "ACCC8E000001");
  EXPECT_EQ(asked[1]["serial"], "ACCC8E000003");
  EXPECT_TRUE(Stored("ACCC8E000001").Registered);
  EXPECT_FALSE(Stored("ACCC8E000003").Registered);

  // Nothing is called on the handler: committing the log entry to the store is what sets off the
  // search.
  auto entry = [&](std::optional<types::LogEntryWho> who) {
    types::LogEntry e;
    e.Why = types::LogEntryWhy::USER_ATTACHED_TO_NW;
    e.Who = std::move(who);
    auto tx = es->MustBegin(true);
    tx.MustPut(e);
    tx.MustCommit();
  };
  entry(std::nullopt);  // without a user: nothing
  types::LogEntryWho who;
  who.UserID = "u1";
  entry(who);
  ASSERT_TRUE(Eventually([&] { return Requests() == 2 && w->Busy() == 0; }));
  asked = cloud.State("softwaredelivery")["warrantyRequests"][1]["devices"];
  // The first device was registered by the earlier run and is no longer asked about.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["serial"], "ACCC8E000003");
  ASSERT_TRUE(w->Stop());
}

// The search goes a page at a time.
TEST_F(Warranty, TheSearchAsksAPageAtATime) {
  for (int i = 1; i <= 5; ++i) PutDevice("ACCC8E00000" + std::to_string(i));
  // Replaces the fixture's handler to get a page of 2, so the publisher has to be set on the new
  // one.
  w = warranty::Handler::New(es, siteID, "org1", "3.272.0", {.Time = time, .SweepPage = 2});
  w->SetTLSPublisher(publisher->TLSPublisher());
  ASSERT_TRUE(w->Start(bg));
  ASSERT_TRUE(Eventually([&] { return Requests() == 3 && w->Busy() == 0; }))
      << Requests() << " " << ::testing::PrintToString(log.Messages());
  std::vector<size_t> sizes;
  auto requests = cloud.State("softwaredelivery")["warrantyRequests"];
  for (const auto& r : requests) sizes.push_back(r["devices"].size());
  // Five devices in pages of 2 make three requests, the last with the one left over.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  ASSERT_TRUE(w->Stop());
}

// A failed run is tried again after a pause that doubles; the IDs handed
// over before the start are not lost.
TEST_F(Warranty, IDsHandedOverBeforeTheStartWaitAndFailedRunsAreTriedAgain) {
  using namespace std::chrono_literals;
  types::Device outside;
  outside.DeviceID = "ACCC8E000009";  // not of the site: only its ID brings it
  outside.IP = "192.168.1.39";
  outside.PresentationURL = "http://192.168.1.39/";
  outside.IsPartOfSite = false;
  {
    auto tx = es->MustBegin(true);
    tx.MustPut(outside);
    tx.MustCommit();
  }
  w->RegisterDevices({"ACCC8E000009"});
  // IDs handed over count as pending work even before Start().
  EXPECT_EQ(w->Busy(), 1u);
  cloud.Control("POST", "/control/warranty", {{"warranties", {{"ACCC8E000009", {{"endDate", "2029-01-01"}}}}}});
  // Two refusals cover the first attempt and the retry after 1 minute; the third attempt, 2
  // minutes after that, gets through.
  cloud.SetFault("softwaredelivery", {{"status", 503}, {"body", "later"}, {"times", 2}});
  w->SetTLSPublisher(publisher->TLSPublisher());
  ASSERT_TRUE(w->Start(bg));
  auto failed = [&] {
    return log.Find(LogLevel::Warn, "Failed to register devices for extended warranty: got non-200 status: 503").size();
  };
  ASSERT_TRUE(Eventually([&] { return failed() == 1; }));
  ASSERT_TRUE(time->WaitForTimerDueIn(1min)) << time->DescribeTimers();
  time->Advance(1min);
  ASSERT_TRUE(Eventually([&] { return failed() == 2; }));
  // The pause has doubled from one minute to two, and the handed-over ID is still held for the
  // next attempt.
  ASSERT_TRUE(time->WaitForTimerDueIn(2min)) << time->DescribeTimers();
  time->Advance(2min);
  ASSERT_TRUE(Eventually([&] { return Stored("ACCC8E000009").Registered && w->Busy() == 0; }));
  EXPECT_EQ(Requests(), 1u);  // the refused requests are not recorded as asked
  ASSERT_TRUE(w->Stop());
}

TEST_F(Warranty, FailuresAreLogged) {
  w->SetTLSPublisher(publisher->TLSPublisher());
  cloud.SetFault("softwaredelivery", {{"status", 404}, {"body", "no such route"}, {"times", 1}});
  types::Device d;
  d.DeviceID = "ACCC8E000001";
  // The device is passed in without ever being stored: the refusal comes back before any answer
  // would have to be saved.
  auto r = w->registerDevicesRequest(bg, {d});
  ASSERT_FALSE(r);
  // The error carries both the status and the body of the reply.
  EXPECT_EQ(r.error().Message(), "got non-200 status: 404, error: no such route");
}

}  // namespace
}  // namespace nw::cloud::testing
