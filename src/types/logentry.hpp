#pragma once
// The system-log entry record, and the two input checks of the domain layer:
// the serial-number pattern and the IP-address test.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "record/fields.hpp"
#include "util/timeutil.hpp"

namespace nw::types {

// How serious an entry is.
enum class LogLevel : int { ERROR = 0, WARNING = 1, INFO = 2 };
std::string_view EnumName(LogLevel l);  // "ERROR", "WARNING", "INFO"; "UNKNOWN" for others
std::optional<LogLevel> ParseLogLevel(std::string_view name);

// What happened; the names are those the API reports.
enum class LogEntryWhy : int {
  DEVICE_DISCOVERED = 0,
  DEVICE_ONLINE = 1,
  DEVICE_OFFLINE = 2,
  DEVICE_ADDED_TO_SITE = 3,
  DEVICE_REMOVED_FROM_SITE = 4,
  SITE_PROVISIONED = 5,
  DEVICE_CHANGED_IP = 6,
  SITE_UNPROVISIONED = 7,
  POLICY_CREATED = 8,
  POLICY_DELETED = 9,
  POLICY_CHANGED = 10,
  POLICY_APPLIED_TO_SITE = 11,
  POLICY_REMOVED_FROM_SITE = 12,
  POLICY_REMOVED_FROM_DEVICES = 13,
  POLICY_ADDED_TO_DEVICES = 14,
  USER_CONNECTED_SITE_TO_CLOUD = 15,
  USER_DISCONNECTED_SITE_FROM_CLOUD = 16,
  SITE_CONFIGURATION_EDITED = 17,
  USER_DETACHED_FROM_NW = 18,
  USER_ATTACHED_TO_NW = 19,
  NODEWARD_UPDATE_SUCCEEDED = 20,
  NODEWARD_UPDATE_FAILED = 21,
  FIRMWARE_DEPLOY_STATE_CHANGED = 22,
  APPLICATION_DEPLOYMENT_COMPLETED = 23,
  APPLICATION_DEPLOYMENT_FAILED = 24,
  SITE_MAX_COUNT_DISCOVERED_DEVICES = 25,
  SITE_PROXY_CHANGED = 26,
  SITE_UPDATE_TRACK_CHANGED = 27,
  SITE_SCAN_RANGES_CHANGED = 28,
  SITE_REMOTE_ACCESS_DISABLED = 29,
  SITE_REMOTE_ACCESS_ENABLED = 30,
  DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS = 31,
};
inline constexpr int kLogEntryWhyCount = 32;
std::string_view EnumName(LogEntryWhy w);  // the name above; "UNKNOWN" for other numbers
std::optional<LogEntryWhy> ParseLogEntryWhy(std::string_view name);

// Details of an entry.
using LogEntryWhat = std::map<std::string, std::string>;

// Who caused an entry.
struct LogEntryWho {
  std::string UserID;  // empty when no user
  bool System = false;  // the nodeward itself
  std::string Device;   // empty when no device

  static constexpr std::string_view kTypeName = "LogEntryWho";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("UserID", &LogEntryWho::UserID), F("System", &LogEntryWho::System),
                      F("Device", &LogEntryWho::Device)};
  }
};

// One entry of the site's system log; the store gives it its ID.
struct LogEntry {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> EntityTypeName;
  std::optional<LogLevel> Level;
  std::optional<LogEntryWhy> Why;
  std::optional<LogEntryWhat> What;
  std::optional<LogEntryWho> Who;
  std::optional<TimePoint> When;

  // The nodeward itself caused the entry.
  bool SystemEntry() const { return Who && Who->System; }

  static constexpr std::string_view kTypeName = "LogEntry";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("ID", &LogEntry::ID, "key,autoincrement"),
                      F("Version", &LogEntry::Version, "version"),
                      F("EntityTypeName", &LogEntry::EntityTypeName),
                      F("Level", &LogEntry::Level),
                      F("Why", &LogEntry::Why),
                      F("What", &LogEntry::What),
                      F("Who", &LogEntry::Who),
                      F("When", &LogEntry::When, "ifield")};
  }
};

// The serial-number pattern "^[0-9A-F]{12}$": exactly twelve upper-case
// hexadecimal digits.
inline constexpr std::string_view kSerialNumberPattern = "^[0-9A-F]{12}$";
bool IsValidSerialNumber(std::string_view serial);

// A textual IPv4 (dotted decimal) or IPv6 address; host names, empty text
// and anything else are not.
bool IsValidIP(std::string_view text);

}  // namespace nw::types
