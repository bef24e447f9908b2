#include "host/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "util/files.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"

namespace nw::config {

namespace {

const TimePoint g_start_time = Clock::now();

std::string Join(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

// Finds a member by name without regard to letter case; an exact match wins.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), name)) found = &*it;  // the last one, as a decoder that assigns in order would
  return found;
}

std::string JSONKind(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Result<void> DecodeInt(const nlohmann::json& obj, std::string_view key, std::string_view path, int* out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer() || v->is_number_unsigned()) {
    if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                                : (v->get<int64_t>() > INT32_MAX || v->get<int64_t>() < INT32_MIN))
      return Err("json: cannot unmarshal number %s into field %s of type int", v->dump(), path);
    *out = v->get<int>();
    return {};
  }
  std::string shown = v->is_number() ? "number " + v->dump() : JSONKind(*v);
  return Err("json: cannot unmarshal %s into field %s of type int", shown, path);
}

Result<void> DecodeString(const nlohmann::json& obj, std::string_view key, std::string_view path, std::string* out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    std::string shown = v->is_number() ? "number " + v->dump() : JSONKind(*v);
    return Err("json: cannot unmarshal %s into field %s of type string", shown, path);
  }
  *out = v->get<std::string>();
  return {};
}

// RFC 3986 parse of the parts a proxy URL needs; errors read like the
// URL parser's. A text with user information is quoted with its password
// masked, and no part of it (a "port" or a character that may be a piece
// of the password) is quoted apart.
Result<void> ParseProxyURL(const std::string& text, std::string* port_out, bool* has_port) {
  const std::string shown = RedactUserInfo(text);
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Err("parse %q: net/url: invalid control character in URL", shown);
  size_t start;
  size_t scheme_end = text.find("://");
  if (text.rfind("//", 0) == 0)
    start = 2;
  else if (scheme_end != std::string::npos)
    start = scheme_end + 3;
  else
    return {};  // a path-only reference: nothing to check
  const bool userinfo = text.find('@', start) != std::string::npos;
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    for (unsigned char c : authority.substr(0, at))
      if (!std::isalnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
        return Err("parse %q: net/url: invalid userinfo", shown);
  }
  std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  auto quoted = [&](const std::string& part) { return userinfo ? std::string() : " " + Sprintf("%q", part); };
  std::string port;
  *has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return Err("parse %q: missing ']' in host", shown);
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Err("parse %q: invalid port%s after host", shown, quoted(rest));
      port = rest.substr(1);
      *has_port = true;
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) {
      port = hostport.substr(colon + 1);
      *has_port = true;
      std::string host = hostport.substr(0, colon);
      for (char c : host)
        if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
            c == '\\' || c == '^')
          return Err("parse %q: invalid character%s in host name", shown, quoted(std::string(1, c)));
    }
    for (char c : hostport.substr(0, colon == std::string::npos ? hostport.size() : colon))
      if (c == ' ') return Err("parse %q: invalid character%s in host name", shown, quoted(" "));
  }
  for (char c : port)
    if (c < '0' || c > '9') return Err("parse %q: invalid port%s after host", shown, quoted(":" + port));
  if (port.empty()) *has_port = false;
  *port_out = port;
  return {};
}

}  // namespace

TimePoint ProcessStartTime() { return g_start_time; }

Result<void> CheckURLSyntax(const std::string& text) {
  std::string port;
  bool has_port;
  return ParseProxyURL(text, &port, &has_port);
}

bool ValidProxyURL(const std::string& text) {
  if (text.empty()) return true;
  std::string candidate = text;
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0 && text.rfind("//", 0) != 0)
    candidate = "//" + text;
  std::string port;
  bool has_port = false;
  if (auto r = ParseProxyURL(candidate, &port, &has_port); !r) {
    nw::log::Warnf("Failed to parse config file proxy url: %q, %v", RedactUserInfo(text), r.error());
    return false;
  }
  if (has_port) {
    long long n = 0;
    if (port.size() > 10) {
      // The "port" of a text with a password may be a piece of the password.
      nw::log::Warnf("Failed to parse config file proxy url: %q, %v", RedactUserInfo(text),
                     RedactUserInfo(text) != text ? std::string("strconv.Atoi: value out of range")
                                                  : Sprintf("strconv.Atoi: parsing %q: value out of range", port));
      return false;
    }
    for (char c : port) n = n * 10 + (c - '0');
    if (n < 1 || n > 65535) {
      nw::log::Warnf("Failed to parse config file proxy url: %q", RedactUserInfo(text));
      return false;
    }
  }
  return true;
}

std::string FileConfig::Proxy() const {
  if (ProxyURL == kProxyNotSet) {
    nw::log::Debugf("Proxy has not been set in the config file");
    return "";
  }
  return ValidProxyURL(ProxyURL) ? ProxyURL : "";
}

std::string EncodeFileConfig(const FileConfig& c) {
  nlohmann::ordered_json j;
  j["Ports"]["API"] = c.Ports.API;
  j["Ports"]["HTTPDiscovery"] = c.Ports.HTTPDiscovery;
  j["MaxNbrOfSiteDevices"] = c.MaxNbrOfSiteDevices;
  j["ProxyURL"] = c.ProxyURL;
  j["InternalListenAddress"] = c.InternalListenAddress;
  return JSONText(j, 4);
}

Result<FileConfig> DecodeFileConfig(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (text.empty()) return Err("unexpected end of JSON input");
    return Err("invalid JSON: %s", std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    // A number beyond the range of a double is an out_of_range, not a
    // parse_error: still a bad file, never the end of the process.
    return Err("invalid JSON: %s", std::string(e.what()));
  }
  FileConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Err("json: cannot unmarshal %s into value of type FileConfig", JSONKind(j));
  if (const nlohmann::json* ports = Member(j, "Ports"); ports && !ports->is_null()) {
    if (!ports->is_object()) return Err("json: cannot unmarshal %s into field Ports of type Ports", JSONKind(*ports));
    if (auto r = DecodeInt(*ports, "API", "Ports.API", &c.Ports.API); !r) return Unexpected(r.error());
    if (auto r = DecodeInt(*ports, "HTTPDiscovery", "Ports.HTTPDiscovery", &c.Ports.HTTPDiscovery); !r)
      return Unexpected(r.error());
  }
  if (auto r = DecodeInt(j, "MaxNbrOfSiteDevices", "MaxNbrOfSiteDevices", &c.MaxNbrOfSiteDevices); !r)
    return Unexpected(r.error());
  if (auto r = DecodeString(j, "ProxyURL", "ProxyURL", &c.ProxyURL); !r) return Unexpected(r.error());
  if (auto r = DecodeString(j, "InternalListenAddress", "InternalListenAddress", &c.InternalListenAddress); !r)
    return Unexpected(r.error());
  return c;
}

Result<FileConfig> ReadConfigFile(const std::string& dir) {
  std::string path = Join(dir, kConfigFileName);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileConfig{};
  auto text = ReadFile(path);
  if (!text) return Unexpected(text.error());
  return DecodeFileConfig(*text);
}

Result<void> WriteConfigFile(const std::string& dir, const FileConfig& c) {
  std::string data = EncodeFileConfig(c);
  std::string tmp = Join(dir, kTmpConfigFileName);
  // The record can hold a proxy password: only the owner may read it.
  if (auto r = WriteFile(tmp, data, 0600); !r) return Err("failed to create tmp config file: %v", r.error());
  // Read the temporary file back through the same decoder before it replaces
  // the real one.
  auto text = ReadFile(tmp);
  Result<FileConfig> back = text ? DecodeFileConfig(*text) : Result<FileConfig>(Unexpected(text.error()));
  if (!back) return Err("failed to verify tmp config file: %v", Errorf("failed to parse tmp config file: %v", back.error()));
  if (!(*back == c))
    return Err("failed to verify tmp config file: %v", Errorf("filed to verify tmp file %+v!=%+v (intended)", *back, c));
  std::string path = Join(dir, kConfigFileName);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Err("failed to move temp file to config file: %v", Sprintf("rename %s %s: %s", tmp, path, ErrnoText(errno)));
  return {};
}

std::string MachineIDFrom(const std::vector<platform::NetInterface>& ifs) {
  static const char* hex = "0123456789ABCDEF";
  for (const auto& i : ifs) {
    if (i.HardwareAddr.size() != 6) continue;
    bool zero = true;
    for (auto b : i.HardwareAddr) zero = zero && b == 0;
    if (zero) continue;  // loopback and other pseudo devices
    std::string id;
    for (auto b : i.HardwareAddr) {
      id += hex[b >> 4];
      id += hex[b & 15];
    }
    return id;
  }
  return "000000000000";
}

std::shared_ptr<Handler> Handler::New(const std::string& dir) {
  auto ifs = platform::ListInterfaces();
  if (!ifs) {
    nw::log::Errorf("%v", ifs.error());
    nw::log::Panicf("Could not find interface for serial number: %s", ifs.error());
  }
  char host[256] = {0};
  std::string host_name;
  if (::gethostname(host, sizeof host - 1) == 0) host_name = host;
  auto cfg = ReadConfigFile(dir);
  if (!cfg) throw MustError(Errorf("failed to parse config file: %s", cfg.error().Message()));
  if (auto w = WriteConfigFile(dir, *cfg); !w) throw MustError(Errorf("failed to write config file: %s", w.error().Message()));
  return NewWith(MachineIDFrom(*ifs), host_name, *cfg, dir);
}

std::shared_ptr<Handler> Handler::NewWith(std::string machine_id, std::string host_name, FileConfig cfg,
                                          std::string dir) {
  std::shared_ptr<Handler> h(new Handler());
  h->machineID_ = std::move(machine_id);
  h->hostName_ = std::move(host_name);
  h->fileConfig_ = std::move(cfg);
  h->dir_ = std::move(dir);
  return h;
}

FileConfig Handler::GetFileConfig() const {
  std::lock_guard l(mu_);
  return fileConfig_;
}

std::string Handler::Proxy() const { return GetFileConfig().Proxy(); }

bool Handler::ProxySet() const { return GetFileConfig().ProxySet(); }

Result<void> Handler::UpdateProxy(const std::string& url) {
  if (!ValidProxyURL(url)) return Err("invalid proxy URL %s", RedactUserInfo(url));
  FileConfig snapshot;
  {
    std::lock_guard l(mu_);
    fileConfig_.ProxyURL = url;
    snapshot = fileConfig_;
  }
  if (auto w = WriteConfigFile(dir_, snapshot); !w)
    nw::log::Warnf("Could not update config file proxy: %v", w.error());
  else
    nw::log::Debugf("Updated config file with proxy %s", RedactUserInfo(url));
  return {};
}

bool Handler::IsNodewardSerialNumber(const std::string& serial) const { return HasString(uvroSerialNumbers_, serial); }

}  // namespace nw::config

void nw::fmtx::Printer<nw::config::FileConfig>::Print(std::string& out, const Spec& spec,
                                                      const nw::config::FileConfig& c) {
  RecordWriter(out, spec)
      .Field("Ports", c.Ports)
      .Field("MaxNbrOfSiteDevices", c.MaxNbrOfSiteDevices)
      .Field("ProxyURL", nw::RedactUserInfo(c.ProxyURL))
      .Field("InternalListenAddress", c.InternalListenAddress);
}
