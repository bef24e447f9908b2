#include "deviceauth/observer.hpp"

#include "log/log.hpp"

namespace nw::deviceauth {

using namespace std::chrono_literals;

std::unique_ptr<AuthenticationObserver> AuthenticationObserver::NewAuthenticationObserver(
    std::shared_ptr<SiteEventSource> events, bool initial) {
  return std::unique_ptr<AuthenticationObserver>(new AuthenticationObserver(std::move(events), initial));
}

AuthenticationObserver::AuthenticationObserver(std::shared_ptr<SiteEventSource> events, bool initial)
    : eventSource_(std::move(events)), allowBasicAuth_(initial), ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  thread_ = std::thread([this] { Observe(); });
}

AuthenticationObserver::~AuthenticationObserver() {
  cancel_();
  if (thread_.joinable()) thread_.join();
  std::lock_guard l(threadsMu_);
  for (auto& t : callbackThreads_)
    if (t.joinable()) t.join();
}

void AuthenticationObserver::AddChangeCallback(std::function<void(bool)> callback) {
  std::unique_lock l(lock_);
  callbacks_.push_back(std::move(callback));
}

bool AuthenticationObserver::IsBasicAllowed() const {
  std::shared_lock l(lock_);
  return allowBasicAuth_;
}

void AuthenticationObserver::SetBasicAllowed(bool value) {
  std::unique_lock l(lock_);
  allowBasicAuth_ = value;
  std::lock_guard tl(threadsMu_);
  for (auto& cb : callbacks_) callbackThreads_.emplace_back([cb, value] { cb(value); });
}

void AuthenticationObserver::Observe() {
  while (!ctx_.Done()) {
    auto stream = eventSource_->ObserveRealtime();
    while (stream) {
      auto ev = stream->Next(ctx_);
      if (!ev) {
        if (ctx_.Done()) return;
        nw::log::Errorf("Failed to observe the site's authentication setting: %v", ev.error());
        break;
      }
      if (ev->Before == ev->After) continue;
      SetBasicAllowed(ev->After.value_or(IsBasicAllowed()));
    }
    // The stream broke: open a new one after a pause.
    ctx_.WaitFor(1s);
  }
}

}  // namespace nw::deviceauth
