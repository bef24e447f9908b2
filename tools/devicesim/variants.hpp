#pragma once
// Per-device variants: how a device differs from the ordinary answers, so
// that tests can reach the error modes and older-device forms that real
// devices show. A fleet file sets them per device; the control endpoint
// changes them at run time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicesim/auth.hpp"
#include "devicesim/exchange.hpp"
#include "util/error.hpp"

namespace nw::devicesim {

// An answer given instead of the device's own.
struct FixedAnswer {
  std::string path;            // CGI path without leading "/", such as "vexo-cgi/param.cgi"
  std::string method;          // empty: any
  std::string query_contains;  // empty: any
  std::string body_contains;   // empty: any
  int status = 200;
  std::string body;
  int64_t body_bytes = 0;      // > 0: a generated body of this many bytes, streamed
  std::string content_type = "text/plain";
  Headers headers;
  bool before_auth = false;    // answer without asking for credentials first
  int64_t delay_ms = 0;
  bool no_content_length = false;  // the body ends with the connection, no length said
  int64_t short_by = 0;            // > 0: the length said is this much more than is sent, then the connection closes
};

// One IPv4 address the network settings interface lists.
struct NetworkAddress {
  std::string address;
  std::string scope = "global";
  int64_t prefix_length = 24;
};

struct JsonError {
  int code = 0;
  std::string message;
};

// How the device answers multicast DNS (see README.md, "LAN discovery").
struct MdnsVariant {
  bool enabled = true;
  std::vector<std::string> services;   // "_quira-http._tcp", ...; empty: by the device's kind
  std::string instance_name;           // empty: the Bonjour friendly-name parameter
  std::string txt = "both";            // "sn", "macaddress", "both" or "none"
  std::string addresses = "device";    // "device", "linkLocalFirst" or "linkLocalOnly"
  bool aaaa = false;                   // an AAAA record after the A records
  bool nsec = false;                   // NSEC records after the others
  int64_t long_txt = 0;                // bytes of an extra TXT string; the TXT record then comes first
  bool compression = true;             // names compressed as responders write them
  int64_t delay_min_ms = 20;           // answers wait a random time in [min, max]
  int64_t delay_max_ms = 120;
  int64_t multicast_interval_ms = 1000;  // at most one multicast answer per service and interface in this time
  bool announce = true;                // unsolicited announcements at start and after a restart
};

// How the device answers SSDP searches and serves its UPnP description.
struct SsdpVariant {
  bool enabled = true;
  std::string source_port = "1900";    // "1900", or "own": a port of the device's own
  int64_t max_delay_ms = 500;          // cap of the random delay (MX gives the other bound)
  std::string location_key = "LOCATION";  // how the LOCATION header is written
  bool usn = true;                     // false: no USN header
  bool location = true;                // false: no LOCATION header
  std::string location_host;           // host[:port] LOCATION names instead of the device's own
  std::string all_answers = "each";    // "ssdp:all": "each" target answers, or only the "root" device
  std::vector<std::string> description_missing;  // elements of root/device left out
  bool lower_case_serial = false;      // serialNumber written in lower case
  bool presentation_port = false;      // presentationURL names the port even when it is 80
  bool device_list = false;            // an embedded device under deviceList
  int64_t trickle_ms = 0;              // the description is sent 64 bytes at a time, this far apart
  int64_t pad_bytes = 0;               // a comment of this size makes the description larger
  bool announce = true;                // NOTIFY ssdp:alive at start and after a restart
};

struct Variants {
  std::vector<AuthScheme> auth = {AuthScheme::kDigest};
  std::string profile = "current";     // "current" or "older"
  std::vector<std::string> missing;    // CGIs that answer 404
  std::vector<FixedAnswer> answers;
  std::map<std::string, JsonError> json_errors;  // JSON-RPC method name to the error object answered
  int upload_error = 0;                // app uploads answer "Error: N"
  int upload_error_after_install = 0;  // app uploads install, then answer "Error: N"
  std::vector<std::string> stuck_apps;  // packages whose start answers OK and leaves them stopped
  std::map<std::string, std::string> installed_versions;  // package name to the version an upload lands
  std::string firmware_error;          // firmware uploads fail with this message
  std::string upgrade_version;         // the version an upgraded device comes back with instead of the image's
  std::map<std::string, int> fail_next;  // JSON-RPC method name to how many of its next calls fail
  // The remote-access app's endpoint: its first N calls answer 404 (the app
  // not running yet); a method's next N calls answer 500; the next N
  // public-key answers carry no "data" (-1: never a key).
  int webrtc_not_running = 0;
  std::map<std::string, int> webrtc_fail;
  int webrtc_no_key = 0;
  int64_t delay_ms = 0;                // every answer waits this long
  bool hang = false;                   // requests are read but never answered
  bool drop = false;                   // connections are accepted and closed at once
  bool offline = false;                // connections are refused
  bool http = true;                    // listens on the HTTP port
  bool https = true;                   // listens on the HTTPS port
  int64_t nonce_lifetime_s = 300;      // Digest nonces turn stale after this; 0: never
  std::string param_encoding = "UTF-8";  // declared encoding of parameter definitions
  bool named_resolutions = true;       // image.cgi takes CIF, 4CIF and friends
  bool network_bridge = false;         // the wired interface is part of a bridge
  std::vector<NetworkAddress> network_addresses;  // the IPv4 list of the addressed interface; empty: the device's own
  int64_t restart_ms = 2000;           // off the network during a restart
  int64_t upgrade_ms = 3000;           // off the network while a firmware installs
  double rollback_minute_s = 60;       // length of one "minute" of automatic rollback
  int64_t record_limit = 1000;         // recorded requests kept
  // The event stream: "" (normal), "get404", "unauthorized" (401 for
  // ever), "silent" (the GET leg's head, then nothing), "closeGet" (the GET
  // leg closes after PLAY), "splitFrames" (every frame in two writes),
  // "rtcpFalseStart" (RTCP reports that hold "$\0").
  std::string stream_fault;
  // The websocket endpoint's paths (behind the CGIs' authentication).
  std::vector<std::string> ws_paths{"vexo-cgi/ws-echo.cgi"};
  int64_t stream_event_interval_ms = 0;  // > 0: an event this often on every playing stream
  MdnsVariant mdns;
  SsdpVariant ssdp;

  // True when the CGI at this path answers 404 on this device.
  bool Missing(const std::string& path) const;
};

// Reads variants from a JSON object; absent members keep their defaults.
// Unknown members are refused, so a typing error in a fleet file shows.
Result<Variants> VariantsFromJSON(const nlohmann::json& j);

// The CGIs an older device lacks.
const std::vector<std::string>& OlderDeviceMissing();

}  // namespace nw::devicesim
