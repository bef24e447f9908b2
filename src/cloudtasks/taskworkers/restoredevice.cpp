#include "cloudtasks/taskworkers/restoredevice.hpp"

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/recovery.hpp"
#include "log/log.hpp"

namespace nw::taskworkers {

namespace ops = deviceops::ops;

RestoreDevice::RestoreDevice(std::shared_ptr<AccountDevicesHandler> devices, RestoreFunc restore,
                             RestoreDeviceOptions options)
    : deviceHandler(std::move(devices)), restore_(std::move(restore)), o_(std::move(options)) {
  if (!o_.Time) o_.Time = SystemTime();
}

types::TaskEndStatus RestoreDevice::Perform(const types::DispatchedTask<types::RestoreDeviceTaskPayload>& task) {
  auto restoreDevice = [&]() -> Result<void> {
    auto details = DeviceDetailsOf(*deviceHandler, task.TargetID);
    if (!details) return Unexpected(details.error());
    auto [ctx, cancel] = WithTimeoutOn(o_.Root, o_.Deadline, *o_.Time);
    struct Cancel {
      CancelFunc f;
      ~Cancel() { f(); }
    } done{cancel};
    const auto& data = task.Payload.FileData;
    return restore_(ctx, details->username, details->password, details->url,
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  };
  if (auto r = restoreDevice(); !r) {
    nw::log::Errorf("[Perform] task %q failed: %v", task.ID.String(), r.error());
    return types::TaskEndStatus::Failed;
  }
  return types::TaskEndStatus::Done;
}

RestoreFunc DeviceRestore() {
  return [](const Context& ctx, std::string_view user, std::string_view pw, std::string_view url,
            std::string_view fileData) -> Result<void> {
    auto c = ops::NewClient(ctx, user, pw, url);
    if (!c) return Unexpected(c.error());
    // The per-item report is not kept: the task's outcome is the joined error.
    auto [report, err] = deviceops::recovery::RestoreFromFileData(ctx, *c, fileData);
    (void)report;
    return err;
  };
}

}  // namespace nw::taskworkers
