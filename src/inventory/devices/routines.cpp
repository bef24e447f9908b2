// The registry's background work: the discovery routine (a run shortly
// after start, then on its period while the site asks for automatic
// discovery, and on request; one-off range scans from a small queue), the
// site-device pacer that hands every site device to the inspection in turn,
// the site monitor that asks for a run when the site's address ranges
// change, and the forced refresh the operations use after every change.

#include <algorithm>
#include <set>

#include "inventory/devices/handler.hpp"
#include "inventory/devices/inspection.hpp"
#include "inventory/discovery/handler.hpp"
#include "iprange/iprange.hpp"
#include "log/log.hpp"
#include "observable/select.hpp"
#include "storage/types/site.hpp"
#include "util/format.hpp"
#include "util/signal.hpp"

namespace nw::devices {

using discovery::DiscoveredDevice;
using types::Device;

namespace {

// The device work pool the registry makes when none is given: jobs mostly
// wait on devices, so many run at once.
constexpr size_t kOwnPoolWorkers = 64;

// The ranges' parse failure, or the range-count error above the limit.
Result<void> CheckScanRanges(const std::vector<std::string>& ranges) {
  auto parsed = iprange::ParseRanges(ranges);
  if (!parsed) return Unexpected(parsed.error());
  if (parsed->Count > static_cast<uint64_t>(types::kMaxIPRangeCount)) return Err("%w", types::ErrIPRangeCountTooLarge);
  return {};
}

// Deep equality of two sites' address-range lists; an absent list differs
// from an empty one.
bool SameRanges(const types::Site& a, const types::Site& b) {
  if (a.IPRanges.has_value() != b.IPRanges.has_value()) return false;
  if (!a.IPRanges) return true;
  if (a.IPRanges->size() != b.IPRanges->size()) return false;
  for (size_t i = 0; i < a.IPRanges->size(); ++i) {
    const auto& x = (*a.IPRanges)[i];
    const auto& y = (*b.IPRanges)[i];
    if (x.ID != y.ID || x.Name != y.Name || x.Ranges != y.Ranges) return false;
  }
  return true;
}

}  // namespace

Handler::~Handler() { (void)Stop(); }

void Handler::SetDiscovery(std::shared_ptr<discovery::Handler> discovery) {
  MutexLock l(lock_);
  discovery_ = std::move(discovery);
}

std::shared_ptr<discovery::Handler> Handler::discoveryHandler() {
  MutexLock l(lock_);
  return discovery_;
}

std::shared_ptr<deviceJobsHandler> Handler::DeviceJobs() {
  MutexLock l(lock_);
  return deviceJobs_;
}

std::shared_ptr<dailyNetworkLossHandler> Handler::NetworkLoss() {
  MutexLock l(lock_);
  return dailyNetworkLossHandler_;
}

Result<void> Handler::Start(const Context& ctx) {
  std::shared_ptr<WorkerPool> pool;
  bool ownPool = false;
  {
    MutexLock l(lock_);
    if (started_) return {};
    started_ = true;
    if (!devicePool_) {
      devicePool_ = std::make_shared<WorkerPool>(WorkerPoolOptions{.Name = "devices", .Workers = kOwnPoolWorkers});
      ownPool_ = true;
    }
    pool = devicePool_;
    ownPool = ownPool_;
  }
  if (!routineOptions_.Fatal) routineOptions_.Fatal = [](const std::string& m) { EndProcessOnRaise(m); };
  if (ownPool)
    if (auto r = pool->Start(ctx); !r) return Err("failed to start the device work pool: %w", r.error());
  if (auto r = background_.Start(ctx); !r) return Err("failed to start the registry's background work: %w", r.error());

  // In this order: the loss counter and the scheduler are made, the
  // scheduler's statistics start, then the routines.
  auto loss = std::make_shared<dailyNetworkLossHandler>(database_, deviceRepository_, eventSource_, networkLossOptions_);
  auto jobs = deviceJobsHandler::New(*this, pool, inspectionOptions_);
  {
    MutexLock l(lock_);
    dailyNetworkLossHandler_ = loss;
    deviceJobs_ = jobs;
  }
  if (auto r = jobs->Start(ctx); !r) return Err("failed to start the inspection: %w", r.error());
  discoverNowChan_.Open();
  discoverIPRangeOnceChan_.Open();
  if (auto r = routines_.Go(ctx, "site-pacer", [this](const Context& c) {
        guarded("the site device pacer", [&] { inspectSiteDevicesRoutine(c); });
      });
      !r)
    return r;
  if (auto r = routines_.Go(ctx, "discovery", [this](const Context& c) {
        guarded("the discovery routine", [&] { discoveryRoutine(c); });
      });
      !r)
    return r;
  if (auto r = loss->Start(ctx); !r) return Err("failed to start the network-loss counter: %w", r.error());
  // Subscribed here, so that a site change right after Start is seen.
  auto sites = std::make_shared<eventsource::EventStream>(eventSource_->ObserveRealtime<types::Site>());
  return routines_.Go(ctx, "site-monitor", [this, sites](const Context& c) {
    guarded("the site monitor", [&] { monitorSiteChangesRoutine(c, *sites); });
  });
}

Result<void> Handler::Stop(Nanos bound) {
  std::shared_ptr<deviceJobsHandler> jobs;
  std::shared_ptr<dailyNetworkLossHandler> loss;
  std::shared_ptr<WorkerPool> pool;
  {
    MutexLock l(lock_);
    if (!started_) return {};
    jobs = deviceJobs_;
    loss = dailyNetworkLossHandler_;
    if (ownPool_) pool = devicePool_;
  }
  const SteadyTime until = bound == Nanos::max() ? SteadyTime::max() : std::chrono::steady_clock::now() + bound;
  auto left = [&] {
    if (until == SteadyTime::max()) return Nanos::max();
    return std::max(Nanos::zero(), std::chrono::duration_cast<Nanos>(until - std::chrono::steady_clock::now()));
  };
  // Waiting senders return first, so no routine waits on a request.
  discoverNowChan_.Close();
  discoverIPRangeOnceChan_.Close();
  Result<void> out = routines_.Stop(left());
  auto keep = [&out](Result<void> r) {
    if (!r && out) out = std::move(r);
  };
  keep(background_.Stop(left()));
  if (loss) keep(loss->Stop(left()));
  if (jobs) keep(jobs->Stop(left()));
  if (pool) keep(pool->Stop(left()));
  return out;
}

void Handler::guarded(const char* what, const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    routineOptions_.Fatal(Sprintf("%s: %s", what, e.what()));
  }
}

void Handler::startInspectJob(bool force, bool discovered, const DiscoveredDevice& device) {
  if (routineOptions_.StartInspectJob) {
    routineOptions_.StartInspectJob(force, discovered, device);
    return;
  }
  auto jobs = DeviceJobs();
  if (!jobs) {
    nw::log::Debugf("Inspection of %s not started: the device registry does not run", device.Serial);
    return;
  }
  jobs->startInspectJob(force, discovered, device);
}

// --- requests ---------------------------------------------------------------------

Result<void> Handler::Discover(const Context& ctx) {
  if (auto r = discoverNowChan_.Send(ctx, true); !r) return Err("failed to request a discovery: %w", r.error());
  return {};
}

Result<void> Handler::DiscoverOnce(const Context& ctx, const std::vector<std::string>& ranges) {
  if (auto r = CheckScanRanges(ranges); !r) return r;
  if (auto r = discoverIPRangeOnceChan_.Send(ctx, ranges); !r) return Err("failed to queue the scan: %w", r.error());
  return {};
}

Result<void> Handler::DiscoverLocalhost(const Context& ctx) {
  if (auto r = discoverIPRangeOnceChan_.Send(ctx, {std::string(kLocalhostRange)}); !r)
    return Err("failed to queue the scan: %w", r.error());
  return {};
}

std::vector<DiscoveredDevice> Handler::DiscoveryIPRangeReturningDevicesFound(const Context& ctx,
                                                                             const std::vector<std::string>& ranges) {
  if (auto r = CheckScanRanges(ranges); !r) {
    nw::log::Warnf("Not scanning %v: %v", ranges, r.error());
    return {};
  }
  auto discovery = discoveryHandler();
  if (!discovery) {
    nw::log::Warnf("Not scanning %v: device discovery is not in this build", ranges);
    return {};
  }
  auto found = discovery->DiscoverIPRangeOnce(ctx, ranges);
  startFoundJobs(found);
  return found;
}

// --- the discovery routine ----------------------------------------------------------

void Handler::discoveryRoutine(const Context& ctx) {
  auto& time = *routineOptions_.Time;
  // Shared with the timer's function, which may still run as the routine
  // ends.
  auto timerFired = std::make_shared<Signal>();
  auto arm = [&](Nanos d) { return time.AfterFunc(d, [timerFired] { timerFired->Raise(); }); };
  TimerHandle timer = arm(routineOptions_.FirstDiscovery);
  observable::Select sel;
  const size_t timerIndex = sel.Add(*timerFired);
  const size_t nowIndex = sel.Add(discoverNowChan_);
  const size_t rangeIndex = sel.Add(discoverIPRangeOnceChan_);
  while (auto i = sel.Wait(ctx)) {
    if (*i == timerIndex) {
      if (!timerFired->Take()) continue;
      types::Site site = siteHandler_->GetSite();
      if (types::IsTrue(site.AutomaticDeviceDiscovery)) discover(ctx);
      if (ctx.Done()) break;
      timer = arm(routineOptions_.DiscoveryPeriod);
    } else if (*i == nowIndex) {
      if (discoverNowChan_.TryReceive()) discover(ctx);
    } else if (*i == rangeIndex) {
      if (auto ranges = discoverIPRangeOnceChan_.TryReceive()) discoverOnce(ctx, *ranges);
    }
  }
  timer.Stop();
}

void Handler::discover(const Context& ctx) {
  auto discovery = discoveryHandler();
  if (!discovery) {
    nw::log::Warnf("No discovery run: device discovery is not in this build");
    return;
  }
  std::vector<std::string> notInSite;
  {
    auto tx = eventSource_->MustBegin(false);
    notInSite = tx.MustKeysWhere<Device>(-1, -1, "", "ifnull(IsPartOfSite, 0) = ?", {0});
    tx.MustRollback();
  }
  discoverDone_.Update(false);
  std::vector<DiscoveredDevice> found = discovery->Discover(ctx);
  startFoundJobs(found);
  if (ctx.Done()) {
    // A run cut short by the shutdown has not looked everywhere: nothing is
    // marked lost.
    discoverDone_.Update(true);
    return;
  }
  std::set<std::string, std::less<>> lost(notInSite.begin(), notInSite.end());
  for (const auto& d : found) lost.erase(d.Serial);
  if (!lost.empty()) {
    auto tx = eventSource_->MustBegin(true);
    for (const auto& serial : lost) {
      nw::log::Debugf("Device: %q not found in discovery. Marking it as disconnected", serial);
      Device stored;
      if (auto r = tx.Get(serial, &stored); !r) {
        // Removed since the list was read: nothing left to mark.
        if (r.error().Is(eventsource::ErrNotFound)) continue;
        nw::Raise("failed to read device %s: %v", serial, r.error());
      }
      if (stored.Localhost()) continue;
      Device change;
      change.DeviceID = serial;
      change.NetworkStatus = types::NetworkStatus::NotReachable;
      tx.MustPut(change);
    }
    tx.MustCommit();
  }
  discoverDone_.Update(true);
}

void Handler::discoverOnce(const Context& ctx, const std::vector<std::string>& ranges) {
  auto discovery = discoveryHandler();
  if (!discovery) {
    nw::log::Warnf("Not scanning %v: device discovery is not in this build", ranges);
    return;
  }
  startFoundJobs(discovery->DiscoverIPRangeOnce(ctx, ranges));
}

void Handler::startFoundJobs(const std::vector<DiscoveredDevice>& found) {
  if (found.empty()) return;
  // A multiplicative hash of the round's number: starts spread over the
  // list, whatever its length.
  const uint64_t round = foundRounds_.fetch_add(1, std::memory_order_relaxed);
  const size_t first = static_cast<size_t>((round * 0x9E3779B97F4A7C15ULL) % found.size());
  for (size_t i = 0; i < found.size(); ++i) startInspectJob(false, true, found[(first + i) % found.size()]);
}

// --- the site monitor -----------------------------------------------------------------

void Handler::monitorSiteChangesRoutine(const Context& ctx, eventsource::EventStream& sites) {
  while (sites.WaitChange(ctx)) {
    const eventsource::Event& ev = sites.Next();
    const auto* before = ev.BeforeAs<types::Site>();
    const auto* after = ev.AfterAs<types::Site>();
    if (!before || !after || SameRanges(*before, *after)) continue;
    nw::log::Debugf("The site's address ranges changed: requesting a discovery");
    if (auto r = discoverNowChan_.Send(ctx, true); !r) return;  // ended or closed
  }
}

// --- the site-device pacer ----------------------------------------------------------

void Handler::inspectSiteDevicesRoutine(const Context& ctx) {
  auto& time = *routineOptions_.Time;
  while (!ctx.Done()) {
    std::vector<DiscoveredDevice> devices = mustGetSiteDevicesAsDiscoveredDevices();
    const int64_t n = static_cast<int64_t>(devices.size());
    if (n == 0) {
      if (!time.Sleep(ctx, routineOptions_.IdleWait)) return;
      continue;
    }
    // Whole numbers in nanoseconds, as the sweep is defined.
    const Nanos pause{((n / 100) + 1) * routineOptions_.SweepPerHundred.count() / n};
    for (const auto& d : devices) {
      startInspectJob(false, false, d);
      if (!time.Sleep(ctx, pause)) return;
    }
  }
}

std::vector<DiscoveredDevice> Handler::mustGetSiteDevicesAsDiscoveredDevices() {
  auto tx = eventSource_->MustBegin(false);
  auto it = tx.MustIterateWhere<Device>(-1, -1, "", "id ASC", "IsPartOfSite = ?", {1});
  std::vector<DiscoveredDevice> out;
  std::optional<Error> failure;
  while (it.Next()) {
    auto d = it.Value();
    if (!d) {
      failure = d.error();
      break;
    }
    DiscoveredDevice r;
    r.Serial = d->DeviceID;
    r.IP = types::String(d->IP);
    r.HTTPPort = d->HTTPPort.value_or(80);
    r.HTTPSPort = 0;
    r.Protocol = std::string(discovery::protocol::Internal);
    r.DeviceType = types::String(d->DeviceType);
    out.push_back(std::move(r));
  }
  if (!failure) {
    if (auto e = it.Err(); !e) failure = e.error();
  }
  if (auto r = it.Close(); !r) nw::log::Errorf("failed to close the site device iteration: %v", r.error());
  tx.MustRollback();
  if (failure) nw::Raise("error in iterating devices: %v", *failure);
  return out;
}

// --- forced refresh -----------------------------------------------------------------

void Handler::forceRefreshDevices(const std::optional<std::vector<std::string>>& serials) {
  nw::log::Debugf("Forcing refresh serials: %v", serials.value_or(std::vector<std::string>{}));
  std::vector<std::string> all;
  if (!serials) {
    auto tx = eventSource_->MustBegin(false);
    all = Must(tx.Keys<Device>());
    tx.MustRollback();
  }
  for (const auto& serial : serials ? *serials : all) {
    DiscoveredDevice d;
    d.Serial = serial;
    startInspectJob(true, false, d);
  }
}

void Handler::inBackground(const char* what, std::function<void()> f) {
  auto r = background_.TrySubmit([this, what, f = std::move(f)](const Context&) { guarded(what, f); });
  if (!r) nw::log::Warnf("%s not started: %v", what, r.error());
}

void Handler::forceRefreshInBackground(std::vector<std::string> serials) {
  if (serials.empty()) return;
  inBackground("a forced refresh", [this, serials = std::move(serials)] { forceRefreshDevices(serials); });
}

}  // namespace nw::devices
