#pragma once
// What the system log records of each change: the entries of one stored
// change or one proxy change, in the order they are to be appended. Pure
// functions of the change; the handler appends what they give.

#include <string>
#include <vector>

#include "host/httpproxy/handler.hpp"
#include "storage/eventsource/event.hpp"
#include "storage/types/logentry.hpp"

namespace nw::systemlog {

// One entry with every field this subsystem sets.
types::LogEntry MakeEntry(types::LogEntryWhy why, types::LogLevel level, std::string entityType,
                          types::LogEntryWho who, types::LogEntryWhat what, TimePoint when);

// The three forms of Who: the nodeward itself, a user, nobody.
inline types::LogEntryWho WhoSystem() { return {.UserID = "", .System = true, .Device = ""}; }
inline types::LogEntryWho WhoUser(std::string userID) { return {.UserID = std::move(userID), .System = false, .Device = ""}; }
inline types::LogEntryWho WhoNone() { return {}; }

// A "Device" change: found, added to or removed from the site, online or
// offline, a new address, a firmware deployment state, an app deployment
// completed or failed. A record of another type raises.
std::vector<types::LogEntry> handleDevice(const eventsource::Event& ev);

// A "Policy" change: created, deleted, changed, applied to or removed from
// the site, added to or removed from devices; nothing for hidden policies.
std::vector<types::LogEntry> handlePolicy(const eventsource::Event& ev);

// A "Site" update: provisioned, connected or disconnected, edited, a new
// program version, the device limit reached, scan ranges, remote access.
// Created and deleted sites write nothing; a record of another type raises.
std::vector<types::LogEntry> handleSite(const eventsource::Event& ev);

// A change of the proxy setting: one entry, passwords masked.
types::LogEntry proxyUpdateEvent(const httpproxy::ProxyEvent& ev);

}  // namespace nw::systemlog
