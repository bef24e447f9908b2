#include "host/mode/mode.hpp"

#include "host/platform/keepawake.hpp"

namespace nw::mode {

SleepPrevention::SleepPrevention(SleepPreventionOptions options) : options_(std::move(options)) {
  if (!options_.SystemRequired) options_.SystemRequired = [] { platform::DefaultKeepAwake().SystemRequired(); };
}

void SleepPrevention::Start(const Context& ctx) {
  ticker_ = Ticker(*options_.Time, options_.Period, options_.SystemRequired);
  ticker_.StopWhenDone(ctx);
}

}  // namespace nw::mode
