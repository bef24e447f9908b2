#include "deviceevents/metadataevents/handler.hpp"

#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"

namespace nw::metadataevents {

namespace {

class Registry final : public deviceGetter {
 public:
  explicit Registry(std::shared_ptr<devices::Handler> h) : h_(std::move(h)) {}
  devices::Iterator GetAllSiteDeviceIterator() override { return h_->GetAllSiteDeviceIterator(); }
  std::pair<types::Device, bool> GetDevice(const std::string& serial) override { return h_->GetDevice(serial); }
  eventsource::EventStream MonitorDeviceChanges() override { return h_->MonitorDeviceChanges(); }

 private:
  std::shared_ptr<devices::Handler> h_;
};

class Params final : public paramGetter {
 public:
  explicit Params(std::shared_ptr<const quira::param::Handler> p) : p_(std::move(p)) {}
  Result<quira::param::ParameterMap> TryGetParameters(const Context& ctx, const quira::Device& device,
                                                      const std::vector<std::string>& names) const override {
    return p_->TryGetParameters(ctx, device, names);
  }

 private:
  std::shared_ptr<const quira::param::Handler> p_;
};

bool PartOfSite(const types::Device* d) { return d && d->PartOfSite(); }

}  // namespace

std::shared_ptr<deviceGetter> RegistryDeviceGetter(std::shared_ptr<devices::Handler> registry) {
  return std::make_shared<Registry>(std::move(registry));
}

std::shared_ptr<paramGetter> ParamHandlerGetter(std::shared_ptr<const quira::param::Handler> params) {
  return std::make_shared<Params>(std::move(params));
}

std::string deviceDetailsGetter::GetBasePath(const std::string&) const {
  std::string base = d_.PresentationURL.value_or("");
  while (base.ends_with("/")) base.pop_back();
  return base;
}

bool AuthRtspOverHTTPChecker::UseSystemAuthenticateRtspOverHTTP(const std::string& deviceID) const {
  auto [device, found] = sdg_->GetDevice(deviceID);
  if (!found) return false;
  static const std::vector<std::string> names = {"System.HTTPAuthRTSPOverHTTP", "Network.RTSP.AuthenticateRTSPOverHTTP"};
  auto params = pg_->TryGetParameters(Context::Background(), devices::ToQuiraDevice(device), names);
  if (!params) return false;
  auto get = [&](const std::string& n) {
    auto it = params->find(n);
    return it == params->end() ? std::string() : it->second;
  };
  return get(names[0]) == "yes" && get(names[1]) == "on";
}

Result<std::shared_ptr<MetadataEventCollector>> NewMetadataCollector(
    std::shared_ptr<deviceGetter> sdg, std::shared_ptr<paramGetter> pg, DoerPtr doer, const cloudenv::Table& table,
    const std::string& cloudEnv, const std::string& orgID, const std::string& siteID,
    std::vector<CollectorOption> options) {
  std::string backend = table.ServiceURL(cloudenv::service::MetadataEvents, cloudenv::NormalizeEnv(cloudEnv)).value_or("");
  nw::log::Debugf("Metadata event service backend: %s", backend);
  auto checker = std::make_shared<AuthRtspOverHTTPChecker>(std::move(sdg), std::move(pg));
  options.insert(options.begin(), WithAuthRtspOverHTTP([checker](const std::string& id) {
                   return checker->UseSystemAuthenticateRtspOverHTTP(id);
                 }));
  return MetadataEventCollector::NewMetadataEventCollector(std::move(doer), Config{backend, orgID, siteID},
                                                           std::move(options));
}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<MetadataEventCollector> mec, std::shared_ptr<deviceGetter> dg) {
  return std::shared_ptr<Handler>(new Handler(std::move(mec), std::move(dg)));
}

Handler::~Handler() {
  Stop();
  (void)mec_->StopWorkers();
}

Result<void> Handler::Start(const Context& root) {
  std::lock_guard l(lock_);
  if (started_) return {};
  if (!workers_) {
    if (auto r = mec_->StartWorkers(root); !r) return r;
    workers_ = true;
  }
  auto [ctx, cancel] = WithCancel(root);
  cancel_ = cancel;
  nw::log::Debugf("MetadataEventsStarter.Start: Starting metadata events for all devices in the site");
  // The change stream is opened before the sweep: a device added between
  // the two is seen by both, and the second start finds it started.
  auto events = std::make_shared<eventsource::EventStream>(dg_->MonitorDeviceChanges());
  std::vector<types::Device> site;
  {
    auto it = dg_->GetAllSiteDeviceIterator();
    while (it.Next()) {
      auto d = it.Value();
      if (!d) {
        nw::log::Warnf("Could not get the device from deviceIterator.Value() %v", d.error());
        continue;
      }
      site.push_back(std::move(*d));
    }
    if (auto r = it.Close(); !r) nw::log::Warnf("Could not get the device from deviceIterator.Value() %v", r.error());
  }
  // Each start fetches the device's schedules (up to 20 s with the cloud
  // down): on the fetch pool, a few at a time, never holding Start.
  // The pool's tasks end before the handler does (its destructor stops
  // the collector's workers), so they hold no reference of their own.
  for (auto& d : site) {
    auto r = mec_->Pool().Submit(ctx, [this, ctx, d = std::move(d)](const Context&) {
      if (ctx.Done()) return;
      nw::log::Debugf("MetadataEventsStarter.Start: Starting metadata events for device %s", d.DeviceID);
      startNewDevice(d);
    });
    if (!r) nw::log::Warnf("Failed to start metadata events for device %s: %s", d.DeviceID, r.error());
  }
  if (auto r = group_.Go(ctx, "metadata-observer", [this, events](const Context& c) {
        observeDeviceEventsRoutine(c, *events);
      });
      !r)
    return r;
  nw::log::Debugf("MetadataEventsStarter.Start: Started metadata events for all devices in the site");
  started_ = true;
  return {};
}

void Handler::Stop() {
  std::lock_guard l(lock_);
  if (!started_) return;
  cancel_();
  (void)group_.Stop();
  mec_->StopAll();
  started_ = false;
}

void Handler::startNewDevice(const types::Device& d) {
  auto dev = std::make_shared<Device>(std::make_shared<deviceDetailsGetter>(d), d.DeviceID, d.DeviceID);
  // The schedules fetch may take its whole time-out when the cloud does not
  // answer: it runs on the collector's workers, and the next change is
  // handled meanwhile.
  auto r = mec_->StartLater(dev);
  if (!r && !r.error().As<DeviceAlreadyAddedError>())
    nw::log::Warnf("Failed to start metadata events for device %s: %s", d.DeviceID, r.error());
}

void Handler::updateIfChanged(const types::Device& before, const types::Device& after) {
  if (before.IP.value_or("") == after.IP.value_or("") && before.Username.value_or("") == after.Username.value_or("") &&
      before.Password.value_or("") == after.Password.value_or(""))
    return;
  mec_->Stop(before.DeviceID);
  startNewDevice(after);
  nw::log::Debugf("Restarted metadata events for device %s due to change in IP, username or password", after.DeviceID);
}

void Handler::observeDeviceEventsRoutine(const Context& ctx, eventsource::EventStream& events) {
  while (events.WaitChange(ctx)) {
    const eventsource::Event& ev = events.Next();
    const auto* before = ev.BeforeAs<types::Device>();
    const auto* after = ev.AfterAs<types::Device>();
    bool was = PartOfSite(before);
    if (ev.EventOperation == eventsource::eventOperation::Deleted) {
      if (was) {
        mec_->Stop(before->DeviceID);
        nw::log::Debugf("Stopped metadata events for device %s", before->DeviceID);
      }
      continue;
    }
    bool is = PartOfSite(after);
    if (!was && is) {
      startNewDevice(*after);
      nw::log::Debugf("Started metadata events for device %s", after->DeviceID);
    } else if (was && !is) {
      mec_->Stop(after->DeviceID);
      nw::log::Debugf("Stopped metadata events for device %s", after->DeviceID);
    } else if (was && is) {
      updateIfChanged(*before, *after);
    }
  }
  nw::log::Debugf("Leaving MetadataEventsStarter.observeDeviceEventsRoutine");
}

}  // namespace nw::metadataevents
