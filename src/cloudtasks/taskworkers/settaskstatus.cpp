#include "cloudtasks/taskworkers/settaskstatus.hpp"

#include "log/log.hpp"
#include "util/error.hpp"

namespace nw::taskworkers {

types::TaskEndStatus SetTaskStatus::Perform(const types::DispatchedTask<types::SetTaskStatusTaskPayload>& task) {
  const int status = static_cast<int>(task.Payload.Status);
  if (status < 1 || status > 4) {
    nw::log::Errorf("[Perform] task %q failed, %v", task.ID.String(), Error("invalid status"));
    return types::TaskEndStatus::Failed;
  }
  if (task.Payload.Async) (void)time_->Sleep(root_, std::chrono::seconds(1));
  return static_cast<types::TaskEndStatus>(status);
}

}  // namespace nw::taskworkers
