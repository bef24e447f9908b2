#pragma once
// The on-device app's handler over a real event store and the real policy
// engine, a registry over the store, a recording installer, and the fake
// clock moved on whenever the provisioning pauses.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inventory/devicemodel/pauses.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "policies/policy/engine_fixture.hpp"
#include "remote/remoteaccess/device.hpp"

namespace nwtest {

// The registry's three operations over the event store.
class StoreRegistry final : public nw::remoteaccess::DeviceRegistry {
 public:
  explicit StoreRegistry(std::shared_ptr<nw::eventsource::Handler> es) : es_(std::move(es)) {}
  std::pair<Device, bool> GetDevice(const std::string& serial) override {
    auto tx = es_->MustBegin(false);
    Device d;
    bool found = tx.TryGet(serial, &d);
    nw::Must(tx.Rollback());
    return {d, found};
  }
  nw::Result<void> UpdateDevice(const Device& d) override {
    ++updates;
    auto tx = es_->MustBegin(true);
    if (auto r = tx.Put(d); !r) {
      (void)tx.Rollback();
      return r;
    }
    return tx.Commit();
  }
  nw::quira::Device ToQuiraDevice(const Device& d) override { return nw::devices::ToQuiraDevice(d); }
  std::atomic<int> updates{0};

 private:
  std::shared_ptr<nw::eventsource::Handler> es_;
};

class RecordingInstaller final : public nw::remoteaccess::WebRTCInstaller {
 public:
  nw::Result<void> InstallWebRTC(const std::string& policyID, const Device& d) override {
    std::lock_guard l(mu);
    calls.push_back(policyID + " " + d.DeviceID);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

struct EnginePolicies final : nw::remoteaccess::DevicePolicies {
  explicit EnginePolicies(std::shared_ptr<nw::policy::Handler> e) : e(std::move(e)) {}
  std::optional<Policy> Get(const std::string& id) override { return e->Get(id); }
  std::optional<Policy> GetWithTX(nw::eventsource::Transaction& tx, const std::string& id) override {
    return e->GetWithTX(tx, id);
  }
  nw::Result<void> AddDeviceConnections(nw::eventsource::Transaction& tx, const std::string& p,
                                        const std::vector<std::string>& ids, bool ignore) override {
    auto r = e->AddDeviceConnections(tx, p, ids, ignore);
    if (!r) return nw::Unexpected(r.error());
    return {};
  }
  nw::Result<void> RemoveDeviceConnection(const std::string& p, const std::vector<std::string>& ids) override {
    return e->RemoveDeviceConnection(p, ids);
  }
  void CheckPolicies(const std::vector<std::string>& p, const std::vector<std::string>& d,
                     const nw::Context& ctx) override {
    e->CheckPolicies(p, d, ctx);
  }
  std::shared_ptr<nw::policy::Handler> e;
};

inline constexpr const char* kSignaling = "wss://signaling.example.test";
inline const std::string kAppPolicyID(nw::remoteaccess::kWebRTCPolicyID);

class DeviceAppBase : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Make();
    registry = std::make_shared<StoreRegistry>(store);
    installer = std::make_shared<RecordingInstaller>();
    site.ID = "site-1";
    site.OrganizationID = "org-1";
  }

  std::shared_ptr<nw::remoteaccess::DeviceHandler> NewHandler(
      std::shared_ptr<const nw::quira::cgi::CgiHandler> cgi,
      std::shared_ptr<nw::remoteaccess::DeviceRegistry> devices = nullptr) {
    return nw::remoteaccess::DeviceHandler::New({.events = store,
                                                 .policies = std::make_shared<EnginePolicies>(engine),
                                                 .devices = devices ? devices : registry,
                                                 .cgi = std::move(cgi),
                                                 .installer = installer,
                                                 .site = site,
                                                 .cloudEnv = "prod",
                                                 .signalingServer = kSignaling},
                                                {.Clock = time});
  }
  // The whole record as given (a merge would keep what `d` leaves out).
  void PutDevice(Device d) {
    auto tx = store->MustBegin(true);
    Device stored;
    if (tx.TryGet(d.DeviceID, &stored)) {
      d.Version = stored.Version;
      nw::Must(tx.ReplaceOptimistic(d));
    } else {
      tx.MustPut(d);
    }
    tx.MustCommit();
  }
  Device Stored(const std::string& serial) { return registry->GetDevice(serial).first; }
  std::optional<Policy> AppPolicy() { return engine->Get(kAppPolicyID); }
  static nw::types::DeviceRemoteAccessStatusAndConfig Config(const std::string& target,
                                                             std::optional<bool> autoupdate = std::nullopt) {
    nw::types::DeviceRemoteAccessStatusAndConfig c;
    c.RemoteAccessID = target;
    c.Status = nw::types::RemoteAccessStatus::EnabledOffline;
    c.AccessPermissions = nw::types::DeviceRemoteAccessPermissions{.Video = true, .Audio = false, .HTTPTunneling = true};
    c.AutoupdateUvro = autoupdate;
    return c;
  }
  // Runs `f` on a thread of its own, moving the clock on by a pause
  // whenever it waits; the number of pauses.
  int Drive(const std::function<void()>& f) { return EndEveryPause(*time, f, std::chrono::seconds(10)); }
  size_t Count(nw::log::LogLevel level, const std::string& part) { return logs.Find(level, part).size(); }

  nw::types::Site site;
  std::shared_ptr<StoreRegistry> registry;
  std::shared_ptr<RecordingInstaller> installer;
  LogCapture logs;
};

}  // namespace nwtest
