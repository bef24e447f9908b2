// The process's tracing set-up: the span-start attributes, InitTelemetry's
// resource, export and propagation, the heartbeat, the device-access
// sampler and the tracing error handler.

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "host/telemetry/telemetry.hpp"
#include "lib/tracing/support.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tracing/propagation.hpp"

namespace tm_ = nw::telemetry;
namespace tr = nw::tracing;
using nw::tracing::testing::EnvVar;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Exporter that keeps finished spans in memory. Behind the simple processor a span arrives here as
// it ends, so the index in all is the order of the End calls.
class Collector : public tr::SpanExporter {
 public:
  nw::Result<void> ExportSpans(const nw::Context&, const tr::SpanBatch& spans) override {
    // Exports may come from another thread, such as the heartbeat loop. The tests read all without
    // the lock, after that thread has been joined or when the spans ended on their own thread.
    std::lock_guard l(mu);
    for (auto& s : spans) all.push_back(s);
    return {};
  }
  nw::Result<void> Shutdown(const nw::Context&) override { return {}; }
  std::mutex mu;
  tr::SpanBatch all;
};

// Site values, tracer, propagator and error handler belong to the whole process, so TearDown puts
// each of them back. Without that, a test's outcome would depend on which test ran before it.
struct TelemetryTest : ::testing::Test {
  void SetUp() override { tm_::ResetValues(); }
  void TearDown() override {
    tm_::ResetValues();
    tm_::SetTracer(tr::Tracer());
    tr::SetTextMapPropagator(nullptr);
    tr::SetErrorHandler(nullptr);
  }
  // A tracer over a provider with the annotator, spans collected on end.
  std::shared_ptr<Collector> UseCollectingTracer() {
    auto c = std::make_shared<Collector>();
    tr::TracerProviderOptions o;
    // The annotator comes second in the list and still its attributes reach the collector: it adds
    // them when a span starts, while the collector sees the span when it ends.
    o.Processors = {std::make_shared<tr::SimpleSpanProcessor>(c), std::make_shared<tm_::Annotator>(tm_::SpanStartAttributes)};
    provider = tr::TracerProvider::New(std::move(o));
    tm_::SetTracer(provider->Tracer("quaybox_tracer"));
    return c;
  }
  // Held by the fixture so that the provider outlives UseCollectingTracer. A second call in the
  // same test replaces it, as each round of the heartbeat test does.
  std::shared_ptr<tr::TracerProvider> provider;
};

// Gives "<absent>" for a missing key, which keeps it apart from "unknown", the text the annotator
// itself writes for a value that is not set yet.
std::string Text(const tr::SpanData& s, const char* key) {
  auto v = tr::FindAttribute(s.Attributes, key);
  return v ? v->Emit() : "<absent>";
}

// Four spans cross four states in order: no device flag, flag false, site values set, flag true.
// Each span must show the values in force when it started, so the order of the setters and the
// spans matters.
TEST_F(TelemetryTest, SiteAttributesBeforeAndAfterProvisioning) {
  auto c = UseCollectingTracer();
  tm_::Tracer().Start({}, "before-flag")->End();
  tm_::SetOnDevice(false);
  tm_::Tracer().Start({}, "before")->End();
  // The second argument counts only for the experimental ring: "experimental" with "quic" gives
  // "experimental-quic", while "beta" with "ignored" below stays "beta".
  tm_::SetSiteValues({"prod", tm_::DeploymentRing("experimental", "quic"), "org-1", "site-9"});
  tm_::Tracer().Start({}, "after")->End();
  tm_::SetSiteValues({"stage", tm_::DeploymentRing("beta", "ignored"), "org-1", "site-9"});
  tm_::SetOnDevice(true);
  tm_::Tracer().Start({}, "on-device")->End();
  ASSERT_EQ(c->all.size(), 4u);

  auto& noFlag = *c->all[0];
  EXPECT_EQ(Text(noFlag, "deployment.environment"), "unknown");
  EXPECT_EQ(Text(noFlag, "deployment.uvro"), "<absent>");  // only once the flag exists

  auto& before = *c->all[1];
  for (const char* k : {"deployment.environment", "deployment.track", "organization_id", "site_id"}) EXPECT_EQ(Text(before, k), "unknown") << k;
  // Compared as a typed value, not through Text, so an attribute holding the string "false" would
  // not pass.
  EXPECT_EQ(*tr::FindAttribute(before.Attributes, "deployment.uvro"), tr::Value(false));
  for (const char* k : {"device.architecture", "device.serial", "device.soc"}) EXPECT_EQ(Text(before, k), "<absent>") << k;

  auto& after = *c->all[2];
  EXPECT_EQ(Text(after, "deployment.environment"), "prod");
  EXPECT_EQ(Text(after, "deployment.track"), "experimental-quic");
  EXPECT_EQ(Text(after, "organization_id"), "org-1");
  EXPECT_EQ(Text(after, "site_id"), "site-9");
  for (const char* k : {"device.architecture", "device.serial", "device.soc"}) EXPECT_EQ(Text(after, k), "<absent>") << k;

  // With the flag true the three device attributes appear. Nothing in this test sets them, so they
  // read "unknown".
  auto& dev = *c->all[3];
  EXPECT_EQ(Text(dev, "deployment.track"), "beta");
  for (const char* k : {"device.architecture", "device.serial", "device.soc"}) EXPECT_EQ(Text(dev, k), "unknown") << k;
  std::vector<std::string> order;
  for (auto& kv : dev.Attributes) order.push_back(kv.Key);
  // The comparison is by position, so it also fails on an extra attribute, a duplicate or a
  // changed order.
  EXPECT_EQ(order, (std::vector<std::string>{"deployment.environment", "deployment.track", "organization_id", "site_id",
                                             "deployment.uvro", "device.architecture", "device.serial", "device.soc"}));
}

// A default tracer hands out spans that do not record, yet they accept attributes and End. Code
// may therefore trace before the set-up has run, or after it failed.
TEST_F(TelemetryTest, TracerAcceptsSpansBeforeAndWithoutSetUp) {
  auto span = tm_::Tracer().Start({}, "generate_key_pair");
  EXPECT_FALSE(span->IsRecording());
  span->SetAttribute(tr::String("k", "v"));
  span->End();

  // A malformed resource variable fails the set-up; the tracer stays as it was.
  EnvVar a("OTEL_RESOURCE_ATTRIBUTES", "broken");
  auto poster = std::make_shared<tr::testing::FakePoster>();
  auto r = tm_::InitTelemetry(nw::Context::Background(), "quaybox", poster);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "partial resource: missing value: \"broken\"");
  EXPECT_FALSE(tm_::Tracer().Start({}, "still")->IsRecording());
}

// Unzips and parses one recorded upload. An index beyond the recorded requests and a body that is
// not JSON both throw, which fails the test at that point.
json UploadedPayload(tr::testing::FakePoster& p, size_t i = 0) {
  std::lock_guard l(p.mu);
  return json::parse(tr::testing::Gunzip(p.requests.at(i).Body));
}

// Returns the JSON text of the one member inside the value object, whatever its type key is. A
// string therefore keeps its quotes: {"stringValue":"dvk"} gives "\"dvk\"", which is why the
// expectations carry escaped quotes.
std::string ResourceValue(const json& payload, const std::string& key) {
  for (auto& kv : payload["resourceSpans"][0]["resource"]["attributes"])
    if (kv["key"] == key) return kv["value"].begin().value().dump();
  return "<absent>";
}

TEST_F(TelemetryTest, InitTelemetryExportsWithTheFixedResource) {
  // The environment tries to set team, owner and the service name. The fixed values must win over
  // it, while deployment.region, which has no fixed value, passes through with %2D decoded to a
  // hyphen.
  EnvVar a("OTEL_RESOURCE_ATTRIBUTES", "team=env-team,owner=someone,deployment.region=eu%2Dwest");
  EnvVar s("OTEL_SERVICE_NAME", "from-env");
  // Set before InitTelemetry, whose resource carries it as service.version.
  tm_::SetVersion("3.272.0");
  auto poster = std::make_shared<tr::testing::FakePoster>();
  tm_::TelemetryOptions o;
  o.CollectorHost = "collector.test:4318";
  auto shutdown = tm_::InitTelemetry(nw::Context::Background(), "quaybox", poster, o);
  ASSERT_TRUE(shutdown.has_value()) << shutdown.error().Message();
  // The flag and the site values arrive after the set-up and still show on the span, because the
  // annotator reads them at each span start and not once at InitTelemetry.
  tm_::SetOnDevice(false);
  tm_::SetSiteValues({"dev", "stable", "org-7", "site-3"});

  auto span = tm_::Tracer().Start({}, "generate_key_pair");
  EXPECT_TRUE(span->IsRecording());
  span->End();
  ASSERT_TRUE((*shutdown)(nw::Context::Background()).has_value());  // flushes
  ASSERT_EQ(poster->Count(), 1u);

  auto& req = poster->requests[0];
  // The scheme depends on the host: this one gets https, while localhost:1 in the export failure
  // test gets http.
  EXPECT_EQ(req.URL, "https://collector.test:4318/otlp/http/v1/traces");
  EXPECT_EQ(tr::testing::HeaderValue(req.Header, "Content-Encoding"), "gzip");
  auto p = UploadedPayload(*poster);
  EXPECT_EQ(ResourceValue(p, "team"), "\"dvk\"");
  EXPECT_EQ(ResourceValue(p, "owner"), "\"trovell\"");
  EXPECT_EQ(ResourceValue(p, "service.name"), "\"quaybox\"");
  EXPECT_EQ(ResourceValue(p, "service.version"), "\"3.272.0\"");
  EXPECT_EQ(ResourceValue(p, "deployment.region"), "\"eu-west\"");
  EXPECT_EQ(ResourceValue(p, "os.type"), "\"linux\"");
  EXPECT_EQ(ResourceValue(p, "telemetry.sdk.language"), "\"cpp\"");
  EXPECT_EQ(p["resourceSpans"][0]["schemaUrl"], tr::kSchemaURL);
  auto& ss = p["resourceSpans"][0]["scopeSpans"][0];
  EXPECT_EQ(ss["scope"]["name"], "quaybox_tracer");
  auto& sp = ss["spans"][0];
  EXPECT_EQ(sp["name"], "generate_key_pair");
  // The payload lists attributes as an array of key and value pairs. They are indexed by key here
  // so that the checks do not depend on their order.
  json attrs = json::object();
  for (auto& kv : sp["attributes"]) attrs[kv["key"].get<std::string>()] = kv["value"];
  EXPECT_EQ(attrs["deployment.environment"]["stringValue"], "dev");
  EXPECT_EQ(attrs["deployment.track"]["stringValue"], "stable");
  EXPECT_EQ(attrs["organization_id"]["stringValue"], "org-7");
  EXPECT_EQ(attrs["site_id"]["stringValue"], "site-3");
  EXPECT_EQ(attrs["deployment.uvro"]["boolValue"], false);

  // The propagator is the W3C pair.
  tr::MapCarrier in({{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}, {"baggage", "k=v"}});
  // Extraction starts from an empty context, so a valid span context and the baggage entry can
  // only come from the two headers.
  auto ctx = tr::GetTextMapPropagator()->Extract({}, in);
  EXPECT_TRUE(ctx.SpanContext().IsValid());
  EXPECT_EQ(ctx.Baggage().Get("k")->Value, "v");
  // After the shutdown spans no longer record.
  EXPECT_FALSE(tm_::Tracer().Start({}, "late")->IsRecording());
}

TEST_F(TelemetryTest, ExportFailuresStayInsideTheProcessor) {
  auto poster = std::make_shared<tr::testing::FakePoster>();
  // The answer is queued before the set-up, so the first upload meets it.
  poster->Push(tr::testing::Answer(503));
  tm_::TelemetryOptions o;
  o.CollectorHost = "localhost:1";
  auto shutdown = tm_::InitTelemetry(nw::Context::Background(), "quaybox", poster, o);
  ASSERT_TRUE(shutdown.has_value());
  // The set-up logs tracing errors (never to standard error).
  EXPECT_NE(dynamic_cast<tm_::LogErrorHandler*>(tr::GetErrorHandler().get()), nullptr);
  // The recorder must go in after InitTelemetry, which installs its own handler and would replace
  // one set earlier.
  auto errors = std::make_shared<tr::testing::ErrorRecorder>();
  tr::SetErrorHandler(errors);
  tm_::Tracer().Start({}, "heartbeat")->End();
  // Shutdown flushes the span and so runs into the 503, but still reports success. The failure
  // shows only in the error handler, once.
  EXPECT_TRUE((*shutdown)(nw::Context::Background()).has_value());
  EXPECT_EQ(errors->Texts(), std::vector<std::string>{"failed to send to http://localhost:1/otlp/http/v1/traces: 503 Service Unavailable"});
}

// The beats equal the whole periods of 300 s that pass before the cancel: 299 s gives 0, 650 s
// gives 2 and 901 s gives 3. The loop sends none at its start.
TEST_F(TelemetryTest, HeartbeatEvery300Seconds) {
  struct Case {
    std::chrono::seconds cancelAt;
    size_t beats;
  } cases[] = {{299s, 0}, {300s, 1}, {650s, 2}, {901s, 3}};
  for (auto& c : cases) {
    auto col = UseCollectingTracer();
    nwtest::FakeTime time;
    auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
    std::thread loop([&, ctx = ctx] { tm_::TraceHeartbeat(ctx, time); });
    std::chrono::nanoseconds at{0};
    // Time moves one period at a time, each step waiting until the loop is on its timer again. One
    // jump over several periods would not show one beat per period.
    for (; at + 300s <= c.cancelAt; at += 300s) ASSERT_TRUE(time.AdvanceWhenWaiting(300s));
    // Moves the rest: 50 s for 650 s, and 0 s for 300 s. Even the zero step waits for the loop to
    // be back on its timer, so the last beat has ended before the cancel.
    ASSERT_TRUE(time.AdvanceWhenWaiting(c.cancelAt - at));
    cancel();
    loop.join();
    EXPECT_EQ(col->all.size(), c.beats) << "cancelled after " << c.cancelAt.count() << " s";
    for (auto& s : col->all) EXPECT_EQ(s->Name, "heartbeat");
  }
}

// The cases fix the order of the rules. The status.cgi target is dropped even under the name
// keyFetching; after that the name is sampled whatever the trace ID; the rest is left to the
// ratio.
TEST(CustomSampler, Decisions) {
  auto s = tm_::NewCustomSampler("keyFetching", 0.2);
  EXPECT_EQ(s->Description(), "CustomSampler{keyFetching}TraceIDRatioBased{0.2}");
  EXPECT_EQ(tm_::NewCustomSampler("x", 0.125)->Description(), "CustomSampler{x}TraceIDRatioBased{0.125}");
  // The parent is sampled, yet a GET on the dropped trace ID is still dropped, so the parent's
  // flag does not decide. Its trace state must come back with every decision, drops included.
  auto parent = tr::SpanContext{*tr::TraceID::FromHex("0af7651916cd43dd8448eb211c80319c"), *tr::SpanID::FromHex("b7ad6b7169203331"),
                                tr::FlagsSampled, *tr::TraceState::Parse("a=1"), true};
  std::vector<tr::Link> links;
  // A trace ID the ratio rule drops at 0.2 (its words xor to 0x80000000).
  auto dropped = *tr::TraceID::FromHex("80000000000000000000000000000000");
  auto kept = *tr::TraceID::FromHex("00000000000000000000000000000001");
  // Guards the table below: if both IDs fell on the same side of 0.2, the cases could not tell the
  // name rule from the ratio rule.
  ASSERT_FALSE(tr::TraceIDRatioSampled(dropped, 0.2));
  ASSERT_TRUE(tr::TraceIDRatioSampled(kept, 0.2));
  // notText holds the target as an integer. It must be treated as no match and go on to the ratio,
  // not fail.
  std::vector<tr::KeyValue> none, status{tr::String("http.target", "/local/mediapush/status.cgi")},
      otherTarget{tr::String("http.target", "/local/other.cgi")}, notText{tr::Int("http.target", 1)};
  struct Case {
    const char* name;
    const std::vector<tr::KeyValue>* attrs;
    tr::TraceID id;
    tr::SamplingDecision want;
  } cases[] = {
      {"keyFetching", &none, dropped, tr::SamplingDecision::RecordAndSample},
      {"keyFetching", &status, kept, tr::SamplingDecision::Drop},
      {"GET", &status, kept, tr::SamplingDecision::Drop},
      {"GET", &otherTarget, kept, tr::SamplingDecision::RecordAndSample},
      {"GET", &otherTarget, dropped, tr::SamplingDecision::Drop},
      {"GET", &notText, kept, tr::SamplingDecision::RecordAndSample},
  };
  for (auto& c : cases) {
    auto r = s->ShouldSample({parent, c.id, c.name, tr::SpanKind::Server, *c.attrs, links});
    EXPECT_EQ(r.Decision, c.want) << c.name;
    EXPECT_EQ(r.Tracestate.String(), "a=1");
  }
}

TEST_F(TelemetryTest, LogErrorHandlerAndTheTestLogSwitch) {
  nwtest::LogCapture cap(nw::log::LogLevel::Info);
  tm_::InitLogInfoHandler();
  // The braces must come out as they went in, which shows that the error text is not taken as a
  // format pattern.
  tr::Handle(nw::Error("unexpected otlp server response: {}"));
  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, nw::log::LogLevel::Info);
  EXPECT_EQ(entries[0].Message, "Internal otel error: unexpected otlp server response: {}");

  {
    // An empty variable counts as not set. This case runs first, while the level is still the Info
    // of the capture; the next one raises it to Debug.
    EnvVar v("HTTPTESTING_LOG", "");
    tm_::ApplyTestLogSwitch();
    EXPECT_EQ(nw::log::Default()->Level(), nw::log::LogLevel::Info);
  }
  {
    EnvVar v("HTTPTESTING_LOG", "1");
    tm_::ApplyTestLogSwitch();
    EXPECT_EQ(nw::log::Default()->Level(), nw::log::LogLevel::Debug);
  }
}

// The same path ends the upload URLs expected in the export tests above.
TEST(TracePath, Joined) { EXPECT_EQ(tm_::GetTracePath(), "/otlp/http/v1/traces"); }

}  // namespace
