#include "host/cloudenv/table.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "crypto/key.hpp"
#include "crypto/pem.hpp"
#include "crypto/x509.hpp"
#include "http/url.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::cloudenv {

const Error ErrUnknownEndpoint = Error::Sentinel("unknown cloud endpoint");

namespace {

// A settings file larger than this is not a settings file.
constexpr size_t kMaxSettingsBytes = 4u << 20;

size_t EnvIndex(std::string_view env) {
  for (size_t i = 0; i < kEnvironments.size(); ++i)
    if (kEnvironments[i] == env) return i;
  return 2;  // prod
}

std::string Expand(std::string_view tmpl, std::string_view env) { return ReplaceAll(tmpl, "{env}", env); }

}  // namespace

bool KnownEnv(std::string_view env) { return env == "dev" || env == "stage" || env == "prod"; }

std::string NormalizeEnv(std::string_view env) { return KnownEnv(env) ? std::string(env) : "prod"; }

namespace {

// An absolute URL of one of `schemes` ("https://", ...) with a host.
Result<void> CheckAbsoluteURL(std::string_view url, std::initializer_list<std::string_view> schemes,
                              std::string_view what) {
  auto bad = [&] { return Err("%q is not an absolute %s URL", url, what); };
  std::string lower = ToLower(url);
  size_t rest = 0;
  for (auto s : schemes)
    if (lower.rfind(s, 0) == 0) rest = s.size();
  if (rest == 0) return bad();
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad();
  size_t end = url.find_first_of("/?#", rest);
  std::string_view authority = url.substr(rest, end == std::string_view::npos ? std::string_view::npos : end - rest);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return bad();
  return {};
}

}  // namespace

Result<void> CheckURL(std::string_view url) { return CheckAbsoluteURL(url, {"https://", "http://"}, "http or https"); }

Result<void> CheckWebSocketURL(std::string_view url) { return CheckAbsoluteURL(url, {"wss://"}, "wss"); }

void Table::AddWebSocketService(std::string name, std::string urlTemplate) {
  AddService(name, std::move(urlTemplate));
  services_[name].websocket = true;
}

std::vector<std::string> DownloadHosts(const Table& table, std::string_view env) {
  std::vector<std::string> out;
  for (auto url : {table.Fixed(fixed::SoftwareDownloads), table.ServiceURL(service::SoftwareDelivery, env)}) {
    if (!url) continue;
    auto u = http::ParseURL(*url);
    if (!u || u->Hostname().empty()) continue;
    std::string host = ToLower(u->Hostname());
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

Result<std::string> SignalingBaseURL(std::string_view env, const Table& table) {
  return table.ServiceURL(service::Signaling, env == "prod" ? "prod" : "stage");
}

void Table::AddService(std::string name, std::string urlTemplate, std::array<std::string, 3> apiKeys) {
  ServiceEntry e;
  for (size_t i = 0; i < kEnvironments.size(); ++i) e.url[i] = Expand(urlTemplate, kEnvironments[i]);
  e.apiKey = std::move(apiKeys);
  services_[std::move(name)] = std::move(e);
}

void Table::AddFixed(std::string name, std::string url) { fixed_[std::move(name)] = std::move(url); }

void Table::AddKey(std::string name, std::array<std::string, 3> apiKeys) { keys_[std::move(name)] = std::move(apiKeys); }

void Table::AddPublicKey(std::string name, std::string pem) { publicKeys_[std::move(name)] = std::move(pem); }

Result<std::string> Table::PublicKey(std::string_view name) const {
  auto it = publicKeys_.find(name);
  if (it == publicKeys_.end()) return Err("%w %q", ErrUnknownEndpoint, name);
  return it->second;
}

Result<std::string> Table::ServiceURL(std::string_view service, std::string_view env) const {
  auto it = services_.find(service);
  if (it == services_.end()) return Err("%w %q", ErrUnknownEndpoint, service);
  return it->second.url[EnvIndex(env)];
}

std::string Table::MustServiceURL(std::string_view service, std::string_view env) const {
  return Must(ServiceURL(service, env));
}

Result<std::string> Table::APIKey(std::string_view service, std::string_view env) const {
  if (auto it = services_.find(service); it != services_.end()) return it->second.apiKey[EnvIndex(env)];
  if (auto it = keys_.find(service); it != keys_.end()) return it->second[EnvIndex(env)];
  return Err("%w %q", ErrUnknownEndpoint, service);
}

Result<std::string> GetDSDCloudBaseURL(std::string_view env, const Table& table) {
  if (!KnownEnv(env)) return Err("invalid cloudEnvironment %s", env);
  return table.ServiceURL(service::SoftwareDelivery, env);
}

Result<std::string> Table::Fixed(std::string_view name) const {
  auto it = fixed_.find(name);
  if (it == fixed_.end()) return Err("%w %q", ErrUnknownEndpoint, name);
  return it->second;
}

std::string Table::MustFixed(std::string_view name) const { return Must(Fixed(name)); }

namespace {

// A text for every environment, or an object with a text per environment.
Result<std::array<std::optional<std::string>, 3>> PerEnv(const nlohmann::json& v, std::string_view what,
                                                        bool isURL, bool websocket = false) {
  std::array<std::optional<std::string>, 3> out;
  auto check = [&](const std::string& text) -> Result<void> {
    if (!isURL) {
      if (text.empty()) return Err("%s: empty", what);
      return {};
    }
    auto url = Expand(text, "prod");
    if (auto r = websocket ? CheckWebSocketURL(url) : CheckURL(url); !r) return Err("%s: %w", what, r.error());
    return {};
  };
  if (v.is_string()) {
    std::string text = v.get<std::string>();
    if (auto r = check(text); !r) return Unexpected(r.error());
    for (size_t i = 0; i < kEnvironments.size(); ++i) out[i] = isURL ? Expand(text, kEnvironments[i]) : text;
    return out;
  }
  if (!v.is_object()) return Err("%s: a text or an object of environments was expected", what);
  for (const auto& [env, value] : v.items()) {
    if (!KnownEnv(env)) return Err("%s: unknown cloud environment %q", what, env);
    if (!value.is_string()) return Err("%s.%s: a text was expected", what, env);
    std::string text = value.get<std::string>();
    if (auto r = check(text); !r) return Unexpected(r.error());
    out[EnvIndex(env)] = isURL ? Expand(text, env) : text;
  }
  return out;
}

}  // namespace

Result<void> Table::Apply(const nlohmann::json& cloud) {
  if (cloud.is_null()) return {};
  if (!cloud.is_object()) return Err("\"cloud\": an object was expected");
  Table next = *this;
  for (const auto& [member, value] : cloud.items()) {
    if (member == "services" || member == "apiKeys") {
      bool urls = member == "services";
      if (!value.is_object()) return Err("\"cloud.%s\": an object was expected", member);
      for (const auto& [name, v] : value.items()) {
        auto it = next.services_.find(name);
        std::string what = Sprintf("\"cloud.%s.%s\"", member, name);
        std::array<std::string, 3>* target = nullptr;
        bool websocket = false;
        if (it != next.services_.end()) {
          websocket = it->second.websocket;
          target = urls ? &it->second.url : &it->second.apiKey;
        } else if (auto k = next.keys_.find(name); !urls && k != next.keys_.end()) {
          target = &k->second;
        } else {
          return Err("%s: unknown cloud service %q", what, name);
        }
        auto per = PerEnv(v, what, urls, websocket);
        if (!per) return Unexpected(per.error());
        for (size_t i = 0; i < kEnvironments.size(); ++i)
          if ((*per)[i]) (*target)[i] = *(*per)[i];
      }
    } else if (member == "fixed") {
      if (!value.is_object()) return Err("\"cloud.fixed\": an object was expected");
      for (const auto& [name, v] : value.items()) {
        auto it = next.fixed_.find(name);
        std::string what = Sprintf("\"cloud.fixed.%s\"", name);
        if (it == next.fixed_.end()) return Err("%s: unknown fixed cloud endpoint %q", what, name);
        if (!v.is_string()) return Err("%s: a text was expected", what);
        if (auto r = CheckURL(v.get<std::string>()); !r) return Err("%s: %w", what, r.error());
        it->second = v.get<std::string>();
      }
    } else if (member == "publicKeys") {
      if (!value.is_object()) return Err("\"cloud.publicKeys\": an object was expected");
      for (const auto& [name, v] : value.items()) {
        auto it = next.publicKeys_.find(name);
        std::string what = Sprintf("\"cloud.publicKeys.%s\"", name);
        if (it == next.publicKeys_.end()) return Err("%s: unknown public key %q", what, name);
        if (!v.is_string()) return Err("%s: a PEM text was expected", what);
        auto key = crypto::ParseFirstPEMPublicKey(v.get<std::string>());
        if (!key) return Err("%s: %w", what, key.error());
        if (key->Type() != crypto::KeyType::RSA) return Err("%s: an RSA public key was expected", what);
        it->second = v.get<std::string>();
      }
    } else if (member == "trustAnchors") {
      std::vector<std::string> texts;
      if (value.is_string()) {
        texts.push_back(value.get<std::string>());
      } else if (value.is_array()) {
        for (const auto& t : value) {
          if (!t.is_string()) return Err("\"cloud.trustAnchors\": a list of PEM texts was expected");
          texts.push_back(t.get<std::string>());
        }
      } else {
        return Err("\"cloud.trustAnchors\": a list of PEM texts was expected");
      }
      std::string pem;
      size_t count = 0;
      for (size_t i = 0; i < texts.size(); ++i) {
        auto blocks = crypto::DecodeAllPEM(texts[i]);
        if (blocks.empty()) return Err("\"cloud.trustAnchors\"[%d]: no PEM certificate", i);
        for (const auto& b : blocks) {
          if (b.Type != "CERTIFICATE")
            return Err("\"cloud.trustAnchors\"[%d]: a %q block is no certificate", i, b.Type);
          if (auto c = crypto::ParseCertificate(b.Bytes); !c)
            return Err("\"cloud.trustAnchors\"[%d]: %w", i, c.error());
          pem += crypto::EncodePEM(b);
          ++count;
        }
      }
      next.trustAnchors_ = std::move(pem);
      next.trustAnchorCount_ = count;
    } else {
      return Err("\"cloud\": unknown member %q", member);
    }
  }
  *this = std::move(next);
  return {};
}

std::string Table::Describe() const {
  std::string out;
  for (const auto& [name, e] : services_) {
    out += Sprintf("%s: ", name);
    for (size_t i = 0; i < kEnvironments.size(); ++i)
      out += Sprintf("%s%s=%s", i ? " " : "", kEnvironments[i], RedactURL(e.url[i]));
    out += "; ";
  }
  for (const auto& [name, url] : fixed_) out += Sprintf("%s: %s; ", name, RedactURL(url));
  out += Sprintf("%d extra trust anchors", trustAnchorCount_);
  return out;
}

std::string SettingsPath(const std::string& dataDir) {
  const char* env = std::getenv(kSettingsFileEnv);
  if (env && *env) return env;
  if (dataDir.empty()) return kSettingsFileName;
  return dataDir + (dataDir.back() == '/' ? "" : "/") + kSettingsFileName;
}

Result<Table> LoadFile(const std::string& path) {
  Table t = Table::Defaults();
  auto fail = [&](const Error& e) { return Err("settings file %q: %w", path, e); };
  std::error_code ec;
  if (auto size = std::filesystem::file_size(path, ec); !ec && size > kMaxSettingsBytes)
    return fail(Errorf("larger than %d bytes", kMaxSettingsBytes));
  auto text = ReadFileIfExists(path);
  if (!text) return fail(text.error());
  if (!*text) return t;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(**text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(Errorf("not JSON: parse error at byte %d", e.byte));
  }
  if (!doc.is_object()) return fail(Error("a JSON object was expected"));
  if (auto it = doc.find("cloud"); it != doc.end())
    if (auto r = t.Apply(*it); !r) return fail(r.error());
  return t;
}

Result<Table> Load(const std::string& dataDir) { return LoadFile(SettingsPath(dataDir)); }

}  // namespace nw::cloudenv
