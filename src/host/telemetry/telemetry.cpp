/*
 * Builds the export of spans and holds the process-wide values that go with it. InitTelemetry
 * installs propagation and the error handler, builds a provider with a batching processor and an
 * Annotator, and publishes its tracer, which Tracer hands out. The setters and getters share one
 * record behind a mutex; SpanStartAttributes reads it at each span start, so site values set late
 * still reach later spans. The version is read only while the resource is built, so SetVersion has
 * to come before InitTelemetry.
 */
#include "host/telemetry/telemetry.hpp"

#include <cstdlib>
#include <mutex>

#include "log/log.hpp"
#include "log/sinks.hpp"
#include "tracing/propagation.hpp"
#include "tracing/trace_exporter.hpp"
#include "util/format.hpp"

namespace nw::telemetry {

namespace {

// mu guards all the other fields. The accessors copy or move whole values under the lock, so no
// reference to a field gets out.
struct Values {
  std::mutex mu;
  SiteValues site;
  std::string version = "unknown";
  std::optional<bool> onDevice;
  tracing::Tracer tracer;  // records nothing until InitTelemetry
};

Values& V() {
  static Values* v = new Values;  // spans may start while the process exits
  return *v;
}

}  // namespace

void SetSiteValues(SiteValues v) {
  std::lock_guard lock(V().mu);
  V().site = std::move(v);
}

SiteValues GetSiteValues() {
  std::lock_guard lock(V().mu);
  return V().site;
}

void SetVersion(std::string version) {
  std::lock_guard lock(V().mu);
  V().version = std::move(version);
}

std::string GetVersion() {
  std::lock_guard lock(V().mu);
  return V().version;
}

void SetOnDevice(bool onDevice) {
  std::lock_guard lock(V().mu);
  V().onDevice = onDevice;
}

std::optional<bool> GetOnDevice() {
  std::lock_guard lock(V().mu);
  return V().onDevice;
}

// The tracer is not reset; a test that replaced it has to put one back with SetTracer.
void ResetValues() {
  std::lock_guard lock(V().mu);
  V().site = SiteValues{};
  V().version = "unknown";
  V().onDevice.reset();
}

std::string DeploymentRing(std::string_view track, std::string_view experimentalName) {
  // "experimental" with "foo" gives "experimental-foo"; an empty name leaves the trailing "-". For
  // other tracks the name is ignored.
  if (track == "experimental") return std::string(track) + "-" + std::string(experimentalName);
  return std::string(track);
}

std::vector<tracing::KeyValue> SpanStartAttributes() {
  SiteValues s;
  std::optional<bool> onDevice;
  {
    // Both values are copied under one lock, so they belong to the same moment, and the list is
    // built after the lock is released.
    std::lock_guard lock(V().mu);
    s = V().site;
    onDevice = V().onDevice;
  }
  std::vector<tracing::KeyValue> attrs{
      tracing::String("deployment.environment", s.CloudEnvironment),
      tracing::String("deployment.track", s.DeploymentRing),
      tracing::String("organization_id", s.OrganizationID),
      tracing::String("site_id", s.SiteID),
  };
  if (onDevice) {
    attrs.push_back(tracing::Bool("deployment.uvro", *onDevice));
    if (*onDevice) {
      for (const char* k : {"device.architecture", "device.serial", "device.soc"}) attrs.push_back(tracing::String(k, "unknown"));
    }
  }
  return attrs;
}

void Annotator::OnStart(const tracing::TraceContext&, tracing::Span& span) {
  // Calling an empty std::function would throw, hence the test. The function runs anew for each
  // span, which is what lets changed values show up.
  if (AttrsFunc) span.SetAttributes(AttrsFunc());
}

void InitContextPropagation() {
  tracing::SetTextMapPropagator(std::make_shared<tracing::CompositePropagator>(
      std::vector<std::shared_ptr<tracing::TextMapPropagator>>{std::make_shared<tracing::TraceContextPropagator>(),
                                                               std::make_shared<tracing::BaggagePropagator>()}));
}

void LogErrorHandler::Handle(const Error& err) { nw::log::Infof("Internal otel error: %v", err); }

void InitLogInfoHandler() { tracing::SetErrorHandler(std::make_shared<LogErrorHandler>()); }

std::string GetTracePath() { return "/otlp/http/v1/traces"; }

Result<tracing::Resource> NewServiceResource(std::vector<tracing::KeyValue> fixed) {
  tracing::Detected d = tracing::NewResource({tracing::SDKDetector(), tracing::FromEnvDetector(), tracing::OSDetector(),
                                              tracing::AttributesDetector(std::move(fixed))});
  // An error from detection fails the whole call, and whatever was detected is discarded.
  if (d.Err) return Unexpected(*d.Err);
  return d.Res;
}

// The description is formatted from the two members before it, so they have to stay declared ahead
// of it in the class. The name "keys" and the fraction 0.25 give
// "CustomSampler{keys}TraceIDRatioBased{0.25}".
customSampler::customSampler(std::string name, double f)
    : sampleAlwaysName(std::move(name)),
      fraction(f),
      description(Sprintf("CustomSampler{%s}TraceIDRatioBased{%g}", sampleAlwaysName, fraction)) {}

tracing::SamplingResult customSampler::ShouldSample(const tracing::SamplingParameters& p) const {
  // This check comes before the one on the name, so a status request is dropped even when its span
  // is named sampleAlwaysName. Only attributes given at the span's start can match here.
  for (auto& kv : p.Attributes) {
    if (kv.Key == "http.target" && kv.Value.Type() == tracing::ValueType::STRING &&
        kv.Value.AsString() == "/local/mediapush/status.cgi")
      return {tracing::SamplingDecision::Drop, {}, p.Parent.TraceState};
  }
  if (p.Name == sampleAlwaysName) return {tracing::SamplingDecision::RecordAndSample, {}, p.Parent.TraceState};
  // The decision depends on the trace ID and the fraction, so spans of one trace that get this far
  // are decided alike. The parent's own sampling decision is not consulted; only its trace state
  // is passed on.
  return {tracing::TraceIDRatioSampled(p.TraceID, fraction) ? tracing::SamplingDecision::RecordAndSample
                                                            : tracing::SamplingDecision::Drop,
          {},
          p.Parent.TraceState};
}

std::shared_ptr<customSampler> NewCustomSampler(std::string sampleAlwaysName, double fraction) {
  return std::make_shared<customSampler>(std::move(sampleAlwaysName), fraction);
}

std::string CollectorHost(const cloudenv::Table& t) {
  std::string url = t.MustFixed(cloudenv::fixed::TraceCollector);
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return host;
}

Result<std::shared_ptr<tracing::TracerProvider>> NewServiceTracerProvider(
    ServiceTracing service, std::shared_ptr<tracing::HTTPPoster> httpClient, TelemetryOptions o) {
  auto res = NewServiceResource({tracing::String("team", "dvk"), tracing::String("owner", service.Owner),
                                 tracing::String("service.name", service.ServiceName),
                                 tracing::String("service.version", GetVersion())});
  if (!res) return Unexpected(res.error());

  auto client = tracing::NewClient(o.CollectorHost, GetTracePath(), true, std::move(httpClient), std::move(o.Retry));
  auto exporter = tracing::NewTraceExporter(client);

  tracing::Resource merged = *res;
  // A failed merge does not stop the set-up: the error goes to the tracing error handler and the
  // service's own resource is used without the defaults.
  if (auto m = tracing::Resource::Merge(tracing::DefaultResource(), *res))
    merged = std::move(*m);
  else
    tracing::Handle(m.error());

  auto batcher = std::make_shared<tracing::BatchSpanProcessor>(
      exporter, o.Batch.value_or(tracing::BatchSpanProcessorOptions::FromEnvironment()));
  // The background context keeps the batching independent of the context that InitTelemetry was
  // given; the provider's shutdown is what ends it.
  if (auto r = batcher->Start(Context::Background()); !r) return Unexpected(r.error());
  return tracing::TracerProvider::New({
      .Resource = std::make_shared<const tracing::Resource>(std::move(merged)),
      .Sampler = std::move(service.Sampler),
      .Processors = {batcher, std::make_shared<Annotator>(SpanStartAttributes)},
      .IDGenerator = o.IDGenerator,
      .Limits = {},
  });
}

// Propagation and the error handler are installed first and stay in place when the provider cannot
// be built.
Result<ShutdownFunc> InitTelemetry(const Context&, std::string serviceName,
                                   std::shared_ptr<tracing::HTTPPoster> httpClient, TelemetryOptions o) {
  InitContextPropagation();
  // Export failures go to the program log from the start. The library's
  // fallback writes to standard error, which in service mode lands in the
  // file that the next start reports to the cloud as a crash.
  InitLogInfoHandler();

  auto tp = NewServiceTracerProvider({.ServiceName = serviceName, .Owner = "trovell", .Sampler = nullptr},
                                     std::move(httpClient), std::move(o));
  if (!tp) return Unexpected(tp.error());
  SetTracer((*tp)->Tracer(serviceName + "_tracer"));
  // The function holds a share of the provider and so keeps it alive. Calling it does not replace
  // the process-wide tracer, which Tracer goes on handing out.
  return ShutdownFunc([tp = *tp](const Context& ctx) { return tp->Shutdown(ctx); });
}

// Returns a copy, so a caller that stores it does not see a later SetTracer. Code that has to
// follow a change asks again for each span, as TraceHeartbeat does.
tracing::Tracer Tracer() {
  std::lock_guard lock(V().mu);
  return V().tracer;
}

void SetTracer(tracing::Tracer t) {
  std::lock_guard lock(V().mu);
  V().tracer = std::move(t);
}

void TraceHeartbeat(const Context& ctx, TimeSource& time) {
  while (time.Sleep(ctx, std::chrono::seconds(300))) {
    // The context may end just as the sleep completes; this check keeps a last span from being
    // made then.
    if (ctx.Done()) return;
    Tracer().Start({}, "heartbeat")->End();
  }
}

void ApplyTestLogSwitch() {
  const char* v = std::getenv("HTTPTESTING_LOG");
  // An empty value counts as unset, while any other, "0" included, switches the handler.
  if (!v || !*v) return;
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Debug, {std::make_shared<nw::log::ConsoleLogger>()}));
}

}  // namespace nw::telemetry
