#pragma once
// Counts of one kind of event per minute over the last 15 minutes.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::eventstat {

struct Options {
  // The clock of the minute shifts.
  TimeSourcePtr Time = SystemTime();
};

class EventStatistics : public std::enable_shared_from_this<EventStatistics> {
 public:
  static constexpr int kMinutes = 15;
  static constexpr std::chrono::seconds kShiftPeriod{60};

  // Zeroed counters; the minutes move on once Start has been called.
  static std::shared_ptr<EventStatistics> New(Options options = {});
  ~EventStatistics();
  EventStatistics(const EventStatistics&) = delete;
  EventStatistics& operator=(const EventStatistics&) = delete;

  // Shifts the counts every minute (a ticker on the timer thread, no thread
  // of its own) until `ctx` ends or Stop. Start and Stop are the owner's
  // calls, never concurrent with each other.
  void Start(const Context& ctx);
  void Stop();

  void AddEvent();
  int64_t Last1Minute() const { return Sum(1); }
  int64_t Last5Minutes() const { return Sum(5); }
  int64_t Last15Minutes() const { return Sum(15); }
  // "%d:%d:%d" of the three sums.
  std::string LoadString() const;

  // Moves every count one minute back and starts a new current minute.
  void Shift();

 private:
  explicit EventStatistics(Options o) : options_(std::move(o)) {}
  int64_t Sum(int n) const;

  const Options options_;
  mutable std::mutex lock_;
  std::array<int64_t, kMinutes> events_{};
  Ticker ticker_;
};

}  // namespace nw::eventstat
