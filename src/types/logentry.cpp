#include "types/logentry.hpp"

#include <arpa/inet.h>

#include <array>

#include <re2/re2.h>

namespace nw::types {

namespace {

constexpr std::array<std::string_view, 3> kLevelNames = {"ERROR", "WARNING", "INFO"};

constexpr std::array<std::string_view, kLogEntryWhyCount> kWhyNames = {
    "DEVICE_DISCOVERED",
    "DEVICE_ONLINE",
    "DEVICE_OFFLINE",
    "DEVICE_ADDED_TO_SITE",
    "DEVICE_REMOVED_FROM_SITE",
    "SITE_PROVISIONED",
    "DEVICE_CHANGED_IP",
    "SITE_UNPROVISIONED",
    "POLICY_CREATED",
    "POLICY_DELETED",
    "POLICY_CHANGED",
    "POLICY_APPLIED_TO_SITE",
    "POLICY_REMOVED_FROM_SITE",
    "POLICY_REMOVED_FROM_DEVICES",
    "POLICY_ADDED_TO_DEVICES",
    "USER_CONNECTED_SITE_TO_CLOUD",
    "USER_DISCONNECTED_SITE_FROM_CLOUD",
    "SITE_CONFIGURATION_EDITED",
    "USER_DETACHED_FROM_NW",
    "USER_ATTACHED_TO_NW",
    "NODEWARD_UPDATE_SUCCEEDED",
    "NODEWARD_UPDATE_FAILED",
    "FIRMWARE_DEPLOY_STATE_CHANGED",
    "APPLICATION_DEPLOYMENT_COMPLETED",
    "APPLICATION_DEPLOYMENT_FAILED",
    "SITE_MAX_COUNT_DISCOVERED_DEVICES",
    "SITE_PROXY_CHANGED",
    "SITE_UPDATE_TRACK_CHANGED",
    "SITE_SCAN_RANGES_CHANGED",
    "SITE_REMOTE_ACCESS_DISABLED",
    "SITE_REMOTE_ACCESS_ENABLED",
    "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS",
};

template <class E, size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, E e) {
  auto i = static_cast<int>(e);
  return i >= 0 && static_cast<size_t>(i) < N ? names[static_cast<size_t>(i)] : std::string_view("UNKNOWN");
}

template <class E, size_t N>
std::optional<E> ValueOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view EnumName(LogLevel l) { return NameOf(kLevelNames, l); }
std::optional<LogLevel> ParseLogLevel(std::string_view name) { return ValueOf<LogLevel>(kLevelNames, name); }
std::string_view EnumName(LogEntryWhy w) { return NameOf(kWhyNames, w); }
std::optional<LogEntryWhy> ParseLogEntryWhy(std::string_view name) { return ValueOf<LogEntryWhy>(kWhyNames, name); }

bool IsValidSerialNumber(std::string_view serial) {
  static const RE2 pattern{std::string(kSerialNumberPattern)};
  return RE2::FullMatch(serial, pattern);
}

bool IsValidIP(std::string_view text) {
  // inet_pton wants a terminated text; a NUL inside is no address.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace nw::types
