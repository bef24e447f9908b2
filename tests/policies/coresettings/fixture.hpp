#pragma once
// The core settings over a scripted device transport: a registry over the
// event store whose credential check the test answers, the real parameter
// and account clients on a fake transport, and a fake clock for the waits
// between retries.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "deviceapi/quira/fake.hpp"
#include "deviceapi/quira/param.hpp"
#include "deviceapi/quira/users.hpp"
#include "inventory/devices/quira_device.hpp"
#include "policies/coresettings/handler.hpp"
#include "policies/coresettings/settings_handlers.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"
#include "util/strings.hpp"

namespace cstest {

namespace cs = nw::coresettings;
namespace http = nw::httpclient;
using nw::policy::deviceAdjustStatus;
using nw::policy::deviceCheckStatus;
using nw::types::Device;
using nw::types::Policy;
using nw::types::VexoSettings;

// Reads devices from the event store, as the registry does; the credential
// check answers what the test set (valid when the password is `rootPassword`).
class StoreRegistry : public cs::DeviceRegistry {
 public:
  explicit StoreRegistry(std::shared_ptr<nw::eventsource::Handler> store) : store_(std::move(store)) {}
  std::pair<Device, bool> GetDevice(const std::string& id) override {
    Device d;
    auto tx = store_->MustBegin(false);
    bool found = tx.TryGet(id, &d);
    (void)tx.Rollback();
    return {d, found};
  }
  nw::Result<bool> CheckDeviceCredentials(const nw::Context&, const std::string& user, const std::string& password,
                                          const Device&) override {
    std::lock_guard l(mu);
    checks.push_back(user + ":" + password);
    if (checkError) return nw::Unexpected(*checkError);
    return user == "root" && password == rootPassword;
  }
  nw::quira::Device ToQuiraDevice(const Device& d) override { return nw::devices::ToQuiraDevice(d); }

  std::mutex mu;
  std::string rootPassword = "pass";
  std::optional<nw::Error> checkError;
  std::vector<std::string> checks;

 private:
  std::shared_ptr<nw::eventsource::Handler> store_;
};

class CoreSettingsTest : public nwtest::TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    time = std::make_shared<nwtest::FakeTime>();
    transport = std::make_shared<quiratest::FakeAccessor>();
    auto cgi = nw::quira::cgi::Handler::New(transport, std::make_shared<quiratest::AllowBasic>());
    registry = std::make_shared<StoreRegistry>(store);
    auto params = std::make_shared<cs::cgiHandler>(std::make_shared<nw::quira::param::Handler>(cgi), registry);
    cs::HandlerOptions o;
    o.Time = time;
    core = cs::Handler::New({.events = store,
                             .cgiParamHandler = params,
                             .policies = nullptr,
                             .users = std::make_shared<nw::quira::users::Handler>(cgi),
                             .devices = registry,
                             .options = o});
    for (auto& r : core->Handlers()) handlers[r.handler->String()] = r.handler;
  }

  // A reachable site device reached as `user`.
  Device Dev(const std::string& id, const std::string& user = "root", const std::string& model = "VEXO P7101") {
    Device d;
    d.DeviceID = id;
    d.IP = "10.0.0.9";
    d.PresentationURL = "http://10.0.0.9";
    d.Username = user;
    d.Password = "pass";
    d.ModelName = model;
    d.IsPartOfSite = true;
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    return d;
  }
  void Put(const Device& d) {
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  Device Read(const std::string& id) {
    Device d;
    auto tx = store->MustBegin(false);
    tx.MustGet(id, &d);
    (void)tx.Rollback();
    return d;
  }

  // Device parameters the transport answers from; updates outside
  // `domain` (when given) answer with an error line.
  void ServeParams(std::map<std::string, std::string> initial) {
    {
      std::lock_guard l(paramMu);
      params = std::move(initial);
    }
    transport->SetAnswer([this](const quiratest::Recorded& r) -> nw::Result<http::Response> {
      std::string path = r.Path("http://10.0.0.9/");
      std::lock_guard l(paramMu);
      const std::string list = "vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=";
      if (path.starts_with(list)) {
        std::string name = path.substr(list.size());
        auto it = params.find(name);
        if (it == params.end()) return quiratest::Reply(200, "# Error: Error -1 getting param in group '" + name + "'\n");
        return quiratest::Reply(200, name + "=" + it->second + "\n");
      }
      // The pairs come sorted by name: the parameter's, then "action".
      const std::string update = "vexo-cgi/admin/param.cgi?";
      if (path.starts_with(update) && path.ends_with("&action=update")) {
        std::string pair = path.substr(update.size(), path.size() - update.size() - 14);
        auto eq = pair.find('=');
        std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (refuse.count(name) || !params.count(name))
          return quiratest::Reply(200, "# Error: Error setting 'root." + name + "' to '" + value + "'!\n");
        params[name] = value;
        return quiratest::Reply(200, "OK\n");
      }
      if (path == "vexo-cgi/pwdgrp.cgi") {
        accountChanges.push_back(r.Username + ":" + r.Password + " " + r.Body);
        if (refuseAccounts) return quiratest::Reply(500, "");
        return quiratest::Reply(200, "Modified account root.\n");
      }
      return quiratest::Reply(404, "");
    });
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : transport->Requests()) out.push_back(r.Path("http://10.0.0.9/"));
    return out;
  }

  static Policy With(VexoSettings s) {
    Policy p;
    p.ID = "p1";
    p.Settings = std::move(s);
    return p;
  }
  template <class T>
  static Policy With(std::optional<T> VexoSettings::*field, T v) {
    VexoSettings s;
    s.*field = std::move(v);
    return With(std::move(s));
  }

  // Runs `f` on a thread of its own, advancing the fake clock by `step`
  // whenever it waits, until it ends; the number of waits comes back.
  template <class F>
  int Drive(F f, nw::Nanos step = std::chrono::seconds(1)) {
    std::atomic<bool> done{false};
    auto fut = std::async(std::launch::async, [&] {
      f();
      done = true;
    });
    int waits = 0;
    while (!done) {
      if (time->WaitForTimers(1, std::chrono::milliseconds(20))) {
        time->Advance(step);
        ++waits;
      }
    }
    fut.get();
    return waits;
  }

  nw::policy::CheckResult Check(const std::string& handler, const std::string& id, const Policy& p) {
    nw::policy::CheckResult r;
    lastWaits = Drive([&] { r = handlers.at(handler)->ExecuteCheck(ctx, id, p, nw::policy::trigger::Schedule); });
    return r;
  }
  nw::policy::AdjustResult Adjust(const std::string& handler, const std::string& id, const Policy& p) {
    nw::policy::AdjustResult r;
    lastWaits = Drive([&] { r = handlers.at(handler)->ExecuteAdjust(ctx, id, p, {}, nw::policy::trigger::Schedule); });
    return r;
  }

  const nw::Context ctx = nw::Context::Background();
  std::shared_ptr<nwtest::FakeTime> time;
  std::shared_ptr<quiratest::FakeAccessor> transport;
  std::shared_ptr<StoreRegistry> registry;
  std::shared_ptr<cs::Handler> core;
  std::map<std::string, std::shared_ptr<nw::policy::SettingsHandler>> handlers;
  std::mutex paramMu;
  std::map<std::string, std::string> params;
  std::set<std::string> refuse;
  // The account changes: "login user:password body".
  std::vector<std::string> accountChanges;
  bool refuseAccounts = false;
  int lastWaits = 0;
};

}  // namespace cstest
