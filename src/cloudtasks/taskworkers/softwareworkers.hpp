#pragma once
// The five workers that change the software on one site device: firmware
// upgrade, device software update, and the addition, removal and restart of
// an on-device app. Each checks its payload, makes one call on the deployer
// and turns the answer into the task's end status; the target ID is the
// device ID. Several tasks may be performed at once (the dispatcher's
// concurrency); the workers keep no state.

#include <memory>
#include <string>

#include "cloudtasks/taskworkers/deployer.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"

namespace nw::taskworkers {

// The whole dispatched task as the app workers' lines show it: ID, target
// and payload, through the payload's text form, in which secret fields
// print as the mask.
template <class P>
std::string TaskText(const types::DispatchedTask<P>& t);

class UpgradeFirmwareWorker final : public types::TaskWorker<types::UpgradeFirmwareTaskPayload> {
 public:
  explicit UpgradeFirmwareWorker(std::shared_ptr<FirmwareUpgrader> firmwareUpgrader)
      : firmwareUpgrader_(std::move(firmwareUpgrader)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::UpgradeFirmwareTaskPayload>& t) override;

 private:
  std::shared_ptr<FirmwareUpgrader> firmwareUpgrader_;
};

class UpdateDeviceSoftwareWorker final : public types::TaskWorker<types::UpdateDeviceSoftwareTaskPayload> {
 public:
  explicit UpdateDeviceSoftwareWorker(std::shared_ptr<SoftwareUpgrader> softwareUpgrader)
      : softwareUpgrader_(std::move(softwareUpgrader)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::UpdateDeviceSoftwareTaskPayload>& t) override;

 private:
  std::shared_ptr<SoftwareUpgrader> softwareUpgrader_;
};

class AddManagedApplicationWorker final : public types::TaskWorker<types::AddManagedApplicationTaskPayload> {
 public:
  explicit AddManagedApplicationWorker(std::shared_ptr<ManagedApplicationAdder> appAdder)
      : appAdder_(std::move(appAdder)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::AddManagedApplicationTaskPayload>& t) override;

 private:
  std::shared_ptr<ManagedApplicationAdder> appAdder_;
};

class RemoveApplicationWorker final : public types::TaskWorker<types::RemoveApplicationTaskPayload> {
 public:
  explicit RemoveApplicationWorker(std::shared_ptr<ApplicationRemover> appRemover)
      : appRemover_(std::move(appRemover)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::RemoveApplicationTaskPayload>& t) override;

 private:
  std::shared_ptr<ApplicationRemover> appRemover_;
};

class RestartApplicationWorker final : public types::TaskWorker<types::RestartApplicationTaskPayload> {
 public:
  explicit RestartApplicationWorker(std::shared_ptr<ApplicationRestarter> applicationRestarter)
      : applicationRestarter_(std::move(applicationRestarter)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::RestartApplicationTaskPayload>& t) override;

 private:
  std::shared_ptr<ApplicationRestarter> applicationRestarter_;
};

}  // namespace nw::taskworkers
