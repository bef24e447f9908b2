#include "host/deviceauth/observer.hpp"

#include "log/log.hpp"

namespace nw::deviceauth {

using namespace std::chrono_literals;

std::unique_ptr<AuthenticationObserver> AuthenticationObserver::NewAuthenticationObserver(
    std::shared_ptr<SiteEventSource> events, bool initial, Options options) {
  return std::unique_ptr<AuthenticationObserver>(new AuthenticationObserver(std::move(events), initial, std::move(options)));
}

AuthenticationObserver::AuthenticationObserver(std::shared_ptr<SiteEventSource> events, bool initial, Options options)
    : options_(std::move(options)),
      eventSource_(std::move(events)),
      allowBasicAuth_(initial),
      callbackPool_({.Name = "auth-callback", .Workers = options_.CallbackWorkers, .QueueCapacity = options_.CallbackQueue}) {}

AuthenticationObserver::~AuthenticationObserver() { (void)Stop(); }  // unbounded: cannot time out

Result<void> AuthenticationObserver::Start(const Context& ctx) {
  if (auto r = callbackPool_.Start(ctx); !r) return r;
  return group_.Go(ctx, "auth-observer", [this](const Context& c) { Observe(c); });
}

Result<void> AuthenticationObserver::Stop(Nanos bound) {
  // The observer first, so that nothing is queued on the pool once it stops.
  auto start = std::chrono::steady_clock::now();
  auto r = group_.Stop(bound);
  Nanos left = bound == Nanos::max() ? bound : std::max(Nanos::zero(), bound - (std::chrono::steady_clock::now() - start));
  auto p = callbackPool_.Stop(left);
  return r ? p : r;
}

void AuthenticationObserver::AddChangeCallback(std::function<void(bool)> callback) {
  std::unique_lock l(lock_);
  callbacks_.push_back(std::move(callback));
}

bool AuthenticationObserver::IsBasicAllowed() const {
  std::shared_lock l(lock_);
  return allowBasicAuth_;
}

void AuthenticationObserver::SetBasicAllowed(const Context& ctx, bool value) {
  std::vector<std::function<void(bool)>> callbacks;
  {
    std::unique_lock l(lock_);
    allowBasicAuth_ = value;
    callbacks = callbacks_;
  }
  // Each callback runs on the pool, in list order of submission; callbacks
  // of successive changes may run at once and finish in any order.
  for (auto& cb : callbacks)
    if (auto r = callbackPool_.Submit(ctx, [cb, value](const Context&) { cb(value); }); !r) return;
}

void AuthenticationObserver::Observe(const Context& ctx) {
  while (!ctx.Done()) {
    auto stream = eventSource_->ObserveRealtime();
    while (stream) {
      auto ev = stream->Next(ctx);
      if (!ev) {
        if (ctx.Done()) return;
        nw::log::Errorf("Failed to observe the site's authentication setting: %v", ev.error());
        break;
      }
      if (ev->Before == ev->After) continue;
      SetBasicAllowed(ctx, ev->After.value_or(IsBasicAllowed()));
    }
    // The stream broke: open a new one after a pause.
    options_.Time->Sleep(ctx, 1s);
  }
}

}  // namespace nw::deviceauth
