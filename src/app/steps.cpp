#include "app/steps.hpp"

#include <chrono>

#include "util/format.hpp"

namespace nw::app {

Step LoopStep(std::string name, std::string thread, std::function<void(const Context&)> loop) {
  auto group = std::make_shared<Group>();
  return Step{
      std::move(name),
      [group, thread = std::move(thread), loop = std::move(loop)](const Context& root) {
        return group->Go(root, thread, loop);
      },
      // A loop that overruns the bound is left to end with the process.
      [group](Nanos bound) { (void)group->Stop(bound); },
  };
}

Result<void> Steps::Start(const Context& root) {
  for (; started_ < steps_.size(); ++started_) {
    // An interrupt during the start-up (while waiting for provisioning, say)
    // starts nothing more; what was started stops as at every exit.
    if (root.Done()) return {};
    auto& s = steps_[started_];
    if (!s.start) continue;
    if (auto r = s.start(root); !r) {
      auto e = Errorf("failed to %s: %w", s.name, r.error());
      Stop(Nanos::max());
      return Unexpected(e);
    }
  }
  return {};
}

void Steps::Stop(Nanos bound, Nanos each) {
  const bool bounded = bound != Nanos::max();
  const auto until = std::chrono::steady_clock::now() +
                     (bounded ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound)
                              : std::chrono::steady_clock::duration::zero());
  while (started_ > 0) {
    auto& s = steps_[--started_];
    if (!s.stop) continue;
    Nanos left = bounded ? std::max(Nanos::zero(), std::chrono::duration_cast<Nanos>(until - std::chrono::steady_clock::now()))
                         : Nanos::max();
    s.stop(std::min(left, each));
  }
}

std::vector<std::string> Steps::Started() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < started_; ++i) out.push_back(steps_[i].name);
  return out;
}

}  // namespace nw::app
