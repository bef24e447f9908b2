// The task manager's answers as the client reads them: any bytes as each of
// the three response messages; each waiting task of a decoded answer is
// mapped (a mapped task always has an ID, a group and a payload of a known
// type).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloudtasks/tasks/client.hpp"
#include "log/log.hpp"
#include "task/create_external_task.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "task/update_task_status.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  task::GetWaitingTasksResponse waiting;
  if (waiting.ParseFromString(in)) {
    for (const auto& t : waiting.ok().tasks()) {
      auto mapped = nw::tasks::MapWaitingTask(t);
      if (mapped && (!mapped->Payload || !nw::types::HasPayloadRecord(mapped->Payload->TaskType()))) std::abort();
      if (mapped) (void)mapped->Payload->JSONText();
    }
  }
  task::UpdateTaskStatusResponse update;
  (void)update.ParseFromString(in);
  task::CreateExternalTaskResponse external;
  (void)external.ParseFromString(in);
  return 0;
}
