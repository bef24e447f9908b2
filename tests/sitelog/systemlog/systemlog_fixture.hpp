#pragma once
// The system log over a real event store on a temporary database, with the
// site record as the site handler writes it, a real proxy holder, a fake
// clock, and a follower of the stored entries: changes are committed, then a
// fence (a policy created with a known ID) whose entry marks that the
// processing thread has handled everything before it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sitelog/systemlog/handler.hpp"
#include "sitelog/systemlog/translate.hpp"
#include "storage/types/device.hpp"
#include "storage/types/logentry.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/site.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nwtest {

using nw::types::Device;
using nw::types::LogEntry;
using nw::types::LogEntryWhy;
using nw::types::LogLevel;
using nw::types::Policy;
using nw::types::Site;

inline constexpr const char* kSiteID = "8f0c2a3e-1d4b-4c5a-9e6f-7a8b9c0d1e2f";

// An entry as the tests compare it: kind, level, entity type name, who
// ("system", "user:<id>" or "none") and What.
struct Row {
  int kind = -1;
  int level = -1;
  std::string entity;
  std::string who;
  std::map<std::string, std::string> what;
  bool operator==(const Row&) const = default;
};

inline void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.kind << " " << r.level << " " << r.entity << " " << r.who << " {";
  for (const auto& [k, v] : r.what) *os << k << ":" << v << " ";
  *os << "}}";
}

inline Row ToRow(const LogEntry& e) {
  Row r;
  r.kind = e.Why ? static_cast<int>(*e.Why) : -1;
  r.level = e.Level ? static_cast<int>(*e.Level) : -1;
  r.entity = e.EntityTypeName.value_or("<absent>");
  if (!e.Who)
    r.who = "<absent>";
  else if (e.Who->System && e.Who->UserID.empty() && e.Who->Device.empty())
    r.who = "system";
  else if (!e.Who->System && !e.Who->UserID.empty() && e.Who->Device.empty())
    r.who = "user:" + e.Who->UserID;
  else if (!e.Who->System && e.Who->UserID.empty() && e.Who->Device.empty())
    r.who = "none";
  else
    r.who = "<mixed>";
  if (e.What) r.what = *e.What;
  return r;
}

constexpr int INFO = static_cast<int>(LogLevel::INFO);
constexpr int WARNING = static_cast<int>(LogLevel::WARNING);
constexpr int ERROR = static_cast<int>(LogLevel::ERROR);

class SystemLogTest : public TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(v);
    ::unsetenv(nw::systemlog::kMaxEntriesVariable);
    cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", {}, dir.path);
    proxy = nw::httpproxy::Handler::New(cfg);
    time = std::make_shared<FakeTime>();
    Site s;
    s.ID = kSiteID;
    s.Name = "Main office";
    Commit(s);
    entries = store->ObserveRealtime<LogEntry>();
  }
  void TearDown() override {
    if (handler) (void)handler->Stop();
    handler.reset();
  }

  void Start(nw::systemlog::HandlerOptions o = {}) {
    o.Time = time;
    handler = nw::systemlog::Handler::New(store, kSiteID, proxy, o);
    ASSERT_TRUE(handler->Start(nw::Context::Background()));
  }

  template <class... R>
  void Commit(const R&... r) {
    auto tx = store->MustBegin(true);
    tx.MustPut(r...);
    tx.MustCommit();
  }

  // The next stored entry, waiting at most 10 s.
  std::optional<LogEntry> NextEntry() {
    for (;;) {
      if (!entries.HasNext() && !entries.WaitChangeFor(std::chrono::seconds(10))) return std::nullopt;
      const auto& ev = entries.Next();
      if (ev.EventOperation != nw::eventsource::eventOperation::Created) continue;
      return *ev.AfterAs<LogEntry>();
    }
  }

  // The entries stored since the last fence, in the order they were
  // appended; a fence of its own marks their end.
  std::vector<LogEntry> Fence() {
    Policy p;
    p.ID = "fence-" + std::to_string(++fences);
    p.Name = "fence";
    p.Settings = nw::types::VexoSettings{};
    p.DeviceConnections.emplace();
    Commit(p);
    std::vector<LogEntry> out;
    while (auto e = NextEntry()) {
      if (e->What && e->What->count("policyId") && e->What->at("policyId") == p.ID) return out;
      out.push_back(*e);
    }
    ADD_FAILURE() << "the fence " << p.ID << " never came";
    return out;
  }
  std::vector<Row> FenceRows() {
    std::vector<Row> rows;
    for (const auto& e : Fence()) rows.push_back(ToRow(e));
    return rows;
  }

  Site ReadSite() {
    Site s;
    auto tx = store->MustBegin(false);
    tx.MustGet(kSiteID, &s);
    tx.MustRollback();
    return s;
  }

  std::shared_ptr<nw::config::Handler> cfg;
  std::shared_ptr<nw::httpproxy::Handler> proxy;
  std::shared_ptr<FakeTime> time;
  std::shared_ptr<nw::systemlog::Handler> handler;
  nw::eventsource::EventStream entries;
  int fences = 0;
};

}  // namespace nwtest
