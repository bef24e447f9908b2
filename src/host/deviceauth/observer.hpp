#pragma once
// Follows the site's setting that allows HTTP Basic towards devices over
// plain HTTP, and tells the device-facing components when it changes.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/workerpool.hpp"

namespace nw::deviceauth {

// One change event of the site record, reduced to what is followed here:
// AllowBasicAuth before and after (absent when the record has none; a
// created site has an empty Before).
struct SiteBasicAuthEvent {
  std::optional<bool> Before;
  std::optional<bool> After;
};

// The site's change events in commit order. The event store provides it;
// Next blocks until the next event or until `ctx` ends (then an error).
class SiteEventStream {
 public:
  virtual ~SiteEventStream() = default;
  virtual Result<SiteBasicAuthEvent> Next(const Context& ctx) = 0;
};

class SiteEventSource {
 public:
  virtual ~SiteEventSource() = default;
  // A stream of the site's events from now on.
  virtual std::unique_ptr<SiteEventStream> ObserveRealtime() = 0;
};

// What the device API client and the device registry hold.
class IAuthenticationObserver {
 public:
  virtual ~IAuthenticationObserver() = default;
  virtual void AddChangeCallback(std::function<void(bool)> callback) = 0;
  virtual bool IsBasicAllowed() const = 0;
};

struct AuthenticationObserverOptions {
  // The pause before a broken event stream is opened again.
  TimeSourcePtr Time = SystemTime();
  // Change callbacks run on a small pool of their own, never on a thread
  // each; a full queue makes the observer wait.
  size_t CallbackWorkers = 2;
  size_t CallbackQueue = 64;
};

class AuthenticationObserver : public IAuthenticationObserver {
 public:
  using Options = AuthenticationObserverOptions;
  // `initial` is the site's AllowBasicAuth (false when absent).
  static std::unique_ptr<AuthenticationObserver> NewAuthenticationObserver(std::shared_ptr<SiteEventSource> events,
                                                                          bool initial, Options options = {});
  // Stops observing and joins its threads (those of running callbacks too).
  ~AuthenticationObserver() override;

  // Starts following the site's events, until `ctx` ends or Stop.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  void AddChangeCallback(std::function<void(bool)> callback) override;
  bool IsBasicAllowed() const override;

 private:
  AuthenticationObserver(std::shared_ptr<SiteEventSource> events, bool initial, Options options);
  void Observe(const Context& ctx);
  void SetBasicAllowed(const Context& ctx, bool value);

  const Options options_;
  std::shared_ptr<SiteEventSource> eventSource_;
  mutable std::shared_mutex lock_;
  bool allowBasicAuth_;
  std::vector<std::function<void(bool)>> callbacks_;
  WorkerPool callbackPool_;
  Group group_;
};

}  // namespace nw::deviceauth
