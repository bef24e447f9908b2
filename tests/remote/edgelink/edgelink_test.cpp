// The HTTP tunnel against a recording local transport: message intake and
// its failures, the routes and what they send, answers in pieces, the
// failure kinds, chunked requests on the fake clock, and the bound on
// requests at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "host/platform/registry.hpp"
#include "remote/edgelink/handler.hpp"
#include "remote/edgelink/linker.hpp"
#include "remote/edgelink/routes.hpp"
#include "remote/signaling/liblog.hpp"
#include "remote/signaling/log.hpp"
#include "support/fake_time.hpp"
#include "util/format.hpp"

namespace nw::edgelink {
namespace {

using namespace testing;
namespace hc = httpclient;

// What the local endpoint saw of one request.
struct Seen {
  std::string Method, URL, Body;
  hc::Header Header;
  // Copied from ContentLength: a single-message request gives its byte count, such as 4 for
  // "body", and a chunked one gives -1 because its total is unknown when it starts.
  int64_t Length = 0;
  bool Traced = false;
};

// A local endpoint in memory: records each request (reading its body to
// the end) and answers with `answer`.
class Local {
 public:
  using AnswerFunc = std::function<Result<hc::Response>(const Seen&)>;
  // With no `answer`, Client replies 200 with "ok:" and the body it read, so a test can see from
  // the reply what arrived.
  explicit Local(AnswerFunc a = nullptr) : answer_(std::move(a)) {}

  // The client's transport captures `this`, so the Local must outlive the clients made from it and
  // the requests still running on them.
  hc::Client Client() {
    return hc::Client(hc::RoundTripperFunc([this](hc::Request& req) -> Result<hc::Response> {
      Seen s{req.Method, req.URL, "", req.Header, req.ContentLength, req.Trace.has_value()};
      if (req.Body) {
        char buf[1000];
        for (;;) {
          // Reads in pieces of up to 1000 bytes until a read gives 0, the end of the body. For a
          // chunked request this blocks until the final piece has been fed in. A read error leaves
          // here as the transport's error, before the request is recorded, so All() shows requests
          // whose body arrived whole.
          auto n = req.Body->Read(buf, sizeof buf);
          if (!n) return Unexpected(n.error());
          if (*n == 0) break;
          s.Body.append(buf, *n);
        }
      }
      {
        // Requests run on several threads. The lock covers the append alone and is released before
        // `answer_` runs. An answer that blocks, as in the test of 64 requests at once, would
        // otherwise hold up the recording of the others, and they would never run side by side.
        std::lock_guard l(mu_);
        seen_.push_back(s);
      }
      if (answer_) return answer_(s);
      return hc::MakeResponse(200, "ok:" + s.Body, {{"Content-Type", "text/plain"}});
    }));
  }
  // Returns a copy taken under the lock, so a test can look through it while further requests are
  // being recorded.
  std::vector<Seen> All() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // Called without `mu_` held and possibly from several threads at once, so an answer that changes
  // shared state needs its own lock.
  AnswerFunc answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A registry in memory. A name missing from `values` reads as "not found", while a stored
// Unexpected stands for a key that exists but can't be read. The port lookup treats the two
// differently: the first moves on at once, the second is retried.
class Registry : public IntValueGetter {
 public:
  std::map<std::string, Result<int64_t>> values;
  int reads = 0;
  Result<int64_t> GetIntValue(const std::string& key, const std::string& name) override {
    ++reads;
    // Checked on each read, so a lookup under another key fails the test even when the name
    // matches.
    EXPECT_EQ(key, std::string(kVMSRegistryKey));
    auto it = values.find(name);
    if (it == values.end()) return Unexpected(platform::ErrRegistryNotFound);
    return it->second;
  }
};

// A clock whose sleeps pass at once and are added up.
class StepClock : public TimeSource {
 public:
  TimePoint Now() override { return SystemTime()->Now(); }
  SteadyTime Steady() override { return SystemTime()->Steady(); }
  // Returns true at once, after adding the wait to `slept`. Retry loops thus finish without delay,
  // and the test can compare the total they would have waited.
  bool Sleep(const Context&, Nanos d) override {
    slept += d;
    return true;
  }
  TimerHandle AfterFunc(Nanos d, std::function<void()> f) override { return SystemTime()->AfterFunc(d, std::move(f)); }
  Nanos slept{};
};

// One handler with its fakes: recording writer, schedules, registry and fake clock. A test builds
// it, calls Setup to attach a link, and sends messages with Send or Do. Messages sent before Setup
// are refused.
struct Tunnel {
  explicit Tunnel(Local::AnswerFunc answer = nullptr, std::optional<std::string> kel = "http://127.0.0.1:4144",
                  std::vector<Option> extra = {})
      : local(std::move(answer)) {
    // The time of the last disconnect is kept outside the handler and outlives it. Without this
    // reset the downtime left by an earlier test would decide whether the first Setup here reloads
    // the schedules.
    ResetLastDisconnectTime();
    reg = std::make_shared<Registry>();
    // The three clients share one Local, so the recorded URL is what tells the routes apart.
    std::vector<Option> o = {WithNodewardGQLHTTPClient(local.Client()), WithQuiraHTTPClient(local.Client()),
                             WithVMSHTTPClient(local.Client()), WithRegistry(reg), WithClock(clock)};
    // Extras go after the defaults so that they can replace them: the late-reader tests pass their
    // own WithNodewardGQLHTTPClient, and that client is the one used.
    for (auto& e : extra) o.push_back(e);
    // The first argument is the base address for urls with no known prefix. `kel` is the device
    // address behind "quira/", and nullopt means that access is not enabled.
    h = NewMessageHandler("https://127.0.0.1:37443", kel, schedules, {}, o);
    auto [c, cancel] = WithCancel(Context::Background());
    linkCtx = c;
    endLink = cancel;
  }
  // Cancels the context given to Setup before the members are destroyed, so the link ends while
  // the writer and the local endpoint still exist.
  ~Tunnel() { endLink(); }
  // A failed ASSERT returns from this helper alone. The failure is recorded, but the calling test
  // goes on to its next line.
  void Setup() { ASSERT_TRUE(h->Setup(linkCtx, writer, "org", "target")); }
  // Returns what intake decided about the message. The answer itself goes to the writer and may
  // come later from another thread, so tests wait on the writer before looking at it.
  signaling::Handling Send(const json& m) { return h->HandleMessage(m.dump()); }
  // Sends a single-message request and waits for its answer.
  Answer Do(const json& m) {
    auto r = Send(m);
    EXPECT_TRUE(r.Handled);
    // The message must carry a "correlationId": operator[] on a const json object has no defined
    // result for a missing key.
    std::string corr = m["correlationId"];
    // A bound for a fault only: a 10 MB answer under a sanitizer on a busy
    // machine takes well over the fixture's 10 s.
    EXPECT_TRUE(writer->WaitFinal(corr, 60s)) << corr;
    return Assemble(writer->Of(corr));
  }

  // Stands still until a test calls Advance, which lets the 88 s deadline of chunked requests be
  // reached without waiting.
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<Schedules> schedules = std::make_shared<Schedules>();
  std::shared_ptr<Writer> writer = std::make_shared<Writer>();
  std::shared_ptr<Registry> reg;
  Local local;
  Context linkCtx = Context::Background();
  CancelFunc endLink;
  // Declared last and so released first, while `local`, whose address the handler's clients hold,
  // and the other fakes are still alive.
  std::shared_ptr<MessageHandler> h;
};

// Header values are lists even when there is one value, so the kind "unexpected" gives
// {"X-Vexo-Remote-Access-Error":["unexpected"]}.
json ErrorHeader(const std::string& kind) { return json{{"X-Vexo-Remote-Access-Error", {kind}}}; }

// Two outcomes share Handled == false. With Err set the message was refused, here because no link
// is set up; without Err it is simply not a message for this handler.
TEST(Intake, MessagesThatAreNotTaken) {
  Tunnel t;
  // Before the first Setup a request is refused with an error, not taken.
  auto r = t.Send(Request("c0", "query"));
  EXPECT_FALSE(r.Handled);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "handler has not been setup");
  t.Setup();
  // In turn: text that isn't JSON, JSON that isn't an object, another message type, a type that
  // isn't a string, and no "type" key at all. They are passed over without an error and without an
  // answer.
  for (std::string m : {std::string("not json"), std::string("[1,2]"), std::string(R"({"type":"downlinkWSInitRequest"})"),
                        std::string(R"({"type":7})"), std::string(R"({"kind":"downlinkRequest"})")}) {
    auto d = t.h->HandleMessage(m);
    EXPECT_FALSE(d.Handled) << m;
    EXPECT_FALSE(d.Err) << m;
  }
  EXPECT_TRUE(t.writer->Sent().empty());
}

// Every failure from the decoding onward is answered once, with 502, the
// text "request failed" and the kind "unexpected".
TEST(Intake, BadRequestsAreAnsweredOnce) {
  struct Case {
    std::string name;
    // Changes one thing in a request that is otherwise valid, so the failure can come from nothing
    // else.
    std::function<void(json&)> spoil;
    // Compared as the start of the message, because what follows may be the decoder's own wording.
    std::string err;
  } cases[] = {
      {"seqNumber text", [](json& m) { m["seqNumber"] = "0"; }, "failed to read downlink request msg, err: "},
      {"seqNumber fraction", [](json& m) { m["seqNumber"] = 0.5; }, "failed to read downlink request msg, err: "},
      {"final text", [](json& m) { m["final"] = "true"; }, "failed to read downlink request msg, err: "},
      {"headers list", [](json& m) { m["headers"] = json::array({"a"}); }, "failed to read downlink request msg"},
      {"header value", [](json& m) { m["headers"]["X"] = "one"; }, "failed to read downlink request msg"},
      {"payload number", [](json& m) { m["payload"] = 5; }, "failed to read downlink request msg"},
      {"payload not base64", [](json& m) { m["payload"] = "a b="; }, "failed to read downlink request msg"},
      {"payload unpadded", [](json& m) { m["payload"] = "YWI"; }, "failed to read downlink request msg"},
      {"no method", [](json& m) { m["method"] = ""; }, "invalid method. method cannot be empty"},
      {"no url", [](json& m) { m.erase("url"); }, "invalid url. url cannot be empty"},
      {"no header", [](json& m) { m["headers"] = json::object(); }, "invalid number of headers. There must be at least one (auth) header"},
      {"null headers", [](json& m) { m["headers"] = nullptr; }, "invalid number of headers."},
  };
  // A fresh tunnel for each case keeps the writer's list down to that case's answer. The two
  // payload cases fail for different reasons: "a b=" has a space inside, and "YWI" is three
  // characters long where padded base64 needs a multiple of four.
  for (const auto& c : cases) {
    Tunnel t;
    t.Setup();
    json m = Request("bad", "query");
    c.spoil(m);
    auto r = t.Send(m);
    // Handled and Err are both set here: the message was recognised and answered, and the error is
    // reported to the caller as well.
    EXPECT_TRUE(r.Handled) << c.name;
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err->Message().rfind(c.err, 0), 0u) << c.name << ": " << r.Err->Message();
    auto sent = t.writer->Sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // Comparing text is stricter than comparing values: a 0 written as 0.0 would be equal as a
    // json value but not here.
    EXPECT_EQ(sent[0].dump(),
              json({{"apiVersion", "1.0"},
                    {"type", "downlinkResponse"},
                    {"deviceResponse",
                     {{"headers", ErrorHeader("unexpected")}, {"statusCode", 502}, {"payload", Base64Encode("request failed")}}},
                    {"cloudSession", {{"requestId", "req-bad"}}},
                    {"correlationId", "bad"},
                    {"seqNumber", 0},
                    {"final", true}})
                  .dump())
        << c.name;
    // The checks run before the local request is made, so a spoiled message must not reach the
    // endpoint.
    EXPECT_TRUE(t.local.All().empty()) << c.name;
  }
}

TEST(Intake, KeysMatchWithoutCaseAndTheLastSpellingWins) {
  Tunnel t;
  t.Setup();
  json m = json::parse(R"({"TYPE":"downlinkRequest","Url":"query","URL":"quira/vexo-cgi/param.cgi","METHOD":"POST",
    "headers":{"Authorization":["Bearer t"]},"Payload":"aGk=","SeqNumber":0,"FINAL":true,
    "CloudSession":{"RequestID":"r1"},"correlationID":"k1","other":1})");
  ASSERT_TRUE(t.Send(m).Handled);
  ASSERT_TRUE(t.writer->WaitFinal("k1"));
  EXPECT_EQ(Assemble(t.writer->Of("k1")).Status, 200);
  auto seen = t.local.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].URL, "http://127.0.0.1:4144/vexo-cgi/param.cgi");
  EXPECT_EQ(seen[0].Method, "POST");
  // "aGk=" is base64 for "hi", so the payload was found under the key "Payload".
  EXPECT_EQ(seen[0].Body, "hi");
  // Keys inside the session object match without case too: the id came in as "RequestID" and goes
  // back as "requestId".
  EXPECT_EQ(t.writer->Of("k1")[0]["cloudSession"]["requestId"], "r1");
}

// The part before the first slash picks the endpoint and is then cut off, so "zmo/api/v1/x?y=2"
// goes to port 29248 as /api/v1/x?y=2. It must match whole, though in either case: "zmox/a" falls
// through to the default address with its path intact. Existing escapes such as %6F stay as
// written, while a raw space becomes %20.
TEST(Routes, ChooseTheLocalEndpointByTheUrl) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"query", "https://127.0.0.1:37443/query"},
      {"query?x=1", "https://127.0.0.1:37443/query?x=1"},
      {"quira/vexo-cgi/param.cgi?action=list", "http://127.0.0.1:4144/vexo-cgi/param.cgi?action=list"},
      {"Quira/vexo-cgi/param.cgi", "http://127.0.0.1:4144/vexo-cgi/param.cgi"},
      {"quira/vexo-cgi/level.cgi", "http://127.0.0.1:4144/vexo-cgi/level.cgi"},
      {"quira/vexo-cgi/vide%6F.txt", "http://127.0.0.1:4144/vexo-cgi/vide%6F.txt"},
      {"zmo/api/v1/x?y=2", "https://localhost:29248/api/v1/x?y=2"},
      {"ZMO/a", "https://localhost:29248/a"},
      {"zmox/a", "https://127.0.0.1:37443/zmox/a"},
      {"quira/a b", "http://127.0.0.1:4144/a%20b"},
  };
  for (const auto& c : cases) {
    Tunnel t;
    t.Setup();
    auto a = t.Do(Request("c", c.url, "PUT", "body"));
    EXPECT_EQ(a.Status, 200) << c.url;
    auto seen = t.local.All();
    ASSERT_EQ(seen.size(), 1u) << c.url;
    EXPECT_EQ(seen[0].URL, c.want);
    EXPECT_EQ(seen[0].Method, "PUT");
    EXPECT_EQ(seen[0].Body, "body");
    // A request in a single message has its whole body at hand, so the length is declared; chunked
    // requests show -1 instead.
    EXPECT_EQ(seen[0].Length, 4);
    EXPECT_EQ(seen[0].Header.Get("Authorization"), "Bearer t");
  }
}

// The fields that frame or route the cloud's own exchange stay behind;
// everything else passes unchanged.
TEST(Routes, HeadersPassWithoutHopByHopFields) {
  Tunnel t;
  t.Setup();
  // X-Drop is an ordinary field until Connection names it, which makes it belong to that one hop.
  // It must be dropped along with Connection itself.
  json h = {{"Authorization", {"Bearer t"}},
            {"x-vexo-device-serial", {"ACCC8E000001"}},
            {"traceparent", {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}},
            {"Cookie", {"a=1", "b=2"}},
            {"Connection", {"close, X-Drop"}},
            {"X-Drop", {"1"}},
            {"Keep-Alive", {"timeout=5"}},
            {"TE", {"trailers"}},
            {"Trailer", {"X-T"}},
            {"Transfer-Encoding", {"chunked"}},
            {"Upgrade", {"websocket"}},
            {"Proxy-Authorization", {"Basic eDp5"}},
            {"Proxy-Whatever", {"1"}},
            {"Content-Length", {"999"}},
            {"Host", {"evil.example"}}};
  auto a = t.Do(Request("c", "quira/vexo-cgi/param.cgi", "POST", "x=1", 0, true, h));
  EXPECT_EQ(a.Status, 200);
  auto seen = t.local.All();
  ASSERT_EQ(seen.size(), 1u);
  // Flattened to "Name=Value" in the order received. The comparison below thus covers order, the
  // canonical spelling (traceparent becomes Traceparent) and the two Cookie values staying
  // separate fields.
  std::vector<std::string> names;
  for (const auto& f : seen[0].Header) names.push_back(f.Name + "=" + f.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization=Bearer t", "X-Vexo-Device-Serial=ACCC8E000001",
                                             "Traceparent=00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                                             "Cookie=a=1", "Cookie=b=2"}));
  // The length comes from the payload "x=1", not from the Content-Length of 999 in the message.
  EXPECT_EQ(seen[0].Length, 3);
}

// The check looks at the path without its query and with escapes decoded, so vide%6F.cgi is
// refused as video.cgi. The reply quotes the path decoded once: x%252Fvideo.cgi appears as
// x%2Fvideo.cgi, yet is still refused. Names must match as a whole, which is why videox.cgi is
// among the allowed paths at the end, as is a path with video.cgi in its query.
TEST(Routes, RefusedDevicePaths) {
  struct Case {
    // The full body of the 403. A path whose escapes can't be decoded, such as %zz, is left out of
    // the text.
    std::string path, text;
  } cases[] = {
      {"vexo-cgi/mjpg/video.cgi?resolution=640x480", "Request vexo-cgi/mjpg/video.cgi is restricted"},
      {"vexo-cgi/audio/level.cgi?x=1", "Request vexo-cgi/audio/level.cgi is restricted"},
      {"local/app/MEDIA.AMP", "Request local/app/MEDIA.AMP is restricted"},
      {"vexo-cgi/media.cgi", "Request vexo-cgi/media.cgi is restricted"},
      {"vexo-cgi/mjpg/video.mjpg", "Request vexo-cgi/mjpg/video.mjpg is restricted"},
      {"vexo-cgi/mjpg/video.cgi/", "Request vexo-cgi/mjpg/video.cgi/ is restricted"},
      {"vexo-cgi/mjpg/vide%6F.cgi", "Request vexo-cgi/mjpg/video.cgi is restricted"},
      {"vexo-cgi/audio//level.cgi", "Request vexo-cgi/audio//level.cgi is restricted"},
      {"vexo-cgi/./mjpg/video.cgi", "Request vexo-cgi/./mjpg/video.cgi is restricted"},
      {"x/../vexo-cgi/mjpg/video.cgi", "Request x/../vexo-cgi/mjpg/video.cgi is restricted"},
      {"vexo-cgi/AUDIO/Level.cgi", "Request vexo-cgi/AUDIO/Level.cgi is restricted"},
      {"vexo-cgi/mjpg/video.cgi#frag", "Request vexo-cgi/mjpg/video.cgi is restricted"},
      {"vexo-cgi/x%252Fvideo.cgi", "Request vexo-cgi/x%2Fvideo.cgi is restricted"},
      {"vexo-cgi/x%255cvideo.cgi", "Request vexo-cgi/x%5cvideo.cgi is restricted"},
      {"vexo-cgi/%zz", "Request is restricted"},
      // A script runs wherever it stands: trailing segments, parameters,
      // encoded dots and other case forms name it all the same.
      {"vexo-cgi/mjpg/video.cgi/x", "Request vexo-cgi/mjpg/video.cgi/x is restricted"},
      {"vexo-media/media.amp/stream=0", "Request vexo-media/media.amp/stream=0 is restricted"},
      {"vexo-cgi/mjpg/video.cgi;v=1", "Request vexo-cgi/mjpg/video.cgi;v=1 is restricted"},
      {"vexo-cgi/mjpg/Video.CGI;v=1/a/b", "Request vexo-cgi/mjpg/Video.CGI;v=1/a/b is restricted"},
      {"vexo-cgi/audio;x/level.cgi/more", "Request vexo-cgi/audio;x/level.cgi/more is restricted"},
      {"vexo-cgi/mjpg/video%2ecgi/x", "Request vexo-cgi/mjpg/video.cgi/x is restricted"},
      {"vexo-cgi/media.cgi/../x", "Request vexo-cgi/media.cgi/../x is restricted"},
  };
  for (const auto& c : cases) {
    // Both runs must give 403. With no device address an allowed path gives 410, so this shows
    // that the path check comes before the test for an address.
    for (bool enabled : {true, false}) {
      Tunnel t(nullptr, enabled ? std::optional<std::string>("http://127.0.0.1:4144") : std::nullopt);
      t.Setup();
      auto a = t.Do(Request("c", "quira/" + c.path));
      EXPECT_EQ(a.Status, 403) << c.path;
      EXPECT_EQ(a.Body, c.text) << c.path;
      // This refusal carries neither the success header nor the error header, unlike a relayed
      // answer or a 502.
      EXPECT_EQ(a.Headers, json::object()) << c.path;
      EXPECT_TRUE(t.local.All().empty()) << c.path;
    }
  }
  // Allowed paths keep their own form on the way out.
  for (std::string p : {"vexo-cgi/level.cgi", "vexo-cgi/audio/x.cgi", "vexo-cgi/videox.cgi", "vexo-cgi/mjpg?x=video.cgi",
                        "vexo-cgi/param.cgi/x", "vexo-cgi/audiox/level.cgi", "local/app/x;media.amp"})
    EXPECT_FALSE(CheckQuiraPath(p)) << p;
}

TEST(Routes, NoDeviceAccessAddress) {
  Tunnel t(nullptr, std::nullopt);
  t.Setup();
  auto a = t.Do(Request("c", "quira/vexo-cgi/param.cgi"));
  // The request itself is fine but there is no address to send it to, so the answer is 410 with a
  // plain text, again without headers.
  EXPECT_EQ(a.Status, 410);
  EXPECT_EQ(a.Body, "VEXO Kel Service is not enabled");
  EXPECT_EQ(a.Headers, json::object());
}

// A single-message reload is carried out in the process, through the schedules, and makes no local
// request. Either a device id or a serial number is enough. An empty payload and a missing one
// fail with the same text.
TEST(Routes, SchedulesReload) {
  struct Case {
    std::optional<std::string> payload;
    // The error the fake schedules report, where empty means success. In the last case the call is
    // still recorded, because the failure happens in the reload and not before it.
    std::string fail;
    int status;
    std::string body;
    // The expected calls, written "id/serial", with the missing half left empty: "/S1" is a reload
    // by serial number alone.
    std::vector<std::string> called;
  } cases[] = {
      {R"({"deviceId":"d1","serialNumber":"S1"})", "", 204, "", {"d1/S1"}},
      {R"({"serialNumber":"S1"})", "", 204, "", {"/S1"}},
      {R"({"DEVICEID":"d2"})", "", 204, "", {"d2/"}},
      {"", "", 500, "failed to unmarshal: , corrId: c, err: unexpected end of JSON input", {}},
      {std::nullopt, "", 500, "failed to unmarshal: , corrId: c, err: unexpected end of JSON input", {}},
      {"{}", "", 500, "missing deviceId and serialNumber in metadata schedule, corrId: c", {}},
      {R"({"deviceId":5})", "", 500, "failed to unmarshal: {\"deviceId\":5}, corrId: c, err: json: cannot unmarshal number into field deviceId of type string", {}},
      {R"({"deviceId":"d1"})", "device d1 has not been started", 500,
       "failed to update metadata schedules: device d1 has not been started, corrId: c", {"d1/"}},
  };
  for (const auto& c : cases) {
    Tunnel t;
    t.Setup();
    t.schedules->FailWith(c.fail);
    auto a = t.Do(Request("c", "metadata-events/reload", "POST", c.payload));
    EXPECT_EQ(a.Status, c.status) << c.body;
    if (c.status == 204) {
      EXPECT_EQ(a.Headers, json({{"X-Vexo-Remote-Access-Success", {"204"}}}));
      // A 204 has no body, so the payload must be absent and not an empty string.
      EXPECT_FALSE(a.Body);
    } else {
      EXPECT_EQ(a.Body, c.body);
      EXPECT_EQ(a.Headers, json::object());
    }
    std::vector<std::string> called;
    for (auto& d : t.schedules->One()) called.push_back(d.ID + "/" + d.SerialNumber);
    EXPECT_EQ(called, c.called);
    EXPECT_TRUE(t.local.All().empty());
  }
}

// The internal key is read first, and the other key counts when the internal one is absent or
// unreadable. An internal value that is present but not positive goes straight to the default:
// with internal 0 and the other at 55756 the port is 29248.
TEST(Routes, VideoServerPortFromTheRegistry) {
  struct Case {
    std::string name;
    std::map<std::string, Result<int64_t>> values;
    uint64_t port;
    // Total time slept between retries. An absent key costs nothing, one unreadable key costs 40
    // ms, and two in turn cost 80 ms.
    Nanos slept;
    // The expected last warning, or empty when nothing may be logged at that level.
    std::string warn;
  } cases[] = {
      {"absent", {}, 29248, {}, ""},
      {"internal 0, other set", {{"ReverseProxyPortInternal", 0}, {"ReverseProxyPort", 55756}}, 29248, {}, ""},
      {"internal negative", {{"ReverseProxyPortInternal", -4}}, 29248, {}, ""},
      {"only the other", {{"ReverseProxyPort", 55756}}, 55756, {}, ""},
      {"internal", {{"ReverseProxyPortInternal", 443}, {"ReverseProxyPort", 55756}}, 443, {}, ""},
      {"internal text",
       {{"ReverseProxyPortInternal", Unexpected(platform::ErrRegistryUnexpectedType)}, {"ReverseProxyPort", 55756}},
       55756, std::chrono::milliseconds(40),
       "Failed to get reverseProxyPortInternalKey in registry after 5 retries, err: unexpected key value type, attempting "
       "to read reverseProxyPort key instead"},
      {"both text",
       {{"ReverseProxyPortInternal", Unexpected(platform::ErrRegistryUnexpectedType)},
        {"ReverseProxyPort", Unexpected(platform::ErrRegistryUnexpectedType)}},
       29248, std::chrono::milliseconds(80),
       "Failed to get reverseProxyPortKey in registry after 5 retries, err: unexpected key value type, using defaultPort "
       "29248 instead"},
  };
  for (const auto& c : cases) {
    // Captures the log from here to the end of the case, so it must exist before GetAPIPort runs.
    signaling::testing::LibLog logs;
    auto reg = std::make_shared<Registry>();
    reg->values = c.values;
    auto clock = std::make_shared<StepClock>();
    VMSConfig cfg{.Reg = reg, .Clock = clock};
    EXPECT_EQ(cfg.GetAPIPort(), c.port) << c.name;
    EXPECT_EQ(clock->slept, c.slept) << c.name;
    std::vector<std::string> warns;
    for (const auto& call : logs.rec->Calls())
      if (call.op == "Warnf") warns.push_back(call.text);
    if (c.warn.empty()) {
      EXPECT_TRUE(warns.empty()) << c.name;
    } else {
      ASSERT_FALSE(warns.empty()) << c.name;
      // Compares the last warning alone; with both keys unreadable, that is the one naming the
      // default port.
      EXPECT_EQ(warns.back(), c.warn) << c.name;
    }
  }
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 26 bytes, and 92160 leaves 16 when divided by 26. The second full
  // piece therefore starts with 'q' and not 'a', and swapped or repeated pieces change the
  // assembled text.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A body shorter than 92160 bytes fits in one final message. Once the first piece is full, the end
// is marked by a separate message with a null payload, so 92160 bytes take two messages. 200000
// bytes take four: 92160 + 92160 + 15680, then the null.
TEST(Answers, SizesAndPieces) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;  // payload sizes; SIZE_MAX for null
  } cases[] = {
      {0, {0}},
      {92159, {92159}},
      {92160, {92160, SIZE_MAX}},
      {200000, {92160, 92160, 15680, SIZE_MAX}},
  };
  for (const auto& c : cases) {
    // The endpoint's lambda captures this by reference, so it has to be declared before the tunnel
    // and outlive it.
    std::string body = Bytes(c.size);
    Tunnel t([&](const Seen&) { return hc::MakeResponse(200, body, {{"X-Local", "1"}}); });
    t.Setup();
    auto a = t.Do(Request("c", "query"));
    auto msgs = t.writer->Of("c");
    ASSERT_EQ(msgs.size(), c.pieces.size()) << c.size;
    for (size_t i = 0; i < msgs.size(); ++i) {
      const auto& d = msgs[i]["deviceResponse"];
      EXPECT_EQ(msgs[i]["seqNumber"], i);
      EXPECT_EQ(msgs[i]["final"], i + 1 == msgs.size());
      // Status and headers travel in the first message; later ones carry status 0 and null
      // headers.
      EXPECT_EQ(d["statusCode"], i == 0 ? 200 : 0);
      EXPECT_EQ(d["headers"].is_null(), i != 0);
      if (c.pieces[i] == SIZE_MAX) {
        EXPECT_TRUE(d["payload"].is_null());
      } else {
        EXPECT_EQ(Base64Decode(d["payload"].get<std::string>())->size(), c.pieces[i]);
      }
    }
    // An empty body may come back as no value or as an empty string; here both count as the same.
    EXPECT_EQ(a.Body.value_or(""), body);
    // The handler adds the endpoint's status under this name, next to the endpoint's own headers.
    EXPECT_EQ(a.Headers["X-Vexo-Remote-Access-Success"], json({"200"}));
    EXPECT_EQ(a.Headers["X-Local"], json({"1"}));
  }
}

// The message text is written by hand for speed: it must be what the JSON
// text writer makes of the same value, member order and escapes included.
TEST(Answers, MessageTextIsTheJSONTextOfTheValue) {
  // All 256 byte values, so the payload includes zero bytes and bytes that aren't valid UTF-8. 256
  // is not a multiple of 3, so the base64 ends in padding.
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  struct Case {
    const char* name;
    std::optional<HeaderList> headers;
    std::optional<std::string> payload;
  } cases[] = {
      {"headers to escape, every byte", HeaderList{{"X-<a&b>", {"\"q\" \\ \u00e9 \u2028", ""}}, {"Empty", {}}}, allBytes},
      {"no headers, no payload", std::nullopt, std::nullopt},
      {"empty payload", HeaderList{}, std::string()},
      {"padded payload", std::nullopt, std::string("ab")},
  };
  for (const auto& c : cases) {
    DownlinkResponse r;
    r.Device.Headers = c.headers;
    r.Device.StatusCode = 207;
    r.Device.Payload = c.payload;
    // The ids hold characters that need care in JSON text: angle brackets and a slash here, then a
    // quote, a backslash and a line break in the correlation id.
    r.Session.RequestID = "req-</script>";
    r.CorrelationID = "c\"1\\\n";
    r.SeqNumber = 12;
    r.Final = true;
    // Missing headers must be written as null and an empty list as {}, so the object is created
    // only when a list is present.
    nlohmann::ordered_json headers = nullptr;
    if (c.headers) {
      headers = nlohmann::ordered_json::object();
      for (const auto& [name, values] : *c.headers) headers[name] = values;
    }
    // An ordered_json keeps members as inserted, which makes this list the required order of the
    // text. A missing payload becomes null, while an empty one becomes "".
    nlohmann::ordered_json want = {
        {"apiVersion", "1.0"},
        {"type", "downlinkResponse"},
        {"deviceResponse",
         {{"headers", headers},
          {"statusCode", 207},
          {"payload", c.payload ? nlohmann::ordered_json(Base64Encode(*c.payload)) : nlohmann::ordered_json()}}},
        {"cloudSession", {{"requestId", "req-</script>"}}},
        {"correlationId", "c\"1\\\n"},
        {"seqNumber", 12},
        {"final", true},
    };
    EXPECT_EQ(r.ToJSONText(), JSONText(want)) << c.name;
    // The parsed form is checked against the same value, so ToJSON and the hand-written text can't
    // drift apart.
    EXPECT_EQ(r.ToJSON(), want) << c.name;
  }
}

// A body that breaks off after its first bytes.
class BrokenBody : public hc::ResponseBody {
 public:
  // The first call delivers one byte and the second fails, so the error comes after the answer has
  // begun. The reader must not take the single "x" for the whole body.
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Unexpected(Error("connection reset by peer"));
    sent_ = true;
    buf[0] = 'x';
    return std::min<size_t>(n, 1);
  }
  void Close() override {}

 private:
  bool sent_ = false;
};

// The limit is 10240000 bytes inclusive. It applies to a declared length before the body is looked
// at, which is why "x" with a declared 10240001 is refused, and also to the bytes actually read
// when the length is -1. A body that breaks off becomes a 502 and not a short 200.
TEST(Answers, TooLargeAndOdd) {
  struct Case {
    std::string name;
    // A function rather than a ready response, because a response owns a body that is consumed by
    // reading; the endpoint builds a new one for the request.
    std::function<hc::Response()> answer;
    int status;
    json headers;
    std::optional<std::string> body;
  } cases[] = {
      {"10240000 bytes", [] { return hc::MakeResponse(200, std::string(10240000, 'x')); }, 200, {}, std::string(10240000, 'x')},
      {"10240001 bytes", [] { return hc::MakeResponse(200, std::string(10240001, 'x')); }, 502, ErrorHeader("unexpected"), "request failed"},
      {"10240001 streamed",
       [] {
         auto r = hc::MakeResponse(200, std::string(10240001, 'x'));
         r.ContentLength = -1;
         return r;
       },
       502, ErrorHeader("unexpected"), "request failed"},
      {"declared 10240001",
       [] {
         auto r = hc::MakeResponse(200, "x");
         r.ContentLength = 10240001;
         return r;
       },
       502, ErrorHeader("unexpected"), "request failed"},
      {"status 0", [] { return hc::MakeResponse(0, "x"); }, 502, ErrorHeader("unexpected"), "request failed"},
      {"body breaks off",
       [] {
         auto r = hc::MakeResponse(200);
         r.Body = std::make_unique<BrokenBody>();
         return r;
       },
       502, ErrorHeader("unexpected"), "request failed"},
      {"404", [] { return hc::MakeResponse(404, "nope"); }, 404, json{{"X-Vexo-Remote-Access-Success", {"404"}}}, "nope"},
      {"own success header",
       [] { return hc::MakeResponse(500, "", {{"x-vexo-remote-access-success", "local"}}); }, 500,
       json{{"X-Vexo-Remote-Access-Success", {"local", "500"}}}, ""},
  };
  for (const auto& c : cases) {
    Tunnel t([&](const Seen&) { return c.answer(); });
    t.Setup();
    auto a = t.Do(Request("c", "quira/vexo-cgi/param.cgi"));
    EXPECT_EQ(a.Status, c.status) << c.name;
    // The first case leaves its headers empty, which means "not checked" here and not "must be
    // empty".
    if (!c.headers.empty()) {
      EXPECT_EQ(a.Headers, c.headers) << c.name;
    }
    EXPECT_EQ(a.Body, c.body) << c.name;
  }
}

// The errors are wrapped with %w, as a client would return them, so the kind has to be found
// through the chain and not by comparing the outer error. A client timeout and a passed deadline
// both come out as request-timeout.
TEST(Answers, FailureKinds) {
  const Error other("something else broke");
  struct Case {
    std::string url;
    Error err;
    std::string kind;
  } cases[] = {
      {"quira/x", Errorf("Get \"x\": Failed to connect: %w", hc::ErrConnectionRefused), "connection-refused"},
      {"query", Errorf("Get \"x\": %w", hc::ErrTimeout), "request-timeout"},
      {"zmo/x", Errorf("Get \"x\": %w", ErrDeadlineExceeded), "request-timeout"},
      {"quira/x", Errorf("Get \"x\": %w", ErrCanceled), "request-cancelled"},
      {"query", other, "unexpected"},
  };
  for (const auto& c : cases) {
    Tunnel t([&](const Seen&) -> Result<hc::Response> { return Unexpected(c.err); });
    t.Setup();
    auto a = t.Do(Request("c", c.url));
    EXPECT_EQ(a.Status, 502) << c.kind;
    EXPECT_EQ(a.Headers, ErrorHeader(c.kind));
    EXPECT_EQ(a.Body, "request failed");
  }
}

TEST(Answers, SkipResponse) {
  // One request at a time: the quiet one has ended when the loud one answers.
  Tunnel t(
      [&](const Seen& s) -> Result<hc::Response> {
        // Matches the "loud" request alone, whose url ends in "query?fail".
        if (s.URL.ends_with("fail")) return Unexpected(Error("down"));
        return hc::MakeResponse(200, "x");
      },
      "http://127.0.0.1:4144", {WithMaxRequests(1)});
  t.Setup();
  json ok = Request("quiet", "query");
  ok["skipResponse"] = true;
  ASSERT_TRUE(t.Send(ok).Handled);
  json bad = Request("loud", "query?fail");
  // skipResponse holds back a successful answer. A failure is still reported, so this request must
  // get its 502 in spite of the flag.
  bad["skipResponse"] = true;
  auto a = t.Do(bad);
  EXPECT_EQ(a.Status, 502);
  EXPECT_TRUE(t.writer->Of("quiet").empty());
  // Both requests reached the endpoint: skipping the answer does not skip the work.
  EXPECT_EQ(t.local.All().size(), 2u);
}

TEST(Answers, WriteFailuresAreLogged) {
  signaling::testing::LibLog logs;
  // 200000 bytes go out as four messages, three with data and a closing null, which is where the
  // count of 4 below comes from.
  Tunnel t([](const Seen&) { return hc::MakeResponse(200, std::string(200000, 'x')); });
  t.Setup();
  t.writer->Fail(true);
  ASSERT_TRUE(t.Send(Request("c", "query")).Handled);
  // A restricted path, so this one is answered with a 403 by the handler itself. That write fails
  // along a different way and is logged as a warning.
  ASSERT_TRUE(t.Send(Request("d", "quira/vexo-cgi/video.cgi")).Handled);
  // Every piece is tried; the refused answer is logged with its fields.
  ASSERT_TRUE(logs.rec->WaitContains("Unable to send downlink request error message from respondWithError"));
  auto count = [&](const std::string& op, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& c : logs.rec->Calls())
      if (c.op == op && c.text.find(part) != std::string::npos) out.push_back(c.text);
    return out;
  };
  // Request "c" is answered on another thread, so its log lines may still be on their way. One
  // line is enough to satisfy WaitContains; the loop goes on counting until four are there or 10 s
  // have passed.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count("Infof", "Failed to send downlinkResponse message").size() < 4 && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(logs.rec->WaitContains("Failed to send downlinkResponse message"));
  EXPECT_EQ(count("Infof", "Failed to send downlinkResponse message, err: write refused").size(), 4u);
  auto w = count("Warnf", "Unable to send downlink request error message from respondWithError");
  ASSERT_EQ(w.size(), 1u);
  // The warning must carry enough of the lost answer to identify it: the status and the
  // correlation id.
  EXPECT_NE(w[0].find("StatusCode:403"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("CorrelationId:d"), std::string::npos) << w[0];
}

TEST(Setup, InUseAndScheduleReloads) {
  Tunnel t;
  auto w2 = std::make_shared<Writer>();
  // The first link of the process always reloads.
  t.Setup();
  EXPECT_EQ(t.schedules->All(), 1);
  auto first = t.h->Linker();
  // A second Setup without a disconnect is refused and must leave the current link untouched,
  // which the unchanged Linker shows.
  auto again = t.h->Setup(t.linkCtx, w2, "org", "target");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "edgelink message handler is already in use");
  EXPECT_EQ(t.h->Linker(), first);
  // Time without a link, then the running total of reloads. 15 s is still short enough to skip the
  // reload, while 16 s and 20 s cause one. The total therefore goes 1, 1, 2, 2, 3.
  struct Step {
    Nanos down;
    int reloads;
  } steps[] = {{10s, 1}, {15s, 1}, {20s, 2}, {1s, 2}, {16s, 3}};
  for (const auto& s : steps) {
    // Frees the handler for the next Setup and marks the start of the downtime, so it has to come
    // before the clock is advanced.
    t.h->OnDisconnect();
    t.clock->Advance(s.down);
    ASSERT_TRUE(t.h->Setup(t.linkCtx, w2, "org", "target"));
    EXPECT_EQ(t.schedules->All(), s.reloads) << s.down.count();
  }
  EXPECT_NE(t.h->Linker(), first);
  // Answers go to the newest link's writer.
  auto a = w2->Sent().size();
  ASSERT_TRUE(t.Send(Request("c", "query")).Handled);
  EXPECT_TRUE(w2->WaitFinal("c"));
  EXPECT_EQ(w2->Sent().size(), a + 1);
}

// The requests of a link run at most 64 at once; the rest wait their turn.
TEST(Bound, SixtyFourRequestsAtOnce) {
  // These are captured by reference and used by running requests, so they are declared before the
  // tunnel and destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  Tunnel t([&](const Seen&) {
    std::unique_lock l(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    // Holds each request inside the endpoint until the test lets go, so the number running climbs
    // to the bound and stays there.
    cv.wait(l, [&] { return release; });
    --running;
    return hc::MakeResponse(200, "x");
  });
  t.Setup();
  // Send must return without waiting for a free place. Nothing is released yet, so a Send that
  // waited would stop this loop at the 65th request.
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(t.Send(Request("c" + std::to_string(i), "query")).Handled);
  {
    std::unique_lock l(mu);
    // Of the 80 requests 64 are now in the endpoint and 16 wait outside it.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return running == 64; }));
  }
  EXPECT_TRUE(t.writer->Sent().empty());
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(t.writer->WaitSent(80));
  // `most` is the highest number seen together. It must still be 64 after the remaining 16 have
  // run, so freed places were not handed out twice.
  EXPECT_EQ(most, 64);
}

// --- chunked requests ---

json Piece(const std::string& corr, int64_t seq, bool final, std::string body, const std::string& url = "query") {
  // A chunked request is ordinary request messages that share a correlation id, numbered from 0,
  // with `final` set on the last.
  return Request(corr, url, "POST", std::move(body), seq, final);
}

TEST(Chunked, PiecesInAnyOrderMakeOneBodyInOrder) {
  Tunnel t;
  t.Setup();
  // The final piece arrives first and piece 0 third. Pieces 3 and 1 are held until 0 starts the
  // request; then 1 follows, and 3 waits for 2.
  for (int s : {3, 1, 0, 2}) ASSERT_TRUE(t.Send(Piece("c", s, s == 3, "p" + std::to_string(s) + ";")).Handled);
  ASSERT_TRUE(t.writer->WaitFinal("c"));
  auto seen = t.local.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, "p0;p1;p2;p3;");
  EXPECT_EQ(seen[0].Length, -1);
  EXPECT_EQ(seen[0].Method, "POST");
  auto a = Assemble(t.writer->Of("c"));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "ok:p0;p1;p2;p3;");
}

TEST(Chunked, RepeatedAndLatePiecesAreNotWrittenTwice) {
  Tunnel t;
  t.Setup();
  ASSERT_TRUE(t.Send(Piece("c", 1, false, "one;")).Handled);
  ASSERT_TRUE(t.Send(Piece("c", 1, false, "ONE;")).Handled);  // replaces the held piece
  ASSERT_TRUE(t.Send(Piece("c", 0, false, "zero;")).Handled);
  ASSERT_TRUE(t.Send(Piece("c", 2, true, "two")).Handled);
  ASSERT_TRUE(t.writer->WaitFinal("c"));
  // The request is finished, so repeats of its first and final pieces are accepted and dropped.
  // They must not start a second request or a second answer.
  ASSERT_TRUE(t.Send(Piece("c", 0, false, "again")).Handled);
  ASSERT_TRUE(t.Send(Piece("c", 2, true, "again")).Handled);
  auto seen = t.local.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, "zero;ONE;two");
  EXPECT_EQ(t.writer->Of("c").size(), 1u);
}

// Piece 0 decides the route, and the url of later pieces is not used. The reload url is special in
// a single message alone: sent in pieces it goes to the default address like other urls, and the
// schedules are not called.
TEST(Chunked, RoutesOfChunkedRequests) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"metadata-events/reload", "https://127.0.0.1:37443/metadata-events/reload"},
      {"quira/vexo-cgi/upload.cgi", "http://127.0.0.1:4144/vexo-cgi/upload.cgi"},
      {"zmo/upload", "https://localhost:29248/upload"},
  };
  for (const auto& c : cases) {
    Tunnel t;
    t.Setup();
    ASSERT_TRUE(t.Send(Piece("c", 0, false, "a", c.url)).Handled);
    ASSERT_TRUE(t.Send(Piece("c", 1, true, "b", "ignored")).Handled);
    ASSERT_TRUE(t.writer->WaitFinal("c"));
    auto seen = t.local.All();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].URL, c.want);
    EXPECT_EQ(seen[0].Body, "ab");
    EXPECT_TRUE(t.schedules->One().empty());
  }
  // A refused device path is answered once; its pieces are dropped.
  Tunnel t;
  t.Setup();
  // The refusal comes on piece 0, without waiting for the final one.
  ASSERT_TRUE(t.Send(Piece("r", 0, false, "a", "quira/vexo-cgi/mjpg/video.cgi")).Handled);
  ASSERT_TRUE(t.writer->WaitFinal("r"));
  ASSERT_TRUE(t.Send(Piece("r", 1, true, "b")).Handled);
  auto a = Assemble(t.writer->Of("r"));
  EXPECT_EQ(a.Status, 403);
  EXPECT_EQ(a.Body, "Request vexo-cgi/mjpg/video.cgi is restricted");
  EXPECT_EQ(t.writer->Of("r").size(), 1u);
}

TEST(Chunked, DeadlineAndLatePieces) {
  Tunnel t;
  t.Setup();
  // A final piece 70 s after piece 0 still completes.
  ASSERT_TRUE(t.Send(Piece("slow", 0, false, "a")).Handled);
  // 70 s is inside the 88 s that a chunked request is given from its start.
  t.clock->Advance(70s);
  ASSERT_TRUE(t.Send(Piece("slow", 1, true, "b")).Handled);
  ASSERT_TRUE(t.writer->WaitFinal("slow"));
  EXPECT_EQ(Assemble(t.writer->Of("slow")).Status, 200);
  // Pieces that stop before the final one: the request ends at 88 s.
  ASSERT_TRUE(t.Send(Piece("stuck", 0, false, "a")).Handled);
  // One second short of the deadline, so there must be no answer yet. The clock already stands at
  // 70 s from the first half, which shows that the time runs from this request's own start.
  t.clock->Advance(87s);
  EXPECT_TRUE(t.writer->Of("stuck").empty());
  t.clock->Advance(1s);
  ASSERT_TRUE(t.writer->WaitFinal("stuck"));
  auto a = Assemble(t.writer->Of("stuck"));
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Headers, ErrorHeader("request-timeout"));
  // The late final piece is taken and dropped, and the timeout stays the one answer.
  ASSERT_TRUE(t.Send(Piece("stuck", 1, true, "late")).Handled);
  EXPECT_EQ(t.writer->Of("stuck").size(), 1u);
}

TEST(Chunked, SessionsAreForgottenOnlyWhenDone) {
  Tunnel t;
  t.Setup();
  auto linker = t.h->Linker();
  // Pieces without a piece 0 (its check failed): no request, no answer.
  ASSERT_TRUE(t.Send(Piece("orphan", 1, false, "x")).Handled);
  json bad = Piece("orphan", 0, false, "x");
  bad["method"] = "";
  EXPECT_TRUE(t.Send(bad).Err);
  ASSERT_TRUE(t.Send(Piece("open", 0, false, "a")).Handled);
  ASSERT_TRUE(t.Send(Piece("done", 0, true, "a")).Handled);  // a single message: no session
  // "orphan" and "open" each hold a session.
  EXPECT_EQ(linker->Sessions(), 2u);
  t.clock->Advance(60s);
  EXPECT_EQ(linker->Sessions(), 2u);  // neither is old or done
  ASSERT_TRUE(t.Send(Piece("open", 1, true, "b")).Handled);  // 60 s after piece 0
  ASSERT_TRUE(t.writer->WaitFinal("open"));
  // Now 120 s in all. "open" has been answered, and "orphan", which never got a valid piece 0, is
  // old enough to be given up.
  t.clock->Advance(60s);
  EXPECT_EQ(linker->Sessions(), 0u);
  EXPECT_EQ(t.writer->Of("orphan").size(), 1u);  // the check's answer only
}

TEST(Chunked, EarlyPiecesAreBounded) {
  Tunnel t;
  t.Setup();
  // Without piece 0 nothing can be passed on, so these 128 pieces are held. That is the limit, and
  // piece 129 ends the request with a 502.
  for (int i = 1; i <= 128; ++i) ASSERT_TRUE(t.Send(Piece("c", i, false, "x")).Handled);
  EXPECT_TRUE(t.writer->Of("c").empty());
  ASSERT_TRUE(t.Send(Piece("c", 129, false, "x")).Handled);
  // Looked at without waiting: the answer is written before Send returns.
  ASSERT_EQ(t.writer->Of("c").size(), 1u);
  auto a = Assemble(t.writer->Of("c"));
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Headers, ErrorHeader("unexpected"));
  // Piece 0 comes too late. The request has failed, so it must neither reach the endpoint nor be
  // answered again.
  ASSERT_TRUE(t.Send(Piece("c", 0, false, "x")).Handled);
  ASSERT_TRUE(t.Send(Piece("c", 130, true, "x")).Handled);
  EXPECT_EQ(t.writer->Of("c").size(), 1u);
  EXPECT_TRUE(t.local.All().empty());
  // Bytes count too: two pieces of 9 MiB ahead of their turn.
  ASSERT_TRUE(t.Send(Piece("big", 2, false, std::string(9u << 20, 'y'))).Handled);
  EXPECT_TRUE(t.writer->Of("big").empty());
  // One piece of 9437184 bytes is accepted; the second would bring the held bytes to 18874368,
  // which is too many even though only two pieces are waiting.
  ASSERT_TRUE(t.Send(Piece("big", 3, false, std::string(9u << 20, 'y'))).Handled);
  EXPECT_EQ(Assemble(t.writer->Of("big")).Status, 502);
}

// A local endpoint that answers with the size of the body it read, and
// starts reading only once opened.
struct LateReader {
  LateReader()
      : local([](const Seen& s) { return hc::MakeResponse(200, std::to_string(s.Body.size())); }),
        client(hc::RoundTripperFunc([this](hc::Request& req) -> Result<hc::Response> {
          // The request waits here with its body unread, so the pieces behind it fill the
          // session's queue.
          std::unique_lock l(mu);
          cv.wait(l, [&] { return go; });
          // Released before the request is passed on, so that reading a long body does not block
          // Open or other requests.
          l.unlock();
          // The temporary Client lives until the end of this statement, so its transport is there
          // for the whole round trip.
          return local.Client().Transport()->RoundTrip(req);
        })) {}
  void Open() {
    std::lock_guard l(mu);
    // Stays true once set, so requests that arrive after Open go straight through.
    go = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  Local local;
  hc::Client client;
};

// Pieces in turn wait for the local endpoint to read; the body streams.
TEST(Chunked, PiecesInTurnWaitForTheReader) {
  Tunnel t;
  std::atomic<int> handed{0};
  t.Setup();
  // The local endpoint does not read until told to.
  LateReader slow;
  Tunnel u(nullptr, "http://127.0.0.1:4144", {WithNodewardGQLHTTPClient(slow.client)});
  u.Setup();
  // Sending needs its own thread because Send blocks when the queue is full, and the test thread
  // has to call Open to free it.
  std::thread sender([&] {
    for (int i = 0; i <= 200; ++i) {
      (void)u.Send(Piece("c", i, i == 200, "x"));
      ++handed;
    }
  });
  // 128 pieces wait for the reader; the next hand-over waits for room.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (handed < 128 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // A sender that did not wait could run on to 201.
  EXPECT_LE(handed.load(), 129);
  slow.Open();
  // Must follow Open, since the sender can't finish while the reader is held.
  sender.join();
  ASSERT_TRUE(u.writer->WaitFinal("c"));
  // Pieces 0 to 200 carry one byte each, so the endpoint counts 201.
  EXPECT_EQ(Assemble(u.writer->Of("c")).Body, "201");
}

// The link hands each piece to a worker of its own: in-order pieces that
// reach a local endpoint which starts reading late all wait their turn, on
// their workers, instead of counting as early, and the body arrives whole.
TEST(Chunked, InOrderPiecesOnWorkersOfTheirOwnWaitForALateReader) {
  LateReader slow;
  Tunnel u(nullptr, "http://127.0.0.1:4144", {WithNodewardGQLHTTPClient(slow.client)});
  u.Setup();
  constexpr int kPieces = 300;
  // Kept as an int so that `i + 1 - taken` below can go negative and be raised to 0; in size_t it
  // would wrap to a huge number.
  const int taken = static_cast<int>(kSessionQueuePieces);
  std::vector<std::thread> workers;
  // A failed check still lets the waiting workers go before they are joined.
  struct JoinAll {
    LateReader& slow;
    std::vector<std::thread>& workers;
    // Runs when a check returns early, because destroying a thread that is still joinable ends the
    // process. Open comes first, as the join would otherwise wait on workers that wait for the
    // reader. It is declared after `u` and `workers`, so both still exist when it runs.
    ~JoinAll() {
      slow.Open();
      for (auto& w : workers)
        if (w.joinable()) w.join();
    }
  } joinAll{slow, workers};
  for (int i = 0; i < kPieces; ++i) {
    // `i` is captured by value because the loop changes it while the worker may not have started
    // yet.
    workers.emplace_back([&, i] { (void)u.Send(Piece("c", i, i == kPieces - 1, "x")); });
    // The first pieces are taken at once; each later one waits in the
    // link for the reader. The next is handed over once this one reached
    // the link, so they reach it in order.
    const std::pair<size_t, size_t> want{static_cast<size_t>(std::max(0, i + 1 - taken)), static_cast<size_t>(i + 1)};
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto linker = u.h->Linker();
    ASSERT_TRUE(linker);
    while (linker->Pieces() != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    ASSERT_EQ(linker->Pieces(), want) << "piece " << i << " (waiting, reached)";
  }
  EXPECT_TRUE(u.writer->Of("c").empty()) << "answered before the endpoint read anything";
  slow.Open();
  // Leaves no thread joinable, so JoinAll finds nothing left to do on this path.
  for (auto& w : workers) w.join();
  ASSERT_TRUE(u.writer->WaitFinal("c"));
  auto a = Assemble(u.writer->Of("c"));
  EXPECT_EQ(a.Status, 200);
  // One byte per piece: the count shows that the pieces which waited were neither lost nor written
  // twice.
  EXPECT_EQ(a.Body, std::to_string(kPieces));
}

}  // namespace
}  // namespace nw::edgelink
