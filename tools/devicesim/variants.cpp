/*
 * Turns a JSON object into a Variants value, the settings that make a simulated device depart from
 * its defaults. VariantsFromJSON walks the members and sends each to a branch that converts and
 * checks it; nested groups go to parsers of their own, such as ParseMdns and ParseSsdp. Unknown
 * variant names are refused, so a misspelling cannot pass unnoticed. The first error ends the
 * parse, and no partly filled value is returned. Variants::Missing then answers from the finished
 * value whether a path is absent from the device.
 */
#include "devicesim/variants.hpp"

#include <algorithm>
#include <set>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

// The paths carry no leading slash, the form StripSlash gives to configured ones, because Missing
// compares them exactly. The list is built on first use and lives until the program ends, so
// callers may keep the reference.
const std::vector<std::string>& OlderDeviceMissing() {
  static const std::vector<std::string> paths = {
      "vexo-cgi/pwdgrp.cgi",
      "vexo-cgi/basicdeviceinfo.cgi",
      "vexo-cgi/packagemanager.cgi",
      "vexo-cgi/admin/firmwaremanagement.cgi",
      "vexo-cgi/network_settings.cgi",
      "vexo-cgi/ntp.cgi",
      "vexo-cgi/time.cgi",
      "vexo-cgi/dynamicoverlay/dynamicoverlay.cgi",
      "vexo-cgi/streamprofile.cgi",
      "vexo-cgi/featureflag.cgi",
      "vexo-cgi/disks/list.cgi",
  };
  return paths;
}

bool Variants::Missing(const std::string& path) const {
  // Configured paths count under either profile; "older" only adds its fixed list to them.
  if (std::find(missing.begin(), missing.end(), path) != missing.end()) return true;
  if (profile == "older") {
    const auto& older = OlderDeviceMissing();
    return std::find(older.begin(), older.end(), path) != older.end();
  }
  return false;
}

namespace {

// All leading slashes go: "//vexo-cgi/ntp.cgi" becomes "vexo-cgi/ntp.cgi", and "/" becomes empty.
std::string StripSlash(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// Turns the JSON library's exception into an error that names the key. When the type is wrong, the
// conversion throws before the assignment, so out keeps its default. Numbers convert among
// themselves, so 2.7 read into an integer gives 2 rather than an error.
template <class T>
Result<void> Get(const nlohmann::json& j, const char* key, T& out) {
  try {
    out = j.get<T>();
  } catch (const nlohmann::json::exception&) {
    return Err("variant %q has the wrong type", key);
  }
  return {};
}

Result<std::vector<AuthScheme>> ParseAuth(const nlohmann::json& j) {
  std::vector<std::string> names;
  if (j.is_string()) {
    // A text may list several names, so "digest, basic" gives two after trimming; names in a JSON
    // list are not trimmed.
    for (auto& s : Split(j.get<std::string>(), ",")) names.emplace_back(TrimSpace(s));
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_string()) return Err("variant \"auth\" lists texts");
      names.push_back(e.get<std::string>());
    }
  } else {
    return Err("variant \"auth\" is \"digest\", \"basic\" or a list of both");
  }
  std::vector<AuthScheme> out;
  for (const auto& n : names) {
    AuthScheme s;
    if (n == "digest") {
      s = AuthScheme::kDigest;
    } else if (n == "basic") {
      s = AuthScheme::kBasic;
    } else {
      return Err("unknown authentication scheme %q", n);
    }
    // Repeats are dropped and the order of first mention is kept: digest, basic, digest gives
    // digest, basic.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  if (out.empty()) return Err("variant \"auth\" names no scheme");
  return out;
}

Result<std::vector<NetworkAddress>> ParseNetworkAddresses(const nlohmann::json& j) {
  if (!j.is_array()) return Err("variant \"networkAddresses\" is a list");
  std::vector<NetworkAddress> out;
  for (const auto& e : j) {
    // The address is required and read before the loop, which then only has to let its key pass.
    if (!e.is_object() || !e.contains("address") || !e["address"].is_string()) {
      return Err("networkAddresses: every entry needs an \"address\" text");
    }
    NetworkAddress a;
    a.address = e["address"].get<std::string>();
    for (const auto& [key, val] : e.items()) {
      // The address key takes no branch below, so r as constructed has to count as success.
      Result<void> r;
      if (key == "scope") {
        r = Get(val, "networkAddresses.scope", a.scope);
      } else if (key == "prefixLength") {
        r = Get(val, "networkAddresses.prefixLength", a.prefix_length);
        // Testing r first lets a wrong type be reported as such instead of as a bad range. 0 and
        // 32 are both accepted.
        if (r && (a.prefix_length < 0 || a.prefix_length > 32)) return Err("networkAddresses.prefixLength is from 0 to 32");
      } else if (key != "address") {
        return Err("unknown variant networkAddresses.%s", key);
      }
      if (!r) return Unexpected(r.error());
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Builds one canned answer in three steps: refuse unknown members, convert with defaults, then
// check ranges. Only the path is required; the status defaults to 200 and the content type to
// text/plain.
Result<FixedAnswer> ParseAnswer(const nlohmann::json& j) {
  if (!j.is_object()) return Err("an answer is an object");
  static const std::set<std::string> known = {"path",        "method",  "queryContains", "bodyContains",
                                              "status",      "body",    "bodyBase64",    "bodyBytes",
                                              "contentType", "headers", "beforeAuth",    "delayMs",
                                              "noContentLength", "shortBy"};
  // This comes first because j.value below would silently use the default for a misspelled member.
  for (const auto& [k, _] : j.items()) {
    if (!known.count(k)) return Err("unknown answer member %q", k);
  }
  FixedAnswer a;
  try {
    // at throws when the path is missing, which the catch below reports as a malformed answer; "/"
    // alone passes here, becomes empty and is refused after the try.
    a.path = StripSlash(j.at("path").get<std::string>());
    a.method = j.value("method", "");
    a.query_contains = j.value("queryContains", "");
    a.body_contains = j.value("bodyContains", "");
    a.status = j.value("status", 200);
    a.body = j.value("body", "");
    // When both are given, the decoded bodyBase64 replaces body.
    if (j.contains("bodyBase64")) {
      auto raw = Base64Decode(j.at("bodyBase64").get<std::string>());
      if (!raw) return Err("answer bodyBase64 is not base64");
      a.body = std::move(*raw);
    }
    // The type of the default decides the type read. A plain 0 would read an int, which could not
    // hold the 2^34 allowed below.
    a.body_bytes = j.value("bodyBytes", int64_t{0});
    a.content_type = j.value("contentType", "text/plain");
    a.before_auth = j.value("beforeAuth", false);
    a.delay_ms = j.value("delayMs", int64_t{0});
    a.no_content_length = j.value("noContentLength", false);
    a.short_by = j.value("shortBy", int64_t{0});
    if (j.contains("headers")) {
      for (const auto& [k, v] : j["headers"].items()) a.headers.emplace_back(k, v.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return Err("malformed answer: %s", e.what());
  }
  if (a.path.empty()) return Err("an answer needs a \"path\"");
  if (a.body_bytes < 0 || a.body_bytes > (int64_t{1} << 34)) return Err("answer bodyBytes is from 0 to 2^34");
  if (a.status < 100 || a.status > 599) return Err("answer status %d is not an HTTP status", a.status);
  if (a.short_by < 0 || a.short_by > (int64_t{1} << 34)) return Err("answer shortBy is from 0 to 2^34");
  return a;
}

// Does for the members of a group what Get does for top-level ones, with the group in the message,
// as in "variant ssdp.padBytes has the wrong type".
template <class T>
Result<void> Member(const nlohmann::json& j, const char* group, const std::string& key, T& out) {
  try {
    out = j.get<T>();
  } catch (const nlohmann::json::exception&) {
    return Err("variant %s.%s has the wrong type", group, key);
  }
  return {};
}

// Checks a text that Member has already stored; the comparison is exact, so "Both" is refused
// where "both" is allowed.
Result<void> OneOf(const std::string& v, const char* group, const char* key, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return {};
  }
  std::vector<std::string> names(allowed.begin(), allowed.end());
  return Err("variant %s.%s is one of %v, not %q", group, key, names, v);
}

// A DNS-SD service type: "_name._tcp" or "_name._udp".
bool ServiceName(const std::string& s) {
  auto parts = Split(s, ".");
  if (parts.size() != 2 || (parts[1] != "_tcp" && parts[1] != "_udp")) return false;
  // The limit is the underscore plus a service name of 1 to 15 characters. The size is tested
  // before the first character is read, so an empty name is refused without indexing it.
  return parts[0].size() >= 2 && parts[0].size() <= 16 && parts[0][0] == '_';
}

// A plain true or false sets only enabled and leaves the rest at the defaults. An object changes
// just the members it names, so enabled keeps its default unless it is given.
Result<MdnsVariant> ParseMdns(const nlohmann::json& j) {
  MdnsVariant m;
  if (j.is_boolean()) {
    m.enabled = j.get<bool>();
    return m;
  }
  if (!j.is_object()) return Err("variant \"mdns\" is true, false or an object");
  for (const auto& [key, val] : j.items()) {
    Result<void> r;
    if (key == "enabled") {
      r = Member(val, "mdns", key, m.enabled);
    } else if (key == "services") {
      r = Member(val, "mdns", key, m.services);
      for (const auto& s : m.services) {
        if (r && !ServiceName(s)) return Err("mdns.services: %q is not a service type such as \"_quira-http._tcp\"", s);
      }
    } else if (key == "instanceName") {
      r = Member(val, "mdns", key, m.instance_name);
      // size counts bytes, not letters, so a UTF-8 "ü" uses two of the 63.
      if (r && m.instance_name.size() > 63) return Err("mdns.instanceName is longer than a DNS label (63 bytes)");
    } else if (key == "txt") {
      r = Member(val, "mdns", key, m.txt);
      // The check runs only after a good conversion; otherwise its result would overwrite the type
      // error in r.
      if (r) r = OneOf(m.txt, "mdns", "txt", {"sn", "macaddress", "both", "none"});
    } else if (key == "addresses") {
      r = Member(val, "mdns", key, m.addresses);
      if (r) r = OneOf(m.addresses, "mdns", "addresses", {"device", "linkLocalFirst", "linkLocalOnly"});
    } else if (key == "aaaa") {
      r = Member(val, "mdns", key, m.aaaa);
    } else if (key == "nsec") {
      r = Member(val, "mdns", key, m.nsec);
    } else if (key == "longTxt") {
      r = Member(val, "mdns", key, m.long_txt);
      if (r && (m.long_txt < 0 || m.long_txt > 4000)) return Err("mdns.longTxt is from 0 to 4000 bytes");
    } else if (key == "compression") {
      r = Member(val, "mdns", key, m.compression);
    } else if (key == "delayMs") {
      std::vector<int64_t> d;
      r = Member(val, "mdns", key, d);
      // The size is tested first so that d[0] and d[1] exist. [20, 120] and [50, 50] pass, while
      // [120, 20] is refused.
      if (r && (d.size() != 2 || d[0] < 0 || d[1] < d[0] || d[1] > 10000)) {
        return Err("mdns.delayMs is [min, max] with 0 <= min <= max <= 10000");
      }
      if (r) {
        m.delay_min_ms = d[0];
        m.delay_max_ms = d[1];
      }
    } else if (key == "multicastIntervalMs") {
      r = Member(val, "mdns", key, m.multicast_interval_ms);
      if (r && m.multicast_interval_ms < 0) return Err("mdns.multicastIntervalMs cannot be negative");
    } else if (key == "announce") {
      r = Member(val, "mdns", key, m.announce);
    } else {
      return Err("unknown variant mdns.%s", key);
    }
    if (!r) return Unexpected(r.error());
  }
  return m;
}

const std::set<std::string>& DescriptionElements() {
  static const std::set<std::string> names = {"friendlyName", "manufacturer", "modelDescription", "modelName",
                                              "modelNumber",  "serialNumber", "presentationURL",  "deviceType",
                                              "UDN",          "serviceList"};
  return names;
}

// Has the same shape as ParseMdns: a boolean switches the whole group, an object sets single
// members, and the first bad one ends the parse.
Result<SsdpVariant> ParseSsdp(const nlohmann::json& j) {
  SsdpVariant s;
  if (j.is_boolean()) {
    s.enabled = j.get<bool>();
    return s;
  }
  if (!j.is_object()) return Err("variant \"ssdp\" is true, false or an object");
  for (const auto& [key, val] : j.items()) {
    Result<void> r;
    if (key == "enabled") {
      r = Member(val, "ssdp", key, s.enabled);
    } else if (key == "sourcePort") {
      r = Member(val, "ssdp", key, s.source_port);
      // The port is given as text, so 1900 without quotes is refused as a wrong type.
      if (r) r = OneOf(s.source_port, "ssdp", "sourcePort", {"1900", "own"});
    } else if (key == "maxDelayMs") {
      r = Member(val, "ssdp", key, s.max_delay_ms);
      if (r && (s.max_delay_ms < 0 || s.max_delay_ms > 120000)) return Err("ssdp.maxDelayMs is from 0 to 120000");
    } else if (key == "locationKey") {
      r = Member(val, "ssdp", key, s.location_key);
      // "Location" and "location" pass; another header name does not.
      if (r && !EqualFold(s.location_key, "LOCATION")) return Err("ssdp.locationKey spells LOCATION in some letter case");
    } else if (key == "usn") {
      r = Member(val, "ssdp", key, s.usn);
    } else if (key == "location") {
      r = Member(val, "ssdp", key, s.location);
    } else if (key == "locationHost") {
      r = Member(val, "ssdp", key, s.location_host);
      // Refusing slashes, blanks and line ends keeps a scheme, a path or a second header line out
      // of the host; a name followed by ":8080" passes.
      if (r && s.location_host.find_first_of("/ \r\n") != std::string::npos) {
        return Err("ssdp.locationHost is a host with an optional port");
      }
    } else if (key == "allAnswers") {
      r = Member(val, "ssdp", key, s.all_answers);
      if (r) r = OneOf(s.all_answers, "ssdp", "allAnswers", {"each", "root"});
    } else if (key == "descriptionMissing") {
      r = Member(val, "ssdp", key, s.description_missing);
      for (const auto& e : s.description_missing) {
        if (r && !DescriptionElements().count(e)) return Err("ssdp.descriptionMissing: %q is no element of root/device", e);
      }
    } else if (key == "lowerCaseSerial") {
      r = Member(val, "ssdp", key, s.lower_case_serial);
    } else if (key == "presentationPort") {
      r = Member(val, "ssdp", key, s.presentation_port);
    } else if (key == "deviceList") {
      r = Member(val, "ssdp", key, s.device_list);
    } else if (key == "trickleMs") {
      r = Member(val, "ssdp", key, s.trickle_ms);
      if (r && (s.trickle_ms < 0 || s.trickle_ms > 10000)) return Err("ssdp.trickleMs is from 0 to 10000");
    } else if (key == "padBytes") {
      r = Member(val, "ssdp", key, s.pad_bytes);
      if (r && (s.pad_bytes < 0 || s.pad_bytes > (16 << 20))) return Err("ssdp.padBytes is from 0 to 16 MiB");
    } else if (key == "announce") {
      r = Member(val, "ssdp", key, s.announce);
    } else {
      return Err("unknown variant ssdp.%s", key);
    }
    if (!r) return Unexpected(r.error());
  }
  return s;
}

}  // namespace

// Null gives the defaults unchanged, so a device without variants needs no empty object.
Result<Variants> VariantsFromJSON(const nlohmann::json& j) {
  Variants v;
  if (j.is_null()) return v;
  if (!j.is_object()) return Err("variants are an object");
  for (const auto& [key, val] : j.items()) {
    // Parsers of nested values return their own errors at once and leave r at success; r serves
    // the branches that use Get.
    Result<void> r;
    if (key == "auth") {
      auto a = ParseAuth(val);
      if (!a) return Unexpected(a.error());
      v.auth = *a;
    } else if (key == "profile") {
      r = Get(val, "profile", v.profile);
      // Missing tests only for "older", so without this check a typing error such as "oldr" would
      // act like "current" there.
      if (r && v.profile != "current" && v.profile != "older") return Err("profile %q is not current or older", v.profile);
    } else if (key == "missing") {
      r = Get(val, "missing", v.missing);
      // Missing compares whole paths, so configured ones are brought to the form without a leading
      // slash.
      for (auto& p : v.missing) p = StripSlash(p);
    } else if (key == "answers") {
      if (!val.is_array()) return Err("variant \"answers\" is a list");
      for (const auto& e : val) {
        auto a = ParseAnswer(e);
        if (!a) return Unexpected(a.error());
        v.answers.push_back(std::move(*a));
      }
    } else if (key == "jsonErrors") {
      if (!val.is_object()) return Err("variant \"jsonErrors\" maps method names to errors");
      for (const auto& [method, e] : val.items()) {
        // The code is required and must be a whole number: 2.0 is refused, unlike in Get. The
        // message may be left out and is then empty.
        if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer()) {
          return Err("jsonErrors[%q] needs an integer \"code\"", method);
        }
        v.json_errors[method] = JsonError{e["code"].get<int>(), e.value("message", "")};
      }
    } else if (key == "uploadError") {
      r = Get(val, "uploadError", v.upload_error);
    } else if (key == "uploadErrorAfterInstall") {
      r = Get(val, "uploadErrorAfterInstall", v.upload_error_after_install);
    } else if (key == "stuckApps") {
      r = Get(val, "stuckApps", v.stuck_apps);
    } else if (key == "installedVersions") {
      r = Get(val, "installedVersions", v.installed_versions);
    } else if (key == "firmwareError") {
      r = Get(val, "firmwareError", v.firmware_error);
    } else if (key == "upgradeVersion") {
      r = Get(val, "upgradeVersion", v.upgrade_version);
    } else if (key == "failNext") {
      if (!val.is_object()) return Err("variant \"failNext\" maps method names to counts");
      for (const auto& [method, n] : val.items()) {
        // The type is tested before the value is read, and the upper bound makes the later
        // narrowing to int lossless. Zero is accepted.
        if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 1000000) {
          return Err("failNext[%q] needs a count from 0", method);
        }
        v.fail_next[method] = n.get<int>();
      }
    } else if (key == "webrtcNotRunning") {
      r = Get(val, "webrtcNotRunning", v.webrtc_not_running);
    } else if (key == "webrtcNoKey") {
      r = Get(val, "webrtcNoKey", v.webrtc_no_key);
    } else if (key == "webrtcFail") {
      if (!val.is_object()) return Err("variant \"webrtcFail\" maps method names to counts");
      for (const auto& [method, n] : val.items()) {
        // The same bounds as for failNext, with the counts kept in a map of their own.
        if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 1000000) {
          return Err("webrtcFail[%q] needs a count from 0", method);
        }
        v.webrtc_fail[method] = n.get<int>();
      }
    } else if (key == "delayMs") {
      r = Get(val, "delayMs", v.delay_ms);
    } else if (key == "hang") {
      r = Get(val, "hang", v.hang);
    } else if (key == "stream") {
      r = Get(val, "stream", v.stream_fault);
    } else if (key == "wsPaths") {
      r = Get(val, "wsPaths", v.ws_paths);
    } else if (key == "streamEventIntervalMs") {
      r = Get(val, "streamEventIntervalMs", v.stream_event_interval_ms);
    } else if (key == "drop") {
      r = Get(val, "drop", v.drop);
    } else if (key == "offline") {
      r = Get(val, "offline", v.offline);
    } else if (key == "http") {
      r = Get(val, "http", v.http);
    } else if (key == "https") {
      r = Get(val, "https", v.https);
    } else if (key == "nonceLifetimeSeconds") {
      r = Get(val, "nonceLifetimeSeconds", v.nonce_lifetime_s);
    } else if (key == "paramEncoding") {
      r = Get(val, "paramEncoding", v.param_encoding);
    } else if (key == "namedResolutions") {
      r = Get(val, "namedResolutions", v.named_resolutions);
    } else if (key == "networkBridge") {
      r = Get(val, "networkBridge", v.network_bridge);
    } else if (key == "networkAddresses") {
      auto a = ParseNetworkAddresses(val);
      if (!a) return Unexpected(a.error());
      // The parsed list replaces the default as a whole instead of adding to it.
      v.network_addresses = std::move(*a);
    } else if (key == "restartMs") {
      r = Get(val, "restartMs", v.restart_ms);
    } else if (key == "upgradeMs") {
      r = Get(val, "upgradeMs", v.upgrade_ms);
    } else if (key == "rollbackMinuteSeconds") {
      r = Get(val, "rollbackMinuteSeconds", v.rollback_minute_s);
    } else if (key == "recordLimit") {
      r = Get(val, "recordLimit", v.record_limit);
    } else if (key == "mdns") {
      auto m = ParseMdns(val);
      if (!m) return Unexpected(m.error());
      v.mdns = std::move(*m);
    } else if (key == "ssdp") {
      auto s = ParseSsdp(val);
      if (!s) return Unexpected(s.error());
      v.ssdp = std::move(*s);
    } else {
      return Err("unknown variant %q", key);
    }
    if (!r) return Unexpected(r.error());
  }
  // Checked once the loop is done, whichever order the members came in. Zero is allowed; the
  // message covers the five values together and does not say which one failed.
  if (v.delay_ms < 0 || v.restart_ms < 0 || v.upgrade_ms < 0 || v.record_limit < 0 || v.rollback_minute_s < 0) {
    return Err("variant durations and limits cannot be negative");
  }
  return v;
}

}  // namespace nw::devicesim
