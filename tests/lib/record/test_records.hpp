/*
 * Defines sample records whose members are mapped by a static FieldTable, together with a sealer
 * that needs no real keys. Each table returns a tuple of entries holding a name, a member pointer
 * and optional tag words; chained calls such as Json, OmitEmpty, Skip and Secret refine an entry.
 * The record library reads a type through its table and kTypeName, so the order and names in the
 * table are what descriptions, texts and differences show. Tests compare those results literally,
 * so a change to a table here can alter expected values elsewhere.
 */
#pragma once
// Small stored records shaped like the system's own: a device with nested
// records, lists, optional fields, personal and secret fields; a policy that
// can be removed, with secrets inside nested lists; a log entry with an
// automatically assigned key and a time index; a site with a private key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "record/fields.hpp"
#include "record/msgpack.hpp"

namespace nwtest {

using nw::record::F;
using nw::TimePoint;

// The underlying int is spelled out because field descriptions show this enum as a plain int.
enum class NetStatus : int { Reachable = 0, Unreachable = 1 };

// Both members are optional, so an unset value stays distinct from an empty text or false.
struct Warranty {
  std::optional<std::string> WarrantyDate;
  std::optional<bool> Registered;
  static constexpr std::string_view kTypeName = "Warranty";
  static auto FieldTable() {
    // The stored JSON names begin with a small letter, while lookups and printed texts use the
    // first argument; the two names are independent.
    return std::tuple{F("WarrantyDate", &Warranty::WarrantyDate, "ifield").Json("warrantyDate"),
                      F("Registered", &Warranty::Registered, "ifield").Json("registered")};
  }
};

struct SDCard {
  std::string Name;
  std::optional<int64_t> FreeSize;
  int64_t TotalSize = 0;
  static constexpr std::string_view kTypeName = "SDCard";
  static auto FieldTable() {
    // FreeSize carries the "local" tag and is optional; TotalSize is a plain number marked
    // OmitEmpty, so a zero total and a missing one are meant to look alike when written.
    return std::tuple{F("Name", &SDCard::Name), F("FreeSize", &SDCard::FreeSize, "local"),
                      F("TotalSize", &SDCard::TotalSize).OmitEmpty()};
  }
};

struct App {
  int ID = 0;
  std::string Name;
  std::optional<std::string> Version;
  bool Running = false;
  // It stays in the table with Skip(), so it still appears in printed text but is ignored when two
  // records are compared.
  std::string Note;  // never stored
  static constexpr std::string_view kTypeName = "App";
  static auto FieldTable() {
    // Running has no Json call, unlike its neighbours, so the table mixes entries with and without
    // a separate JSON name.
    return std::tuple{F("ID", &App::ID).Json("id"), F("Name", &App::Name).Json("name"),
                      F("Version", &App::Version).Json("version").OmitEmpty(), F("Running", &App::Running),
                      F("Note", &App::Note).Skip()};
  }
};

struct Firmware {
  std::optional<std::string> Version;
  std::optional<TimePoint> LastUpgradeAt;
  // A secret one level below Device, used to check that masking also works inside nested records.
  std::optional<std::string> APIKeyToBin;
  static constexpr std::string_view kTypeName = "Firmware";
  static auto FieldTable() {
    return std::tuple{F("Version", &Firmware::Version), F("LastUpgradeAt", &Firmware::LastUpgradeAt),
                      F("APIKeyToBin", &Firmware::APIKeyToBin).Secret()};
  }
};

// The widest record: it combines plain members, optional ones, an enum, bytes, times, nested
// records, lists and a map. DeviceID and Version are not optional, so they have a value even in a
// default-made Device.
struct Device {
  std::string DeviceID;
  uint64_t Version = 0;
  std::optional<std::string> IP;
  std::optional<std::string> PresentationURL;
  std::optional<int> HTTPPort;
  std::optional<std::string> Name;
  std::optional<NetStatus> NetworkStatus;
  std::optional<bool> IsPartOfSite;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  // Bytes in an optional vector, described as "*[]uint8"; unset and empty are different states.
  std::optional<std::vector<uint8_t>> Snapshot;
  std::optional<TimePoint> LastSnapshotTime;
  std::optional<double> Temperature;
  std::optional<Firmware> FirmwareInfo;
  std::optional<std::vector<App>> InstalledApplications;
  std::optional<std::vector<int>> ManagedApplications;
  std::optional<nwtest::Warranty> Warranty;  // qualified: the member shares the name
  std::optional<int64_t> SalesUnitID;
  std::optional<std::vector<SDCard>> SDCards;
  std::optional<std::map<std::string, std::string>> Labels;
  static constexpr std::string_view kTypeName = "Device";
  static auto FieldTable() {
    // The table lists every member in declaration order, 20 in all. Diff output and printed texts
    // follow this order, so moving an entry changes them.
    return std::tuple{F("DeviceID", &Device::DeviceID, "key"),
                      F("Version", &Device::Version, "version"),
                      F("IP", &Device::IP, "mandatory,ifield"),
                      F("PresentationURL", &Device::PresentationURL, "mandatory"),
                      F("HTTPPort", &Device::HTTPPort),
                      F("Name", &Device::Name, "ifield"),
                      F("NetworkStatus", &Device::NetworkStatus, "ifield"),
                      F("IsPartOfSite", &Device::IsPartOfSite, "ifield"),
                      F("Username", &Device::Username),
                      F("Password", &Device::Password, "GDPR").Secret(),
                      F("Snapshot", &Device::Snapshot, "GDPR"),
                      F("LastSnapshotTime", &Device::LastSnapshotTime, "local"),
                      F("Temperature", &Device::Temperature),
                      F("FirmwareInfo", &Device::FirmwareInfo),
                      F("InstalledApplications", &Device::InstalledApplications, "ifield_count"),
                      F("ManagedApplications", &Device::ManagedApplications, "local"),
                      F("Warranty", &Device::Warranty, "follow"),
                      F("SalesUnitID", &Device::SalesUnitID, "ifield"),
                      F("SDCards", &Device::SDCards, "follow"),
                      F("Labels", &Device::Labels)};
  }
};

// Used as a list element inside PolicySettings, which puts its secret password two levels below a
// Policy.
struct DeviceAccount {
  std::string Username;
  std::optional<std::string> Password;
  std::string Role;
  static constexpr std::string_view kTypeName = "DeviceAccount";
  static auto FieldTable() {
    return std::tuple{F("Username", &DeviceAccount::Username), F("Password", &DeviceAccount::Password).Secret(),
                      F("Role", &DeviceAccount::Role)};
  }
};

struct PolicySettings {
  std::optional<std::string> RootPassword;
  std::optional<std::vector<DeviceAccount>> DeviceAccounts;
  std::optional<bool> NTP;
  static constexpr std::string_view kTypeName = "PolicySettings";
  static auto FieldTable() {
    // RootPassword is both tagged GDPR and marked secret, whereas DeviceAccounts has the tag
    // alone, yet its whole list is masked in printed text.
    return std::tuple{F("RootPassword", &PolicySettings::RootPassword, "GDPR").Secret(),
                      F("DeviceAccounts", &PolicySettings::DeviceAccounts, "GDPR"),
                      F("NTP", &PolicySettings::NTP)};
  }
};

struct Connection {
  std::string DeviceID;
  std::optional<std::string> DetailedStatus;
  static constexpr std::string_view kTypeName = "Connection";
  static auto FieldTable() {
    // DetailedStatus is tagged GDPR without a Secret() mark, so it is personal data but not a
    // secret.
    return std::tuple{F("DeviceID", &Connection::DeviceID), F("DetailedStatus", &Connection::DetailedStatus, "GDPR")};
  }
};

struct Policy {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<PolicySettings> Settings;
  std::optional<std::vector<Connection>> DeviceConnections;
  static constexpr std::string_view kTypeName = "Policy";
  static auto FieldTable() {
    // The blank after the comma in the key's tag is harmless, since tag words are trimmed: the
    // result is "key" and "deletable".
    return std::tuple{F("ID", &Policy::ID, "key, deletable"), F("Version", &Policy::Version, "version"),
                      F("Name", &Policy::Name, "mandatory"), F("Settings", &Policy::Settings, "mandatory,follow"),
                      F("DeviceConnections", &Policy::DeviceConnections, "mandatory,follow")};
  }
};

struct LogEntry {
  std::string ID;
  uint64_t Version = 0;
  std::optional<TimePoint> When;
  std::optional<std::string> Message;
  static constexpr std::string_view kTypeName = "LogEntry";
  static auto FieldTable() {
    // The "autoincrement" word next to "key" asks for an assigned key, so a new entry can leave it
    // empty. When is the one tagged for an index.
    return std::tuple{F("ID", &LogEntry::ID, "key,autoincrement"), F("Version", &LogEntry::Version, "version"),
                      F("When", &LogEntry::When, "ifield"), F("Message", &LogEntry::Message)};
  }
};

struct Site {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> PrivatePem;
  static constexpr std::string_view kTypeName = "Site";
  static auto FieldTable() {
    // The private key carries both marks, like Device's password, and stays optional so that a
    // site without one can be represented.
    return std::tuple{F("ID", &Site::ID, "key"), F("Version", &Site::Version, "version"), F("Name", &Site::Name),
                      F("PrivatePem", &Site::PrivatePem, "GDPR").Secret()};
  }
};

// A reversible stand-in for the real sealing: the tests of the codec see
// exactly what was sealed and can make opening fail.
class FakeSealer : public nw::record::Sealer {
 public:
  // The output is "S:", the context, ":" and then each byte XORed with 0x5a. Sealing "a" under the
  // context "ctx" gives "S:ctx:;", because 0x61 ^ 0x5a is 0x3b, a semicolon. Equal input gives
  // equal output, so tests can compare sealed values directly.
  nw::Result<std::string> Seal(std::string_view plain, std::string_view context) override {
    std::string out = "S:" + std::string(context) + ":";
    for (char c : plain) out += static_cast<char>(c ^ 0x5a);
    return out;
  }
  // Rebuilds the expected prefix from the given context, so a value sealed under another context
  // is refused just like one opened while broken is set.
  nw::Result<std::string> Open(std::string_view sealed, std::string_view context) override {
    std::string prefix = "S:" + std::string(context) + ":";
    if (broken || !sealed.starts_with(prefix)) return nw::Err("wrong key");
    std::string out;
    // XOR with the same byte undoes itself, so this restores the plain text exactly, zero bytes
    // included. An empty plain text leaves just the prefix and opens to an empty string.
    for (char c : sealed.substr(prefix.size())) out += static_cast<char>(c ^ 0x5a);
    return out;
  }
  // Keeps the context and drops the error, so a test can check which values could not be opened.
  void OpenFailed(std::string_view context, const nw::Error&) override { failed.emplace_back(context); }
  // Set by a test to make every Open fail; Seal ignores it, so values can still be prepared.
  bool broken = false;
  // Contexts in the order reported, repeats included. Nothing clears the list, so a test that
  // reuses a sealer sees earlier failures too.
  std::vector<std::string> failed;
};

}  // namespace nwtest
