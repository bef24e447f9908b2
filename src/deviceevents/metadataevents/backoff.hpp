#pragma once
// An exponential back-off with jitter: attempt n waits minimum x factor^n,
// with jitter a value uniform between the minimum and that, at most the
// maximum. The first wait after creation or Reset adds the wait of attempt
// 3, so that many streams failing at once spread out.

#include <atomic>
#include <cstdint>
#include <functional>

#include "util/timeutil.hpp"

namespace nw::metadataevents {

class Backoff {
 public:
  // `uniform` gives a value in [0, 1); by default a process-wide generator.
  Backoff(Nanos minimum, Nanos maximum, double factor, bool jitter, std::function<double()> uniform = {});

  // The wait of the next attempt (counting it).
  Nanos Duration();
  void Reset() { attempt_.store(0); }
  uint64_t Attempt() const { return attempt_.load(); }

  // The wait of attempt n.
  Nanos ForAttempt(uint64_t n);

 private:
  std::atomic<uint64_t> attempt_{0};
  Nanos min_, max_;
  double factor_;
  bool jitter_;
  std::function<double()> uniform_;
};

// The stream's restart: 1 s to 5000 s, doubling, with jitter.
Backoff StreamBackoff();

}  // namespace nw::metadataevents
