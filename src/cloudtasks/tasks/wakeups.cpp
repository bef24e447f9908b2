#include "cloudtasks/tasks/wakeups.hpp"

#include <vector>

namespace nw::tasks {

std::shared_ptr<void> Wakeups::On(types::TaskType type, Func f) {
  auto held = std::make_shared<Func>(std::move(f));
  std::lock_guard l(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) it = it->second.expired() ? subs_.erase(it) : std::next(it);
  subs_.emplace(type, held);
  return held;
}

void Wakeups::Added(types::TaskType type) {
  std::vector<std::shared_ptr<Func>> calls;
  {
    std::lock_guard l(mu_);
    auto [from, to] = subs_.equal_range(type);
    for (auto it = from; it != to; ++it)
      if (auto f = it->second.lock()) calls.push_back(std::move(f));
  }
  for (const auto& f : calls) (*f)();
}

}  // namespace nw::tasks
