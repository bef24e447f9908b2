#include "ratelimit/token_bucket.hpp"

#include <algorithm>

namespace nw::ratelimit {

TokenBucket::TokenBucket(double rate, int burst, TimeSourcePtr time)
    : rate_(std::max(0.0, rate)),
      burst_(std::max(0, burst)),
      time_(time ? std::move(time) : SystemTime()),
      tokens_(burst_),
      last_(time_->Steady()) {}

void TokenBucket::RefillLocked() {
  SteadyTime now = time_->Steady();
  if (now <= last_) return;
  double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + seconds * rate_);
  last_ = now;
}

bool TokenBucket::AllowN(int n) {
  if (n <= 0) return true;
  std::lock_guard l(mu_);
  RefillLocked();
  // A small tolerance so that a refill that lands exactly on a whole token
  // is not lost to rounding.
  if (tokens_ + 1e-9 < n) return false;
  tokens_ = std::max(0.0, tokens_ - n);
  return true;
}

double TokenBucket::Tokens() {
  std::lock_guard l(mu_);
  RefillLocked();
  return tokens_;
}

}  // namespace nw::ratelimit
