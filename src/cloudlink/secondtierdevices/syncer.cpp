#include "cloudlink/secondtierdevices/syncer.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "storage/types/device.hpp"

namespace nw::secondtierdevices {

namespace {

class Registry final : public DeviceGetter {
 public:
  explicit Registry(std::shared_ptr<devices::Handler> h) : h_(std::move(h)) {}
  devices::Iterator GetAllSiteDeviceIterator() override { return h_->GetAllSiteDeviceIterator(); }
  eventsource::EventStream MonitorDeviceChanges() override { return h_->MonitorDeviceChanges(); }

 private:
  std::shared_ptr<devices::Handler> h_;
};

bool PartOfSite(const types::Device* d) { return d && d->PartOfSite(); }

}  // namespace

std::string EncodeJSON(const SecondTierDeviceMsg& m) {
  nlohmann::ordered_json j;
  j["type"] = "secondtierdevices";
  j["operation"] = m.Operation;
  j["devices"] = m.Devices;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<DeviceGetter> RegistryGetter(std::shared_ptr<devices::Handler> registry) {
  return std::make_shared<Registry>(std::move(registry));
}

std::shared_ptr<Syncer> Syncer::New(std::shared_ptr<DeviceGetter> dg, std::shared_ptr<Uplinker> uplinker) {
  return std::shared_ptr<Syncer>(new Syncer(std::move(dg), std::move(uplinker)));
}

Syncer::~Syncer() { (void)group_.Stop(); }

Result<void> Syncer::Start(const Context& root) {
  std::lock_guard l(lock_);
  if (started_) return {};
  // Subscribed before the list is read: a change between the two is seen.
  auto events = std::make_shared<eventsource::EventStream>(dg_->MonitorDeviceChanges());
  std::vector<std::string> ids;
  {
    auto it = dg_->GetAllSiteDeviceIterator();
    while (it.Next()) {
      auto d = it.Value();
      if (!d) {
        nw::log::Warnf("Could not get the device from deviceIterator.Value() %v", d.error());
        continue;
      }
      ids.push_back(d->DeviceID);
    }
    if (auto r = it.Close(); !r) nw::log::Warnf("Could not get the device from deviceIterator.Value() %v", r.error());
  }
  if (auto r = group_.Go(root, "secondtier-sync", [this, ids = std::move(ids), events](const Context& ctx) mutable {
        observeDeviceEventsRoutine(ctx, std::move(ids), *events);
      });
      !r)
    return r;
  nw::log::Debugf("SecondTierDeviceSyncer started");
  started_ = true;
  return {};
}

Result<void> Syncer::Stop(Nanos bound) { return group_.Stop(bound); }

void Syncer::observeDeviceEventsRoutine(const Context& ctx, std::vector<std::string> existing,
                                        eventsource::EventStream& events) {
  if (auto r = uplinker_->PublishMessage({"existing", std::move(existing)}); !r)
    nw::log::Warnf("Could not sync existing devices %v", r.error());
  while (events.WaitChange(ctx)) {
    const eventsource::Event& ev = events.Next();
    const auto* before = ev.BeforeAs<types::Device>();
    const auto* after = ev.AfterAs<types::Device>();
    bool was = PartOfSite(before);
    if (ev.EventOperation == eventsource::eventOperation::Deleted) {
      if (was)
        if (auto r = uplinker_->PublishMessage({"remove", {before->DeviceID}}); !r)
          nw::log::Debugf("Could not sync removed device %v", r.error());
      continue;
    }
    bool is = PartOfSite(after);
    if (!was && is) {
      if (auto r = uplinker_->PublishMessage({"add", {after->DeviceID}}); !r)
        nw::log::Debugf("Could not sync added device %v", r.error());
    } else if (was && !is) {
      if (auto r = uplinker_->PublishMessage({"remove", {before->DeviceID}}); !r)
        nw::log::Debugf("Could not sync removed device %v", r.error());
    }
  }
  nw::log::Debugf("Leaving SecondTierDeviceSyncer.observeDeviceEventsRoutine");
}

}  // namespace nw::secondtierdevices
