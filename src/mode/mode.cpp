#include "mode/mode.hpp"

#include <thread>

#include "platform/keepawake.hpp"

namespace nw::mode {

void PreventSleepWith(const Context& ctx, std::chrono::nanoseconds period, std::function<void()> system_required) {
  std::thread([ctx, period, f = std::move(system_required)] {
    while (Sleep(ctx, period)) f();
  }).detach();
}

void PreventSleep(const Context& ctx) {
  PreventSleepWith(ctx, std::chrono::seconds(60), [] { platform::DefaultKeepAwake().SystemRequired(); });
}

}  // namespace nw::mode
