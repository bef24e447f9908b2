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
#include "storage/types/common.hpp"
#include "util/timeutil.hpp"

namespace nw::types {

// How serious an entry is.
enum class LogLevel : int { ERROR = 0, WARNING = 1, INFO = 2 };
template <>
struct EnumNames<LogLevel> {
  static constexpr std::array<std::pair<LogLevel, std::string_view>, 3> kNames{
      {{LogLevel::ERROR, "ERROR"}, {LogLevel::WARNING, "WARNING"}, {LogLevel::INFO, "INFO"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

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
template <>
struct EnumNames<LogEntryWhy> {
  static constexpr std::array<std::pair<LogEntryWhy, std::string_view>, kLogEntryWhyCount> kNames{{
      {LogEntryWhy::DEVICE_DISCOVERED, "DEVICE_DISCOVERED"},
      {LogEntryWhy::DEVICE_ONLINE, "DEVICE_ONLINE"},
      {LogEntryWhy::DEVICE_OFFLINE, "DEVICE_OFFLINE"},
      {LogEntryWhy::DEVICE_ADDED_TO_SITE, "DEVICE_ADDED_TO_SITE"},
      {LogEntryWhy::DEVICE_REMOVED_FROM_SITE, "DEVICE_REMOVED_FROM_SITE"},
      {LogEntryWhy::SITE_PROVISIONED, "SITE_PROVISIONED"},
      {LogEntryWhy::DEVICE_CHANGED_IP, "DEVICE_CHANGED_IP"},
      {LogEntryWhy::SITE_UNPROVISIONED, "SITE_UNPROVISIONED"},
      {LogEntryWhy::POLICY_CREATED, "POLICY_CREATED"},
      {LogEntryWhy::POLICY_DELETED, "POLICY_DELETED"},
      {LogEntryWhy::POLICY_CHANGED, "POLICY_CHANGED"},
      {LogEntryWhy::POLICY_APPLIED_TO_SITE, "POLICY_APPLIED_TO_SITE"},
      {LogEntryWhy::POLICY_REMOVED_FROM_SITE, "POLICY_REMOVED_FROM_SITE"},
      {LogEntryWhy::POLICY_REMOVED_FROM_DEVICES, "POLICY_REMOVED_FROM_DEVICES"},
      {LogEntryWhy::POLICY_ADDED_TO_DEVICES, "POLICY_ADDED_TO_DEVICES"},
      {LogEntryWhy::USER_CONNECTED_SITE_TO_CLOUD, "USER_CONNECTED_SITE_TO_CLOUD"},
      {LogEntryWhy::USER_DISCONNECTED_SITE_FROM_CLOUD, "USER_DISCONNECTED_SITE_FROM_CLOUD"},
      {LogEntryWhy::SITE_CONFIGURATION_EDITED, "SITE_CONFIGURATION_EDITED"},
      {LogEntryWhy::USER_DETACHED_FROM_NW, "USER_DETACHED_FROM_NW"},
      {LogEntryWhy::USER_ATTACHED_TO_NW, "USER_ATTACHED_TO_NW"},
      {LogEntryWhy::NODEWARD_UPDATE_SUCCEEDED, "NODEWARD_UPDATE_SUCCEEDED"},
      {LogEntryWhy::NODEWARD_UPDATE_FAILED, "NODEWARD_UPDATE_FAILED"},
      {LogEntryWhy::FIRMWARE_DEPLOY_STATE_CHANGED, "FIRMWARE_DEPLOY_STATE_CHANGED"},
      {LogEntryWhy::APPLICATION_DEPLOYMENT_COMPLETED, "APPLICATION_DEPLOYMENT_COMPLETED"},
      {LogEntryWhy::APPLICATION_DEPLOYMENT_FAILED, "APPLICATION_DEPLOYMENT_FAILED"},
      {LogEntryWhy::SITE_MAX_COUNT_DISCOVERED_DEVICES, "SITE_MAX_COUNT_DISCOVERED_DEVICES"},
      {LogEntryWhy::SITE_PROXY_CHANGED, "SITE_PROXY_CHANGED"},
      {LogEntryWhy::SITE_UPDATE_TRACK_CHANGED, "SITE_UPDATE_TRACK_CHANGED"},
      {LogEntryWhy::SITE_SCAN_RANGES_CHANGED, "SITE_SCAN_RANGES_CHANGED"},
      {LogEntryWhy::SITE_REMOTE_ACCESS_DISABLED, "SITE_REMOTE_ACCESS_DISABLED"},
      {LogEntryWhy::SITE_REMOTE_ACCESS_ENABLED, "SITE_REMOTE_ACCESS_ENABLED"},
      {LogEntryWhy::DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS, "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS"},
  }};
  static constexpr std::string_view kOther = "UNKNOWN";
};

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
