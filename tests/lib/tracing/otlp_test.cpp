// The OTLP JSON layout, the upload client's status handling, retries and
// compression, and the exporter.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/tracing/support.hpp"
#include "tracing/global.hpp"
#include "tracing/otlp_client.hpp"
#include "tracing/provider.hpp"
#include "tracing/trace_exporter.hpp"

namespace tr = nw::tracing;
using tr::testing::Answer;
using tr::testing::FakePoster;
using namespace std::chrono_literals;

namespace {

// The error handler is global to the tracing library, so tests that look at reported errors
// install their own recorder and take it out again. Without the reset in TearDown, later tests
// would report into this fixture's recorder.
struct HandlerFixture : ::testing::Test {
  std::shared_ptr<tr::testing::ErrorRecorder> errors = std::make_shared<tr::testing::ErrorRecorder>();
  void SetUp() override { tr::SetErrorHandler(errors); }
  void TearDown() override { tr::SetErrorHandler(nullptr); }
};

nw::TimePoint At(int64_t ns) { return nw::FromUnixNano(ns); }

// Every span gets the same IDs, times, scope and resource content, so a test changes just the part
// it is about. The scope's three texts are name, version and schema URL.
std::shared_ptr<tr::SpanData> MakeSpan(std::string name) {
  auto s = std::make_shared<tr::SpanData>();
  s->Name = std::move(name);
  s->SpanContext = {*tr::TraceID::FromHex("0af7651916cd43dd8448eb211c80319c"), *tr::SpanID::FromHex("b7ad6b7169203331"), 1, {}, false};
  s->Kind = tr::SpanKind::Server;
  // The odd last digits show whether times stay integers. A double near 1.7e18 can hold only
  // multiples of 256, so a detour through one would lose the final 1.
  s->StartTime = At(1700000000000000001);
  s->EndTime = At(1700000000500000002);
  s->Scope = {"quaybox_tracer", "", ""};
  s->Resource = std::make_shared<tr::Resource>(std::vector<tr::KeyValue>{tr::String("service.name", "quaybox")}, "https://s");
  return s;
}

// --- layout -------------------------------------------------------------------

TEST(OtlpJSON, GoldenLayout) {
  auto root = MakeSpan("root");
  root->Attributes = {tr::String("s", "a<b>&c\"\n"), tr::Int("i", 42)};
  // The last number of an event is its count of dropped attributes. It is written for ev2 as 3 and
  // left out for ev, where it is 0.
  root->Events = {{"ev", At(1700000000100000003), {tr::Bool("k", true)}, 0}, {"ev2", At(5), {}, 3}};
  root->Status = {tr::StatusCode::Error, "boom"};
  root->DroppedAttributes = 2;
  auto child = MakeSpan("child");
  child->SpanContext.SpanID = *tr::SpanID::FromHex("00f067aa0ba902b7");
  child->Parent = root->SpanContext;
  // The state is set on the parent while the child's own context has none, yet the child's JSON is
  // expected to show it: traceState is taken from the parent's context.
  child->Parent.TraceState = *tr::TraceState::Parse("congo=t61rcWkgMzE");
  child->Kind = tr::SpanKind::Client;
  child->Status = {tr::StatusCode::Ok, ""};
  auto other = MakeSpan("other");
  // A different scope opens a second scopeSpans entry, while root and child share the first one.
  other->Scope = {"lib", "1.2", "https://scope"};
  other->Kind = tr::SpanKind::Internal;

  auto json = tr::BuildTracesData({root, child, other}).MarshalJSON();
  ASSERT_TRUE(json.has_value());
  // The whole text is compared, so key order counts as well. Some rules it fixes: a span without a
  // parent still writes a parentSpanId of zeros, an unset status is an empty object, a span
  // without attributes omits the key but an event writes an empty list, and the schema key is
  // spelled schema_url on the scope and schemaUrl on the resource.
  const char* want =
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"quaybox"}}]},)"
      R"("scopeSpans":[{"scope":{"name":"quaybox_tracer"},"spans":[)"
      R"({"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331","parentSpanId":"0000000000000000",)"
      R"("name":"root","kind":2,"startTimeUnixNano":1700000000000000001,"endTimeUnixNano":1700000000500000002,)"
      R"("attributes":[{"key":"s","value":{"stringValue":"a\u003cb\u003e\u0026c\"\n"}},{"key":"i","value":{"intValue":42}}],)"
      R"("events":[{"name":"ev","attributes":[{"key":"k","value":{"boolValue":true}}],"timeUnixNano":1700000000100000003},)"
      R"({"name":"ev2","attributes":[],"droppedAttributesCount":3,"timeUnixNano":5}],)"
      R"("status":{"code":2,"message":"boom"},"droppedAttributesCount":2},)"
      R"({"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"00f067aa0ba902b7","parentSpanId":"b7ad6b7169203331",)"
      R"("name":"child","kind":3,"traceState":"congo=t61rcWkgMzE","startTimeUnixNano":1700000000000000001,)"
      R"("endTimeUnixNano":1700000000500000002,"status":{"code":1}}]},)"
      R"({"scope":{"name":"lib","version":"1.2"},"spans":[)"
      R"({"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331","parentSpanId":"0000000000000000",)"
      R"("name":"other","kind":1,"startTimeUnixNano":1700000000000000001,"endTimeUnixNano":1700000000500000002,)"
      R"("status":{}}],"schema_url":"https://scope"}],"schemaUrl":"https://s"}]})";
  EXPECT_EQ(*json, want);
}

TEST(OtlpJSON, AttributeValues) {
  struct Case {
    tr::Value v;
    const char* want;
  } cases[] = {
      {true, R"({"boolValue":true})"},
      {int64_t(-7), R"({"intValue":-7})"},
      {int64_t(9223372036854775807), R"({"intValue":9223372036854775807})"},
      {0.1, R"({"doubleValue":0.1})"},
      {2.0, R"({"doubleValue":2})"},
      {1e21, R"({"doubleValue":1000000000000000000000})"},
      {1.5e-7, R"({"doubleValue":0.00000015})"},
      {-0.0, R"({"doubleValue":-0})"},
      {std::nan(""), R"({"doubleValue":"NaN"})"},
      {-HUGE_VAL, R"({"doubleValue":"-Infinity"})"},
      {"", R"({"stringValue":""})"},
      {"\xff", "{\"stringValue\":\"\xef\xbf\xbd\"}"},  // bad UTF-8 replaced
      {std::vector<std::string>{"a"}, R"({"stringValue":"STRINGSLICE-NotImplementedYet"})"},
      {std::vector<int64_t>{1}, R"({"stringValue":"INT64SLICE-NotImplementedYet"})"},
      {std::vector<double>{1}, R"({"stringValue":"FLOAT64SLICE-NotImplementedYet"})"},
      {std::vector<bool>{true}, R"({"stringValue":"BOOLSLICE-NotImplementedYet"})"},
      {tr::Value(), R"({"stringValue":"INVALID-NotImplementedYet"})"},
  };
  // Doubles are written in plain decimal digits, so 1e21 becomes a 1 with 21 zeros and 1.5e-7
  // becomes 0.00000015. JSON has no numbers for NaN and infinity, so these turn into strings.
  for (auto& c : cases) {
    tr::JSONWriter w;
    tr::otlp::keyValue{"k", c.v}.MarshalJSON(w);
    EXPECT_EQ(w.Text(), std::string(R"({"key":"k","value":)") + c.want + "}");
  }
  // Doubles read back to the same value.
  for (double d : {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308}) {
    tr::JSONWriter w;
    w.Double(d);
    // The values include the smallest and the largest finite double, where a lost digit or a wrong
    // count of zeros would show at once.
    EXPECT_EQ(nlohmann::json::parse(w.Text()).get<double>(), d) << w.Text();
    // Even 5e-324 has to be spelled out without an exponent.
    EXPECT_EQ(w.Text().find('e'), std::string::npos);
  }
}

TEST_F(HandlerFixture, ExporterGroupsByScopeAndReportsOtherResources) {
  auto poster = std::make_shared<FakePoster>();
  // Compression is off so that the request body can be parsed as JSON directly below.
  auto exp = tr::NewTraceExporter(tr::NewClient("localhost:4318", "/v1/traces", false, poster));
  ASSERT_TRUE(exp->ExportSpans(nw::Context::Background(), {}).has_value());
  EXPECT_EQ(poster->Count(), 0u);  // an empty batch sends nothing

  auto a = MakeSpan("a"), b = MakeSpan("b"), c = MakeSpan("c");
  // c differs from a in its resource but not in its scope, and b differs in its scope version but
  // not in its resource, so the two groupings are checked apart.
  c->Resource = std::make_shared<tr::Resource>(std::vector<tr::KeyValue>{tr::String("service.name", "other")});
  b->Scope.Version = "2";
  ASSERT_TRUE(exp->ExportSpans(nw::Context::Background(), {a, b, c}).has_value());
  ASSERT_EQ(poster->Count(), 1u);
  auto j = nlohmann::json::parse(poster->requests[0].Body);
  auto& rs = j["resourceSpans"];
  // A span with another resource is not dropped: c is sent under the resource of the batch, and
  // the mismatch goes to the error handler.
  ASSERT_EQ(rs.size(), 1u);
  auto& ss = rs[0]["scopeSpans"];
  ASSERT_EQ(ss.size(), 2u);
  EXPECT_EQ(ss[0]["spans"].size(), 2u);  // a and c share the scope
  // Spans are collected by scope in order of arrival, so c follows a directly although b came
  // between them.
  EXPECT_EQ(ss[0]["spans"][1]["name"], "c");
  EXPECT_EQ(ss[1]["scope"]["version"], "2");
  EXPECT_EQ(errors->Texts(), std::vector<std::string>{"multiple resources are not supported yet"});
}

// --- the upload client ------------------------------------------------------------

TEST(OtlpClient, URLScheme) {
  // The scheme depends on the endpoint: one starting with localhost gets http and the others
  // https. "mylocalhost" shows that the word must stand at the start. No request is made here, so
  // the poster may be null.
  EXPECT_EQ(tr::NewClient("localhost:4318", "/otlp/http/v1/traces", true, nullptr)->URL(), "http://localhost:4318/otlp/http/v1/traces");
  EXPECT_EQ(tr::NewClient("collector.example:443", "/v1/traces", true, nullptr)->URL(), "https://collector.example:443/v1/traces");
  EXPECT_EQ(tr::NewClient("mylocalhost", "/p", true, nullptr)->URL(), "https://mylocalhost/p");
}

// The raw < and > in this text show that the client sends what the marshaler returns, without
// escaping it again.
struct Payload : tr::JSONMarshaler {
  nw::Result<std::string> MarshalJSON() const override { return std::string(R"({"a":"<x>"})"); }
};

TEST(OtlpClient, CompressedAndPlainRequests) {
  auto poster = std::make_shared<FakePoster>();
  // Nothing was pushed to the poster, so it gives its default answer, which counts as success.
  ASSERT_TRUE(tr::NewClient("localhost:1", "/p", true, poster)->Upload(nw::Context::Background(), Payload()).has_value());
  ASSERT_TRUE(tr::NewClient("localhost:1", "/p", false, poster)->Upload(nw::Context::Background(), Payload()).has_value());
  // The references are taken after both uploads, so no later addition to the request list can move
  // the entries they point to.
  auto& gz = poster->requests[0];
  EXPECT_EQ(gz.URL, "http://localhost:1/p");
  EXPECT_EQ(gz.Header, (std::vector<tr::HeaderField>{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}));
  // The compressed body is sent chunked; the plain one is not.
  EXPECT_TRUE(gz.Chunked);
  EXPECT_EQ(tr::testing::Gunzip(gz.Body), R"({"a":"<x>"})");
  auto& plain = poster->requests[1];
  EXPECT_EQ(plain.Header, (std::vector<tr::HeaderField>{{"Content-Type", "application/json"}}));
  EXPECT_FALSE(plain.Chunked);
  EXPECT_EQ(plain.Body, R"({"a":"<x>"})");
  // Pooled compressors give the same stream again.
  auto again = tr::GzipCompress(R"({"a":"<x>"})");
  // Equal bytes show that nothing from an earlier use stays behind in a reused compressor.
  EXPECT_EQ(*again, gz.Body);
}

struct EncodeFails : tr::JSONMarshaler {
  nw::Result<std::string> MarshalJSON() const override { return nw::Err("json: unsupported value"); }
};

// A 2xx answer counts as success even when its body is unexpected; the body is then reported to
// the error handler. A 400 puts the server's body into the error, while 503 and 404 name the URL
// and the status text. When reading the body failed, that error wins, whatever the status.
TEST_F(HandlerFixture, StatusHandling) {
  struct Case {
    nw::Result<tr::PostResponse> answer;
    const char* err;       // "" for success
    const char* reported;  // "" for nothing reported
  } cases[] = {
      {Answer(200), "", ""},
      {Answer(200, R"({"partialSuccess":{}})"), "", ""},
      {Answer(200, "{}"), "", "unexpected otlp server response: {}"},
      {Answer(202, R"({"partialSuccess":{"rejectedSpans":1}})"), "", R"(unexpected otlp server response: {"partialSuccess":{"rejectedSpans":1}})"},
      {Answer(400, "bad span"), "400 Bad Request, body: bad span", ""},
      {Answer(503, "busy"), "failed to send to http://localhost:1/p: 503 Service Unavailable", ""},
      {tr::PostResponse{404, "404 Nope", {}, "", std::nullopt}, "failed to send to http://localhost:1/p: 404 Nope", ""},
      {tr::PostResponse{200, "", {}, "", nw::Error("unexpected EOF")}, "unexpected EOF", ""},
      {tr::PostResponse{400, "", {}, "", nw::Error("unexpected EOF")}, "unexpected EOF", ""},
  };
  for (auto& c : cases) {
    auto poster = std::make_shared<FakePoster>();
    poster->Push(c.answer);
    // The recorder is shared by all rows, so it has to be emptied before each upload.
    errors->Clear();
    auto r = tr::NewClient("localhost:1", "/p", true, poster)->Upload(nw::Context::Background(), Payload());
    SCOPED_TRACE(c.err);
    EXPECT_EQ(poster->Count(), 1u);  // answers are never retried
    // An empty text marks a row that expects success, so looking at the first character is enough.
    if (*c.err) {
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(errors->Texts(), *c.reported ? std::vector<std::string>{c.reported} : std::vector<std::string>{});
  }
  auto poster = std::make_shared<FakePoster>();
  // Encoding comes before sending, so its error is returned as it is and no request goes out.
  EXPECT_EQ(tr::NewClient("localhost:1", "/p", true, poster)->Upload(nw::Context::Background(), EncodeFails()).error().Message(),
            "json: unsupported value");
  EXPECT_EQ(poster->Count(), 0u);
}

TEST(OtlpClient, BackoffPauses) {
  tr::RetryOptions o;
  EXPECT_EQ(tr::BackoffPause(o, 0, 0.99), 1s);  // exactly 1 s after the first failure
  EXPECT_EQ(tr::BackoffPause(o, 1, 0), 1s);
  EXPECT_EQ(tr::BackoffPause(o, 1, 0.5), 1500ms);
  EXPECT_EQ(tr::BackoffPause(o, 3, 0.5), 4500ms);
  EXPECT_EQ(tr::BackoffPause(o, 8, 0.999), std::chrono::nanoseconds(int64_t(1e9 * (0.999 * 255 + 1))));
  EXPECT_EQ(tr::BackoffPause(o, 9, 0.9), 300s);  // capped
  EXPECT_EQ(tr::BackoffPause(o, 10, 0), 1s);
}

TEST(OtlpClient, TransportFailuresAreRetriedElevenTimes) {
  auto poster = std::make_shared<FakePoster>();
  // One pushed failure serves all attempts, since the poster repeats its last answer once nothing
  // else is queued.
  poster->Push(nw::Err("connection refused"));
  std::vector<std::chrono::nanoseconds> pauses;
  tr::RetryOptions o;
  // A fixed random part makes the pauses predictable, so they can be compared with BackoffPause
  // below.
  o.Random = [] { return 0.5; };
  // Records the pause instead of sleeping. Returning true lets the client go on; false would end
  // the retries.
  o.Pause = [&](const nw::Context&, std::chrono::nanoseconds d) {
    pauses.push_back(d);
    return true;
  };
  auto r = tr::NewClient("localhost:1", "/p", true, poster, o)->Upload(nw::Context::Background(), Payload());
  EXPECT_EQ(r.error().Message(), "connection refused");
  EXPECT_EQ(poster->Count(), 11u);
  ASSERT_EQ(pauses.size(), 11u);  // one after every attempt, the last included
  for (size_t k = 0; k < pauses.size(); ++k) {
    auto want = tr::BackoffPause(o, static_cast<int>(k), 0.5);
    // With r = 0.5 the pauses grow from 1 s through 8.5 s (k = 4) and 16.5 s (k = 5) to 256.5 s (k
    // = 9). The last would be 512.5 s and is held at 300 s.
    EXPECT_EQ(pauses[k], want);
    EXPECT_LE(pauses[k], 300s);
  }
  EXPECT_GT(pauses[5], pauses[4]);
  // Each attempt sends the whole payload.
  EXPECT_EQ(poster->requests[10].Body, poster->requests[0].Body);

  // A transport failure followed by an answer succeeds.
  auto flaky = std::make_shared<FakePoster>();
  flaky->Push(nw::Err("reset"));
  flaky->Push(Answer(200));
  // The same options are used again, so this pause is also added to the list, whose checks are
  // already done.
  EXPECT_TRUE(tr::NewClient("localhost:1", "/p", true, flaky, o)->Upload(nw::Context::Background(), Payload()).has_value());
  EXPECT_EQ(flaky->Count(), 2u);
}

TEST(OtlpClient, ShutdownCancelsUploadsAndStopsRetrying) {
  auto poster = std::make_shared<FakePoster>();
  poster->Push(nw::Err("connection refused"));
  // Declared before the options because the pause callback refers to it, and assigned after them
  // because the client needs the options. Capturing by reference also avoids a cycle in which the
  // client would own itself.
  std::shared_ptr<tr::OtlpClient> client;
  int pauses = 0;
  tr::RetryOptions o;
  o.Pause = [&](const nw::Context& ctx, std::chrono::nanoseconds) {
    if (++pauses == 2) {
      // Shutdown is called from inside a running Upload, on the same thread. It must therefore
      // neither wait for that upload nor take a lock the upload holds during a pause, or the test
      // would hang.
      EXPECT_TRUE(client->Shutdown(nw::Context::Background()).has_value());
    }
    // The caller passed a background context, so a done ctx here can come only from the client's
    // own shutdown. The callback then returns false and the retries stop after the second request.
    return !ctx.Done();
  };
  client = tr::NewClient("localhost:1", "/p", true, poster, o);
  auto r = client->Upload(nw::Context::Background(), Payload());
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(poster->Count(), 2u);
  // Later uploads are cancelled at once; a second shutdown is quiet.
  EXPECT_TRUE(client->Upload(nw::Context::Background(), Payload()).error().Is(nw::ErrCanceled));
  EXPECT_TRUE(client->Shutdown(nw::Context::Background()).has_value());
  // A done context is reported by Shutdown.
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  cancel();
  // This client was never used, so the error stems from the given context alone.
  EXPECT_TRUE(tr::NewClient("localhost:1", "/p", true, poster)->Shutdown(ctx).error().Is(nw::ErrCanceled));
}

TEST(OtlpClient, CallerContextEndsTheRetries) {
  auto poster = std::make_shared<FakePoster>();
  poster->Push(nw::Err("connection refused"));
  auto [ctx, cancel] = nw::WithTimeout(nw::Context::Background(), 30ms);
  tr::RetryOptions o;
  // Real pauses are used here, kept short. Eleven attempts need ten pauses of at least 5 ms, 50 ms
  // in all, which is more than the 30 ms of the context, so the deadline ends the upload first.
  o.MinPause = 5ms;
  o.MaxPause = 10ms;
  auto r = tr::NewClient("localhost:1", "/p", true, poster, o)->Upload(ctx, Payload());
  EXPECT_FALSE(r.has_value());
  // The exact number depends on timing, so just the upper bound is checked.
  EXPECT_LT(poster->Count(), 11u);
}

TEST(TraceExporter, ShutdownOnce) {
  class CountingClient : public tr::Client {
   public:
    // Fails on every call, so a second call passed on by the exporter would show both in the
    // result and in the counter.
    nw::Result<void> Shutdown(const nw::Context&) override {
      ++n;
      return nw::Err("first");
    }
    nw::Result<void> Upload(const nw::Context&, const tr::JSONMarshaler&) override { return {}; }
    int n = 0;
  };
  auto c = std::make_shared<CountingClient>();
  auto e = tr::NewTraceExporter(c);
  EXPECT_EQ(e->Shutdown(nw::Context::Background()).error().Message(), "first");
  // The first shutdown hands the client's error to the caller. The second returns success without
  // reaching the client, which the count of 1 confirms.
  EXPECT_TRUE(e->Shutdown(nw::Context::Background()).has_value());
  EXPECT_EQ(c->n, 1);
}

}  // namespace
