#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "storage/types/task.hpp"

namespace nw::tasks {

// The API's task store tells the dispatchers of the types it stored, so
// that those run now instead of at their next interval: a device added from
// the API starts at once. The cloud's tasks keep their intervals: a firmware
// task that began at once would also hold up a stop that comes soon after
// the pull, since running tasks finish first. Thread-safe; the callbacks
// run on the caller's thread, outside the lock.
class Wakeups {
 public:
  using Func = std::function<void()>;
  // Calls `f` for each Added(type) until the returned handle is dropped.
  [[nodiscard]] std::shared_ptr<void> On(types::TaskType type, Func f);
  void Added(types::TaskType type);

 private:
  std::mutex mu_;
  std::multimap<types::TaskType, std::weak_ptr<Func>> subs_;
};

}  // namespace nw::tasks
