#pragma once
// A token bucket: refilled at a steady rate up to its burst size, full when
// it is made. Each request takes tokens; without enough it is refused (never
// queued), so a caller answers at once.
//
//   ratelimit::TokenBucket b(0.1, 3);  // one token every 10 s, at most 3
//   if (!b.Allow()) return TooManyRequests(w);
//
// Safe for concurrent use. Time comes from the injectable clock's steady
// time, so tests advance a fake clock instead of waiting.

#include <mutex>

#include "util/clock.hpp"

namespace nw::ratelimit {

class TokenBucket {
 public:
  // `rate` tokens per second (0: no refill), at most `burst` tokens.
  TokenBucket(double rate, int burst, TimeSourcePtr time = SystemTime());

  // Takes one token when one is there.
  bool Allow() { return AllowN(1); }
  // Takes n tokens when n are there; otherwise takes none.
  bool AllowN(int n);
  // The tokens there now (fractions while refilling).
  double Tokens();

  double Rate() const { return rate_; }
  int Burst() const { return burst_; }

 private:
  void RefillLocked();

  const double rate_;
  const int burst_;
  TimeSourcePtr time_;
  std::mutex mu_;
  double tokens_;
  SteadyTime last_;
};

}  // namespace nw::ratelimit
