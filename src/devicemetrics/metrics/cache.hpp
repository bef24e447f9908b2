#pragma once
// The two value caches of the metrics service.
//
// ExpiringValue: a text made by a function and kept for a lifetime (the
// plugin token). Two callers that find it expired at once may both make
// one; the one stored last wins. The function runs without the lock.
//
// CachedValue<T>: a value fetched from the cloud and kept for its ttl (the
// opt-in state, the organisation's branding, the site's location). Callers
// wait for a fetch in progress; a failed fetch is not kept, so the next
// call fetches again, and the call that fetched gets its error with the
// value the fetcher returned.

#include <functional>
#include <string>
#include <utility>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/sync.hpp"

namespace nw::metrics {

class ExpiringValue {
 public:
  ExpiringValue(TimeSourcePtr time, std::function<std::string()> generate, Nanos validFor)
      : time_(std::move(time)), generate_(std::move(generate)), validFor_(validFor) {}

  // The stored value, made anew first when it has expired.
  std::string Value() NW_EXCLUDES(mu_) {
    if (!Valid()) createAndSaveNewValue();
    MutexLock l(mu_);
    return value_;
  }
  bool Valid() NW_EXCLUDES(mu_) {
    auto now = time_->Steady();
    MutexLock l(mu_);
    return made_ && expiresAt_ > now;
  }
  void createAndSaveNewValue() NW_EXCLUDES(mu_) {
    std::string v = generate_();
    set(std::move(v), time_->Steady() + std::chrono::duration_cast<SteadyTime::duration>(validFor_));
  }
  void set(std::string value, SteadyTime expiresAt) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    value_ = std::move(value);
    expiresAt_ = expiresAt;
    made_ = true;
  }

 private:
  const TimeSourcePtr time_;
  const std::function<std::string()> generate_;
  const Nanos validFor_;
  Mutex mu_;
  bool made_ NW_GUARDED_BY(mu_) = false;
  SteadyTime expiresAt_ NW_GUARDED_BY(mu_){};
  std::string value_ NW_GUARDED_BY(mu_);
};

template <class T>
class CachedValue {
 public:
  using Fetcher = std::function<Result<T>(const Context&)>;
  CachedValue(TimeSourcePtr time, Nanos ttl, Fetcher fetcher, T zero = T{})
      : time_(std::move(time)), ttl_(ttl), fetcher_(std::move(fetcher)), zero_(std::move(zero)), value_(zero_) {}

  // The value; fetched first when the stored one is not valid any more.
  // After a failed fetch the value is the fetcher's zero value with the
  // error.
  Result<T> GetValue(const Context& ctx) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (!valid_ || time_->Steady() > validUntil_) {
      auto r = fetcher_(ctx);
      if (!r) {
        value_ = zero_;
        valid_ = false;
        return Unexpected(r.error());
      }
      value_ = std::move(*r);
      valid_ = true;
      validUntil_ = time_->Steady() + std::chrono::duration_cast<SteadyTime::duration>(ttl_);
    }
    return value_;
  }
  // The value a failed fetch leaves (the fetcher's zero value).
  const T& Zero() const { return zero_; }
  Nanos TTL() const { return ttl_; }

 private:
  const TimeSourcePtr time_;
  const Nanos ttl_;
  const Fetcher fetcher_;
  const T zero_;
  Mutex mu_;
  bool valid_ NW_GUARDED_BY(mu_) = false;
  SteadyTime validUntil_ NW_GUARDED_BY(mu_){};
  T value_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::metrics
