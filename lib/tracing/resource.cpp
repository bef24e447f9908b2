/*
 * Builds the attribute set describing the process from detectors that read the environment, the
 * system and fixed values. NewResource runs them in order and lays each result over the earlier
 * ones through Resource::Merge, so a detector's position decides its precedence. Errors travel
 * beside the resource instead of replacing it, which lets DefaultResource report them and still
 * return something usable.
 */
#include "tracing/resource.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tracing/global.hpp"
#include "tracing/text_util.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

#ifndef NW_TRACING_VERSION
// Reported as telemetry.sdk.version when the build does not define a version.
#define NW_TRACING_VERSION "0.0.0"
#endif

namespace nw::tracing {

const Error ErrPartialResource = Error::Sentinel("partial resource");

Resource::Resource(std::vector<KeyValue> attrs, std::string schema_url) : schema_url_(std::move(schema_url)) {
  // Last value per key wins, then key order.
  std::vector<KeyValue> unique;
  for (auto& kv : attrs) SetAttribute(unique, std::move(kv));
  // The fixed order lets Equivalent compare the lists element by element, whatever order the
  // attributes were given in.
  std::stable_sort(unique.begin(), unique.end(), [](const KeyValue& a, const KeyValue& b) { return a.Key < b.Key; });
  attrs_ = std::move(unique);
}

Result<Resource> Resource::Merge(const Resource& a, const Resource& b) {
  std::string schema;
  if (a.schema_url_.empty())
    schema = b.schema_url_;
  else if (b.schema_url_.empty() || b.schema_url_ == a.schema_url_)
    schema = a.schema_url_;
  else
    return Err("cannot merge resource due to conflicting Schema URL: %q and %q", a.schema_url_, b.schema_url_);
  std::vector<KeyValue> attrs = a.attrs_;
  // Overwrites or appends, and the constructor then sorts again: {k=1} merged with {a=2, k=3}
  // gives {a=2, k=3}.
  for (auto& kv : b.attrs_) SetAttribute(attrs, kv);
  return Resource(std::move(attrs), schema);
}

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty variables look the same to callers.
  return v ? v : "";
}

std::string ExecutableName() {
  std::error_code ec;
  // The error_code overload reports an unreadable link through `ec` instead of throwing; the name
  // is then empty.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.filename().string();
}

std::string OSRelease() {
  std::ifstream f("/etc/os-release");
  if (!f) f.open("/usr/lib/os-release");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // Strips one pair of matching quotes, so "Debian" in quotes becomes plain Debian. The size
    // check keeps a lone quote character from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

}  // namespace

Detector SDKDetector() {
  return [] {
    return Detected{Resource({String("telemetry.sdk.language", "cpp"), String("telemetry.sdk.name", "nw-tracing"),
                              String("telemetry.sdk.version", NW_TRACING_VERSION)},
                             std::string(kSchemaURL)),
                    std::nullopt};
  };
}

Detector FromEnvDetector() {
  return [] {
    std::vector<KeyValue> attrs;
    std::vector<Error> errs;
    std::string text = Getenv("OTEL_RESOURCE_ATTRIBUTES");
    if (!TrimSpace(text).empty()) {
      for (auto& pair : Split(text, ",")) {
        // Only the first "=" separates, so "k=a=b" gives key "k" and value "a=b".
        auto eq = pair.find('=');
        if (eq == std::string::npos) {
          errs.push_back(Errorf("%w: missing value: %q", ErrPartialResource, pair));
          continue;
        }
        std::string key(TrimSpace(std::string_view(pair).substr(0, eq)));
        std::string raw(TrimSpace(std::string_view(pair).substr(eq + 1)));
        auto value = detail::PercentDecode(raw);
        // A decoding failure goes to the error handler and does not make the result partial,
        // unlike a pair without "=".
        if (!value) {
          // The text as it stands is more use than nothing.
          Handle(value.error());
          attrs.push_back(String(key, raw));
          continue;
        }
        attrs.push_back(String(key, *value));
      }
    }
    // Appended last because the Resource constructor keeps the last value per key: service.name=a
    // in the attribute list and OTEL_SERVICE_NAME=b give "b".
    if (std::string svc(TrimSpace(Getenv("OTEL_SERVICE_NAME"))); !svc.empty()) attrs.push_back(String("service.name", svc));
    Detected d{Resource(std::move(attrs), std::string(kSchemaURL)), std::nullopt};
    if (!errs.empty()) d.Err = errs.size() == 1 ? errs[0] : Error::Join(errs);
    return d;
  };
}

Detector OSDetector() {
  return [] {
    std::string desc;
    struct utsname u {};
    std::string kernel;
    if (::uname(&u) == 0) kernel = Sprintf("%s %s %s %s", u.sysname, u.release, u.version, u.machine);
    std::string rel = OSRelease();
    // With both texts the kernel goes in parentheses, with one it stands alone, and with neither
    // os.description is left out.
    if (!rel.empty() && !kernel.empty())
      desc = rel + " (" + kernel + ")";
    else
      desc = rel.empty() ? kernel : rel;
    std::vector<KeyValue> attrs{String("os.type", "linux")};
    if (!desc.empty()) attrs.push_back(String("os.description", desc));
    return Detected{Resource(std::move(attrs), std::string(kSchemaURL)), std::nullopt};
  };
}

Detector AttributesDetector(std::vector<KeyValue> attrs) {
  // The attributes are copied on each call, so the detector can run more than once.
  return [attrs = std::move(attrs)] { return Detected{Resource(attrs, std::string(kSchemaURL)), std::nullopt}; };
}

Detected NewResource(const std::vector<Detector>& detectors) {
  // Starting with kSchemaURL means that a detector with another non-empty schema URL fails to
  // merge; its attributes are skipped and the error is kept.
  Resource res({}, std::string(kSchemaURL));
  std::vector<Error> errs;
  for (auto& d : detectors) {
    Detected r = d();
    // No `continue` here: a partial result is still merged.
    if (r.Err) errs.push_back(*r.Err);
    auto merged = Resource::Merge(res, r.Res);
    if (!merged) {
      errs.push_back(merged.error());
      continue;
    }
    res = std::move(*merged);
  }
  Detected out{std::move(res), std::nullopt};
  if (!errs.empty()) out.Err = errs.size() == 1 ? errs[0] : Error::Join(errs);
  return out;
}

Resource DefaultResource() {
  std::string exe = ExecutableName();
  // The order sets precedence: the fallback name comes first so that the environment, coming last,
  // can replace it. If the executable's name cannot be read, the fallback is just
  // "unknown_service:".
  Detected d = NewResource({AttributesDetector({String("service.name", "unknown_service:" + exe)}), SDKDetector(),
                            FromEnvDetector()});
  if (d.Err) Handle(*d.Err);
  return d.Res;
}

}  // namespace nw::tracing
