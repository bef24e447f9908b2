#include "jose/keyset.hpp"

#include "util/format.hpp"

namespace nw::jose {

const Error ErrKeyNotFound = Error::Sentinel("jose: no key with that key ID");

RemoteKeySet::RemoteKeySet(std::string url, KeySetFetch fetch, RemoteKeySetOptions o)
    : url_(std::move(url)), fetch_(std::move(fetch)), opts_(std::move(o)), time_(opts_.Time ? opts_.Time : SystemTime()),
      keys_(std::make_shared<const JWKSet>()) {}

RemoteKeySet::~RemoteKeySet() { deferredTimer_.Stop(); }

std::shared_ptr<const JWKSet> RemoteKeySet::Snapshot() const {
  std::lock_guard l(mu_);
  return keys_;
}

uint64_t RemoteKeySet::Fetches() const {
  std::lock_guard l(mu_);
  return fetches_;
}

namespace {
std::optional<JWK> FindIn(const JWKSet& keys, std::string_view kid, Algorithm alg) {
  for (const auto& k : keys.Keys)
    if (k.Kid == kid && k.UsableFor(alg)) return k;
  return std::nullopt;
}
}  // namespace

std::optional<JWK> RemoteKeySet::Find(std::string_view kid, Algorithm alg) const { return FindIn(*Snapshot(), kid, alg); }

Result<void> RemoteKeySet::Refresh(const Context& ctx) { return RefreshWithin(ctx, &ctx); }

Result<void> RemoteKeySet::RefreshWithin(const Context& ctx, const Context* fetchCtx) {
  // Wakes this caller's wait when its context ends.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  if (fetching_) {
    uint64_t seen = fetches_;
    cv_.wait(l, [&] { return fetches_ != seen || ctx.Done(); });
    if (fetches_ == seen) return Unexpected(ctx.Err().value_or(ErrCanceled));
    if (lastError_) return Unexpected(*lastError_);
    return {};
  }
  fetching_ = true;
  lastFetch_ = time_->Steady();
  deferred_ = false;
  Context base = fetchCtx ? *fetchCtx : base_;
  l.unlock();

  auto [fctx, cancel] = WithTimeoutOn(base, opts_.RefreshTimeout, *time_);
  Result<JWKSet> parsed = [&]() -> Result<JWKSet> {
    auto text = fetch_(fctx, url_);
    if (!text) return Unexpected(text.error());
    return ParseJWKSet(*text, opts_.Parse);
  }();
  cancel();

  std::optional<Error> failed;
  if (!parsed) failed = Error::Wrapping(Sprintf("failed to refresh the key set %s: %v", url_, parsed.error()), {parsed.error()});
  l.lock();
  if (parsed) keys_ = std::make_shared<const JWKSet>(std::move(*parsed));
  lastError_ = failed;
  fetching_ = false;
  ++fetches_;
  cv_.notify_all();
  l.unlock();
  if (failed) {
    if (opts_.OnError) opts_.OnError(*failed);
    return Unexpected(*failed);
  }
  return {};
}

void RemoteKeySet::Wake() {
  std::lock_guard l(mu_);
  wake_ = true;
  cv_.notify_all();
}

void RemoteKeySet::ArmDeferredLocked() {
  if (deferred_) return;
  deferred_ = true;
  Nanos wait = lastFetch_ ? opts_.RefreshRateLimit - (time_->Steady() - *lastFetch_) : Nanos::zero();
  if (wait < Nanos::zero()) wait = Nanos::zero();
  deferredTimer_ = time_->AfterFunc(wait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Wake();
  });
}

Result<JWK> RemoteKeySet::Lookup(const Context& ctx, std::string_view kid, Algorithm alg) {
  if (auto k = Find(kid, alg)) return *k;
  {
    std::lock_guard l(mu_);
    // A fetch may have ended since the look-up above.
    if (!fetching_)
      if (auto k = FindIn(*keys_, kid, alg)) return *k;
    if (!fetching_ && lastFetch_ && time_->Steady() - *lastFetch_ < opts_.RefreshRateLimit) {
      ArmDeferredLocked();
      return Err("%w: %q (the key set was refreshed less than %v ago)", ErrKeyNotFound, kid, opts_.RefreshRateLimit);
    }
  }
  // The refresh's own failure is logged by OnError; the miss is what the
  // caller hears of.
  (void)RefreshWithin(ctx, nullptr);
  if (auto k = Find(kid, alg)) return *k;
  return Err("%w: %q", ErrKeyNotFound, kid);
}

void RemoteKeySet::Run(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    base_ = ctx;
  }
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  TimerHandle periodic;
  while (!ctx.Done()) {
    std::unique_lock l(mu_);
    Nanos sinceLast = lastFetch_ ? time_->Steady() - *lastFetch_ : opts_.RefreshInterval;
    bool due = sinceLast >= opts_.RefreshInterval;
    bool deferredDue = deferred_ && sinceLast >= opts_.RefreshRateLimit;
    if (!due && !deferredDue) {
      periodic.Stop();
      wake_ = false;
      periodic = time_->AfterFunc(opts_.RefreshInterval - sinceLast, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Wake();
      });
      cv_.wait(l, [&] { return wake_ || ctx.Done(); });
      continue;
    }
    l.unlock();
    // Logged through OnError; the loop goes on either way.
    (void)RefreshWithin(ctx, &ctx);
  }
  periodic.Stop();
  std::lock_guard l(mu_);
  deferredTimer_.Stop();
}

}  // namespace nw::jose
