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
  std::string content_type = "text/plain";
  Headers headers;
  bool before_auth = false;    // answer without asking for credentials first
  int64_t delay_ms = 0;
};

struct JsonError {
  int code = 0;
  std::string message;
};

struct Variants {
  std::vector<AuthScheme> auth = {AuthScheme::kDigest};
  std::string profile = "current";     // "current" or "older"
  std::vector<std::string> missing;    // CGIs that answer 404
  std::vector<FixedAnswer> answers;
  std::map<std::string, JsonError> json_errors;  // JSON-RPC method name to the error object answered
  int upload_error = 0;                // app uploads answer "Error: N"
  std::string firmware_error;          // firmware uploads fail with this message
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
  int64_t restart_ms = 2000;           // off the network during a restart
  int64_t upgrade_ms = 3000;           // off the network while a firmware installs
  double rollback_minute_s = 60;       // length of one "minute" of automatic rollback
  int64_t record_limit = 1000;         // recorded requests kept

  // True when the CGI at this path answers 404 on this device.
  bool Missing(const std::string& path) const;
};

// Reads variants from a JSON object; absent members keep their defaults.
// Unknown members are refused, so a typing error in a fleet file shows.
Result<Variants> VariantsFromJSON(const nlohmann::json& j);

// The CGIs an older device lacks.
const std::vector<std::string>& OlderDeviceMissing();

}  // namespace nw::devicesim
