// The entries of a policy change. Hidden policies never show.

#include "record/fields.hpp"
#include "sitelog/systemlog/translate.hpp"
#include "storage/types/policy.hpp"
#include "util/format.hpp"

namespace nw::systemlog {

using types::LogEntry;
using types::LogEntryWhat;
using types::LogEntryWhy;
using types::Policy;

namespace {

struct policyChange {
  const eventsource::Event& ev;
  const Policy& old;
  const Policy& now;
  std::vector<LogEntry>& out;

  // "policyId" and "policyName" of `p`, with `extra` keys.
  void add(LogEntryWhy why, const Policy& p, LogEntryWhat extra = {}) {
    extra["policyId"] = p.ID;
    extra["policyName"] = p.PolicyName();
    out.push_back(MakeEntry(why, types::LogLevel::INFO, ev.EntityTypeName, WhoNone(), std::move(extra), ev.Timestamp));
  }

  void policyCreatedEvent() { add(LogEntryWhy::POLICY_CREATED, now); }
  void policyDeletedEvent() { add(LogEntryWhy::POLICY_DELETED, old); }
  void policyChangedEvent(bool renamed) {
    LogEntryWhat names;
    if (renamed) names = {{"oldPolicyName", old.PolicyName()}, {"newPolicyName", now.PolicyName()}};
    add(LogEntryWhy::POLICY_CHANGED, now, std::move(names));
  }
  void policyAppliedToSiteEvent() { add(LogEntryWhy::POLICY_APPLIED_TO_SITE, now); }
  void policyRemovedFromSiteEvent() { add(LogEntryWhy::POLICY_REMOVED_FROM_SITE, now); }
  void policyRemovedFromDevicesEvent(size_t count) {
    add(LogEntryWhy::POLICY_REMOVED_FROM_DEVICES, now, {{"count", std::to_string(count)}});
  }
  void policyAddedToDevicesEvent(size_t count) {
    add(LogEntryWhy::POLICY_ADDED_TO_DEVICES, now, {{"count", std::to_string(count)}});
  }

  void updated() {
    const bool renamed = old.PolicyName() != now.PolicyName();
    if (renamed || !record::EqualValues(old.Settings, now.Settings)) policyChangedEvent(renamed);
    if (!record::EqualValues(old.SiteConnection, now.SiteConnection)) {
      if (now.SiteConnection)
        policyAppliedToSiteEvent();
      else
        policyRemovedFromSiteEvent();
    }
    if (record::EqualValues(old.DeviceConnections, now.DeviceConnections)) return;
    const size_t before = old.NbrConnectedDevices(), after = now.NbrConnectedDevices();
    if (after < before)
      policyRemovedFromDevicesEvent(before - after);
    else if (before < after)
      policyAddedToDevicesEvent(after - before);
    // The same number: connections changed in content only.
  }
};

}  // namespace

std::vector<LogEntry> handlePolicy(const eventsource::Event& ev) {
  const Policy* old = ev.BeforeAs<Policy>();
  const Policy* now = ev.AfterAs<Policy>();
  if (!old || !now) Raise("a %s change that holds no policy records", ev.EntityTypeName);
  std::vector<LogEntry> out;
  if (types::IsTrue(old->Hidden) || types::IsTrue(now->Hidden)) return out;
  policyChange c{ev, *old, *now, out};
  switch (ev.EventOperation) {
    case eventsource::eventOperation::Created:
      c.policyCreatedEvent();
      break;
    case eventsource::eventOperation::Deleted:
      c.policyDeletedEvent();
      break;
    case eventsource::eventOperation::Updated:
      c.updated();
      break;
  }
  return out;
}

}  // namespace nw::systemlog
