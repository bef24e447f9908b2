#pragma once
// The nodeward's own configuration: the file "nodeward.json" in the data
// folder, read once at start with defaults for missing keys and written
// straight back in its normalised form; only the proxy URL changes later.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/platform/netif.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace nw::config {

inline constexpr const char* kConfigFileName = "nodeward.json";
inline constexpr const char* kTmpConfigFileName = "nodeward.json.tmp";
inline constexpr const char* kProxyNotSet = "NOT_SET";

struct Ports {
  int API = 37443;
  int HTTPDiscovery = 37080;
  bool operator==(const Ports&) const = default;
};

struct FileConfig {
  nw::config::Ports Ports;  // qualified: the field is named like its type
  int MaxNbrOfSiteDevices = 1000;
  std::string ProxyURL = kProxyNotSet;
  std::string InternalListenAddress;
  bool operator==(const FileConfig&) const = default;

  // The configured proxy URL, or "" when none is set or it is not valid.
  std::string Proxy() const;
  // True unless ProxyURL is exactly "NOT_SET".
  bool ProxySet() const { return ProxyURL != kProxyNotSet; }
};

// The file form: indented JSON, four spaces, keys in field order, no final
// line end.
std::string EncodeFileConfig(const FileConfig& c);
// Decodes over the defaults: keys matched without regard to case, unknown
// keys ignored, null keeps the default, a wrong JSON type is an error.
Result<FileConfig> DecodeFileConfig(std::string_view text);

// Reads `dir`/nodeward.json; a missing file (or a folder by that name) gives
// the defaults.
Result<FileConfig> ReadConfigFile(const std::string& dir);
// Writes through nodeward.json.tmp (mode 0600), verifies it, renames it.
Result<void> WriteConfigFile(const std::string& dir, const FileConfig& c);

// RFC 3986 syntax check of a URL or URL reference as the proxy settings use
// it: no control characters, a well-formed authority, a numeric port.
Result<void> CheckURLSyntax(const std::string& text);

// Whether a proxy URL is acceptable (logs the reason at WARN when not).
bool ValidProxyURL(const std::string& text);

// The machine ID from the first interface with a 6-byte hardware address
// (all-zero addresses skipped): 12 upper-case hex digits, else
// "000000000000".
std::string MachineIDFrom(const std::vector<platform::NetInterface>& ifs);

class Handler {
 public:
  // Derives the machine ID, reads the host name, loads (and rewrites) the
  // file in `dir` ("" is the working folder). Raises on the failures that
  // stop the start.
  static std::shared_ptr<Handler> New(const std::string& dir = "");
  // For tests: a handler over a given machine ID and record, writing to dir.
  static std::shared_ptr<Handler> NewWith(std::string machine_id, std::string host_name, FileConfig cfg,
                                          std::string dir);

  const std::string& MachineID() const { return machineID_; }
  const std::string& HostName() const { return hostName_; }
  // A copy of the current record.
  FileConfig GetFileConfig() const;
  std::string Proxy() const;
  bool ProxySet() const;
  // Validates and stores a new proxy URL, then persists the record; a write
  // failure is logged and the new value still holds for this run.
  Result<void> UpdateProxy(const std::string& url);
  // Serial numbers that denote the nodeward itself; none in this mode.
  bool IsNodewardSerialNumber(const std::string& serial) const;

 private:
  Handler() = default;
  std::string machineID_;
  std::vector<std::string> uvroSerialNumbers_;
  std::string hostName_;
  std::string dir_;
  mutable std::mutex mu_;
  FileConfig fileConfig_;
};

// The wall-clock time at which the program started.
TimePoint ProcessStartTime();

}  // namespace nw::config

template <>
struct nw::fmtx::Printer<nw::config::Ports> {
  static void Print(std::string& out, const Spec& spec, const nw::config::Ports& p) {
    RecordWriter(out, spec).Field("API", p.API).Field("HTTPDiscovery", p.HTTPDiscovery);
  }
};
template <>
struct nw::fmtx::Printer<nw::config::FileConfig> {
  static void Print(std::string& out, const Spec& spec, const nw::config::FileConfig& c);
};
