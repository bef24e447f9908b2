#pragma once
// A JWK Set (RFC 7517 section 5) served at a URL, kept fresh in the
// background and refreshed on demand when a token names a key ID the set
// does not hold.
//
//   auto set = std::make_shared<jose::RemoteKeySet>(url, fetch, jose::RemoteKeySetOptions{.Time = clock});
//   (void)set->Refresh();                       // the first fetch; a failure leaves it empty
//   group.Go(ctx, "keys", [set](const Context& c) { set->Run(c); });
//   auto key = set->Lookup(ctx, kid, jose::Algorithm::RS256);
//
// Readers never wait for a fetch they do not need: the keys are an
// immutable snapshot swapped whole when a fetch succeeds. A miss asks for
// one refresh (single flight: concurrent misses share it) and waits for it,
// unless the previous fetch began less than RefreshRateLimit ago: then the
// miss fails at once and one refresh follows when the limit has passed. A
// fetch that fails, or a body that is not a key set, keeps the keys held.
// Keys whose "use" is not "sig", or whose "alg" differs from the token's,
// are never handed out.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "jose/algorithm.hpp"
#include "jose/jwk.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::jose {

// "jose: no key with that key ID".
extern const Error ErrKeyNotFound;

// Fetches the key set's text within `ctx`; anything but a 200 answer fails.
using KeySetFetch = std::function<Result<std::string>(const Context& ctx, const std::string& url)>;

struct RemoteKeySetOptions {
  Nanos RefreshInterval = std::chrono::hours(24);
  Nanos RefreshRateLimit = std::chrono::seconds(30);
  Nanos RefreshTimeout = std::chrono::seconds(60);
  // Null: the system's clocks.
  TimeSourcePtr Time;
  JWKSetOptions Parse;
  // Told of every failed fetch (outside any lock).
  std::function<void(const Error&)> OnError;
};

// Made with std::make_shared (its timers hold it weakly).
class RemoteKeySet : public std::enable_shared_from_this<RemoteKeySet> {
 public:
  RemoteKeySet(std::string url, KeySetFetch fetch, RemoteKeySetOptions o = {});
  ~RemoteKeySet();
  RemoteKeySet(const RemoteKeySet&) = delete;
  RemoteKeySet& operator=(const RemoteKeySet&) = delete;

  const std::string& URL() const { return url_; }

  // One fetch now, or a share of the one in flight, ending with `ctx` at
  // the latest. Fails with the fetch's failure (the keys held stay).
  Result<void> Refresh(const Context& ctx = Context::Background());
  // The keys held now; never null.
  std::shared_ptr<const JWKSet> Snapshot() const;
  // The key with that ID usable for `alg` among the keys held; no fetch.
  std::optional<JWK> Find(std::string_view kid, Algorithm alg) const;
  // Find, and on a miss a refresh as the header says. `ctx` bounds only
  // this caller's wait.
  Result<JWK> Lookup(const Context& ctx, std::string_view kid, Algorithm alg);

  // The periodic refresh (RefreshInterval after the previous fetch) and the
  // refreshes put off by the rate limit, until ctx ends; fetches in flight
  // end with it.
  void Run(const Context& ctx);

  // Fetches finished, successful or not.
  uint64_t Fetches() const;

 private:
  // Starts a fetch or joins the one in flight; waits for its end within ctx.
  // `fetchCtx`: what a fetch started here ends with (Run's context when
  // null).
  Result<void> RefreshWithin(const Context& ctx, const Context* fetchCtx);
  void ArmDeferredLocked();
  void Wake();

  const std::string url_;
  const KeySetFetch fetch_;
  const RemoteKeySetOptions opts_;
  TimeSourcePtr time_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const JWKSet> keys_;
  bool fetching_ = false;
  uint64_t fetches_ = 0;
  std::optional<Error> lastError_;
  std::optional<SteadyTime> lastFetch_;  // when the latest fetch began
  bool deferred_ = false;                // a miss asked for a refresh the rate limit put off
  TimerHandle deferredTimer_;
  bool wake_ = false;
  Context base_ = Context::Background();  // Run's: fetches end with it
};

}  // namespace nw::jose
