#pragma once
// Shared by the device registry tests: device records to start from, fakes
// of the site, warranty and policy components, and a registry over a real
// event store in a temporary folder.

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inventory/devices/handler.hpp"
#include "inventory/devices/interfaces.hpp"
#include "inventory/devices/repository.hpp"
#include "storage/types/store_fixture.hpp"

namespace nwtest {

// A wall time given in UTC, or in the process's zone when `local`.
inline nw::TimePoint WallTime(int y, int mon, int d, int h, int min, bool local = false) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = min;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(local ? std::mktime(&t) : timegm(&t));
}

// A wall time given in UTC.
inline nw::TimePoint Utc(int y, int mon, int d, int h, int min) { return WallTime(y, mon, d, h, min); }

// Sets the process's zone (TZ) for the scope.
struct ScopedZone {
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;
  std::optional<std::string> saved;
};

inline nw::types::Device Dev(const std::string& serial, const std::string& ip = "10.0.0.5") {
  nw::types::Device d;
  d.DeviceID = serial;
  d.IP = ip;
  d.PresentationURL = "http://" + ip + "/";
  return d;
}

inline nw::types::DeviceWithModel WithModel(nw::types::Device d) {
  nw::types::DeviceWithModel w;
  w.Device = std::move(d);
  return w;
}

class FakeSite : public nw::devices::SiteHandler {
 public:
  nw::types::Site GetSite() override {
    std::lock_guard l(mu);
    return site;
  }
  int64_t MaxNumberOfAddedDevices() override { return max; }
  std::mutex mu;
  nw::types::Site site;
  int64_t max = 1000;
};

class FakeWarranty : public nw::devices::WarrantyHandler {
 public:
  void RegisterDevices(std::vector<std::string> serials) override {
    std::lock_guard l(mu);
    registered.push_back(std::move(serials));
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> registered;
};

class FakeAuthObserver : public nw::deviceauth::IAuthenticationObserver {
 public:
  explicit FakeAuthObserver(bool basic = false) : basic(basic) {}
  void AddChangeCallback(std::function<void(bool)>) override {}
  bool IsBasicAllowed() const override { return basic; }
  std::atomic<bool> basic;
};

// Does what the policy engine does to the stored policies, and records the
// calls: a site policy gains a pending connection of the added device, and
// every policy loses the connections of removed devices.
class FakePolicy : public nw::devices::PolicyHandler {
 public:
  void CopySitePoliciesToDevice(const std::string& serial, nw::eventsource::Transaction& tx) override {
    copied.push_back(serial);
    for (auto& [id, p] : tx.MustValueMap<nw::types::Policy>()) {
      if (!p.SiteConnection || p.HasDeviceConnection(serial)) continue;
      if (!p.DeviceConnections) p.DeviceConnections.emplace();
      p.DeviceConnections->push_back(Conn(serial));
      tx.MustPut(p);
    }
  }
  void RemovePoliciesFromDevices(const std::vector<std::string>& serials, nw::eventsource::Transaction& tx) override {
    removed.push_back(serials);
    for (auto& [id, p] : tx.MustValueMap<nw::types::Policy>()) {
      if (!p.DeviceConnections) continue;
      auto before = p.DeviceConnections->size();
      std::erase_if(*p.DeviceConnections, [&](const nw::types::DevicePolicyConnection& c) {
        return std::find(serials.begin(), serials.end(), c.DeviceID) != serials.end();
      });
      if (p.DeviceConnections->size() != before) tx.MustPut(p);
    }
  }
  std::vector<std::string> copied;
  std::vector<std::vector<std::string>> removed;
};

// An event store with the domain types, a repository and a registry.
class RegistryStore : public TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    policy = std::make_shared<FakePolicy>();
    site = std::make_shared<FakeSite>();
    repo = std::make_shared<nw::devices::repositoryHandler>(store, policy);
    nw::devices::HandlerDeps deps;
    deps.database = db;
    deps.eventSource = store;
    deps.deviceRepository = repo;
    deps.siteHandler = site;
    deps.authenticationObserver = auth;
    registry = nw::devices::Handler::New(std::move(deps));
  }

  template <class... R>
  void Put(const R&... records) {
    auto tx = store->MustBegin(true);
    tx.MustPut(records...);
    tx.MustCommit();
  }
  template <class R>
  R Read(const std::string& key) {
    R out;
    auto tx = store->MustBegin(false);
    tx.MustGet(key, &out);
    return out;
  }

  std::shared_ptr<FakePolicy> policy;
  std::shared_ptr<FakeSite> site;
  std::shared_ptr<FakeAuthObserver> auth = std::make_shared<FakeAuthObserver>();
  std::shared_ptr<nw::devices::repositoryHandler> repo;
  std::shared_ptr<nw::devices::Handler> registry;
};

}  // namespace nwtest
