#include "eventstat/eventstat.hpp"

#include "util/format.hpp"

namespace nw::eventstat {

std::shared_ptr<EventStatistics> EventStatistics::New(bool shift) {
  std::shared_ptr<EventStatistics> s(new EventStatistics());
  if (shift) s->shifter_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

EventStatistics::~EventStatistics() {
  {
    std::lock_guard l(lock_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (shifter_.joinable()) shifter_.join();
}

void EventStatistics::Run() {
  std::unique_lock l(lock_);
  while (!stop_) {
    // The period runs from the end of the previous shift.
    if (stopCv_.wait_for(l, kShiftPeriod, [&] { return stop_; })) return;
    l.unlock();
    Shift();
    l.lock();
  }
}

void EventStatistics::AddEvent() {
  std::lock_guard l(lock_);
  ++events_[0];
}

void EventStatistics::Shift() {
  std::lock_guard l(lock_);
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
