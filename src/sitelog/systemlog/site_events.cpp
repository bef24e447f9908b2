// The entries of a site update and of a proxy change, and the one maker of
// entries.

#include "record/fields.hpp"
#include "sitelog/systemlog/translate.hpp"
#include "storage/types/site.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::systemlog {

using types::LogEntry;
using types::LogEntryWhat;
using types::LogEntryWhy;
using types::LogLevel;
using types::Site;

// ID and Version are left alone here, as Append resets both before the store numbers the entry.
LogEntry MakeEntry(LogEntryWhy why, LogLevel level, std::string entityType, types::LogEntryWho who,
                   LogEntryWhat what, TimePoint when) {
  LogEntry e;
  e.EntityTypeName = std::move(entityType);
  e.Level = level;
  e.Why = why;
  e.What = std::move(what);
  e.Who = std::move(who);
  e.When = when;
  return e;
}

namespace {

// The names of the scan ranges in list order, joined by ";".
std::string RangeNames(const std::optional<std::vector<types::IPRanges>>& ranges) {
  // An absent list and an empty one both give an empty text. The separator goes before each name
  // but the first, so "lan" and "lab" give "lan;lab".
  std::string out;
  if (!ranges) return out;
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (i) out += ';';
    out += (*ranges)[i].Name;
  }
  return out;
}

// Turns one site update into entries. updated() compares the two records and decides what to
// report; the other methods word one kind of entry each and pass it to add(). It holds only
// references, so the event, both records and the output list must outlive it.
struct siteChange {
  const eventsource::Event& ev;
  const Site& old;
  const Site& now;
  std::vector<LogEntry>& out;

  // Each entry takes the time and entity type of the change itself, so all entries of one update
  // carry the same time, however late they are appended.
  void add(LogEntryWhy why, LogLevel level, types::LogEntryWho who, LogEntryWhat what) {
    out.push_back(MakeEntry(why, level, ev.EntityTypeName, std::move(who), std::move(what), ev.Timestamp));
  }

  void siteProvisionedEvent() {
    add(LogEntryWhy::SITE_PROVISIONED, LogLevel::INFO, WhoNone(),
        {{"siteId", now.ID}, {"organizationId", types::String(now.OrganizationID)}});
  }
  void siteConnectedToCloudEvent() {
    add(LogEntryWhy::USER_CONNECTED_SITE_TO_CLOUD, LogLevel::INFO, WhoNone(), {{"siteId", now.ID}});
  }
  void siteDisconnectedFromCloudEvent() {
    add(LogEntryWhy::USER_DISCONNECTED_SITE_FROM_CLOUD, LogLevel::INFO, WhoNone(), {{"siteId", now.ID}});
  }
  // A comment and a name changed together make one entry. What holds the old and new value only of
  // the field that changed, so a reader of the entry must allow for missing keys.
  void siteConfigurationUpdatedEvent(bool comment, bool name) {
    LogEntryWhat what{{"siteId", now.ID}};
    if (comment) {
      what["oldComment"] = types::String(old.Comment);
      what["newComment"] = types::String(now.Comment);
    }
    if (name) {
      what["oldName"] = types::String(old.Name);
      what["newName"] = types::String(now.Name);
    }
    add(LogEntryWhy::SITE_CONFIGURATION_EDITED, LogLevel::INFO, WhoNone(), std::move(what));
  }
  void siteVersionUpdate() {
    add(LogEntryWhy::NODEWARD_UPDATE_SUCCEEDED, LogLevel::INFO, WhoSystem(),
        {{"oldVersion", types::String(old.SiteVersion)}, {"newVersion", types::String(now.SiteVersion)}});
  }
  void deviceMaxTotalEvent() { add(LogEntryWhy::SITE_MAX_COUNT_DISCOVERED_DEVICES, LogLevel::ERROR, WhoSystem(), {}); }
  void ipRangesUpdateEvent() {
    add(LogEntryWhy::SITE_SCAN_RANGES_CHANGED, LogLevel::INFO, WhoNone(),
        {{"siteId", now.ID}, {"oldScanRanges", RangeNames(old.IPRanges)}, {"newScanRanges", RangeNames(now.IPRanges)}});
  }
  void remoteAccessUpdateEvent() {
    using types::RemoteAccessStatus;
    // A first status, or one that went away, records nothing.
    if (!old.RemoteAccessStatus || !now.RemoteAccessStatus) return;
    // Only a move into or out of Disabled is recorded; a change between two other statuses matches
    // neither branch. The first branch looks at the new status alone and relies on updated()
    // having found a difference: with Disabled on both sides it would record a disabling that did
    // not happen.
    if (*now.RemoteAccessStatus == RemoteAccessStatus::Disabled)
      add(LogEntryWhy::SITE_REMOTE_ACCESS_DISABLED, LogLevel::INFO, WhoNone(), {});
    else if (*old.RemoteAccessStatus == RemoteAccessStatus::Disabled)
      add(LogEntryWhy::SITE_REMOTE_ACCESS_ENABLED, LogLevel::INFO, WhoNone(), {});
  }

  // The checks are independent, so one update can give several entries, and their order here is
  // the order in which the entries are returned.
  void updated() {
    // A value that went away (which the store's merging writes never do)
    // records nothing.
    if (!record::EqualValues(old.OrganizationID, now.OrganizationID) && now.OrganizationID) siteProvisionedEvent();
    // Three cases: true is a connect, a present false is a disconnect, and an absent value falls
    // through both branches.
    if (!record::EqualValues(old.Connected, now.Connected)) {
      if (types::IsTrue(now.Connected))
        siteConnectedToCloudEvent();
      else if (now.Connected)
        siteDisconnectedFromCloudEvent();
    }
    const bool comment = !record::EqualValues(old.Comment, now.Comment);
    const bool name = !record::EqualValues(old.Name, now.Name);
    if (comment || name) siteConfigurationUpdatedEvent(comment, name);
    // Both versions must be present, so the first version a site record receives is not reported
    // as an update.
    if (old.SiteVersion && now.SiteVersion && *old.SiteVersion != *now.SiteVersion) siteVersionUpdate();
    // Only the change to true is reported. A record that stays at true does not repeat the entry,
    // and a fall back to false is silent.
    if (!record::EqualValues(old.MaxTotalDevicesReached, now.MaxTotalDevicesReached) &&
        types::IsTrue(now.MaxTotalDevicesReached))
      deviceMaxTotalEvent();
    if (!record::EqualValues(old.IPRanges, now.IPRanges)) ipRangesUpdateEvent();
    if (!record::EqualValues(old.RemoteAccessStatus, now.RemoteAccessStatus)) remoteAccessUpdateEvent();
  }
};

// The URL with the password of its user information masked; empty when
// absent.
std::string ProxyText(const std::optional<std::string>& url) { return url ? RedactURL(*url) : std::string(); }

}  // namespace

// The records are checked before the operation, so a change without a site record on both sides
// raises even when its operation would give no entries.
std::vector<LogEntry> handleSite(const eventsource::Event& ev) {
  const Site* old = ev.BeforeAs<Site>();
  const Site* now = ev.AfterAs<Site>();
  if (!old || !now) Raise("a %s change that holds no site records", ev.EntityTypeName);
  std::vector<LogEntry> out;
  if (ev.EventOperation != eventsource::eventOperation::Updated) return out;
  siteChange{ev, *old, *now, out}.updated();
  return out;
}

// The entity type is a fixed name, as this is a proxy event and not a change of a stored record.
// An absent URL becomes an empty text, so a first proxy reads as a change from "" to the masked
// URL.
LogEntry proxyUpdateEvent(const httpproxy::ProxyEvent& ev) {
  return MakeEntry(LogEntryWhy::SITE_PROXY_CHANGED, LogLevel::INFO, "httpproxy", WhoNone(),
                   {{"oldProxy", ProxyText(ev.OldProxyURL)}, {"newProxy", ProxyText(ev.NewProxyURL)}}, ev.Timestamp);
}

}  // namespace nw::systemlog
