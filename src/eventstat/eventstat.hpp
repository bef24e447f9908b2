#pragma once
// Counts of one kind of event per minute over the last 15 minutes.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nw::eventstat {

class EventStatistics {
 public:
  static constexpr int kMinutes = 15;
  static constexpr std::chrono::seconds kShiftPeriod{60};

  // Zeroed counters; the shift thread starts at once (none when `shift` is
  // false, for tests that shift by hand).
  static std::shared_ptr<EventStatistics> New(bool shift = true);
  ~EventStatistics();
  EventStatistics(const EventStatistics&) = delete;
  EventStatistics& operator=(const EventStatistics&) = delete;

  void AddEvent();
  int64_t Last1Minute() const { return Sum(1); }
  int64_t Last5Minutes() const { return Sum(5); }
  int64_t Last15Minutes() const { return Sum(15); }
  // "%d:%d:%d" of the three sums.
  std::string LoadString() const;

  // Moves every count one minute back and starts a new current minute.
  void Shift();

 private:
  EventStatistics() = default;
  int64_t Sum(int n) const;
  void Run();

  mutable std::mutex lock_;
  std::array<int64_t, kMinutes> events_{};
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread shifter_;
};

}  // namespace nw::eventstat
