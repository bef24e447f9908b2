#pragma once
// The resource: the attributes that describe the process every exported span
// comes from (service name and version, SDK, operating system, ...).
//
// A resource is a set: one value per key, kept in key order. Resources are
// built from detectors, each adding attributes; a later detector wins over
// an earlier one for the same key.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracing/attribute.hpp"
#include "util/error.hpp"

namespace nw::tracing {

// The semantic-conventions schema this library's attribute names follow.
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.26.0";

// A detector that could only read part of its input: the resource it gives
// still holds what was read.
extern const Error ErrPartialResource;

class Resource {
 public:
  Resource() = default;
  Resource(std::vector<KeyValue> attrs, std::string schema_url = "");

  // In key order.
  const std::vector<KeyValue>& Attributes() const { return attrs_; }
  const std::string& SchemaURL() const { return schema_url_; }
  const Value* Find(std::string_view key) const { return FindAttribute(attrs_, key); }
  // Same attributes (the schema URL is not compared).
  bool Equivalent(const Resource& o) const { return attrs_ == o.attrs_; }

  // b's attributes win. The schema URL is the non-empty one of the two; two
  // different non-empty schema URLs cannot be merged (error, and an empty
  // resource).
  static Result<Resource> Merge(const Resource& a, const Resource& b);

 private:
  std::vector<KeyValue> attrs_;
  std::string schema_url_;
};

// A detector gives a resource, or a partial one and an error.
struct Detected {
  Resource Res;
  std::optional<Error> Err;
};
using Detector = std::function<Detected()>;

// "telemetry.sdk.language" "cpp", "telemetry.sdk.name" "nw-tracing",
// "telemetry.sdk.version" this library's version.
Detector SDKDetector();
// OTEL_RESOURCE_ATTRIBUTES ("k1=v1,k2=v2", values percent-decoded, keys and
// values trimmed; a pair without "=" is an ErrPartialResource, the rest is
// kept) and OTEL_SERVICE_NAME (sets "service.name", over the former).
Detector FromEnvDetector();
// "os.type" ("linux") and "os.description" (the distribution's name and the
// kernel: "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64 #1 SMP ... x86_64)").
Detector OSDetector();
// Fixed attributes.
Detector AttributesDetector(std::vector<KeyValue> attrs);

// Runs the detectors in order, merging each over the ones before. The
// result carries kSchemaURL. Errors of detectors are joined into one; the
// resource still holds everything that was detected.
Detected NewResource(const std::vector<Detector>& detectors);

// The resource every provider starts from: SDK attributes, the environment,
// and "service.name" "unknown_service:<executable name>" unless the
// environment names one. Errors go to the tracing error handler.
Resource DefaultResource();

}  // namespace nw::tracing
