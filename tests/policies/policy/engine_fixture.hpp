/*
 * Runs the policy engine against a real event store while the test controls time, configuration
 * and settings handlers. SetUp prepares the store, clock and config; a test then stores its
 * records, calls Make, registers handlers and, if jobs should run, starts the engine. Registration
 * has to come before the start, because the engine refuses later handlers. The clock is shared
 * with the engine, so advancing it is what lets debounces and periods pass.
 */
#pragma once
// An event store with the domain types, a fake clock, fake settings
// handlers, and builders of devices and policies for the engine's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/types/store_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_time.hpp"
#include "support/policy_testing.hpp"
#include "support/support.hpp"

namespace nwtest {

namespace vs = nw::types::vexosettings;
using nw::policy::testing::FakeHandler;
using nw::policy::testing::Probe;
using nw::types::Device;
using nw::types::Policy;
using nw::types::PolicyStatus;

// With the list left empty no serial number is recognised; a test adds those it needs.
struct FakeConfig : nw::policy::nodewardConfig {
  std::vector<std::string> serials;
  bool IsNodewardSerialNumber(const std::string& s) const override {
    return std::find(serials.begin(), serials.end(), s) != serials.end();
  }
};

// Left out, recheck is an empty function, so no device change triggers an extra check.
inline nw::policy::SettingsHandlerOptions Opts(uint32_t max, bool categories = false,
                                              nw::policy::TriggerCondition recheck = {}) {
  nw::policy::SettingsHandlerOptions o;
  o.MaxParallelJobs = max;
  o.UtilizePolicyExecutionCategories = categories;
  o.ExtraTriggerCondition = std::move(recheck);
  return o;
}

class EngineTest : public TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    time = std::make_shared<FakeTime>();
    config = std::make_shared<FakeConfig>();
  }
  void TearDown() override {
    // The engine is stopped before it is released, so its jobs end first. A test may have stopped
    // it already; a second Stop does nothing.
    if (engine) (void)engine->Stop();
    engine.reset();
  }

  std::shared_ptr<nw::policy::Handler> Make(nw::policy::HandlerOptions o = {}) {
    // Replaces any clock in the given options, so an engine made here runs on the fixture's time.
    o.Time = time;
    engine = nw::policy::Handler::New(store, nullptr, nullptr, config, "quaybox", o);
    return engine;
  }
  // For tests that call Handler::New themselves and still need the fake clock.
  nw::policy::HandlerOptions Options() {
    nw::policy::HandlerOptions o;
    o.Time = time;
    return o;
  }
  // Waits for `pred`, moving the clock on by the debounce (3 s) whenever
  // nothing happens for a while: jobs that wait for a wake-up get one.
  template <class P>
  bool Settle(P pred) {
    // At most 20 rounds of 300 ms, about 6 s of real waiting, in which the fake clock moves up to
    // 60 s.
    for (int i = 0; i < 20; ++i) {
      if (Eventually(pred, std::chrono::milliseconds(300))) return true;
      time->Advance(std::chrono::seconds(3));
    }
    // One last look, since the final advance may have made the condition true.
    return pred();
  }
  std::shared_ptr<FakeHandler> Register(const nw::types::VexoSettingsEnum& s, uint32_t max = 10) {
    auto h = std::make_shared<FakeHandler>(s, max);
    // The template names the one kind this handler serves; a second call for the same kind panics.
    engine->RegisterHandler(h, nw::policy::testing::Template(s));
    return h;
  }

  // A reachable site device with working credentials.
  static Device Dev(const std::string& id, bool site = true, const char* hw = "7A1.1") {
    Device d;
    d.DeviceID = id;
    d.IP = "10.0.0.1";
    d.PresentationURL = "http://10.0.0.1/";
    d.HardwareID = hw;
    d.IsPartOfSite = site;
    d.IsSupported = true;
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    return d;
  }
  template <class R>
  void Put(const R& r) {
    // Each call commits its own transaction, so a running engine sees every Put as a separate
    // change.
    auto tx = store->MustBegin(true);
    tx.MustPut(r);
    tx.MustCommit();
  }
  // Stores the whole record (absent fields become absent).
  template <class R>
  void Overwrite(R r, const std::string& key) {
    auto tx = store->MustBegin(true);
    R stored;
    // Takes over the stored version so that the optimistic replace does not see a conflict; a
    // record not yet stored keeps its own.
    if (tx.TryGet(key, &stored)) r.Version = stored.Version;
    nw::Must(tx.ReplaceOptimistic(r));
    tx.MustCommit();
  }
  template <class R>
  R Read(const std::string& key) {
    R out;
    auto tx = store->MustBegin(false);
    tx.MustGet(key, &out);
    nw::Must(tx.Rollback());
    return out;
  }

  // A stored policy with the settings set and Pending connections.
  Policy Pol(const std::string& id, std::vector<nw::types::VexoSettingsEnum> settings,
             std::vector<std::string> devices) {
    // Only builds the record; the caller stores it with Put or passes it to the API.
    Policy p;
    p.ID = id;
    p.Name = "policy " + id;
    p.Settings = nw::types::VexoSettings{};
    for (const auto& s : settings)
      for (const auto& f : nw::record::DescribeRecord<nw::types::VexoSettings>().fields)
        if (f.name == s.str()) f.type->emplace(f.In(&*p.Settings));
    // The list is present even without devices, so callers can dereference it.
    p.DeviceConnections = std::vector<nw::types::DevicePolicyConnection>{};
    for (const auto& d : devices) p.DeviceConnections->push_back(Conn(d));
    return p;
  }
  nw::types::DevicePolicyConnection Connection(const std::string& policyID, const std::string& deviceID) {
    auto p = Read<Policy>(policyID);
    for (const auto& c : *p.DeviceConnections)
      if (c.DeviceID == deviceID) return c;
    // Records the failure without ending the test, and the caller goes on with a default
    // connection.
    ADD_FAILURE() << "no connection " << deviceID << " in " << policyID;
    return {};
  }
  PolicyStatus StatusOf(const std::string& policyID, const std::string& deviceID) {
    return Connection(policyID, deviceID).Status;
  }

  std::shared_ptr<FakeTime> time;
  std::shared_ptr<FakeConfig> config;
  // Null until Make is called, which TearDown allows for.
  std::shared_ptr<nw::policy::Handler> engine;
};

}  // namespace nwtest
