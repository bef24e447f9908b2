#include "cloudtasks/taskworkers/softwareworkers.hpp"

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {

using types::TaskEndStatus;

template <class P>
std::string TaskText(const types::DispatchedTask<P>& t) {
  return Sprintf("{ID:%v TargetID:%v Payload:%+v}", t.ID, t.TargetID, t.Payload);
}
template std::string TaskText(const types::DispatchedTask<types::AddManagedApplicationTaskPayload>&);
template std::string TaskText(const types::DispatchedTask<types::RemoveApplicationTaskPayload>&);

namespace {

// The deployer's answer to a firmware upgrade or a software update: its
// status when it gave no error; failed, whatever the status, when it did
// (a cancelled deployment too).
TaskEndStatus EndOfDeployment(const types::UUID& id, const std::string& deviceID, const DeployOutcome& out) {
  if (out.Err) {
    nw::log::Errorf("Task %q failed to upgrade firmware on device %s: %v", id, deviceID, *out.Err);
    return TaskEndStatus::Failed;
  }
  return out.Status;
}

}  // namespace

TaskEndStatus UpgradeFirmwareWorker::Perform(const types::DispatchedTask<types::UpgradeFirmwareTaskPayload>& t) {
  if (auto r = t.Payload.Validate(); !r) {
    nw::log::Errorf("[Perform] task %q failed, %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  return EndOfDeployment(t.ID, t.TargetID,
                         firmwareUpgrader_->UpgradeFirmware(t.TargetID, t.Payload.Version, t.Payload.Track));
}

TaskEndStatus UpdateDeviceSoftwareWorker::Perform(
    const types::DispatchedTask<types::UpdateDeviceSoftwareTaskPayload>& t) {
  return EndOfDeployment(t.ID, t.TargetID, softwareUpgrader_->UpdateDeviceSoftware(t.TargetID));
}

TaskEndStatus AddManagedApplicationWorker::Perform(
    const types::DispatchedTask<types::AddManagedApplicationTaskPayload>& t) {
  if (auto r = t.Payload.Validate(); !r) {
    nw::log::Infof("Task %v failed validation: %v", TaskText(t), r.error());
    return TaskEndStatus::Failed;
  }
  if (auto r = appAdder_->AddManagedApplication(t.TargetID, t.Payload.AppID); !r) {
    nw::log::Warnf("Task %v failed to add app %v to the device %v: %v", TaskText(t), t.Payload.AppID, t.TargetID,
                   r.error());
    return TaskEndStatus::Failed;
  }
  return TaskEndStatus::Done;
}

TaskEndStatus RemoveApplicationWorker::Perform(const types::DispatchedTask<types::RemoveApplicationTaskPayload>& t) {
  if (auto r = t.Payload.Validate(); !r) {
    nw::log::Warnf("Task %v failed validation: %v", TaskText(t), r.error());
    return TaskEndStatus::Failed;
  }
  if (auto r = appRemover_->RemoveManagedApplication(t.TargetID, t.Payload.AppID); !r) {
    nw::log::Warnf("Task %v failed to remove app %v from the device %v: %v", TaskText(t), t.Payload.AppID,
                   t.TargetID, r.error());
    return TaskEndStatus::Failed;
  }
  return TaskEndStatus::Done;
}

TaskEndStatus RestartApplicationWorker::Perform(
    const types::DispatchedTask<types::RestartApplicationTaskPayload>& t) {
  if (auto r = t.Payload.Validate(); !r) {
    nw::log::Errorf("[Perform] task %q failed, %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  if (auto r = applicationRestarter_->RestartApplication(t.TargetID, t.Payload.ApplicationID); !r) {
    nw::log::Errorf("[Perform] task %q failed, %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  return TaskEndStatus::Done;
}

}  // namespace nw::taskworkers
