#include "deviceevents/metadataevents/backoff.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

namespace nw::metadataevents {

namespace {

double Uniform() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard l(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Backoff::Backoff(Nanos minimum, Nanos maximum, double factor, bool jitter, std::function<double()> uniform)
    : min_(minimum), max_(maximum), factor_(factor), jitter_(jitter), uniform_(uniform ? std::move(uniform) : Uniform) {}

Nanos Backoff::ForAttempt(uint64_t n) {
  double minimum = static_cast<double>(min_.count());
  double d = minimum * std::pow(factor_, static_cast<double>(n));
  if (jitter_) d = minimum + uniform_() * (d - minimum);
  if (!(d < static_cast<double>(std::numeric_limits<int64_t>::max()))) return max_;
  Nanos out(static_cast<int64_t>(d));
  if (out < min_) return min_;
  if (out > max_) return max_;
  return out;
}

Nanos Backoff::Duration() {
  uint64_t n = attempt_.fetch_add(1);
  Nanos d = ForAttempt(n);
  if (n == 0) {
    d += ForAttempt(3);
  }
  return d;
}

Backoff StreamBackoff() { return Backoff(std::chrono::seconds(1), std::chrono::seconds(5000), 2.0, true); }

}  // namespace nw::metadataevents
