#pragma once
// Follows the site's setting that allows HTTP Basic towards devices over
// plain HTTP, and tells the device-facing components when it changes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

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

class AuthenticationObserver : public IAuthenticationObserver {
 public:
  // Starts the observing thread; `initial` is the site's AllowBasicAuth
  // (false when absent).
  static std::unique_ptr<AuthenticationObserver> NewAuthenticationObserver(std::shared_ptr<SiteEventSource> events,
                                                                          bool initial);
  // Stops observing and joins its threads (those of running callbacks too).
  ~AuthenticationObserver() override;

  void AddChangeCallback(std::function<void(bool)> callback) override;
  bool IsBasicAllowed() const override;

 private:
  AuthenticationObserver(std::shared_ptr<SiteEventSource> events, bool initial);
  void Observe();
  void SetBasicAllowed(bool value);

  std::shared_ptr<SiteEventSource> eventSource_;
  mutable std::shared_mutex lock_;
  bool allowBasicAuth_;
  std::vector<std::function<void(bool)>> callbacks_;
  std::mutex threadsMu_;
  std::vector<std::thread> callbackThreads_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace nw::deviceauth
