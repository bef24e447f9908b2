/*
 * Keeps per-minute event counts in an array under one mutex, with the current minute at index 0. A
 * ticker shifts the array each minute, and the totals add up its first entries.
 */
#include "eventstat/eventstat.hpp"

#include "util/format.hpp"

namespace nw::eventstat {

// The constructor is private, out of make_shared's reach; Start needs shared ownership for
// weak_from_this.
std::shared_ptr<EventStatistics> EventStatistics::New(Options options) {
  return std::shared_ptr<EventStatistics>(new EventStatistics(std::move(options)));
}

EventStatistics::~EventStatistics() { Stop(); }

void EventStatistics::Start(const Context& ctx) {
  // The ticker holds the counters weakly: a run that races with their end
  // finds them gone instead of freed.
  std::weak_ptr<EventStatistics> weak = weak_from_this();
  ticker_ = Ticker(*options_.Time, kShiftPeriod, [weak] {
    if (auto s = weak.lock()) s->Shift();
  });
  ticker_.StopWhenDone(ctx);
}

void EventStatistics::Stop() { ticker_.Stop(); }

void EventStatistics::AddEvent() {
  std::lock_guard l(lock_);
  ++events_[0];
}

void EventStatistics::Shift() {
  std::lock_guard l(lock_);
  // Runs from the oldest slot down; going upwards would copy events_[0] into every slot.
  for (int i = kMinutes - 1; i > 0; --i) events_[i] = events_[i - 1];
  events_[0] = 0;
}

int64_t EventStatistics::Sum(int n) const {
  std::lock_guard l(lock_);
  int64_t s = 0;
  for (int i = 0; i < n; ++i) s += events_[i];
  return s;
}

std::string EventStatistics::LoadString() const {
  return Sprintf("%d:%d:%d", Last1Minute(), Last5Minutes(), Last15Minutes());
}

}  // namespace nw::eventstat
