#include "app/flags.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

#include "util/format.hpp"

namespace nw::app {

namespace {

enum class Kind { Bool, Text, Int };

struct Option {
  const char* name;
  Kind kind;
  const char* help;
  const char* def;  // printed default, nullptr when it is the zero value
  std::function<void*(Flags&)> field;
};

const std::vector<Option>& Options() {
  static const std::vector<Option> opts = {
      {"internal-listen-address", Kind::Text, "Override internal API listen address", nullptr, [](Flags& f) -> void* { return &f.internalListenAddress; }},
      {"autoupdate", Kind::Bool, "Auto updates this program if true", "true", [](Flags& f) -> void* { return &f.autoupdate; }},
      {"d", Kind::Bool, "Run discover and list nodewards", nullptr, [](Flags& f) -> void* { return &f.d; }},
      {"discover", Kind::Bool, "Run discover and list nodewards", nullptr, [](Flags& f) -> void* { return &f.discover; }},
      {"i", Kind::Bool, "Install this nodeward as a service", nullptr, [](Flags& f) -> void* { return &f.i; }},
      {"install", Kind::Bool, "Install this nodeward as a service", nullptr, [](Flags& f) -> void* { return &f.install; }},
      {"u", Kind::Bool, "Uninstall this nodeward service", nullptr, [](Flags& f) -> void* { return &f.u; }},
      {"uninstall", Kind::Bool, "Uninstall this nodeward service", nullptr, [](Flags& f) -> void* { return &f.uninstall; }},
      {"start", Kind::Bool, "Starts this installed nodeward service", nullptr, [](Flags& f) -> void* { return &f.start; }},
      {"stop", Kind::Bool, "Stops this installed nodeward service", nullptr, [](Flags& f) -> void* { return &f.stop; }},
      {"restart", Kind::Bool, "Restarts the installed nodeward service", nullptr, [](Flags& f) -> void* { return &f.restart; }},
      {"report", Kind::Bool, "Generate a system report", nullptr, [](Flags& f) -> void* { return &f.report; }},
      {"includedb", Kind::Bool, "Include the database in the system report", nullptr, [](Flags& f) -> void* { return &f.includedb; }},
      {"vercheck", Kind::Bool, "Check if target NW version is an upgrade", nullptr, [](Flags& f) -> void* { return &f.vercheck; }},
      {"upgradedb", Kind::Int, "Upgrade the database to the specified version", nullptr, [](Flags& f) -> void* { return &f.upgradedb; }},
      {"deltapublishtimeoute", Kind::Int, "Set the cloud delta entity publish timeout", "10", [](Flags& f) -> void* { return &f.deltapublishtimeoute; }},
      {"datadir", Kind::Text, "Set the application data directory", nullptr, [](Flags& f) -> void* { return &f.datadir; }},
      {"version", Kind::Bool, "Print out the version of this program", nullptr, [](Flags& f) -> void* { return &f.version; }},
      {"check_network", Kind::Bool, "Check if backend services are reachable", nullptr, [](Flags& f) -> void* { return &f.check_network; }},
      {"proxy", Kind::Text, "Set proxy to be used on http requests", nullptr, [](Flags& f) -> void* { return &f.proxy; }},
      {"set_proxy", Kind::Text, "Set proxy in config file", kNoValue, [](Flags& f) -> void* { return &f.set_proxy; }},
      {"recommended_fw_rule", Kind::Text, "Set Recommend FW rule (LTS, LATEST_LTS). If set, overrides/replaces value set when provisioned.", kNoValue, [](Flags& f) -> void* { return &f.recommended_fw_rule; }},
      {"use_tracked_vexoos", Kind::Text, "Use tracked VexoOS true or false. If set, overrides/replaces value set when provisioned.", kNoValue, [](Flags& f) -> void* { return &f.use_tracked_vexoos; }},
      {"publish_log", Kind::Text, "Use to manually publish a log message to the cloud. Used for testing cloud functionality.", kNoValue, [](Flags& f) -> void* { return &f.publish_log; }},
      {"publish_panic", Kind::Text, "Use to manually publish a panic to the cloud. Used for testing cloud functionality.", kNoValue, [](Flags& f) -> void* { return &f.publish_panic; }},
      {"mdns", Kind::Bool, "Discover devices via mDNS", nullptr, [](Flags& f) -> void* { return &f.mdns; }},
      {"ssdp", Kind::Bool, "Discover devices via ssdp", nullptr, [](Flags& f) -> void* { return &f.ssdp; }},
      {"cloudenv", Kind::Text, "Set the cloud environment during OTP provisioning: dev, stage, or prod. The default is prod.", "prod", [](Flags& f) -> void* { return &f.cloudenv; }},
      {"cloudproxy", Kind::Text, "Set proxy to be used during for cloud communication (OTP provisioning)", nullptr, [](Flags& f) -> void* { return &f.cloudproxy; }},
      {"name", Kind::Text, "Set a specific name during OTP provisioning. The default is the hostname.", nullptr, [](Flags& f) -> void* { return &f.name; }},
      {"otp", Kind::Text, "Provision the nodeward with a token (OTP provisioning).", nullptr, [](Flags& f) -> void* { return &f.otp; }},
      {"track", Kind::Text, "Set a specific track (stable|beta|alpha|nightly|experimental-*)", nullptr, [](Flags& f) -> void* { return &f.track; }},
  };
  return opts;
}

const Option* Find(std::string_view name) {
  for (const auto& o : Options())
    if (name == o.name) return &o;
  return nullptr;
}

bool ParseBool(std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(std::string_view v, int64_t* out) {
  if (v.empty()) return false;
  int base = 10;
  bool neg = false;
  std::string_view d = v;
  if (d[0] == '+' || d[0] == '-') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n, base);
  if (ec != std::errc() || p != d.data() + d.size() || d.empty()) return false;
  *out = neg ? -n : n;
  return true;
}

}  // namespace

std::vector<std::string> SecretFlagNames() { return {"otp"}; }

ParseOutcome ParseFlags(const std::vector<std::string>& args, Flags* flags) {
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a.size() < 2 || a[0] != '-') {
      flags->rest.assign(args.begin() + static_cast<long>(k), args.end());
      return {};
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      flags->rest.assign(args.begin() + static_cast<long>(k) + 1, args.end());
      return {};
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return {ParseOutcome::Bad, "bad flag syntax: " + a};
    std::string name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Option* o = Find(name);
    if (!o) {
      if (name == "h" || name == "help") return {ParseOutcome::Help, ""};
      return {ParseOutcome::Bad, "flag provided but not defined: -" + name};
    }
    void* field = o->field(*flags);
    if (o->kind == Kind::Bool) {
      bool v = true;
      if (has_value && !ParseBool(value, &v))
        return {ParseOutcome::Bad, Sprintf("invalid boolean value %q for -%s: parse error", value, name)};
      *static_cast<bool*>(field) = v;
      continue;
    }
    if (!has_value) {
      if (k + 1 >= args.size()) return {ParseOutcome::Bad, "flag needs an argument: -" + name};
      value = args[++k];
    }
    if (o->kind == Kind::Text) {
      *static_cast<std::string*>(field) = value;
    } else {
      int64_t n;
      if (!ParseInt(value, &n)) return {ParseOutcome::Bad, Sprintf("invalid value %q for flag -%s: parse error", value, name)};
      *static_cast<int64_t*>(field) = n;
    }
  }
  return {};
}

std::string Usage(const std::string& program) {
  std::vector<const Option*> sorted;
  for (const auto& o : Options()) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const Option* o : sorted) {
    out += "  -";
    out += o->name;
    if (o->kind == Kind::Text) out += " string";
    if (o->kind == Kind::Int) out += " int";
    out += "\n    \t";
    out += o->help;
    if (o->def) {
      if (o->kind == Kind::Text)
        out += Sprintf(" (default %q)", o->def);
      else
        out += Sprintf(" (default %s)", o->def);
    }
    out += "\n";
  }
  return out;
}

}  // namespace nw::app
