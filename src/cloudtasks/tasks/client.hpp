#pragma once
// The task manager client: the site's three calls to the cloud task manager,
// each one HTTPS request whose body and answer are task protocol messages
// (proto/task/), sent through the cloud request service (the site headers,
// the protobuf media types and the site token come from there).
//
//   cloud::Client transport(tls, publisher->ServiceURL(cloudenv::service::TaskManager));
//   tasks::Client client(std::make_shared<cloud::Client>(transport));
//   auto waiting = client.GetWaitingTasks(ctx, orgID, siteID);  // mapped tasks + unmappable IDs
//   client.UpdateTaskStatus(ctx, {org, site, id, types::UpdateTaskStatus::Dispatched});
//   client.PostExternalTask(ctx, external);  // IsTaskAlreadyExists(err) on 409
//
// The client keeps nothing between calls; any number of threads may call it.

#include <cstddef>
#include <memory>
#include <string>

#include "cloudlink/cloud/taskclient.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/error.hpp"

namespace task {
class GetWaitingTasksResponse_Ok_Task;
class ConfigureDevicePayload;
}  // namespace task

namespace nw::tasks {

// The kind of error the task manager's 409 yields; its message is Text.
struct ConflictError {
  std::string Text;
};
// The one conflict the client reports.
inline constexpr const char* kTaskAlreadyExists = "task already exists";
// True when a ConflictError "task already exists" is anywhere in the chain.
bool IsTaskAlreadyExists(const Error& err);

// Fails on any other value.
extern const Error ErrUnknownPayloadType;  // "unknown payload type"

struct ClientOptions {
  // Answers are read up to these sizes (restore payloads make waiting tasks
  // large); more fails the call with ErrBodyTooLarge as the read error.
  size_t MaxWaitingTasksBytes = size_t{128} << 20;
  size_t MaxAnswerBytes = size_t{1} << 20;
};

class Client final : public types::TaskClient {
 public:
  explicit Client(std::shared_ptr<const cloud::TaskTransport> transport, ClientOptions options = {})
      : transport_(std::move(transport)), options_(options) {}

  // GET "/waiting-tasks": the tasks waiting for the site, in the answer's
  // order, and the IDs (as sent) of those that could not be mapped, each
  // logged at ERROR. On error both lists are empty.
  Result<types::WaitingTasks> GetWaitingTasks(const Context& ctx, const types::UUID& organizationID,
                                              const types::UUID& siteID) override;
  // PUT "/task-status".
  Result<void> UpdateTaskStatus(const Context& ctx, const types::UpdateTask& task) override;
  // POST "/external-tasks"; a 409 carries the ConflictError "task already
  // exists".
  Result<void> PostExternalTask(const Context& ctx, const types::ExternalTask& task) override;

 private:
  std::shared_ptr<const cloud::TaskTransport> transport_;
  ClientOptions options_;
};

// One waiting task of an answer as a cloud task (exposed for tests).
Result<types::CloudTask> MapWaitingTask(const task::GetWaitingTasksResponse_Ok_Task& t);
// The device-configuration payload conversion (never fails).
types::ConfigureDeviceTaskPayload MapConfigureDevice(const task::ConfigureDevicePayload& p);

}  // namespace nw::tasks
