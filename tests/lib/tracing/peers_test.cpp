// Cross-checks against the reference OpenTelemetry JS packages and a real
// OTLP/HTTP sink on loopback: the same spans from both SDKs, W3C headers
// read both ways, ratio-sampler decisions, and the sink's answers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/tracing/support.hpp"
#include "tracing/batch_processor.hpp"
#include "tracing/global.hpp"
#include "tracing/otlp_client.hpp"
#include "tracing/propagation.hpp"
#include "tracing/provider.hpp"
#include "tracing/sampler.hpp"
#include "tracing/trace_exporter.hpp"
#include "support/support.hpp"

namespace tr = nw::tracing;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tr::testing;

namespace {

// The constructor makes the folder and the destructor removes it with all its contents, so a path
// returned by Write is good only while this object lives.
struct TempDir {
  TempDir() : path(nwtest::MakeTempFolder("nwtrace")) {}
  ~TempDir() { fs::remove_all(path); }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. A Node process started next therefore reads the whole text.
  // Writing the same name again replaces the earlier file.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

// gtest builds a new fixture object for each test, so the temporary folder and the error record
// start out empty every time.
class PeersTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps gtest from running the test body, so without the npm packages
  // the tests fail here with this hint and not later in a shell command.
  void SetUp() override {
    ASSERT_TRUE(PeersInstalled()) << "the npm test peers are missing: run scripts/install-deps";
    errors = std::make_shared<ErrorRecorder>();
    tr::SetErrorHandler(errors);
  }
  // gtest calls this even when SetUp has failed, so a recorder installed for one test does not
  // stay installed for the next.
  void TearDown() override { tr::SetErrorHandler(nullptr); }
  // Runs a peer script from tests/ (where node_modules lives).
  json Node(const std::string& script, const std::string& arg) {
    // Run captures standard output only, so the script must print nothing there but its JSON. The
    // argument goes into the shell line unquoted and must hold no spaces or shell characters. If
    // the script fails, the EXPECT below records its output first, and json::parse may then throw
    // on what is left.
    auto [out, rc] = tr::testing::Run("cd " + SourcePath("tests") + " && node " + NodeScript(script) + " " + arg);
    EXPECT_EQ(rc, 0) << out;
    return json::parse(out);
  }
  // Shared between the tracing error handler setting and the test, which reads the recorded texts
  // back after the uploads.
  std::shared_ptr<ErrorRecorder> errors;
  TempDir tmp;
};

// --- the same spans from both SDKs ---------------------------------------------------

const char* kSpans = R"({
 "resource": {"service.name": "quaybox", "team": "dvk", "service.version": "3.272.0"},
 "scope": "quaybox_tracer",
 "spans": [
  {"name": "root", "kind": 2, "traceId": "0af7651916cd43dd8448eb211c80319c", "spanId": "b7ad6b7169203331", "parent": -1,
   "start": "1700000000000000001", "end": "1700000000500000002",
   "attributes": {"s": "a<b>&c \u00e9", "i": 42, "neg": -9007199254740991, "d": 2.5, "b": true, "list": ["x", "y"]},
   "events": [{"name": "ev", "time": "1700000000100000003", "attributes": {"k": "v"}},
              {"name": "bare", "time": "1700000000100000004", "attributes": {}}],
   "status": {"code": 2, "message": "boom"}},
  {"name": "child", "kind": 3, "traceId": "0af7651916cd43dd8448eb211c80319c", "spanId": "00f067aa0ba902b7", "parent": 0,
   "start": "1700000000200000000", "end": "1700000000300000000", "attributes": {}, "status": {"code": 1}},
  {"name": "plain", "kind": 1, "traceId": "0af7651916cd43dd8448eb211c80319c", "spanId": "1111111111111111", "parent": 1,
   "start": "1700000000210000000", "end": "1700000000220000000", "attributes": {"only": "one"}},
  {"name": "continued", "kind": 5, "traceId": "4bf92f3577b34da6a3ce929d0e0e4736", "spanId": "2222222222222222", "parent": -1,
   "remoteParent": {"spanId": "3333333333333333", "traceState": "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
   "start": "1700000001000000000", "end": "1700000002000000000", "attributes": {}}
 ]})";

// IDs in the order the fixture lists them.
class SpecIDs : public tr::IDGenerator {
 public:
  // A trace ID is queued only for a span that begins a trace: no parent in the list and no remote
  // parent. In the fixture that is "root" alone, while all four spans queue a span ID. The results
  // of FromHex are dereferenced unchecked, so the fixture must hold well-formed hex.
  explicit SpecIDs(const json& spec) {
    for (auto& s : spec["spans"]) {
      if (s["parent"] == -1 && !s.contains("remoteParent")) traces.push_back(*tr::TraceID::FromHex(s["traceId"].get<std::string>()));
      spans.push_back(*tr::SpanID::FromHex(s["spanId"].get<std::string>()));
    }
  }
  // Hands out the queued IDs first to last. front() on an empty vector is undefined, so the
  // fixture must supply one entry for each call, and spans must be started in the order in which
  // they are listed.
  tr::TraceID NewTraceID() override {
    auto id = traces.front();
    traces.erase(traces.begin());
    return id;
  }
  tr::SpanID NewSpanID() override {
    auto id = spans.front();
    spans.erase(spans.begin());
    return id;
  }
  std::vector<tr::TraceID> traces;
  std::vector<tr::SpanID> spans;
};

// Takes ordered_json because plain json sorts object keys. The attributes then keep the order in
// which the fixture writes them, which matters since the exported lists are compared by position.
// Values that are null or objects match no branch and are skipped.
std::vector<tr::KeyValue> Attrs(const nlohmann::ordered_json& o) {
  std::vector<tr::KeyValue> out;
  for (auto& [k, v] : o.items()) {
    if (v.is_string())
      out.push_back(tr::String(k, v.get<std::string>()));
    else if (v.is_boolean())
      out.push_back(tr::Bool(k, v.get<bool>()));
    else if (v.is_number_integer())
      out.push_back(tr::Int64(k, v.get<int64_t>()));
    else if (v.is_number_float())
      out.push_back(tr::Float64(k, v.get<double>()));
    else if (v.is_array())
      out.push_back(tr::StringSlice(k, v.get<std::vector<std::string>>()));
  }
  return out;
}

// The fixture holds times as strings because a value such as 1700000000000000001 is beyond 2^53
// and would lose its last digits as a JavaScript number. stoll keeps all 64 bits.
nw::TimePoint At(const nlohmann::ordered_json& ns) { return nw::FromUnixNano(std::stoll(ns.get<std::string>())); }

// Emits the fixture's spans with our SDK through the OTLP client to `endpoint`.
void EmitOurs(const std::string& endpoint) {
  // Parsed in key order for the attributes. The second parse below, for SpecIDs, may use plain
  // json because arrays keep their order in both kinds.
  auto spec = nlohmann::ordered_json::parse(kSpans);
  std::vector<tr::KeyValue> res;
  for (auto& [k, v] : spec["resource"].items()) res.push_back(tr::String(k, v.get<std::string>()));
  auto client = tr::NewClient(endpoint, "/otlp/http/v1/traces", true, MakePoster());
  auto bsp = std::make_shared<tr::BatchSpanProcessor>(tr::NewTraceExporter(client));
  // The background context never ends, so it cannot cut the export short; the worker is finished
  // by the provider's Shutdown at the end.
  EXPECT_TRUE(bsp->Start(nw::Context::Background()));
  tr::TracerProviderOptions o;
  o.Resource = std::make_shared<tr::Resource>(res);
  o.Processors = {bsp};
  o.IDGenerator = std::make_shared<SpecIDs>(json::parse(kSpans));
  auto tp = tr::TracerProvider::New(std::move(o));
  auto tracer = tp->Tracer(spec["scope"].get<std::string>());
  std::vector<std::shared_ptr<tr::Span>> made;
  for (auto& s : spec["spans"]) {
    // Stays empty for a parent of -1. Otherwise the number is an index into the spans made so far,
    // so a parent must be listed before its children: "child" has parent 0 and takes made[0],
    // which is "root".
    tr::TraceContext parent;
    int pi = s["parent"].get<int>();
    if (pi >= 0) parent = parent.WithSpan(made[pi]);
    if (s.contains("remoteParent")) {
      // The remote parent's trace ID is the span's own traceId, since the span continues that
      // trace. SpecIDs accordingly queues no trace ID for it.
      tr::SpanContext sc{*tr::TraceID::FromHex(s["traceId"].get<std::string>()),
                         *tr::SpanID::FromHex(s["remoteParent"]["spanId"].get<std::string>()), tr::FlagsSampled,
                         *tr::TraceState::Parse(s["remoteParent"]["traceState"].get<std::string>()), true};
      parent = parent.WithRemoteSpanContext(sc);
    }
    tr::SpanStartOptions so;
    so.Kind = static_cast<tr::SpanKind>(s["kind"].get<int>());
    so.Attributes = Attrs(s["attributes"]);
    so.StartTime = At(s["start"]);
    auto span = tracer.Start(parent, s["name"].get<std::string>(), so);
    if (s.contains("events"))
      for (auto& e : s["events"]) span->AddEvent(e["name"].get<std::string>(), Attrs(e["attributes"]), At(e["time"]));
    if (s.contains("status")) {
      int code = s["status"]["code"].get<int>();
      // The fixture's code is mapped by meaning and not cast to the enum: 1 is Ok and everything
      // else is Error. The message falls back to an empty text, as for "child", which gives none.
      span->SetStatus(code == 1 ? tr::StatusCode::Ok : tr::StatusCode::Error, s["status"].value("message", ""));
    }
    made.push_back(span);
  }
  size_t i = 0;
  // Spans are ended only after all of them have started, and in fixture order. A span goes to its
  // processor when it ends, so this loop sets the order of the exported array.
  for (auto& s : spec["spans"]) made[i++]->End(At(s["end"]));
  // Shutdown exports what is still queued, so the request has reached the sink when this returns.
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(tp->Shutdown(nw::Context::Background()).has_value());
}

// The differences this exporter is meant to have, applied to the reference
// output: no span links or span flags; zero counts, empty span attribute
// and event lists and an unset status code left out; a root span's parent
// written as sixteen zeros; times as JSON integers; list attributes as
// "<TYPE>-NotImplementedYet" texts; the resource's schema URL always
// present. A resource is a set, kept here in key order.
void Whitelist(json& theirs) {
  // The reference writes times as strings of digits. stoull turns them into 64-bit integers
  // without going through a double, so the last nanosecond still counts in the comparison.
  auto numbers = [](json& o, const char* key) {
    if (o.contains(key) && o[key].is_string()) o[key] = std::stoull(o[key].get<std::string>());
  };
  // Only a zero is erased, so a non-zero count stays and shows up as a difference. The contains
  // check must come first, because operator[] on a non-const json object inserts a missing key as
  // null.
  auto zeroOut = [](json& o, const char* key) {
    if (o.contains(key) && o[key] == 0) o.erase(key);
  };
  // Every list becomes the same text, whatever its elements are: ["x","y"] turns into
  // STRINGSLICE-NotImplementedYet. The fixture may therefore hold string lists only, and their
  // contents are not compared.
  auto lists = [](json& attrs) {
    for (auto& kv : attrs)
      if (kv["value"].contains("arrayValue")) kv["value"] = {{"stringValue", "STRINGSLICE-NotImplementedYet"}};
  };
  for (auto& rs : theirs["resourceSpans"]) {
    zeroOut(rs["resource"], "droppedAttributesCount");
    auto& ra = rs["resource"]["attributes"];
    // The fixture lists service.name, team, service.version; sorted by key the order is
    // service.name, service.version, team, which is how our resource writes them.
    std::sort(ra.begin(), ra.end(), [](const json& a, const json& b) { return a["key"] < b["key"]; });
    if (!rs.contains("schemaUrl")) rs["schemaUrl"] = "";
    for (auto& ss : rs["scopeSpans"]) {
      for (auto& s : ss["spans"]) {
        // These are erased whatever their value, unlike the counts on the next line, which go only
        // when they are zero.
        for (const char* k : {"flags", "links", "droppedLinksCount"}) s.erase(k);
        for (const char* k : {"droppedAttributesCount", "droppedEventsCount"}) zeroOut(s, k);
        // Applies to the span's own lists. An event's empty attribute list is left alone, so the
        // event "bare" is compared with its list still there.
        for (const char* k : {"attributes", "events"})
          if (s.contains(k) && s[k].empty()) s.erase(k);
        if (!s.contains("parentSpanId")) s["parentSpanId"] = "0000000000000000";
        numbers(s, "startTimeUnixNano");
        numbers(s, "endTimeUnixNano");
        // Only the code is removed. The status object stays, so a status that held nothing but
        // code 0 is compared as an empty object.
        zeroOut(s["status"], "code");
        if (s.contains("attributes")) lists(s["attributes"]);
        if (s.contains("events"))
          for (auto& e : s["events"]) {
            zeroOut(e, "droppedAttributesCount");
            numbers(e, "timeUnixNano");
          }
      }
    }
  }
}

TEST_F(PeersTest, SameSpansSameLayoutAsTheReferenceSDK) {
  Sink sink;
  ASSERT_TRUE(sink.Up());
  // Our SDK sends first and the reference second; the sink keeps requests in the order they came,
  // so got[0] below is ours and got[1] the reference's.
  EmitOurs(sink.Endpoint());
  std::string spec = tmp.Write("spans.json", kSpans);
  // Standard error is joined to standard output so that a failing script's message appears in the
  // assertion below.
  auto [out, rc] = tr::testing::Run("cd " + SourcePath("tests") + " && node " + NodeScript("js_emit.js") + " " + sink.Base() +
                       "/otlp/http/v1/traces " + spec + " 2>&1");
  ASSERT_EQ(rc, 0) << out;

  auto got = sink.Received();
  // Exactly two: each SDK must put all four spans into one request. The ASSERT also guards the two
  // index accesses that follow.
  ASSERT_EQ(got.size(), 2u) << got.dump(2);
  auto& ours = got[0];
  auto& ref = got[1];
  for (auto* r : {&ours, &ref}) {
    EXPECT_EQ((*r)["method"], "POST");
    EXPECT_EQ((*r)["url"], "/otlp/http/v1/traces");
    EXPECT_EQ((*r)["headers"]["content-type"], "application/json");
    EXPECT_EQ((*r)["headers"]["content-encoding"], "gzip");
    EXPECT_EQ((*r)["headers"]["transfer-encoding"], "chunked");
    ASSERT_TRUE((*r)["body"].is_string()) << r->dump();
  }
  // The sink hands the body back as unpacked text, so it parses directly although the request was
  // gzipped.
  auto oursBody = json::parse(ours["body"].get<std::string>());
  auto refBody = json::parse(ref["body"].get<std::string>());
  // Only the reference is adjusted. Our output is compared as it was sent, so an unplanned change
  // in it cannot be hidden here.
  Whitelist(refBody);
  EXPECT_EQ(oursBody, refBody) << "ours:\n" << oursBody.dump(1) << "\nreference (whitelisted):\n" << refBody.dump(1);
  // What the comparison cannot see: the compact text and its escapes.
  auto text = ours["body"].get<std::string>();
  EXPECT_NE(text.find(R"("a\u003cb\u003e\u0026c )"), std::string::npos);
  // The count covers the whole body, so putting a space into any other fixture value changes the
  // expected number.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1);  // only the one inside the text
  EXPECT_NE(text.find(R"("startTimeUnixNano":1700000000000000001)"), std::string::npos);
}

// --- W3C headers both ways ------------------------------------------------------------

TEST_F(PeersTest, TraceparentAndBaggageReadBothWays) {
  struct Ours {
    tr::SpanContext sc;
    tr::Baggage bag;
  };
  // The two cases complement each other: the first is sampled and has trace state and baggage with
  // a property, the second is unsampled, has no trace state and carries a value full of characters
  // that must be percent-encoded.
  std::vector<Ours> oursIn = {
      {{*tr::TraceID::FromHex("0af7651916cd43dd8448eb211c80319c"), *tr::SpanID::FromHex("b7ad6b7169203331"), 1,
        *tr::TraceState::Parse("rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"), false},
       *tr::Baggage::Parse("userId=alice,serverNode=DF%2028;region=eu,isProduction=false")},
      {{*tr::TraceID::FromHex("4bf92f3577b34da6a3ce929d0e0e4736"), *tr::SpanID::FromHex("00f067aa0ba902b7"), 0, {}, false},
       *tr::Baggage().SetMember({"text", "a b,c;d=é%", {}})},
  };
  // Our headers, read by the reference propagators.
  json extract = json::array();
  // Entry i of extract belongs to oursIn[i]. The foreign headers are appended afterwards, which is
  // why the last loop of the test starts at oursIn.size().
  for (auto& o : oursIn) {
    tr::MapCarrier c;
    tr::TraceContextPropagator().Inject(tr::TraceContext().WithRemoteSpanContext(o.sc).WithBaggage(o.bag), c);
    tr::BaggagePropagator().Inject(tr::TraceContext().WithBaggage(o.bag), c);
    extract.push_back(c.Map());
  }
  // Their headers, made from the same values.
  json inject = json::array();
  for (auto& o : oursIn) {
    json bag = json::array();
    for (auto& m : o.bag.Members()) {
      std::string meta;
      // Rebuilds the property text from its parts, joined with semicolons. A property without a
      // value gets no equals sign, so "p1" and "p2=x" give "p1;p2=x".
      for (auto& p : m.Properties) meta += (meta.empty() ? "" : ";") + p.Key + (p.Value ? "=" + *p.Value : "");
      bag.push_back({m.Key, m.Value, meta});
    }
    inject.push_back({{"traceId", o.sc.TraceID.String()}, {"spanId", o.sc.SpanID.String()}, {"traceFlags", o.sc.TraceFlags},
                      {"traceState", o.sc.TraceState.String()}, {"baggage", bag}});
  }
  // Headers from elsewhere: the W3C examples and some that must be refused.
  for (const char* tp : {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                         "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-future",
                         "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra",
                         "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                         "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                         "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
                         "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0",
                         "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"})
    extract.push_back({{"traceparent", tp}});
  // Both lists travel in one file, so a single Node run answers both directions.
  auto res = Node("w3c_peer.js", tmp.Write("w3c.json", json{{"extract", extract}, {"inject", inject}}.dump()));

  // The reference reads our headers as we meant them.
  for (size_t i = 0; i < oursIn.size(); ++i) {
    SCOPED_TRACE(i);
    auto& e = res["extracted"][i];
    ASSERT_FALSE(e["span"].is_null()) << extract[i].dump();
    EXPECT_EQ(e["span"]["traceId"], oursIn[i].sc.TraceID.String());
    EXPECT_EQ(e["span"]["spanId"], oursIn[i].sc.SpanID.String());
    EXPECT_EQ(e["span"]["traceFlags"], oursIn[i].sc.TraceFlags);
    EXPECT_EQ(e["span"]["isRemote"], true);
    EXPECT_EQ(e["span"]["traceState"], oursIn[i].sc.TraceState.String());
    // Must hold before the loop indexes the entries; they are then compared by position, so their
    // order counts as well.
    ASSERT_EQ(e["baggage"].size(), oursIn[i].bag.Len());
    for (size_t k = 0; k < oursIn[i].bag.Len(); ++k) {
      EXPECT_EQ(e["baggage"][k][0], oursIn[i].bag.Members()[k].Key);
      EXPECT_EQ(e["baggage"][k][1], oursIn[i].bag.Members()[k].Value);
      std::string meta;
      for (auto& p : oursIn[i].bag.Members()[k].Properties) meta += (meta.empty() ? "" : ";") + p.Key + (p.Value ? "=" + *p.Value : "");
      EXPECT_EQ(e["baggage"][k][2], meta);
    }
  }
  // We read theirs as they meant them.
  for (size_t i = 0; i < oursIn.size(); ++i) {
    SCOPED_TRACE(i);
    tr::MapCarrier c(res["injected"][i].get<std::map<std::string, std::string>>());
    auto ctx = tr::CompositePropagator({std::make_shared<tr::TraceContextPropagator>(), std::make_shared<tr::BaggagePropagator>()})
                   .Extract({}, c);
    // Extract marks what it reads as remote, while the values in oursIn are set up with false. The
    // flag is changed on a copy, so that the whole span context can be compared at once.
    auto want = oursIn[i].sc;
    want.Remote = true;
    EXPECT_EQ(ctx.SpanContext(), want) << res["injected"][i].dump();
    EXPECT_EQ(ctx.Baggage(), oursIn[i].bag) << res["injected"][i].dump();
  }
  // And both sides agree on the foreign headers.
  for (size_t i = oursIn.size(); i < extract.size(); ++i) {
    std::string tp = extract[i]["traceparent"];
    SCOPED_TRACE(tp);
    auto mine = tr::ParseTraceparent(tp);
    auto& theirs = res["extracted"][i]["span"];
    // Agreement includes refusal: the header must be accepted by both sides or by neither. The IDs
    // are compared only when both accepted it.
    ASSERT_EQ(mine.has_value(), !theirs.is_null());
    if (mine) {
      EXPECT_EQ(theirs["traceId"], mine->TraceID.String());
      EXPECT_EQ(theirs["spanId"], mine->SpanID.String());
    }
  }
}

// --- sampler decisions ----------------------------------------------------------------

TEST_F(PeersTest, RatioSamplerDecidesLikeTheReference) {
  // Edge cases first. At 0.5 the bound is floor(0.5 * 0xffffffff) = 0x7fffffff, so the IDs
  // starting with 80000000 and 7fffffff lie just above and exactly on it, and both are refused.
  // The all-zero ID is invalid.
  std::vector<std::string> ids = {"00000000000000000000000000000001", "ffffffffffffffffffffffffffffffff",
                                  "80000000000000000000000000000000", "7fffffff000000000000000000000000",
                                  "0af7651916cd43dd8448eb211c80319c", "4bf92f3577b34da6a3ce929d0e0e4736",
                                  "00000000000000000000000000000000"};
  // A fixed start value gives the same 400 IDs on each run, so a mismatch can be reproduced. It
  // must not be zero: the shift and xor steps below would then yield zeros for ever.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 400; ++i) {
    tr::TraceID id;
    for (auto& b : id.Bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    ids.push_back(id.String());
  }
  // Includes fractions outside 0 to 1. The check after the loop reads the row for 0.5 by its
  // index, 5, so new values belong at the end.
  std::vector<double> ratios = {0, 0.0001, 0.1, 0.2, 0.25, 0.5, 0.75, 0.9, 0.999999, 1, 1.5, -1};
  auto res = Node("sampler_peer.js", tmp.Write("ids.json", json{{"ratios", ratios}, {"ids", ids}}.dump()));
  ASSERT_EQ(res.size(), ratios.size());
  for (size_t r = 0; r < ratios.size(); ++r) {
    std::string mine;
    // One digit for each ID, in table order, so the position of a differing digit in the failure
    // message tells which ID was decided differently.
    for (auto& id : ids) mine += tr::TraceIDRatioSampled(*tr::TraceID::FromHex(id), ratios[r]) ? '1' : '0';
    std::string theirs = res[r];
    // The one difference: at a fraction of 1 or more every valid trace is
    // sampled here, while the reference still refuses the one whose words
    // xor to 0xffffffff (none in this table).
    EXPECT_EQ(mine, theirs) << "fraction " << ratios[r];
  }
  // A share close to the fraction.
  std::string half = res[5];
  // There are 407 IDs, 7 fixed and 400 generated, so about 203 ones are expected; the bounds leave
  // a wide margin on both sides.
  auto ones = std::count(half.begin(), half.end(), '1');
  EXPECT_GT(ones, 160);
  EXPECT_LT(ones, 250);
}

// --- the sink's answers ---------------------------------------------------------------

struct Payload : tr::JSONMarshaler {
  // A constant body, so that the test can recognise its own payload in each request the sink
  // recorded.
  nw::Result<std::string> MarshalJSON() const override { return std::string(R"({"resourceSpans":[]})"); }
};

TEST_F(PeersTest, SinkAnswers) {
  Sink sink;
  ASSERT_TRUE(sink.Up());
  // The sink uses one answer for each request, in this order. An upload that was sent again would
  // use up the next answer and shift all the expectations below.
  sink.SetAnswers(json::array({{{"status", 400}, {"body", "bad payload"}},
                               {{"status", 503}, {"body", "later"}},
                               {{"status", 200}, {"body", "{}"}},
                               {{"status", 200}, {"body", R"({"partialSuccess":{}})"}},
                               {{"status", 200}, {"body", ""}}}));
  auto client = tr::NewClient(sink.Endpoint(), "/otlp/http/v1/traces", true, MakePoster());
  auto ctx = nw::Context::Background();
  EXPECT_EQ(client->Upload(ctx, Payload()).error().Message(), "400 Bad Request, body: bad payload");
  // For the 503 the error names the address and the status but not the body "later", whereas the
  // 400 above quotes its body.
  EXPECT_EQ(client->Upload(ctx, Payload()).error().Message(),
            "failed to send to http://" + sink.Endpoint() + "/otlp/http/v1/traces: 503 Service Unavailable");
  EXPECT_TRUE(client->Upload(ctx, Payload()).has_value());
  EXPECT_TRUE(client->Upload(ctx, Payload()).has_value());
  EXPECT_TRUE(client->Upload(ctx, Payload()).has_value());
  // All three uploads answered with 200 succeed. Only the body "{}" is reported to the error
  // handler; an empty partialSuccess object and an empty body pass without a word.
  EXPECT_EQ(errors->Texts(), std::vector<std::string>{"unexpected otlp server response: {}"});
  auto got = sink.Received();
  ASSERT_EQ(got.size(), 5u);  // no retries of answers
  for (auto& r : got) EXPECT_EQ(r["body"], R"({"resourceSpans":[]})");
}

TEST_F(PeersTest, UnreachableCollectorIsTriedElevenTimes) {
  // A port nothing listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-filled, so the port is 0 and the kernel picks a free one at bind. getsockname then reads
  // back which port it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  tr::RetryOptions o;
  int pauses = 0;
  // Stands in for the wait between attempts: it counts and returns at once, so the test does not
  // sleep. It captures pauses by reference, which must therefore outlive the client.
  o.Pause = [&](const nw::Context&, std::chrono::nanoseconds) {
    ++pauses;
    return true;
  };
  auto client = tr::NewClient("localhost:" + std::to_string(ntohs(a.sin_port)), "/otlp/http/v1/traces", true,
                              MakePoster(), o);
  auto r = client->Upload(nw::Context::Background(), Payload());
  ASSERT_FALSE(r.has_value());
  // The text comes from libcurl, so this also shows that the connection itself failed and that no
  // HTTP answer was involved.
  EXPECT_NE(r.error().Message().find("Couldn't connect"), std::string::npos) << r.error().Message();
  EXPECT_EQ(pauses, 11);
}

}  // namespace
