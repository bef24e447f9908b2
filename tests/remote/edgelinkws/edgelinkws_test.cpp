/*
 * Drives the websocket tunnel's message handler in process: cloud messages go in as JSON strings,
 * a local websocket device answers, and a recording writer keeps what would go back to the cloud.
 * The first tests check parsing, response layout, target URLs and handshake fields without any
 * connection. The rest use a fixture that joins handler, device and writer through one link
 * context, and they open a session before sending it data. Frames and session ends arrive on other
 * threads, so the tests wait with a bound for a frame, a log line or a device event before they
 * check state. The last two tests replace real time with a fake clock, which they may advance only
 * once the expected timers are set.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "device.hpp"
#include "remote/edgelinkws/connector.hpp"
#include "remote/edgelinkws/handler.hpp"
#include "remote/edgelinkws/messages.hpp"
#include "remote/signaling/liblog.hpp"
#include "support/fake_time.hpp"

namespace nw::edgelinkws {
namespace {

using namespace testing;
using Handling = signaling::Handling;

// Wraps a device command in quotes so that it is a valid JSON value inside a data message; the
// device strips them again. Cmd("push:31") travels as "push:31" with its quotes, and the device
// acts on push:31.
std::string Cmd(const std::string& c) { return "\"" + c + "\""; }
// Gives "" when there is no error, so a table or a sorted list can hold success and failure alike.
std::string Text(const Handling& h) { return h.Err ? h.Err->Message() : ""; }

// The member's text must come out exactly as written, not parsed and dumped again. In the first
// case the spaces inside the braces stay, while the blanks between the value and its neighbours
// are left out.
TEST(Messages, DataIsTakenByteForByte) {
  struct Case {
    std::string message;
    // No value means that the member is absent, which differs from the text "null" of a member
    // that is present.
    std::optional<std::string> raw;
  } cases[] = {
      {R"({"data": { "a" : 1 } , "x": 2})", R"({ "a" : 1 })"},
      {R"({"data":"q\"x\u00e9 \\n"})", R"("q\"x\u00e9 \\n")"},
      {R"({"data":null})", "null"},
      {R"({"data": [1, 2 ,3]})", "[1, 2 ,3]"},
      {R"({"data":-1.5e3 })", "-1.5e3"},
      {R"({"x":{"data":1}})", std::nullopt},      // only the message's own member
      {R"({"data":1,"data":"two"})", R"("two")"},  // the last one, as when decoded
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = RawMember(c.message, "data");
    // An absent member is still a successful result that holds nullopt; only the comparison below
    // tells it from a found one.
    ASSERT_TRUE(r) << c.message << ": " << r.error().Message();
    EXPECT_EQ(*r, c.raw) << c.message;
  }
}

// A wrong type fails the whole message, even in a field such as headers that an init may leave
// out. A null client or header value and unknown keys are accepted.
TEST(Messages, DeclaredKeysOfTheWrongTypeDoNotDecode) {
  const char* bad[] = {
      R"({"type":"downlinkWSInitRequest","url":5})",
      R"({"type":"downlinkWSInitRequest","client":"c"})",
      R"({"type":"downlinkWSInitRequest","client":{"id":7}})",
      R"({"type":"downlinkWSInitRequest","headers":{"A":"x"}})",
      R"({"type":"downlinkWSInitRequest","headers":{"A":[1]}})",
      R"([1])",
  };
  for (const char* m : bad) EXPECT_FALSE(ParseInit(m)) << m;
  auto ok = ParseInit(R"({"type":"downlinkWSInitRequest","url":"u","headers":{"A":["1","2"],"B":null},"client":null,
                          "extra":{"ignored":true},"traceparent":"tp"})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->URL, "u");
  EXPECT_EQ(ok->Traceparent, "tp");
  // "B" has a null value but still counts as an entry, hence two.
  ASSERT_EQ(ok->Headers.size(), 2u);
  EXPECT_EQ(ok->Headers[0].second, (std::vector<std::string>{"1", "2"}));
  // Text that is not JSON and a type that is not a string both give "" rather than an error, so
  // neither can match one of the tunnel's message types.
  EXPECT_EQ(MsgType("not json"), "");
  EXPECT_EQ(MsgType(R"({"type":5})"), "");
  EXPECT_EQ(MsgType(R"({"type":"downlinkWSEndRequest"})"), "downlinkWSEndRequest");
}

// Comparing the dumped text pins the key order as well as the values. A close message carries data
// null and an empty frame carries "", so the two stay distinct on the wire.
TEST(Messages, ResponseHasEveryKeyInOrder) {
  DownlinkWebsocketResponse close{.APIVersion = "", .Traceparent = "tp", .Client = {"c"}, .Closed = true, .Data = std::nullopt};
  EXPECT_EQ(close.ToJSON().dump(),
            R"({"apiVersion":"","type":"downlinkWSResponse","traceparent":"tp","client":{"id":"c"},"closed":true,"data":null})");
  DownlinkWebsocketResponse frame{.APIVersion = "", .Traceparent = "", .Client = {"c"}, .Closed = false, .Data = ""};
  EXPECT_EQ(frame.ToJSON().dump(),
            R"({"apiVersion":"","type":"downlinkWSResponse","traceparent":"","client":{"id":"c"},"closed":false,"data":""})");
}

// Exactly one slash is supplied between host and path when the path has none, whether or not the
// base ends in one. Slashes the path brings itself are kept, so "//vexo-cgi/ws.cgi" keeps both,
// and the query is passed on with its escapes untouched. The scheme follows the base: http gives
// ws, https gives wss.
TEST(Connector, TargetURL) {
  struct Case {
    std::string kel, url, want;
  } cases[] = {
      {"http://127.0.0.1:4144", "vexo-cgi/ws.cgi?a=1&b=%20", "ws://127.0.0.1:4144/vexo-cgi/ws.cgi?a=1&b=%20"},
      {"http://127.0.0.1:4144", "/vexo-cgi/ws.cgi", "ws://127.0.0.1:4144/vexo-cgi/ws.cgi"},
      {"http://127.0.0.1:4144", "//vexo-cgi/ws.cgi", "ws://127.0.0.1:4144//vexo-cgi/ws.cgi"},
      {"http://127.0.0.1:4144/", "x", "ws://127.0.0.1:4144/x"},
      {"https://127.0.0.1:4144", "x", "wss://127.0.0.1:4144/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetWSURL(c.kel, c.url), c.want) << c.url;
}

// Fields that belong to the websocket client or the HTTP layer are dropped whatever their case, as
// the lower-case "connection" shows. The others get canonical names, and a field with two values
// becomes two fields in the same order.
TEST(Connector, HandshakeLeavesOutTheClientsOwnFields) {
  auto h = HandshakeHeader({{"Authorization", {"Bearer t"}},
                            {"x-vexo-device-serial", {"ACCC8E000001"}},
                            {"X-Multi", {"a", "b"}},
                            {"connection", {"close"}},
                            {"Upgrade", {"h2c"}},
                            {"Sec-WebSocket-Key", {"bogus"}},
                            {"Sec-WebSocket-Version", {"8"}},
                            {"Sec-WebSocket-Extensions", {"permessage-deflate"}},
                            {"Host", {"evil.example"}},
                            {"Content-Length", {"5"}}});
  ASSERT_TRUE(h) << h.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *h) names.push_back(f.Name + "=" + f.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization=Bearer t", "X-Vexo-Device-Serial=ACCC8E000001",
                                             "X-Multi=a", "X-Multi=b"}));
  // A line break in a value or a space in a name fails the whole conversion; the field is not
  // silently skipped.
  EXPECT_FALSE(HandshakeHeader({{"X-Bad", {"a\r\nInjected: 1"}}}));
  EXPECT_FALSE(HandshakeHeader({{"Bad Name", {"a"}}}));
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }
  // The link's context is cancelled first, then the handler is released while the device and the
  // writer it talks to still exist.
  void TearDown() override {
    endLink();
    h.reset();
  }
  // Connector and handler get the same clock, so that one advance moves the timers of both. Every
  // call starts a new link context, and Setup must succeed before the handler takes messages.
  void Make(TimeSourcePtr clock) {
    h = NewMessageHandler(NewQuiraConnector({WithKel(dev.Kel()), WithConnClock(clock)}), {.Clock = clock});
    std::tie(link, endLink) = WithCancel(Context::Background());
    ASSERT_TRUE(h->Setup(link, w, "org", "target"));
  }
  Handling Handle(const std::string& m) { return h->HandleMessage(m); }
  // Runs the init to its end on the calling thread, so the session can take data as soon as this
  // returns. The ASSERT macros leave only this helper, not the test that called it.
  void Open(const std::string& id, const std::string& url = "vexo-cgi/ws-echo.cgi") {
    auto r = Handle(Init(id, url, json{{"Authorization", {"Basic cm9vdDpwYXNz"}}}, "00-tp-01"));
    ASSERT_TRUE(r.Handled);
    ASSERT_FALSE(r.Err) << r.Err->Message();
  }
  // `raw` is the JSON text of the value, quotes included for a string; nullopt sends a message
  // without the "data" key.
  void Send(const std::string& id, std::optional<std::string> raw) {
    auto r = Handle(Data(id, raw));
    ASSERT_TRUE(r.Handled);
    ASSERT_FALSE(r.Err) << r.Err->Message();
  }
  // A session may leave the list on another thread a little after its close message is seen, so
  // this polls instead of looking once.
  bool WaitGone(const std::string& id) {
    return dev.WaitFor([&] {
      auto ids = h->SessionIDs();
      return std::find(ids.begin(), ids.end(), id) == ids.end();
    });
  }

  // Members are destroyed in reverse order, so the log recorder outlives the device, the writer
  // and the handler declared after it.
  signaling::testing::LibLog logs;
  Device dev;
  std::shared_ptr<Writer> w = std::make_shared<Writer>();
  std::shared_ptr<MessageHandler> h;
  Context link = Context::Background();
  CancelFunc endLink;
};

// All cases run against one handler while "live" is open. `handled` separates messages that are
// not the tunnel's, which give false and no error, from its own messages that failed, which give
// true with an error.
TEST_F(Tunnel, FailuresOfMessages) {
  Open("live");
  struct Case {
    std::string message;
    bool handled;
    std::string err;
  } cases[] = {
      {"not json", false, ""},
      {R"(["downlinkWSInitRequest"])", false, ""},
      {R"({"type":"downlinkRequest"})", false, ""},
      {R"({"type":"downlinkWSInitRequest","url":5})", true,
       R"(failed to unmarshal initWsMsg: "url": cannot read number as a string)"},
      {R"({"type":"downlinkWSInitRequest"})", true, "init WS message is missing clientId"},
      {R"({"type":"downlinkWSInitRequest","client":{"id":"n"}})", true, "init WS message is missing url"},
      {Init("live", "vexo-cgi/ws-echo.cgi"), true, "session live already exists"},
      {R"({"type":"downlinkWSDefaultRequest","client":5})", true,
       "failed to unmarshal wsMsg: \"client\": cannot read number as an object"},
      {Data("nobody", "1"), true, "session nobody not found"},
      {R"({"type":"downlinkWSEndRequest","client":{"id":[]}})", true,
       "failed to unmarshal closeWsMsg: \"client\": \"id\": cannot read array as a string"},
      {End("nobody"), true, ""},
  };
  for (const auto& c : cases) {
    auto r = Handle(c.message);
    EXPECT_EQ(r.Handled, c.handled) << c.message;
    EXPECT_EQ(Text(r), c.err) << c.message;
  }
  // The running session carried on.
  Send("live", R"("still here")");
  ASSERT_TRUE(w->WaitFrames("live", 1));
  EXPECT_EQ(w->Frames("live"), (std::vector<std::string>{R"("still here")"}));
  // Ending an unknown session is no error, and it must not be logged as if something had been
  // closed.
  EXPECT_FALSE(logs.rec->Contains("Closed websocket session nobody"));
}

// Before Setup even a well-formed init is reported as not handled, here together with an error. A
// handler serves one link at a time: a second Setup fails until OnDisconnect has released the
// first.
TEST_F(Tunnel, NothingIsHandledBeforeTheFirstSetup) {
  auto fresh = NewMessageHandler(NewQuiraConnector({WithKel(dev.Kel())}));
  auto r = fresh->HandleMessage(Init("c", "x"));
  EXPECT_FALSE(r.Handled);
  EXPECT_EQ(Text(r), "handler has not been setup");
  ASSERT_TRUE(fresh->Setup(link, w, "", ""));
  auto again = fresh->Setup(link, w, "", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "edgelink websocket message handler is already in use");
  fresh->OnDisconnect();
  EXPECT_TRUE(fresh->Setup(link, w, "", ""));
}

TEST_F(Tunnel, FramesBothWays) {
  Open("c");
  EXPECT_EQ(logs.Console(logs.second).back().Message, "Connected to websocket vexo-cgi/ws-echo.cgi, sessionId: c");
  // Raw JSON text of "data", as the device gets it; each echo comes back
  // Base64-encoded.
  const std::vector<std::optional<std::string>> sent = {R"({ "a" : 1 })", R"("q\"x\u00e9")", "null", std::nullopt,
                                                        "[1, 2]", "12.50"};
  for (const auto& d : sent) Send("c", d);
  // A data message without "data": the same as the empty frame above.
  ASSERT_TRUE(w->WaitFrames("c", sent.size()));
  std::vector<std::string> want;
  // The device sees a missing "data" as an empty frame, so nullopt is expected as "".
  for (const auto& d : sent) want.push_back(d.value_or(""));
  EXPECT_EQ(dev.Received(), want);
  EXPECT_EQ(w->Frames("c"), want);
  // A binary frame is dropped; an empty text frame gives "".
  Send("c", Cmd("binary"));
  // The empty frame doubles as a marker. The device writes it after the binary one on the same
  // connection, so once it has arrived a forwarded binary frame would have been there too. Six
  // echoes plus this one make exactly seven.
  Send("c", Cmd("empty"));
  ASSERT_TRUE(w->WaitFrames("c", sent.size() + 1));
  auto frames = w->Frames("c");
  EXPECT_EQ(frames.size(), sent.size() + 1);
  EXPECT_EQ(frames.back(), "");
  auto last = w->Sent().back();
  // The traceparent comes from the init that opened the session; the data messages carry none.
  EXPECT_EQ(last["traceparent"], "00-tp-01");
  EXPECT_EQ(last["apiVersion"], "");
  EXPECT_EQ(last["data"], "");
}

TEST_F(Tunnel, HandshakeCarriesTheCloudsFields) {
  auto r = Handle(Init("c", "/vexo-cgi/ws-echo.cgi?x=1",
                       json{{"Authorization", {"Basic cm9vdDpwYXNz"}},
                            {"X-Vexo-Device-Serial", {"ACCC8E000001"}},
                            {"Sec-WebSocket-Key", {"bogus"}},
                            {"Host", {"evil.example"}}}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  auto hs = dev.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].Get("Authorization"), "Basic cm9vdDpwYXNz");
  EXPECT_EQ(hs[0].Get("X-Vexo-Device-Serial"), "ACCC8E000001");
  // Exactly one key that is not the cloud's shows that the websocket client made its own and the
  // given one was not added beside it.
  EXPECT_EQ(hs[0].Values("Sec-WebSocket-Key").size(), 1u);
  EXPECT_NE(hs[0].Get("Sec-WebSocket-Key"), "bogus");
  EXPECT_EQ(hs[0].Get("Host"), dev.Kel().substr(7));
}

TEST_F(Tunnel, RefusedConnectionsSendOneCloseMessageAndLeaveTheIDFree) {
  dev.Refuse(401, "bad credentials");
  auto r = Handle(Init("c", "vexo-cgi/ws-echo.cgi"));
  EXPECT_TRUE(r.Handled);
  EXPECT_TRUE(Text(r).starts_with(
      "failed to connect to websocket: failed to connect to websocket, status code: 401, body: bad credentials, err: "))
      << Text(r);
  EXPECT_EQ(w->Frames("c"), (std::vector<std::string>{"<closed>"}));
  EXPECT_EQ(w->Sent()[0].dump(),
            R"({"apiVersion":"","type":"downlinkWSResponse","traceparent":"","client":{"id":"c"},"closed":true,"data":null})");
  EXPECT_TRUE(h->SessionIDs().empty());

  // A refused path: the close message and the HTTP tunnel's refusal.
  r = Handle(Init("m", "/vexo-cgi/media.cgi?resolution=640x480"));
  // The path is named without its leading slash and query.
  EXPECT_EQ(Text(r), "Request vexo-cgi/media.cgi is restricted");
  EXPECT_EQ(w->Frames("m"), (std::vector<std::string>{"<closed>"}));
  // The one handshake is the 401 attempt above.
  EXPECT_EQ(dev.Handshakes().size(), 1u);  // never dialled

  // No answer at all.
  auto nowhere = NewMessageHandler(NewQuiraConnector({WithKel("http://127.0.0.1:1")}));
  ASSERT_TRUE(nowhere->Setup(link, w, "", ""));
  r = nowhere->HandleMessage(Init("n", "x"));
  EXPECT_TRUE(Text(r).starts_with("failed to connect to websocket: failed to connect to websocket, err: ")) << Text(r);
  EXPECT_EQ(w->Frames("n"), (std::vector<std::string>{"<closed>"}));

  // Status 0 switches the device's refusal off, and opening "c" again proves that the failed init
  // did not keep the ID.
  dev.Refuse(0, "");
  Open("c");
}

TEST_F(Tunnel, ADeviceThatClosesEndsTheSessionAtOnce) {
  Open("c");
  Send("c", Cmd("close"));
  ASSERT_TRUE(w->WaitFrames("c", 1));
  EXPECT_EQ(w->Frames("c"), (std::vector<std::string>{"<closed>"}));
  EXPECT_TRUE(logs.rec->WaitContains("Error in ws reader: websocket connection closed"));
  // The close message alone does not prove that the ID is free, so wait for the removal before
  // expecting "not found" and opening "c" again.
  ASSERT_TRUE(WaitGone("c"));
  EXPECT_EQ(Text(Handle(Data("c", "1"))), "session c not found");
  Open("c");
}

TEST_F(Tunnel, AnEndMessageRemovesTheSessionAndClosesTheDeviceConnection) {
  Open("c");
  Open("other");
  auto r = Handle(End("c"));
  EXPECT_TRUE(r.Handled);
  EXPECT_FALSE(r.Err);
  // Checked without waiting: the end message takes the session out before HandleMessage returns,
  // and the other session stays.
  EXPECT_EQ(h->SessionIDs(), (std::vector<std::string>{"other"}));
  ASSERT_TRUE(dev.WaitFor([&] { return dev.Ended().size() == 1; }));
  EXPECT_EQ(dev.Ended()[0], http::CloseNormal);
  EXPECT_EQ(logs.Console(logs.second).back().Message, "Closed websocket session c");
  Open("c");
  Send("other", "1");
  ASSERT_TRUE(w->WaitFrames("other", 1));
}

// Two inits for one ID are made to overlap, so the check for a duplicate has to hold after
// connecting and not just at the look-up.
TEST_F(Tunnel, SimultaneousInitsLeaveOneSession) {
  // Both inits get past the look-up before either connects.
  struct Gate : Connector {
    std::shared_ptr<Connector> real;
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    Result<std::shared_ptr<WebsocketConn>> Connect(const Context& ctx, const edgelink::HeaderList& hs,
                                                   const std::string& url) override {
      {
        std::unique_lock l(mu);
        ++waiting;
        cv.notify_all();
        // The second arrival satisfies the condition and wakes the first. The 5 s limit keeps the
        // test from hanging if one init never gets as far as Connect.
        cv.wait_for(l, 5s, [&] { return waiting >= 2; });
      }
      // The lock is released before dialling, so neither connection holds up the other.
      return real->Connect(ctx, hs, url);
    }
  };
  auto gate = std::make_shared<Gate>();
  gate->real = NewQuiraConnector({WithKel(dev.Kel())});
  auto raced = NewMessageHandler(gate);
  ASSERT_TRUE(raced->Setup(link, w, "", ""));
  auto a = std::async(std::launch::async, [&] { return raced->HandleMessage(Init("c", "x")); });
  auto b = std::async(std::launch::async, [&] { return raced->HandleMessage(Init("c", "x")); });
  std::vector<std::string> errs = {Text(a.get()), Text(b.get())};
  // Either init may win; sorting puts the winner's "" first.
  std::sort(errs.begin(), errs.end());
  EXPECT_EQ(errs, (std::vector<std::string>{"", "session c already exists"}));
  EXPECT_EQ(raced->SessionIDs(), (std::vector<std::string>{"c"}));
  // The loser's connection is closed with a close frame; no close message.
  ASSERT_TRUE(dev.WaitFor([&] { return dev.Ended().size() == 1; }));
  EXPECT_EQ(dev.Ended()[0], http::CloseNormal);
  EXPECT_TRUE(w->Frames("c").empty());
  ASSERT_TRUE(raced->HandleMessage(Data("c", "1")).Handled);
  ASSERT_TRUE(w->WaitFrames("c", 1));
}

TEST_F(Tunnel, ResponsesTheCloudRefusesAreKeptAndReplayedOldestFirst) {
  Open("c");
  w->Fail(true);
  Send("c", Cmd("push:31"));
  ASSERT_TRUE(w->WaitTries(31));
  // The writer's count of tries shows only that each write was attempted, so the handler's own
  // count is awaited as well before the link is changed.
  ASSERT_TRUE(dev.WaitFor([&] { return h->CachedResponses("c") == 31; }));
  // The link ends without its context ending yet; the next one takes them.
  h->OnDisconnect();
  auto next = std::make_shared<Writer>();
  ASSERT_TRUE(h->Setup(link, next, "", ""));
  std::vector<std::string> want;
  for (int i = 0; i < 31; ++i) want.push_back("p" + std::to_string(i));
  // No wait is needed, since Setup replays the kept responses p0 to p30 before it returns. New
  // frames therefore follow them, and "after" is number 32.
  EXPECT_EQ(next->Frames("c"), want);
  EXPECT_EQ(h->CachedResponses("c"), 0u);
  Send("c", R"("after")");
  ASSERT_TRUE(next->WaitFrames("c", 32));
  EXPECT_EQ(next->Frames("c").back(), R"("after")");

  // The 32nd refusal ends the session.
  next->Fail(true);
  Send("c", Cmd("push:32"));
  ASSERT_TRUE(logs.rec->WaitContains("Error in ws reader: failed to write wsMsg to cloud: write refused"));
  EXPECT_TRUE(logs.rec->WaitContains("Failed to send close message: write refused"));
  ASSERT_TRUE(WaitGone("c"));
}

TEST_F(Tunnel, TheEndOfTheLinkEndsEverySession) {
  Open("a");
  Open("b");
  endLink();
  ASSERT_TRUE(w->WaitFrames("a", 1));
  ASSERT_TRUE(w->WaitFrames("b", 1));
  EXPECT_EQ(w->Frames("a")[0], "<closed>");
  EXPECT_TRUE(h->SessionIDs().empty());
  ASSERT_TRUE(dev.WaitFor([&] { return dev.Ended().size() == 2; }));
  // The handler still counts as in use after its context has ended, so it must be released before
  // Setup. The cancelled context cannot serve again, which is why a new one is made.
  h->OnDisconnect();
  std::tie(link, endLink) = WithCancel(Context::Background());
  ASSERT_TRUE(h->Setup(link, w, "", ""));
  Open("a");
}

// The limit is 4 MiB, or 4194304 bytes, each way. The device's own limit is 8 MiB, so it is the
// tunnel that stops both frames. "big" is one byte over, and no part of it reaches the cloud.
TEST_F(Tunnel, FramesAreBoundedBothWays) {
  Open("in");
  Send("in", Cmd("big"));
  ASSERT_TRUE(w->WaitFrames("in", 1));
  EXPECT_EQ(w->Frames("in"), (std::vector<std::string>{"<closed>"}));
  EXPECT_TRUE(logs.rec->WaitContains("Error in ws reader: failed to read message: frame over 4194304 bytes"));
  // The device may still be writing when the close frame comes.
  ASSERT_TRUE(dev.WaitFor([&] { return dev.Ended().size() == 1; }));
  EXPECT_TRUE(dev.Ended()[0] == http::CloseMessageTooBig || dev.Ended()[0] == http::CloseAbnormal) << dev.Ended()[0];

  Open("out");
  // The quotes are part of the frame: 4194304 letters and two quotes make the 4194306 bytes in the
  // error. The sender gets the error, and the session ends as well.
  auto r = Handle(Data("out", "\"" + std::string(4u << 20, 'x') + "\""));
  EXPECT_EQ(Text(r), "failed to write wsMsg: frame of 4194306 bytes is over the limit of 4194304 bytes");
  ASSERT_TRUE(dev.WaitFor([&] { return dev.Ended().size() == 2; }));
  EXPECT_EQ(dev.Ended()[1], http::CloseMessageTooBig);
  ASSERT_TRUE(WaitGone("out"));
}

class TimedTunnel : public Tunnel {
 protected:
  // The clock member is built before gtest calls SetUp, so it is ready to be handed over here.
  void SetUp() override { Make(clock); }
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
};

TEST_F(TimedTunnel, PongsKeepASessionUntilItsHourIsUp) {
  Open("c");
  // Every 15 s a ping; its pong moves the 30 s read deadline on.
  for (int i = 1; i < 240; ++i) {
    clock->Advance(kPingInterval);
    ASSERT_TRUE(logs.rec->WaitCount("Received pong: ping", size_t(i))) << i;
    // Without this wait the next step could come before the deadline was renewed. The old one has
    // only 15 s left by then, so that step would end a healthy session.
    ASSERT_TRUE(clock->WaitForTimerDueIn(kReadDeadline)) << i;  // the deadline it moved
  }
  EXPECT_EQ(h->SessionIDs(), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(logs.rec->Has("Debugf", "Received pong: ping"));
  // The 240th step reaches 3600 s, and the session ends although the device has answered every
  // ping so far.
  clock->Advance(kPingInterval);
  ASSERT_TRUE(WaitGone("c"));
  ASSERT_TRUE(dev.WaitFor([&] { return dev.Ended().size() == 1; }));
  EXPECT_EQ(dev.Ended()[0], http::CloseNormal);
  EXPECT_EQ(Text(Handle(Data("c", "1"))), "session c not found");
}

TEST_F(TimedTunnel, ADeviceThatStopsAnsweringIsNoticedWithin30s) {
  Open("c");
  Send("c", Cmd("mute"));
  // Muted before the ping goes: a pong would move the read deadline on.
  ASSERT_TRUE(dev.WaitFor([&] { return dev.Muted(); }));
  // The session's ticker and read deadline run from now: on a loaded
  // machine they may be set after the mute has reached the device, and a
  // deadline set after the clock moved would lie beyond the test's steps.
  ASSERT_TRUE(clock->WaitForTimerDueIn(kPingInterval));
  ASSERT_TRUE(clock->WaitForTimerDueIn(kReadDeadline));
  // Two steps of 15 s rather than one of 30 s: the first makes a ping due that gets no answer, the
  // second reaches the read deadline.
  clock->Advance(kPingInterval);
  clock->Advance(kReadDeadline - kPingInterval);
  ASSERT_TRUE(w->WaitFrames("c", 1));
  EXPECT_EQ(w->Frames("c").back(), "<closed>");
  EXPECT_TRUE(logs.rec->WaitContains("Error in ws reader: failed to read message: "));
  ASSERT_TRUE(WaitGone("c"));
  // The device's serving loop waits for as long as it is muted; this lets it go on before the
  // fixture is taken down.
  dev.Unmute();
}

}  // namespace
}  // namespace nw::edgelinkws
