// A schedules body from the cloud and the check of an event against it
// (iCalendar periods included).
#include <cstdint>
#include <string>
#include <string_view>

#include "deviceevents/metadataevents/schedules.hpp"

namespace me = nw::metadataevents;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  nw::TimePoint t = nw::FromUnixNano(1767605400LL * 1000000000LL);
  auto s = me::ParseDeviceSchedules(in);
  if (s) {
    for (const auto& one : s->Schedules) (void)s->IsScheduled(t, one.Topic, 1, t);
  }
  // The input as a calendar of its own.
  (void)me::PeriodsContain(in, t);
  return 0;
}
