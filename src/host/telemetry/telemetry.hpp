#pragma once
// The process's tracing set-up: the W3C propagation, the resource that
// describes this process, OTLP JSON export in batches, the site attributes
// on every span and the heartbeat span.
//
// Start-up:
//   telemetry::SetVersion("3.272.0");
//   auto shutdown = telemetry::InitTelemetry(ctx, "quaybox", poster);  // log and go on when it fails
//   telemetry::SetOnDevice(false);
//   group.Go(ctx, "trace-heartbeat", [](const Context& c) { telemetry::TraceHeartbeat(c); });
//   ... after provisioning: telemetry::SetSiteValues({env, telemetry::DeploymentRing(track, name), org, site});
//   ... on the way out, before the log closes: if (shutdown) (*shutdown)(bounded);
//
// A component makes a span with the process-wide tracer, which accepts
// spans at any time (before or without a successful set-up they are
// discarded):
//   auto span = telemetry::Tracer().Start({}, "generate_key_pair");
//   span->SetAttributes({tracing::String("key.type", "rsa")});
//   span->End();

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/cloudenv/table.hpp"
#include "tracing/batch_processor.hpp"
#include "tracing/global.hpp"
#include "tracing/http_poster.hpp"
#include "tracing/otlp_client.hpp"
#include "tracing/provider.hpp"
#include "tracing/resource.hpp"
#include "tracing/sampler.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::telemetry {

// The host (with its port, when it names one) of the trace collector of a
// cloud endpoint table; the built-in table's by default.
std::string CollectorHost(const cloudenv::Table& t = cloudenv::Table::Defaults());

// --- process-wide values ----------------------------------------------------

// The site identification every span carries; each "unknown" until the
// start-up sets them after provisioning.
struct SiteValues {
  std::string CloudEnvironment = "unknown";
  // The update track; an experimental track reads "experimental-<name>".
  std::string DeploymentRing = "unknown";
  std::string OrganizationID = "unknown";
  std::string SiteID = "unknown";
};

void SetSiteValues(SiteValues v);
SiteValues GetSiteValues();
// "unknown" until set (before InitTelemetry).
void SetVersion(std::string version);
std::string GetVersion();
// Absent until the start-up creates it (false for this program).
void SetOnDevice(bool onDevice);
std::optional<bool> GetOnDevice();
// Back to the start values (tests).
void ResetValues();

// The track name; for the track "experimental" the name, "-" and the
// experimental name.
std::string DeploymentRing(std::string_view track, std::string_view experimentalName);

// "deployment.environment", "deployment.track", "organization_id",
// "site_id", then "deployment.uvro" once the on-device flag exists, then
// "device.architecture", "device.serial", "device.soc" ("unknown" each) when
// it is true.
std::vector<tracing::KeyValue> SpanStartAttributes();

// --- pieces of the set-up -----------------------------------------------------

// Sets on every starting span the attributes AttrsFunc returns; its other
// hooks do nothing.
class Annotator : public tracing::SpanProcessor {
 public:
  explicit Annotator(std::function<std::vector<tracing::KeyValue>()> attrs) : AttrsFunc(std::move(attrs)) {}
  std::function<std::vector<tracing::KeyValue>()> AttrsFunc;

  void OnStart(const tracing::TraceContext& parent, tracing::Span& span) override;
  Result<void> Shutdown(const Context&) override { return {}; }
  Result<void> ForceFlush(const Context&) override { return {}; }
  void OnEnd(const std::shared_ptr<const tracing::SpanData>&) override {}
};

// The process-wide propagator: W3C trace context, then W3C baggage.
void InitContextPropagation();

// The process-wide tracing error handler: logs "Internal otel error: %v" at
// INFO.
class LogErrorHandler : public tracing::ErrorHandler {
 public:
  void Handle(const Error& err) override;
};
void InitLogInfoHandler();

// "/otlp/http/v1/traces".
std::string GetTracePath();

// The resource of a service: the SDK's attributes, OTEL_RESOURCE_ATTRIBUTES
// and OTEL_SERVICE_NAME, the operating system, then `fixed` (which wins). A
// malformed OTEL_RESOURCE_ATTRIBUTES fails.
Result<tracing::Resource> NewServiceResource(std::vector<tracing::KeyValue> fixed);

// The device-access service's sampler: drops spans whose start attributes
// carry "http.target" = "/local/mediapush/status.cgi", samples every span
// named `sampleAlwaysName`, and samples the rest by trace ID with
// `fraction`. Description "CustomSampler{<name>}TraceIDRatioBased{<fraction>}".
class customSampler : public tracing::Sampler {
 public:
  customSampler(std::string sampleAlwaysName, double fraction);
  tracing::SamplingResult ShouldSample(const tracing::SamplingParameters& p) const override;
  std::string Description() const override { return description; }

  std::string sampleAlwaysName;
  double fraction;
  std::string description;
};
std::shared_ptr<customSampler> NewCustomSampler(std::string sampleAlwaysName, double fraction);

// --- the set-up -----------------------------------------------------------------

struct TelemetryOptions {
  std::string CollectorHost = telemetry::CollectorHost();
  // Retries of the upload client (tests shorten the pauses).
  tracing::RetryOptions Retry;
  // Null: the defaults of the batching processor (environment applied).
  std::optional<tracing::BatchSpanProcessorOptions> Batch;
  // Null: random IDs.
  std::shared_ptr<tracing::IDGenerator> IDGenerator;
};

// Flushes and stops the export.
using ShutdownFunc = std::function<Result<void>(const Context& ctx)>;

// What differs between the services of the process that export traces.
struct ServiceTracing {
  std::string ServiceName;
  std::string Owner;
  // Null: the provider's default (parent-based, always on).
  std::shared_ptr<tracing::Sampler> Sampler;
};

// The tracer provider of one service: the resource ("team" "dvk", "owner",
// "service.name", "service.version" the version, over the detected ones and
// merged over the default resource), a batching exporter to the collector's
// "/otlp/http/v1/traces" (gzip, through httpClient), the sampler and the
// Annotator. The export runs until the provider is shut down.
Result<std::shared_ptr<tracing::TracerProvider>> NewServiceTracerProvider(
    ServiceTracing service, std::shared_ptr<tracing::HTTPPoster> httpClient, TelemetryOptions options = {});

// Sets up the process's tracing: propagation, the tracing error handler
// (LogErrorHandler), the resource ("team" "dvk",
// "owner" "trovell", "service.name" serviceName, "service.version" the
// version), a batching exporter to the collector's "/otlp/http/v1/traces"
// (gzip, through httpClient), the Annotator, and the process-wide tracer
// "<serviceName>_tracer". A failure leaves the process-wide tracer as it
// was. The export runs until the returned shutdown is called, not only as
// long as `ctx`: spans ended while the process stops still leave.
Result<ShutdownFunc> InitTelemetry(const Context& ctx, std::string serviceName,
                                   std::shared_ptr<tracing::HTTPPoster> httpClient, TelemetryOptions options = {});

// The process-wide tracer.
tracing::Tracer Tracer();
// Replaces it (tests; InitTelemetry sets it).
void SetTracer(tracing::Tracer t);

// Starts and at once ends a span "heartbeat" every 300 s (the first 300 s
// after the call) until ctx ends; the body of a background loop.
void TraceHeartbeat(const Context& ctx, TimeSource& time = *SystemTime());

// When HTTPTESTING_LOG is set to a non-empty value, replaces the process-wide
// log handler by one at DEBUG writing to the console only. Called at program
// initialisation, before the logging set-up (which replaces it in turn).
void ApplyTestLogSwitch();

}  // namespace nw::telemetry
