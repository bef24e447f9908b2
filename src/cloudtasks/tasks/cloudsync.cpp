#include "cloudtasks/tasks/cloudsync.hpp"

#include "cloudtasks/tasks/client.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::tasks {

using types::ExternalTaskStatus;
using types::TaskEndStatus;
using types::UpdateTaskStatus;

std::optional<UpdateTaskStatus> ReportedStatus(TaskEndStatus s) {
  switch (s) {
    case TaskEndStatus::Canceled: return UpdateTaskStatus::Canceled;
    case TaskEndStatus::Done: return UpdateTaskStatus::Done;
    case TaskEndStatus::Failed: return UpdateTaskStatus::Failed;
    case TaskEndStatus::Unsupported: return UpdateTaskStatus::Unsupported;
  }
  return std::nullopt;
}

namespace {

std::optional<types::ExternalTaskType> ExternalTypeOf(types::TaskType t) {
  switch (t) {
    case types::TaskType::ADD_DEVICE_TO_SITE: return types::ExternalTaskType::AddDeviceV1;
    case types::TaskType::ADD_DEVICE_TO_SITE_V2: return types::ExternalTaskType::AddDeviceV2;
    case types::TaskType::DISCOVER_AND_ADD_DEVICE: return types::ExternalTaskType::DiscoverAndAddDevice;
    default: return std::nullopt;
  }
}

}  // namespace

// --- CloudPull ---------------------------------------------------------------------

CloudPull::CloudPull(std::shared_ptr<types::TaskClient> client, std::shared_ptr<types::CloudTaskService> taskSvc,
                     types::UUID orgID, types::UUID siteID, CloudPullOptions options)
    : client_(std::move(client)),
      taskSvc_(std::move(taskSvc)),
      orgID_(orgID),
      siteID_(siteID),
      options_(std::move(options)) {
  if (!options_.Time) options_.Time = SystemTime();
}

Result<void> CloudPull::Start(const Context& ctx) {
  std::lock_guard l(mu_);
  if (started_) return Err("the cloud pull loop has already been started");
  auto r = group_.Go(ctx, "cloudpull", [this](const Context& c) { Loop(c); });
  if (r) started_ = true;
  return r;
}

void CloudPull::Stop() { (void)group_.Stop(); }

void CloudPull::Loop(const Context& ctx) {
  while (options_.Time->Sleep(ctx, options_.PollingInterval)) Cycle(ctx);
}

void CloudPull::Report(const Context& ctx, const types::UUID& id, UpdateTaskStatus status, const char* what) {
  auto r = client_->UpdateTaskStatus(ctx, {orgID_, siteID_, id, status});
  if (!r) nw::log::Errorf("[Start] failed to update task status in the cloud for %s %q, %v", what, id.String(), r.error());
}

void CloudPull::Cycle(const Context& ctx) {
  auto waiting = client_->GetWaitingTasks(ctx, orgID_, siteID_);
  if (!waiting) {
    nw::log::Warnf("[Start] error occurred while fetching waiting tasks in the cloud, %v", waiting.error());
    return;
  }
  for (const auto& t : waiting->Tasks) {
    if (auto r = taskSvc_->AddTask(t); !r) {
      if (r.error().Is(ErrTaskAlreadyStored))
        ReportStored(ctx, t, r.error());
      else
        nw::log::Errorf("[Start] failed to create cloud task %q, %v", t.TaskID.String(), r.error());
      continue;
    }
    Report(ctx, t.TaskID, UpdateTaskStatus::Dispatched, "task");
  }
  for (const auto& text : waiting->Unparsable) {
    auto id = types::UUID::Parse(text);
    if (!id) {
      nw::log::Errorf("[Start] failed to parse unsupported task ID %q to uuid, %v", text, id.error());
      continue;
    }
    Report(ctx, *id, UpdateTaskStatus::Unsupported, "unsupported task");
  }
}

void CloudPull::ReportStored(const Context& ctx, const types::CloudTask& t, const Error& addError) {
  const std::string id = t.TaskID.String();
  auto state = taskSvc_->GetTaskState(t.TaskID);
  if (!state || !*state) {
    nw::log::Errorf("[Start] failed to create cloud task %q, %v", id, state ? addError : state.error());
    return;
  }
  const auto& st = **state;
  const auto type = t.Payload ? t.Payload->TaskType() : st.Type;
  if (st.Source != types::TaskSource::CLOUD || st.Type != type || st.TargetID != t.TargetID) {
    nw::log::Errorf("[Start] failed to create cloud task %q, %v", id,
                    Errorf("%w: another task is stored under this ID (type %d, source %d, target %q)", addError,
                           static_cast<int>(st.Type), static_cast<int>(st.Source), st.TargetID));
    return;
  }
  std::optional<UpdateTaskStatus> status = UpdateTaskStatus::Dispatched;
  if (st.EndStatus) status = ReportedStatus(*st.EndStatus);
  if (!status) return;  // the store reads no other end status
  auto r = client_->UpdateTaskStatus(ctx, {orgID_, siteID_, t.TaskID, *status});
  if (!r) {
    nw::log::Errorf("[Start] failed to update task status in the cloud for task %q, %v", id, r.error());
    return;
  }
  nw::log::Infof("[Start] cloud task %q is already stored, reported its status again", id);
}

// --- CloudPush ---------------------------------------------------------------------

CloudPush::CloudPush(std::shared_ptr<types::TaskClient> client,
                     std::shared_ptr<types::UnSynchronizedTaskService> taskSvc, types::UUID orgID, types::UUID siteID,
                     CloudPushOptions options)
    : client_(std::move(client)),
      taskSvc_(std::move(taskSvc)),
      orgID_(orgID),
      siteID_(siteID),
      options_(std::move(options)) {
  if (!options_.Time) options_.Time = SystemTime();
}

Result<void> CloudPush::Start(const Context& ctx) {
  std::lock_guard l(mu_);
  if (started_) return Err("the cloud push loop has already been started");
  auto r = group_.Go(ctx, "cloudpush", [this](const Context& c) { Loop(c); });
  if (r) started_ = true;
  return r;
}

void CloudPush::Stop() { (void)group_.Stop(); }

void CloudPush::Loop(const Context& ctx) {
  while (options_.Time->Sleep(ctx, options_.Interval))
    if (!Cycle(ctx)) return;
}

bool CloudPush::Cycle(const Context& ctx) {
  auto cloud = taskSvc_->FindCloudTasks();
  if (!cloud) {
    nw::log::Errorf("[Start] cloudpush routine failed to fetch unsynced cloud tasks, %v", cloud.error());
    return true;
  }
  nw::log::Debugf("[Start] cloudpush routine found %v unsynced cloud tasks", cloud->size());
  for (const auto& t : *cloud) {
    if (auto r = SyncCloudTask(ctx, t); !r)
      nw::log::Errorf("[Start] cloudpush routine failed to sync task %q, %v", t.ID.String(), r.error());
    if (!options_.Time->Sleep(ctx, options_.RateLimit)) return false;
  }
  auto local = taskSvc_->FindLocalTasks();
  if (!local) {
    nw::log::Errorf("[Start] cloudpush routine failed to fetch unsynced local tasks, %v", local.error());
    return true;
  }
  for (const auto& t : *local) {
    if (auto r = SyncLocalTask(ctx, t); !r)
      nw::log::Errorf("[Start] cloudpush routine failed to sync task %q, %v", t.ID.String(), r.error());
    if (!options_.Time->Sleep(ctx, options_.RateLimit)) return false;
  }
  return true;
}

Result<void> CloudPush::SyncCloudTask(const Context& ctx, const types::UnSynchronizedCloudTask& t) {
  auto status = ReportedStatus(t.Status);
  if (!status)
    return Err("[syncCloudTask] failed to map task, %w", Errorf("[mapToUpdateTaskStatus] invalid task status"));
  if (auto r = client_->UpdateTaskStatus(ctx, {orgID_, siteID_, t.ID, *status}); !r)
    return Err("[syncCloudTask] failed to update task %q in the cloud, %w", t.ID.String(), r.error());
  return taskSvc_->SetSynchronized(t.ID);
}

Result<void> CloudPush::SyncLocalTask(const Context& ctx, const types::UnSynchronizedLocalTask& t) {
  auto status = ReportedStatus(t.Status);
  if (!status)
    return Err("[syncLocalTask] failed to map task, %w", Errorf("[mapToExternalTaskStatus] invalid task status"));
  auto type = ExternalTypeOf(t.Type);
  if (!type) return Err("[syncLocalTask] failed to map task, %w", Errorf("[mapToExternalTaskType] invalid task type"));
  types::ExternalTask ext{orgID_, siteID_, t.GroupID, t.ID, t.TargetID, *type, *status, t.CreatedAt};
  if (auto r = client_->PostExternalTask(ctx, ext); !r) {
    if (!IsTaskAlreadyExists(r.error()))
      return Err("[syncLocalTask] failed to post external task to cloud %q, %w", t.ID.String(), r.error());
    nw::log::Infof("[syncLocalTask] failed to post external task %q to cloud because it already exists: %v",
                   t.ID.String(), r.error());
  }
  return taskSvc_->SetSynchronized(t.ID);
}

}  // namespace nw::tasks
