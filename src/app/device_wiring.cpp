#include "app/device_wiring.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "storage/types/site.hpp"

namespace nw::app {

namespace {

class StoreSiteStream final : public deviceauth::SiteEventStream {
 public:
  explicit StoreSiteStream(eventsource::EventStream s) : stream_(std::move(s)) {}
  Result<deviceauth::SiteBasicAuthEvent> Next(const Context& ctx) override {
    for (;;) {
      if (!stream_.HasNext() && !stream_.WaitChange(ctx)) return Err("the site events ended with the context");
      const auto& ev = stream_.Next();
      deviceauth::SiteBasicAuthEvent out;
      const auto* before = ev.BeforeAs<types::Site>();
      const auto* after = ev.AfterAs<types::Site>();
      if (!before && !after) continue;
      if (before) out.Before = before->AllowBasicAuth;
      if (after) out.After = after->AllowBasicAuth;
      return out;
    }
  }

 private:
  eventsource::EventStream stream_;
};

// The first stream is opened when the source is made: the observer opens
// its stream on its own thread, and a change committed before that thread
// runs would otherwise be missed.
class StoreSiteEvents final : public deviceauth::SiteEventSource {
 public:
  explicit StoreSiteEvents(std::shared_ptr<eventsource::Handler> store)
      : store_(std::move(store)), first_(store_->ObserveRealtime<types::Site>()) {}
  std::unique_ptr<deviceauth::SiteEventStream> ObserveRealtime() override {
    std::lock_guard l(mu_);
    if (first_) {
      auto s = std::make_unique<StoreSiteStream>(std::move(*first_));
      first_.reset();
      return s;
    }
    return std::make_unique<StoreSiteStream>(store_->ObserveRealtime<types::Site>());
  }

 private:
  std::shared_ptr<eventsource::Handler> store_;
  std::mutex mu_;
  std::optional<eventsource::EventStream> first_;  // guarded by mu_
};

class RegistrySite final : public devices::SiteHandler {
 public:
  explicit RegistrySite(std::shared_ptr<site::Handler> site) : site_(std::move(site)) {}
  types::Site GetSite() override { return site_->GetSite(); }
  int64_t MaxNumberOfAddedDevices() override { return site_->MaxNumberOfAddedDevices(); }

 private:
  std::shared_ptr<site::Handler> site_;
};

class RegistryWarranty final : public devices::WarrantyHandler {
 public:
  explicit RegistryWarranty(std::shared_ptr<warranty::Handler> w) : warranty_(std::move(w)) {}
  void RegisterDevices(std::vector<std::string> serials) override { warranty_->RegisterDevices(serials); }

 private:
  std::shared_ptr<warranty::Handler> warranty_;
};

class RegistryPolicies final : public devices::PolicyHandler {
 public:
  explicit RegistryPolicies(const std::shared_ptr<policy::Handler>& engine) : engine_(engine) {}
  void CopySitePoliciesToDevice(const std::string& serial, eventsource::Transaction& tx) override {
    Engine()->CopySitePoliciesToDevice(serial, tx);
  }
  void RemovePoliciesFromDevices(const std::vector<std::string>& serials, eventsource::Transaction& tx) override {
    Engine()->RemovePoliciesFromDevices(serials, tx);
  }

 private:
  std::shared_ptr<policy::Handler> Engine() const {
    auto e = engine_.lock();
    if (!e) throw MustError(Errorf("the policy engine is gone"));
    return e;
  }
  std::weak_ptr<policy::Handler> engine_;
};

class RegistryDiscovery final : public devicemanagement::DiscoveryRegistry {
 public:
  explicit RegistryDiscovery(std::shared_ptr<devices::Handler> r) : registry_(std::move(r)) {}
  Result<void> DiscoverNow(const Context& ctx) override { return registry_->Discover(ctx); }

 private:
  std::shared_ptr<devices::Handler> registry_;
};

}  // namespace

std::shared_ptr<devicemanagement::DiscoveryRegistry> DiscoveryOf(std::shared_ptr<devices::Handler> registry) {
  if (!registry) return nullptr;
  return std::make_shared<RegistryDiscovery>(std::move(registry));
}

std::shared_ptr<observable::Property<bool>> DiscoverDoneOf(const std::shared_ptr<devices::Handler>& registry) {
  if (!registry) return nullptr;
  return {registry, &registry->DiscoverDoneChan()};
}

std::shared_ptr<devices::PolicyHandler> RegistryPoliciesOf(std::shared_ptr<policy::Handler> engine) {
  return std::make_shared<RegistryPolicies>(engine);
}

std::shared_ptr<deviceauth::SiteEventSource> SiteEventsOf(std::shared_ptr<eventsource::Handler> store) {
  return std::make_shared<StoreSiteEvents>(std::move(store));
}

std::shared_ptr<devices::SiteHandler> RegistrySiteOf(std::shared_ptr<site::Handler> site) {
  return std::make_shared<RegistrySite>(std::move(site));
}

std::shared_ptr<devices::WarrantyHandler> RegistryWarrantyOf(std::shared_ptr<warranty::Handler> warranty) {
  if (!warranty) return nullptr;
  return std::make_shared<RegistryWarranty>(std::move(warranty));
}

}  // namespace nw::app
