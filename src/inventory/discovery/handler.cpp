#include "inventory/discovery/handler.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "log/log.hpp"
#include "util/group.hpp"

namespace nw::discovery {

namespace {

// The reports of one call, merged by serial. Shared with the report
// operation, so that it stays valid for as long as any method holds it.
class Merge {
 public:
  enum class Rule {
    // Fields a later report learned fill in the first one.
    FillIn,
    // A later report replaces the stored one only when it names a model.
    ReplaceWithModel,
  };
  explicit Merge(Rule rule) : rule_(rule) {}

  void Report(DiscoveredDevice d) {
    std::lock_guard l(mu_);
    nw::log::Debugf("Discovery found device %v", d);
    if (!IsDeviceSerial(d.Serial)) return;
    auto it = found_.find(d.Serial);
    if (it == found_.end()) {
      if (found_.size() >= kMaxDevicesPerCall) {
        if (!full_) nw::log::Warnf("Discovery keeps at most %d devices per run; further ones are dropped",
                                   static_cast<int64_t>(kMaxDevicesPerCall));
        full_ = true;
        return;
      }
      std::string serial = d.Serial;
      found_.emplace(std::move(serial), std::move(d));
      return;
    }
    DiscoveredDevice& kept = it->second;
    if (rule_ == Rule::ReplaceWithModel) {
      if (!d.ModelName.empty()) kept = std::move(d);
      return;
    }
    if (!d.ModelName.empty()) kept.ModelName = std::move(d.ModelName);
    if (d.HTTPPort != 0) kept.HTTPPort = d.HTTPPort;
    if (d.HTTPSPort != 0) kept.HTTPSPort = d.HTTPSPort;
  }

  std::vector<DiscoveredDevice> List() {
    std::lock_guard l(mu_);
    std::vector<DiscoveredDevice> out;
    out.reserve(found_.size());
    for (const auto& [serial, d] : found_) out.push_back(d);
    return out;
  }

 private:
  const Rule rule_;
  std::mutex mu_;
  std::map<std::string, DiscoveredDevice> found_;
  bool full_ = false;
};

DiscoverCallback ReportTo(const std::shared_ptr<Merge>& merge) {
  return [merge](DiscoveredDevice d) { merge->Report(std::move(d)); };
}

}  // namespace

bool IsDeviceSerial(std::string_view serial) {
  if (serial.size() != 12) return false;
  for (char c : serial)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::shared_ptr<Handler> Handler::New(HandlerOptions options) {
  return std::shared_ptr<Handler>(new Handler(std::move(options)));
}

Handler::Handler(HandlerOptions options) : scanRanger_(std::move(options.scanRanger)), methods_(std::move(options.methods)) {
  TimeSourcePtr time = options.Time ? options.Time : SystemTime();
  if (!methods_.SSDP) {
    ssdp_ = std::make_shared<ssdp::Discoverer>(ssdp::Options{.Time = time});
    methods_.SSDP = [d = ssdp_](const Context& ctx, const DiscoverCallback& cb) { return d->Discover(ctx, cb); };
  }
  if (!methods_.Bonjour) {
    bonjour_ = std::make_shared<bonjour::Discoverer>(bonjour::Options{.Time = time});
    methods_.Bonjour = [d = bonjour_](const Context& ctx, const DiscoverCallback& cb) { return d->Discover(ctx, cb); };
  }
  if (!methods_.Scan) {
    scanner_ = std::make_shared<httpscan::Scanner>(httpscan::Options{.Time = time, .Loops = options.ScanLoops});
    methods_.Scan = [d = scanner_](const Context& ctx, const std::vector<std::string>& ranges,
                                   const DiscoverCallback& cb) { return d->Discover(ctx, ranges, cb); };
  }
}

std::vector<DiscoveredDevice> Handler::Discover(const Context& ctx) const {
  auto merge = std::make_shared<Merge>(Merge::Rule::FillIn);
  DiscoverCallback report = ReportTo(merge);
  std::mutex mu;
  std::optional<Error> first;
  auto record = [&](const Result<void>& r) {
    if (r) return;
    std::lock_guard l(mu);
    if (!first) first = r.error();
  };
  {
    Group methods;
    record(methods.Go(ctx, "discovery-ssdp", [&](const Context& c) { record(methods_.SSDP(c, report)); }));
    record(methods.Go(ctx, "discovery-mdns", [&](const Context& c) { record(methods_.Bonjour(c, report)); }));
    std::vector<std::string> ranges;
    if (auto ranger = scanRanger_.lock()) ranges = ranger->ScanRanges();
    record(methods_.Scan(ctx, ranges, report));
    methods.Wait();
  }
  if (first) nw::log::Warnf("Error in discovery: %s", *first);
  return merge->List();
}

std::vector<DiscoveredDevice> Handler::DiscoverIPRangeOnce(const Context& ctx,
                                                           const std::vector<std::string>& ranges) const {
  auto merge = std::make_shared<Merge>(Merge::Rule::ReplaceWithModel);
  if (auto r = methods_.Scan(ctx, ranges, ReportTo(merge)); !r)
    nw::log::Warnf("Error in discovery localhost %v", r.error());
  return merge->List();
}

}  // namespace nw::discovery
