#pragma once
// Task 2 TEST_TYPE: ends with the status the cloud asked for.

#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::taskworkers {

class SetTaskStatus : public types::TaskWorker<types::SetTaskStatusTaskPayload> {
 public:
  // The asynchronous wait runs on `time` and ends with `root`.
  explicit SetTaskStatus(Context root = Context::Background(), TimeSourcePtr time = SystemTime())
      : root_(std::move(root)), time_(std::move(time)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::SetTaskStatusTaskPayload>& task) override;

 private:
  Context root_;
  TimeSourcePtr time_;
};

}  // namespace nw::taskworkers
