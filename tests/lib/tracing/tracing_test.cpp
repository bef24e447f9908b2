// The tracing core: trace state, traceparent and baggage texts, samplers,
// spans and their limits, the provider, the batching processor, resources.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "lib/tracing/support.hpp"
#include "tracing/batch_processor.hpp"
#include "tracing/global.hpp"
#include "tracing/propagation.hpp"
#include "tracing/provider.hpp"
#include "tracing/resource.hpp"
#include "tracing/sampler.hpp"
#include "util/format.hpp"

namespace tr = nw::tracing;
using nw::tracing::testing::EnvVar;
using namespace std::chrono_literals;

namespace {

// Both helpers dereference the result unchecked, so they are only for well-formed literals. All
// zeros is accepted as text, which the ratio sampler test relies on.
tr::TraceID TID(const char* hex) { return *tr::TraceID::FromHex(hex); }
tr::SpanID SID(const char* hex) { return *tr::SpanID::FromHex(hex); }

// Keeps every span it is given.
class Collector : public tr::SpanExporter {
 public:
  // May run on a batch processor's worker thread while the test thread waits, so both lists change
  // under mu and each export wakes WaitFor.
  nw::Result<void> ExportSpans(const nw::Context&, const tr::SpanBatch& spans) override {
    std::lock_guard l(mu);
    batches.push_back(spans);
    for (auto& s : spans) all.push_back(s);
    cv.notify_all();
    return {};
  }
  // Only counted, so that tests can show the exporter is shut down exactly once. The counter is
  // atomic and is read without mu.
  nw::Result<void> Shutdown(const nw::Context&) override {
    ++shutdowns;
    return {};
  }
  size_t Count() {
    std::lock_guard l(mu);
    return all.size();
  }
  // Returns false when the limit passes first. The predicate is checked before sleeping, so an
  // export that finished before the call is not missed, and having more than n spans counts as
  // success.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return all.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  // Keeps the grouping of each ExportSpans call for tests of the batch size, while the next list
  // holds the same spans flat, in order of arrival.
  std::vector<tr::SpanBatch> batches;
  tr::SpanBatch all;
  std::atomic<int> shutdowns{0};
};

// IDs from a list (then counting up), so that tests know them.
class FixedIDs : public tr::IDGenerator {
 public:
  // Increments before use, so the first ID ends in 1; an ID of all zeros would be invalid. Only
  // the last byte is set, so one generator is good for 255 IDs of each kind before it wraps to
  // zero.
  tr::TraceID NewTraceID() override {
    tr::TraceID id;
    id.Bytes[15] = static_cast<uint8_t>(++t);
    return id;
  }
  tr::SpanID NewSpanID() override {
    tr::SpanID id;
    id.Bytes[7] = static_cast<uint8_t>(++s);
    return id;
  }
  int t = 0, s = 0;
};

// Option records with every field given (GCC 12 warns about designated
// initializers that leave fields out).
tr::BatchSpanProcessorOptions BSP(size_t queue, size_t batch, std::chrono::milliseconds delay) {
  tr::BatchSpanProcessorOptions o;
  o.MaxQueueSize = queue;
  o.MaxExportBatchSize = batch;
  o.BatchTimeout = delay;
  return o;
}
tr::SpanStartOptions Kind(tr::SpanKind k) {
  tr::SpanStartOptions o;
  o.Kind = k;
  return o;
}
tr::SpanStartOptions NewRoot() {
  tr::SpanStartOptions o;
  o.NewRoot = true;
  return o;
}
tr::SpanStartOptions WithAttributes(std::vector<tr::KeyValue> attrs) {
  tr::SpanStartOptions o;
  o.Attributes = std::move(attrs);
  return o;
}
// With emptyResource the spans carry a resource without attributes. Passing false leaves the
// option unset, and the provider then settles the resource itself.
std::shared_ptr<tr::TracerProvider> Provider(std::shared_ptr<tr::SpanProcessor> p, bool emptyResource = true) {
  tr::TracerProviderOptions o;
  if (emptyResource) o.Resource = std::make_shared<tr::Resource>();
  o.Processors = {std::move(p)};
  return tr::TracerProvider::New(std::move(o));
}

// Swallows reports, for tests that provoke errors on purpose and check them by another way.
class Quiet : public tr::ErrorHandler {
 public:
  void Handle(const nw::Error&) override {}
};

// --- trace state ------------------------------------------------------------

TEST(TraceState, Parse) {
  // The expected text is the state written out again, so accepted input is also shown in its
  // normal form: white space around members goes and empty members are skipped. A repeated key
  // makes the whole list invalid.
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      {"", ""},
      {"a=1", "a=1"},
      {"a=1,b=2", "a=1,b=2"},
      {" a=1 , b=2 ", "a=1,b=2"},
      {"a=1,,b=2", "a=1,b=2"},
      {"tenant@system=x y", "tenant@system=x y"},
      {"0tenant@sys=v", "0tenant@sys=v"},
      {"a=1,a=2", nullptr},
      {"A=1", nullptr},
      {"1a=1", nullptr},
      {"a=", nullptr},
      {"a=b=c", nullptr},
      {"a=x ", "a=x"},  // trailing white space belongs to the list, not the value
      {"a", nullptr},
      {"a@=1", nullptr},
      {"t@1sys=1", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ts = tr::TraceState::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ts.has_value());
      continue;
    }
    ASSERT_TRUE(ts.has_value()) << ts.error().Message();
    EXPECT_EQ(ts->String(), c.out);
  }
  std::string many;
  // The comma goes before every member but the first, giving k0=v to k31=v. These 32 members are
  // accepted, and one more is refused.
  for (int i = 0; i < 32; ++i) many += nw::Sprintf("%sk%d=v", i ? "," : "", i);
  EXPECT_TRUE(tr::TraceState::Parse(many).has_value());
  EXPECT_FALSE(tr::TraceState::Parse(many + ",k32=v").has_value());
}

TEST(TraceState, InsertPutsTheMemberFirst) {
  auto ts = *tr::TraceState::Parse("a=1,b=2");
  // The key exists already, so its old member is removed and the new one goes to the front:
  // "a=1,b=2" becomes "b=3,a=1" and not "a=1,b=3".
  auto ts2 = *ts.Insert("b", "3");
  EXPECT_EQ(ts2.String(), "b=3,a=1");
  EXPECT_EQ(ts.String(), "a=1,b=2");  // copies
  // Insert holds keys to the same rule as Parse: upper-case letters are refused.
  EXPECT_FALSE(ts.Insert("B", "x").has_value());
  EXPECT_EQ(ts2.Delete("a").String(), "b=3");
  // The member is still there because Delete on the line above returned a changed copy.
  EXPECT_EQ(*ts2.Get("a"), "1");
}

// --- traceparent ------------------------------------------------------------

TEST(Traceparent, Parse) {
  const char* tid = "0af7651916cd43dd8448eb211c80319c";
  const char* sid = "b7ad6b7169203331";
  // What may follow the flags depends on the version. Version 00 must end there, so "-later" is
  // refused. A higher version may go on, but only after a dash: "01-...-01-later" is accepted and
  // "01-...-01x" is not. Version ff is refused outright.
  struct Case {
    std::string in;
    bool ok;
    uint8_t flags;
  } cases[] = {
      {nw::Sprintf("00-%s-%s-01", tid, sid), true, 1},
      {nw::Sprintf("00-%s-%s-00", tid, sid), true, 0},
      {nw::Sprintf("00-%s-%s-09", tid, sid), true, 1},  // unknown flags dropped
      {nw::Sprintf("  00-%s-%s-01 ", tid, sid), true, 1},
      {nw::Sprintf("01-%s-%s-01-later", tid, sid), true, 1},
      {nw::Sprintf("cc-%s-%s-01", tid, sid), true, 1},
      {nw::Sprintf("00-%s-%s-01-later", tid, sid), false, 0},
      {nw::Sprintf("01-%s-%s-01x", tid, sid), false, 0},
      {nw::Sprintf("ff-%s-%s-01", tid, sid), false, 0},
      {nw::Sprintf("00-%s-%s-01", "0AF7651916CD43DD8448EB211C80319C", sid), false, 0},
      {nw::Sprintf("00-%s-%s-01", "00000000000000000000000000000000", sid), false, 0},
      {nw::Sprintf("00-%s-%s-01", tid, "0000000000000000"), false, 0},
      {nw::Sprintf("00-%s-%s-0g", tid, sid), false, 0},
      {nw::Sprintf("00_%s-%s-01", tid, sid), false, 0},
      {nw::Sprintf("00-%s-%s-1", tid, sid), false, 0},
      {"", false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto sc = tr::ParseTraceparent(c.in);
    // Has to be an ASSERT, because the lines below dereference the result whenever the case
    // expects success.
    ASSERT_EQ(sc.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(sc->TraceID.String(), tid);
    EXPECT_EQ(sc->SpanID.String(), sid);
    // Only the lowest bit survives: the flags text 09 is binary 1001 and gives 1.
    EXPECT_EQ(sc->TraceFlags, c.flags);
    EXPECT_TRUE(sc->Remote);
  }
}

TEST(Propagation, TraceContextRoundTrip) {
  tr::TraceContextPropagator p;
  // The key is written in mixed case on purpose: Extract must find it all the same, while Inject
  // below writes it in lower case.
  tr::MapCarrier in({{"TraceParent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                     {"tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"}});
  auto ctx = p.Extract({}, in);
  auto sc = ctx.SpanContext();
  ASSERT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.Remote);
  // The extracted span only carries the remote IDs on; it cannot record anything in this process.
  EXPECT_FALSE(ctx.Span()->IsRecording());
  EXPECT_EQ(sc.TraceState.String(), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");

  tr::MapCarrier out;
  p.Inject(ctx, out);
  EXPECT_EQ(out.Get("traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(out.Get("tracestate"), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");

  // A bad tracestate is dropped, the traceparent kept.
  tr::MapCarrier bad({{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00"}, {"tracestate", "A=1"}});
  // The flags here are 00. A context that is not sampled is still valid, so the trace is kept even
  // though its state is refused.
  auto ctx2 = p.Extract({}, bad);
  EXPECT_TRUE(ctx2.SpanContext().IsValid());
  EXPECT_EQ(ctx2.SpanContext().TraceState.Len(), 0u);

  // A bad traceparent leaves the context as it was; nothing is injected
  // without a valid span context.
  tr::MapCarrier junk({{"traceparent", "junk"}});
  EXPECT_FALSE(p.Extract({}, junk).SpanContext().IsValid());
  tr::MapCarrier none;
  p.Inject({}, none);
  EXPECT_TRUE(none.Keys().empty());
}

// --- baggage ------------------------------------------------------------------

TEST(Baggage, Parse) {
  // The rules differ from those of trace state. A repeated key is allowed and the last one wins,
  // so "k=1,k=2" becomes "k=2", but an empty member between commas makes the whole text invalid.
  struct Case {
    const char* in;
    const char* out;  // re-encoded; nullptr: invalid
  } cases[] = {
      {"", ""},
      {"k=v", "k=v"},
      {" k = v , k2=v2", "k=v,k2=v2"},
      {"k=a%20b%2C%3B", "k=a%20b%2C%3B"},
      {"k=v;p1;p2=x", "k=v;p1;p2=x"},
      {"k=1,k=2", "k=2"},
      {"k=", "k="},
      {"k", nullptr},
      {"=v", nullptr},
      {"k k=v", nullptr},
      {"k=a b", nullptr},
      {"k=%zz", nullptr},
      {"k=v,,k2=v", nullptr},
      {"k=v;=x", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto b = tr::Baggage::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(b.has_value());
      continue;
    }
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_EQ(b->String(), c.out);
  }
  // Get returns the decoded value, whereas String in the loop above writes the escapes back.
  EXPECT_EQ(tr::Baggage::Parse("k=a%20b%2C%3B")->Get("k")->Value, "a b,;");
}

TEST(Baggage, EncodesWhatIsNotABaggageOctet) {
  // Encoding works on UTF-8 bytes, so é becomes the two escapes %C3%A9. The equals sign inside the
  // value is left as it is, while space, comma, quote, percent and semicolon are escaped.
  auto b = *tr::Baggage().SetMember({"user", "José, \"x\"=100%;", {}});
  EXPECT_EQ(b.String(), "user=Jos%C3%A9%2C%20%22x%22=100%25%3B");
  EXPECT_EQ(tr::Baggage::Parse(b.String())->Get("user")->Value, "José, \"x\"=100%;");
  // Only values are encoded. A key with a space cannot be written, so it is refused when it is
  // set.
  EXPECT_FALSE(tr::Baggage().SetMember({"bad key", "v", {}}).has_value());
}

TEST(Baggage, Limits) {
  std::string members;
  // Builds one member more than the limit allows.
  for (size_t i = 0; i < tr::Baggage::kMaxMembers + 1; ++i) members += nw::Sprintf("%sk%d=v", i ? "," : "", i);
  EXPECT_FALSE(tr::Baggage::Parse(members).has_value());
  // The "k=" in front counts as part of the member, so with a value of full length the member is
  // two bytes too long.
  EXPECT_FALSE(tr::Baggage::Parse("k=" + std::string(tr::Baggage::kMaxBytesPerMember, 'x')).has_value());

  // Writing leaves out what does not fit.
  tr::Baggage b;
  // SetMember accepts all three; the limit applies on writing. Each member takes 3003 bytes, so
  // two with their comma make 6007 and three would make 9011, which is over the limit.
  for (int i = 0; i < 3; ++i) b = *b.SetMember({nw::Sprintf("k%d", i), std::string(3000, 'x'), {}});
  auto text = b.String();
  EXPECT_LE(text.size(), tr::Baggage::kMaxBytes);
  // Parsing the shortened text again shows that the cut falls between members and not inside one.
  EXPECT_EQ(tr::Baggage::Parse(text)->Len(), 2u);
}

TEST(Propagation, CompositeCarriesBoth) {
  tr::CompositePropagator p({std::make_shared<tr::TraceContextPropagator>(), std::make_shared<tr::BaggagePropagator>()});
  // The names come in the order in which the propagators were given to the constructor.
  EXPECT_EQ(p.Fields(), (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  tr::MapCarrier in({{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}, {"baggage", "a=1"}});
  auto ctx = p.Extract({}, in);
  EXPECT_TRUE(ctx.SpanContext().IsValid());
  EXPECT_EQ(ctx.Baggage().Get("a")->Value, "1");
  tr::MapCarrier out;
  p.Inject(ctx, out);
  // Comparing the whole maps also shows that no tracestate entry is written when the trace state
  // is empty.
  EXPECT_EQ(out.Map(), in.Map());
  // Bad baggage is dropped whole.
  tr::MapCarrier bad({{"baggage", "a=1,b"}});
  // The member "a=1" is good by itself, but it goes as well because "b" has no equals sign.
  EXPECT_EQ(p.Extract({}, bad).Baggage().Len(), 0u);
}

// --- samplers -------------------------------------------------------------------

TEST(Sampler, RatioRuleOnKnownIDs) {
  // The xor of the four 32-bit words against floor(f * 0xffffffff).
  struct Case {
    // For f = 0.0000001 the bound is floor(429.49) = 429, which is 0x1ad. An ID ending in 1ac
    // gives 428 and is sampled; one ending in 1ad gives 429 and is not, because the comparison is
    // strict.
    const char* id;
    double f;
    bool sampled;
  } cases[] = {
      {"00000000000000000000000000000001", 0.0000001, true},   // xor 1 < 429
      {"00000000000000000000000000000001", 0, false},
      {"000000000000000000000000000001ad", 0.0000001, false},  // 429 is not below 429
      {"000000000000000000000000000001ac", 0.0000001, true},
      {"80000000000000000000000000000000", 0.5, false},        // 0x80000000 vs 0x7fffffff
      {"7ffffffe000000000000000000000000", 0.5, true},
      {"ffffffffffffffffffffffffffffffff", 0.5, true},         // xor of four equal words is 0
      {"ffffffff000000000000000000000000", 0.999, false},
      {"ffffffff000000000000000000000000", 1, true},
      {"00000000000000000000000000000000", 1, false},          // invalid trace ID
  };
  for (auto& c : cases) {
    SCOPED_TRACE(nw::Sprintf("%s %v", c.id, c.f));
    // A fraction of 1 goes beyond the plain rule: the bound would be 0xffffffff, which is not
    // above the xor of ffffffff000..., yet that trace is sampled. An invalid ID stays out even
    // then.
    EXPECT_EQ(tr::TraceIDRatioSampled(TID(c.id), c.f), c.sampled);
  }
  EXPECT_EQ(tr::TraceIDRatioBased(0.2)->Description(), "TraceIDRatioBased{0.2}");
}

TEST(Sampler, ParentBased) {
  // The sampler for roots refuses everything, so a positive decision below can only come from the
  // parent's flag.
  auto s = tr::ParentBased(tr::NeverSample());
  std::vector<tr::KeyValue> attrs;
  std::vector<tr::Link> links;
  auto decide = [&](tr::SpanContext parent) {
    tr::TraceID id = TID("0af7651916cd43dd8448eb211c80319c");
    return s->ShouldSample({parent, id, "x", tr::SpanKind::Internal, attrs, links}).Decision;
  };
  tr::SpanContext sampled{TID("0af7651916cd43dd8448eb211c80319c"), SID("b7ad6b7169203331"), 1, {}, true};
  tr::SpanContext unsampled = sampled;
  unsampled.TraceFlags = 0;
  // An empty span context is invalid and therefore no parent, so this is the root sampler's
  // decision.
  EXPECT_EQ(decide({}), tr::SamplingDecision::Drop);
  EXPECT_EQ(decide(sampled), tr::SamplingDecision::RecordAndSample);
  EXPECT_EQ(decide(unsampled), tr::SamplingDecision::Drop);
  // The description names all five samplers, including the four that the caller left at their
  // defaults.
  EXPECT_EQ(tr::ParentBased(tr::AlwaysSample())->Description(),
            "ParentBased{root:AlwaysOnSampler,remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:"
            "AlwaysOffSampler,localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}");
}

// --- spans and the provider ---------------------------------------------------------

struct ProviderFixture : ::testing::Test {
  std::shared_ptr<Collector> sink = std::make_shared<Collector>();
  std::shared_ptr<tr::TracerProvider> tp;
  // Can be called again within a test: it replaces both the sink and the provider, so counts start
  // at zero and the IDs begin at 1 again. Without a sampler the provider's default applies, which
  // records root spans.
  void Make(std::shared_ptr<tr::Sampler> sampler = nullptr, tr::SpanLimits limits = {}) {
    sink = std::make_shared<Collector>();
    tr::TracerProviderOptions o;
    o.Resource = std::make_shared<tr::Resource>();
    o.Sampler = std::move(sampler);
    // The simple processor exports a span during End, on the calling thread. The tests can
    // therefore read the sink right after End, with neither a wait nor a lock.
    o.Processors = {std::make_shared<tr::SimpleSpanProcessor>(sink)};
    o.IDGenerator = std::make_shared<FixedIDs>();
    o.Limits = limits;
    tp = tr::TracerProvider::New(std::move(o));
  }
};

TEST_F(ProviderFixture, ChildContinuesTheParentsTrace) {
  Make();
  auto tracer = tp->Tracer("t", "1.0");
  auto root = tracer.Start({}, "root", Kind(tr::SpanKind::Server));
  auto child = tracer.Start(tr::TraceContext().WithSpan(root), "child");
  child->End();
  root->End();
  ASSERT_EQ(sink->Count(), 2u);
  // Export follows the order of ending, so the child comes first.
  auto& c = *sink->all[0];
  auto& r = *sink->all[1];
  EXPECT_EQ(c.SpanContext.TraceID, r.SpanContext.TraceID);
  EXPECT_EQ(c.Parent.SpanID, r.SpanContext.SpanID);
  EXPECT_FALSE(r.Parent.IsValid());
  EXPECT_EQ(r.Kind, tr::SpanKind::Server);
  EXPECT_EQ(c.Kind, tr::SpanKind::Internal);
  EXPECT_EQ(c.Scope, (tr::InstrumentationScope{"t", "1.0", ""}));
  EXPECT_LE(r.StartTime, r.EndTime);

  // A remote parent's trace goes on; NewRoot starts a new one.
  tr::SpanContext remote{TID("0af7651916cd43dd8448eb211c80319c"), SID("b7ad6b7169203331"), 1, {}, true};
  // The same context serves both spans below, so the NewRoot option alone accounts for their
  // different trace IDs.
  auto ctx = tr::TraceContext().WithRemoteSpanContext(remote);
  auto s1 = tracer.Start(ctx, "s1");
  auto s2 = tracer.Start(ctx, "s2", NewRoot());
  EXPECT_EQ(s1->SpanContext().TraceID, remote.TraceID);
  EXPECT_NE(s2->SpanContext().TraceID, remote.TraceID);
}

TEST_F(ProviderFixture, AttributesEventsStatusAndLimits) {
  // The first two limits allow two attributes and two events for each span.
  Make(nullptr, {2, 2, 1, 1, 128});
  auto span = tp->Tracer("t").Start({}, "s", WithAttributes({tr::String("a", "1")}));
  // The span holds a=1. b takes the second and last place, a is overwritten where it stands even
  // though the span is full, and c finds no room: the result is a=3, b=2 and one dropped
  // attribute.
  span->SetAttributes({tr::String("b", "2"), tr::String("a", "3"), tr::Int("c", 4)});
  span->AddEvent("e1", {tr::Bool("x", true), tr::Bool("y", false)});
  span->AddEvent("e2");
  span->AddEvent("e3");
  span->SetStatus(tr::StatusCode::Error, "bad");
  // Unset never replaces a status that has been set, so the error and its text stay.
  span->SetStatus(tr::StatusCode::Unset, "ignored");
  span->End();
  span->SetAttribute(tr::String("late", "x"));  // after End: ignored
  span->End();                                   // second End: nothing
  ASSERT_EQ(sink->Count(), 1u);
  auto& d = *sink->all[0];
  EXPECT_EQ(d.Attributes, (std::vector<tr::KeyValue>{tr::String("a", "3"), tr::String("b", "2")}));
  EXPECT_EQ(d.DroppedAttributes, 1);
  ASSERT_EQ(d.Events.size(), 2u);  // the oldest made room
  EXPECT_EQ(d.Events[0].Name, "e2");
  EXPECT_EQ(d.DroppedEvents, 1);
  EXPECT_EQ(d.Status, (tr::Status{tr::StatusCode::Error, "bad"}));

  Make();
  auto ok = tp->Tracer("t").Start({}, "ok");
  // Ok keeps no description and is final: the later Error changes nothing. RecordError below only
  // adds an event and leaves the status alone.
  ok->SetStatus(tr::StatusCode::Ok, "description dropped");
  ok->SetStatus(tr::StatusCode::Error, "too late");
  ok->RecordError(nw::Error("it broke"));
  ok->End();
  ASSERT_EQ(sink->Count(), 1u);
  auto& o = *sink->all[0];
  EXPECT_EQ(o.Status, (tr::Status{tr::StatusCode::Ok, ""}));
  ASSERT_EQ(o.Events.size(), 1u);
  EXPECT_EQ(o.Events[0].Name, "exception");
  ASSERT_NE(tr::FindAttribute(o.Events[0].Attributes, "exception.message"), nullptr);
  EXPECT_EQ(*tr::FindAttribute(o.Events[0].Attributes, "exception.message"), tr::Value("it broke"));
}

TEST_F(ProviderFixture, SamplingDecisions) {
  Make(tr::NeverSample());
  auto span = tp->Tracer("t").Start({}, "dropped");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_TRUE(span->SpanContext().IsValid());  // still carries a trace on
  EXPECT_FALSE(span->SpanContext().IsSampled());
  span->End();
  EXPECT_EQ(sink->Count(), 0u);

  // Record-only spans record but are not exported.
  class RecordOnly : public tr::Sampler {
   public:
    // Besides the decision, the sampler hands back an attribute and a trace state; the checks
    // below look for both on the span.
    tr::SamplingResult ShouldSample(const tr::SamplingParameters&) const override {
      return {tr::SamplingDecision::RecordOnly, {tr::String("sampler", "yes")}, *tr::TraceState::Parse("v=1")};
    }
    std::string Description() const override { return "RecordOnly"; }
  };
  Make(std::make_shared<RecordOnly>());
  auto r = tp->Tracer("t").Start({}, "r");
  EXPECT_TRUE(r->IsRecording());
  EXPECT_EQ(r->SpanContext().TraceState.String(), "v=1");
  // Read from a snapshot because the span never reaches the sink: a record-only span is not
  // sampled, and the processor leaves it out.
  EXPECT_EQ(*tr::FindAttribute(r->Snapshot().Attributes, "sampler"), tr::Value("yes"));
  r->End();
  EXPECT_EQ(sink->Count(), 0u);
}

TEST_F(ProviderFixture, ShutdownStopsRecordingOnce) {
  Make();
  ASSERT_TRUE(tp->Shutdown(nw::Context::Background()).has_value());
  // The second call also succeeds but does not reach the exporter, as the count of one on the next
  // line shows.
  EXPECT_TRUE(tp->Shutdown(nw::Context::Background()).has_value());
  EXPECT_EQ(sink->shutdowns.load(), 1);
  EXPECT_FALSE(tp->Tracer("t").Start({}, "late")->IsRecording());
}

TEST(GlobalTracer, FollowsTheProviderSetLater) {
  // Fetched before a provider is set. The tracer looks the provider up when a span starts, so this
  // one object behaves differently before and after SetTracerProvider.
  auto tracer = tr::GetTracer("early");
  tr::SpanContext remote{TID("0af7651916cd43dd8448eb211c80319c"), SID("b7ad6b7169203331"), 1, {}, true};
  auto before = tracer.Start(tr::TraceContext().WithRemoteSpanContext(remote), "before");
  EXPECT_FALSE(before->IsRecording());
  EXPECT_EQ(before->SpanContext(), remote);  // the caller's trace still goes on
  auto sink = std::make_shared<Collector>();
  tr::SetTracerProvider(Provider(std::make_shared<tr::SimpleSpanProcessor>(sink), false));
  tracer.Start({}, "after")->End();
  // The provider is global, so it is taken out again before the checks and no later test exports
  // into this sink.
  tr::SetTracerProvider(nullptr);
  ASSERT_EQ(sink->Count(), 1u);
  EXPECT_EQ(sink->all[0]->Scope.Name, "early");
}

// --- the batching processor -----------------------------------------------------------

std::shared_ptr<tr::TracerProvider> BatchProvider(std::shared_ptr<tr::BatchSpanProcessor> bsp) {
  // The worker has to be started separately, because the provider does not do it: a processor that
  // skips this step only queues, as the test of an unstarted processor shows.
  EXPECT_TRUE(bsp->Start(nw::Context::Background()));
  return Provider(std::move(bsp));
}

TEST(BatchSpanProcessor, DefaultsAndEnvironment) {
  // Holds only if the OTEL_BSP_ variables are not set outside the test. The EnvVar objects below
  // put the former values back when the test ends.
  auto o = tr::BatchSpanProcessorOptions::FromEnvironment();
  EXPECT_EQ(o.MaxQueueSize, 2048u);
  EXPECT_EQ(o.MaxExportBatchSize, 512u);
  EXPECT_EQ(o.BatchTimeout, 5000ms);
  EXPECT_EQ(o.ExportTimeout, 30000ms);
  // The batch size is not a number here, so it falls back to 512 while the other two values are
  // taken over.
  EnvVar q("OTEL_BSP_MAX_QUEUE_SIZE", "100"), d("OTEL_BSP_SCHEDULE_DELAY", "250"), b("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "x");
  o = tr::BatchSpanProcessorOptions::FromEnvironment();
  EXPECT_EQ(o.MaxQueueSize, 100u);
  EXPECT_EQ(o.BatchTimeout, 250ms);
  EXPECT_EQ(o.MaxExportBatchSize, 512u);
  // A batch larger than the queue is cut to it.
  tr::BatchSpanProcessor bsp(std::make_shared<Collector>(), o);
  // The options still say 512; the constructor lowers the batch size to the queue size of 100.
  EXPECT_EQ(bsp.Options().MaxExportBatchSize, 100u);
}

TEST(BatchSpanProcessor, FullBatchGoesOutWithoutWaitingForTheDelay) {
  auto sink = std::make_shared<Collector>();
  // A delay of one hour cannot pass during the test, so an export can only come from a full batch
  // or a flush.
  auto bsp = std::make_shared<tr::BatchSpanProcessor>(sink, BSP(100, 3, 1h));
  auto tp = BatchProvider(bsp);
  for (int i = 0; i < 7; ++i) tp->Tracer("t").Start({}, "s")->End();
  // Seven spans make two full batches of three. Waiting for seven would run into the time limit,
  // since the last one stays queued until the flush.
  ASSERT_TRUE(sink->WaitFor(6));
  // The seventh waits for the delay or a flush.
  ASSERT_TRUE(tp->ForceFlush(nw::Context::Background()).has_value());
  EXPECT_EQ(sink->Count(), 7u);
  // The sink belongs to the worker thread as well, so its batches are read under the lock.
  std::lock_guard l(sink->mu);
  for (auto& b : sink->batches) EXPECT_LE(b.size(), 3u);
}

TEST(BatchSpanProcessor, DelayExportsAPartialBatch) {
  auto sink = std::make_shared<Collector>();
  // The reverse of the test above: one span never fills a batch of 512, so only the delay of 20 ms
  // can send it.
  auto tp = BatchProvider(std::make_shared<tr::BatchSpanProcessor>(sink, BSP(2048, 512, 20ms)));
  tp->Tracer("t").Start({}, "s")->End();
  EXPECT_TRUE(sink->WaitFor(1));
}

// An exporter that blocks until released, to fill the queue.
class Gate : public tr::SpanExporter {
 public:
  nw::Result<void> ExportSpans(const nw::Context& ctx, const tr::SpanBatch& spans) override {
    // The wait below wakes only when notified, so the end of the context has to notify as well.
    // The callback locks mu itself, and for that reason it is registered before this thread takes
    // the lock.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    ++calls;
    // Tells WaitCalls that an export has arrived; the export itself goes on waiting for Open or
    // for the end of its context.
    cv.notify_all();
    cv.wait(l, [&] { return open || ctx.Done(); });
    // Counted after the wait and before the context is checked, so a cancelled export adds its
    // spans too.
    exported += spans.size();
    if (ctx.Done()) return nw::Unexpected(*ctx.Err());
    return {};
  }
  nw::Result<void> Shutdown(const nw::Context&) override { return {}; }
  // The gate stays open, so later exports pass straight through.
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Has no time limit: it returns only when the worker has entered ExportSpans for the n-th time.
  void WaitCalls(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  size_t exported = 0;
};

TEST(BatchSpanProcessor, FullQueueDropsAndNeverBlocks) {
  auto gate = std::make_shared<Gate>();
  auto bsp = std::make_shared<tr::BatchSpanProcessor>(gate, BSP(4, 1, 1h));
  auto tp = BatchProvider(bsp);
  tp->Tracer("t").Start({}, "first")->End();
  // Without this wait the first span might still be in the queue and take up a place, which would
  // change the number dropped below.
  gate->WaitCalls(1);  // the worker holds one span in the stuck export
  for (int i = 0; i < 10; ++i) tp->Tracer("t").Start({}, "s")->End();
  // The queue holds four, so four of the ten are kept and six are dropped. With the span stuck in
  // the exporter, five are exported in the end.
  EXPECT_EQ(bsp->Dropped(), 6u);
  gate->Open();
  ASSERT_TRUE(tp->ForceFlush(nw::Context::Background()).has_value());
  EXPECT_EQ(gate->exported, 5u);
}

TEST(BatchSpanProcessor, ShutdownExportsTheRestThenShutsTheExporterDown) {
  auto sink = std::make_shared<Collector>();
  // Five spans in batches of two leave one over. With a delay of an hour, only Shutdown can send
  // that last one.
  auto tp = BatchProvider(std::make_shared<tr::BatchSpanProcessor>(sink, BSP(2048, 2, 1h)));
  for (int i = 0; i < 5; ++i) tp->Tracer("t").Start({}, "s")->End();
  ASSERT_TRUE(tp->Shutdown(nw::Context::Background()).has_value());
  EXPECT_EQ(sink->Count(), 5u);
  EXPECT_EQ(sink->shutdowns.load(), 1);
  // Starting and ending a span after Shutdown does no harm; it simply does not arrive.
  tp->Tracer("t").Start({}, "late")->End();
  EXPECT_EQ(sink->Count(), 5u);
}

TEST(BatchSpanProcessor, UnstartedQueuesAndShutdownExportsOnTheCallingThread) {
  auto sink = std::make_shared<Collector>();
  auto bsp = std::make_shared<tr::BatchSpanProcessor>(sink, BSP(2048, 2, 1h));
  // Start is left out, so no worker exists and the spans stay in the queue.
  auto tp = Provider(bsp);
  for (int i = 0; i < 3; ++i) tp->Tracer("t").Start({}, "s")->End();
  // A flush depends on the worker, so here it reports failure and the queue stays as it is.
  // Shutdown is the way to send these three spans.
  EXPECT_FALSE(tp->ForceFlush(nw::Context::Background()).has_value());
  EXPECT_EQ(sink->Count(), 0u);
  ASSERT_TRUE(tp->Shutdown(nw::Context::Background()).has_value());
  EXPECT_EQ(sink->Count(), 3u);
}

TEST(BatchSpanProcessor, TheEndOfItsContextDropsWhatIsQueued) {
  auto gate = std::make_shared<Gate>();
  auto bsp = std::make_shared<tr::BatchSpanProcessor>(gate, BSP(2048, 1, 1h));
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  // The worker runs under this context and not the background one, so cancel below ends it and the
  // export it is in.
  ASSERT_TRUE(bsp->Start(ctx));
  auto tp = Provider(bsp);
  tp->Tracer("t").Start({}, "stuck")->End();
  gate->WaitCalls(1);
  for (int i = 0; i < 3; ++i) tp->Tracer("t").Start({}, "s")->End();
  cancel();  // cancels the stuck export and drops the three
  ASSERT_TRUE(tp->Shutdown(nw::Context::Background()).has_value());
  // Only the stuck export ever reached the exporter. Had the three queued spans been exported, one
  // at a time, there would be four calls.
  EXPECT_EQ(gate->calls, 1);
}

TEST(BatchSpanProcessor, ShutdownCancelsAStuckExportWhenItsContextEnds) {
  auto gate = std::make_shared<Gate>();
  auto tp = BatchProvider(std::make_shared<tr::BatchSpanProcessor>(gate, BSP(2048, 1, 1h)));
  tp->Tracer("t").Start({}, "s")->End();
  gate->WaitCalls(1);
  // The gate is never opened, so the export can end only through cancellation once the 50 ms are
  // over. Shutdown then reports failure.
  auto [ctx, cancel] = nw::WithTimeout(nw::Context::Background(), 50ms);
  auto r = tp->Shutdown(ctx);
  EXPECT_FALSE(r.has_value());
  // And a flush waits no longer than its context.
  auto gate2 = std::make_shared<Gate>();
  auto tp2 = BatchProvider(std::make_shared<tr::BatchSpanProcessor>(gate2, BSP(2048, 1, 1h)));
  tp2->Tracer("t").Start({}, "s")->End();
  gate2->WaitCalls(1);
  auto [fctx, fcancel] = nw::WithTimeout(nw::Context::Background(), 20ms);
  EXPECT_FALSE(tp2->ForceFlush(fctx).has_value());
  // Lets an export that is still waiting in the gate return before the processor is torn down.
  gate2->Open();
}

// --- resources ------------------------------------------------------------------

TEST(Resource, SetSemanticsAndMerge) {
  // The attributes form a set sorted by key, where the last value of a repeated key wins: b=1
  // followed by b=2 keeps b=2.
  tr::Resource a({tr::String("b", "1"), tr::String("a", "1"), tr::String("b", "2")}, "s1");
  EXPECT_EQ(a.Attributes(), (std::vector<tr::KeyValue>{tr::String("a", "1"), tr::String("b", "2")}));
  tr::Resource b({tr::String("b", "3"), tr::Int("c", 1)});
  // The second resource wins on a shared key, so b becomes 3. It has no schema URL, so the first
  // one's is kept; two different URLs make the merge fail, as shown below.
  auto m = tr::Resource::Merge(a, b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Attributes(), (std::vector<tr::KeyValue>{tr::String("a", "1"), tr::String("b", "3"), tr::Int("c", 1)}));
  EXPECT_EQ(m->SchemaURL(), "s1");
  EXPECT_FALSE(tr::Resource::Merge(a, tr::Resource({}, "s2")).has_value());
  // Equivalence looks at the attributes only; the schema URLs differ here.
  EXPECT_TRUE(a.Equivalent(tr::Resource(a.Attributes(), "other")));
}

TEST(Resource, FromEnvironment) {
  struct Case {
    const char* attrs;
    // Null means that the variable is removed. When it is set, it wins over a service.name in the
    // attribute list.
    const char* service;
    std::vector<tr::KeyValue> want;
    bool partial;
  } cases[] = {
      {"", nullptr, {}, false},
      {"team=x, owner = y%20z ", nullptr, {tr::String("owner", "y z"), tr::String("team", "x")}, false},
      {"service.name=a", "b", {tr::String("service.name", "b")}, false},
      {"k=v,broken", nullptr, {tr::String("k", "v")}, true},
      {"k=100%", nullptr, {tr::String("k", "100%")}, false},  // a bad escape keeps the text
  };
  tr::SetErrorHandler(std::make_shared<Quiet>());
  for (auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    // Both variables are set or removed in each round, so values from outside the test have no
    // effect, and the former ones return at the end of the round.
    EnvVar a("OTEL_RESOURCE_ATTRIBUTES", c.attrs), s("OTEL_SERVICE_NAME", c.service);
    // The first call makes the detector and the second runs it, so the environment must be set
    // before this line.
    auto d = tr::FromEnvDetector()();
    EXPECT_EQ(d.Res.Attributes(), c.want);
    EXPECT_EQ(d.Err.has_value(), c.partial);
    if (c.partial) {
      // A partial result still carries what could be read: "k=v,broken" keeps k and names the
      // broken member in the error.
      EXPECT_TRUE(d.Err->Is(tr::ErrPartialResource));
      EXPECT_EQ(d.Err->Message(), "partial resource: missing value: \"broken\"");
    }
  }
  tr::SetErrorHandler(nullptr);
}

TEST(Resource, DetectorsInOrderLaterWins) {
  EnvVar a("OTEL_RESOURCE_ATTRIBUTES", "team=env,extra=1"), s("OTEL_SERVICE_NAME", nullptr);
  // The value team=dvk from the last detector replaces team=env from the environment, while extra,
  // which no later detector sets, stays.
  auto d = tr::NewResource({tr::SDKDetector(), tr::FromEnvDetector(), tr::OSDetector(), tr::AttributesDetector({tr::String("team", "dvk")})});
  ASSERT_FALSE(d.Err.has_value());
  EXPECT_EQ(*d.Res.Find("team"), tr::Value("dvk"));
  EXPECT_EQ(*d.Res.Find("extra"), tr::Value("1"));
  EXPECT_EQ(*d.Res.Find("os.type"), tr::Value("linux"));
  EXPECT_EQ(*d.Res.Find("telemetry.sdk.language"), tr::Value("cpp"));
  EXPECT_NE(d.Res.Find("os.description"), nullptr);
  EXPECT_EQ(d.Res.SchemaURL(), tr::kSchemaURL);
  // rfind with position 0 tests for a prefix. The default name appears only because
  // OTEL_SERVICE_NAME is removed above and the attribute list gives no service.name.
  EXPECT_EQ(tr::DefaultResource().Find("service.name")->AsString().rfind("unknown_service:", 0), 0u);
}

}  // namespace
