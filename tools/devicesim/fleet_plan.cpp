/*
 * Turns a fleet description in JSON into a checked list of device specs. PlanFromFile and
 * CommandLineFleet supply the JSON, and PlanFromJSON does the work: it reads the fleet-wide
 * settings first, then builds the devices in index order, letting a device's own entry override
 * them. Mistakes such as unknown members, repeated serials or clashing ports come back as errors
 * that name the place. Fleet's constructor relies on these checks and ignores the results of
 * applying state and variants.
 */
#include "devicesim/fleet_plan.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

const std::vector<std::string> kDefaultModels = {"P7101", "M5102", "Q9104"};
const std::vector<std::string> kDefaultFirmware = {"12.2.41", "11.11.73", "10.12.220"};
// Names outside these two sets are refused, so a misspelt member is reported instead of being
// silently ignored. A new member has to be added here as well as read below.
const std::set<std::string> kTopLevel = {"count",   "firstAddress", "addresses", "ports",     "serial", "models",
                                         "firmware", "rootPassword", "state",     "variants", "sharedKey", "devices"};
const std::set<std::string> kDeviceLevel = {"index", "serial",   "address", "ports",
                                            "model", "firmware", "state",   "variants"};

Result<uint32_t> ParseAddress(const std::string& text, const PlanOptions& options) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return Err("%q is not an IPv4 address", text);
  uint32_t v = ntohl(a.s_addr);
  // On the host's network, devices listen on loopback only: the simulator
  // holds their passwords and answers anyone who can reach it.
  if ((v >> 24) != 127 && !options.any_address) {
    return Err("%q is not a loopback address (127.0.0.0/8); other addresses only in a network namespace of its own",
               text);
  }
  // The top four bits are 14 for multicast (224 to 239) and 15 for the reserved range with
  // broadcast (240 to 255).
  if (v == 0 || (v >> 28) == 14 || (v >> 28) == 15) return Err("%q is not a unicast address", text);
  return v;
}

std::string AddressText(uint32_t v) {
  in_addr a{};
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The next host address: the last octet never is 0 or 255, so that every
// device address is an ordinary host address of its /24.
uint32_t NextAddress(uint32_t v) {
  do {
    ++v;
  } while ((v & 0xff) == 0 || (v & 0xff) == 255);
  return v;
}

// Writes only the ports that are named, so the caller's values serve as defaults for the others.
Result<void> ReadPorts(const nlohmann::json& j, uint16_t& http, uint16_t& https) {
  if (!j.is_object()) return Err("\"ports\" is an object with \"http\" and \"https\"");
  for (const auto& [k, v] : j.items()) {
    if (k != "http" && k != "https") return Err("unknown port %q", k);
    // The range is tested on 64 bits before narrowing; otherwise 65616 would wrap to port 80. Port
    // 0 is allowed and leaves the choice to the system.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 65535) {
      return Err("port %q must be a number from 0 to 65535", k);
    }
    (k == "http" ? http : https) = static_cast<uint16_t>(v.get<int>());
  }
  return {};
}

Result<std::vector<Model>> ReadModels(const nlohmann::json& j) {
  std::vector<Model> out;
  if (!j.is_array() || j.empty()) return Err("\"models\" is a non-empty list");
  for (const auto& e : j) {
    auto m = ModelFromJSON(e);
    if (!m) return Err("models: %w", m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<std::string>> ReadStrings(const nlohmann::json& j, const char* what) {
  // A single text stands for a list of one.
  if (j.is_string()) return std::vector<std::string>{j.get<std::string>()};
  if (!j.is_array() || j.empty()) return Err("%q is a text or a non-empty list of texts", what);
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string() || e.get<std::string>().empty()) return Err("%q lists non-empty texts", what);
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

bool ValidSerial(const std::string& s) {
  // Lower-case digits are refused, which Fleet::Find depends on: it upper-cases the id before
  // comparing.
  return s.size() == 12 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Fills the serial up to 12 digits with n in hexadecimal: prefix "0A7700" and n = 1 leave six
// digits, "000001", and give "0A7700000001". The prefix must not exceed 12 characters, or the
// subtraction wraps. Of a larger n only the low digits remain.
std::string PlannedSerial(const std::string& prefix, uint64_t n) {
  size_t digits = 12 - prefix.size();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(n));
  return prefix + std::string(buf + 16 - digits);
}

Result<FleetPlan> PlanFromJSON(const nlohmann::json& fleet, PlanOptions options) {
  if (!fleet.is_object()) return Err("a fleet is a JSON object");
  for (const auto& [k, _] : fleet.items()) {
    if (!kTopLevel.count(k)) return Err("unknown fleet member %q", k);
  }
  FleetPlan plan;
  // Reading a member as the wrong type throws; the handler at the end turns that into an ordinary
  // error.
  try {
    const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& entries = fleet.contains("devices") ? fleet["devices"] : nlohmann::json::array();
    if (!entries.is_array()) return Err("\"devices\" is a list");

    // Which entry describes which device.
    std::map<int, nlohmann::json> by_index;
    int count = fleet.contains("count") ? fleet["count"].get<int>() : 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (!e.is_object()) return Err("devices[%d] is not an object", i);
      for (const auto& [k, _] : e.items()) {
        if (!kDeviceLevel.count(k)) return Err("devices[%d]: unknown member %q", i, k);
      }
      // An entry without an index describes the device at its own place in the list.
      int index = e.contains("index") ? e["index"].get<int>() : static_cast<int>(i);
      if (index < 0 || index > 65535) return Err("devices[%d]: index %d is out of range", i, index);
      if (by_index.count(index)) return Err("devices[%d]: device %d is described twice", i, index);
      by_index[index] = e;
      // Entries can raise the count: a count of 2 with an entry for index 4 makes five devices,
      // and those without an entry use the fleet-wide settings.
      count = std::max(count, index + 1);
    }
    // An empty description still makes one device.
    if (!fleet.contains("count") && entries.empty()) count = 1;
    if (count < 1 || count > 65535) return Err("count %d must be from 1 to 65535", count);

    uint16_t http = 80, https = 443;
    if (fleet.contains("ports")) {
      if (auto r = ReadPorts(fleet["ports"], http, https); !r) return Unexpected(r.error());
    }
    std::vector<std::string> addresses;
    if (fleet.contains("addresses")) {
      auto a = ReadStrings(fleet["addresses"], "addresses");
      if (!a) return Unexpected(a.error());
      addresses = *a;
    }
    auto first = ParseAddress(fleet.value("firstAddress", "127.77.0.1"), options);
    if (!first) return Err("firstAddress: %w", first.error());
    std::string prefix = "0A7700";
    uint64_t first_serial = 1;
    if (fleet.contains("serial")) {
      const auto& s = fleet["serial"];
      prefix = s.value("prefix", prefix);
      first_serial = s.value("first", first_serial);
      // The prefix is padded with zeros just to reuse ValidSerial on its characters. The limit of
      // 11 leaves at least one digit for the number.
      if (prefix.size() > 11 || !ValidSerial(prefix + std::string(12 - prefix.size(), '0'))) {
        return Err("serial prefix %q is not up to 11 upper-case hexadecimal digits", prefix);
      }
    }
    std::vector<Model> models;
    if (fleet.contains("models")) {
      auto m = ReadModels(fleet["models"]);
      if (!m) return Unexpected(m.error());
      models = *m;
    } else {
      // Dereferenced without a test, so the default names must be built-in models.
      for (const auto& n : kDefaultModels) models.push_back(*FindBuiltinModel(n));
    }
    std::vector<std::string> firmware = kDefaultFirmware;
    if (fleet.contains("firmware")) {
      auto f = ReadStrings(fleet["firmware"], "firmware");
      if (!f) return Unexpected(f.error());
      firmware = *f;
    }
    nlohmann::json state = fleet.contains("state") ? fleet["state"] : empty;
    // Takes precedence over a rootPassword inside "state".
    if (fleet.contains("rootPassword")) state["rootPassword"] = fleet["rootPassword"];
    nlohmann::json variants = fleet.contains("variants") ? fleet["variants"] : empty;
    plan.shared_key = fleet.value("sharedKey", false);

    std::set<std::string> serials;
    std::set<std::pair<std::string, uint16_t>> endpoints;
    uint32_t addr = *first;
    for (int i = 0; i < count; ++i) {
      const nlohmann::json& e = by_index.count(i) ? by_index[i] : empty;
      DeviceSpec d;
      d.index = i;
      d.serial = e.contains("serial") ? e["serial"].get<std::string>() : PlannedSerial(prefix, first_serial + i);
      if (!ValidSerial(d.serial)) return Err("device %d: serial %q is not 12 upper-case hexadecimal digits", i, d.serial);
      if (!serials.insert(d.serial).second) return Err("device %d: serial %s is used twice", i, d.serial);
      // The device's own address comes first, then the list by device index, then the next counted
      // one.
      if (e.contains("address")) {
        d.address = e["address"].get<std::string>();
      } else if (i < static_cast<int>(addresses.size())) {
        d.address = addresses[i];
      } else {
        d.address = AddressText(addr);
        // Advances only when a counted address is used: if device 0 brings its own, device 1 still
        // starts at firstAddress.
        addr = NextAddress(addr);
      }
      // Addresses from the three sources pass through the same check, including counted ones that
      // have run out of the permitted range.
      if (auto a = ParseAddress(d.address, options); !a) return Err("device %d: %w", i, a.error());
      d.http_port = http;
      d.https_port = https;
      if (e.contains("ports")) {
        if (auto r = ReadPorts(e["ports"], d.http_port, d.https_port); !r) return Err("device %d: %w", i, r.error());
      }
      for (uint16_t port : {d.http_port, d.https_port}) {
        // Devices may share an address if their ports differ. Port 0 is left out because the
        // system picks a free port at bind time.
        if (port != 0 && !endpoints.insert({d.address, port}).second) {
          return Err("device %d: %s port %d is used twice", i, d.address, port);
        }
      }
      if (e.contains("model")) {
        auto m = ModelFromJSON(e["model"]);
        if (!m) return Err("device %d: %w", i, m.error());
        d.model = std::move(*m);
      } else {
        // Models are dealt out in turn: with the three defaults, device 3 gets the first one
        // again. Firmware below works the same way from its own list.
        d.model = models[static_cast<size_t>(i) % models.size()];
      }
      d.firmware = e.contains("firmware") ? e["firmware"].get<std::string>()
                                          : firmware[static_cast<size_t>(i) % firmware.size()];
      d.state = state;
      // The device's members are merged over the fleet's, and a null removes a fleet-wide one for
      // this device.
      if (e.contains("state")) d.state.merge_patch(e["state"]);
      d.variants = variants;
      if (e.contains("variants")) d.variants.merge_patch(e["variants"]);
      // Check state and variants on a scratch device now.
      Device probe(d);
      // Variants go before state, the order in which Fleet's constructor applies them to the real
      // device.
      if (auto r = probe.SetVariants(d.variants); !r) return Err("device %d: %w", i, r.error());
      if (auto r = probe.ApplyState(d.state); !r) return Err("device %d: %w", i, r.error());
      plan.devices.push_back(std::move(d));
    }
  } catch (const nlohmann::json::exception& e) {
    return Err("malformed fleet: %s", e.what());
  }
  return plan;
}

Result<FleetPlan> PlanFromFile(const std::string& path, PlanOptions options) {
  std::ifstream in(path);
  if (!in) return Err("cannot read the fleet file %s", path);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    return Err("fleet file %s is not JSON: %s", path, e.what());
  }
  auto plan = PlanFromJSON(j, options);
  // Adds the file name and keeps the underlying error wrapped.
  if (!plan) return Err("fleet file %s: %w", path, plan.error());
  return plan;
}

// Builds the same JSON form that PlanFromJSON reads, so the command line needs no rules of its
// own. An empty password leaves the member out rather than setting an empty one.
nlohmann::json CommandLineFleet(int count, const std::string& first_address, const std::string& root_password,
                                int http_port, int https_port) {
  nlohmann::json j = {{"count", count}, {"firstAddress", first_address}, {"ports", {{"http", http_port}, {"https", https_port}}}};
  if (!root_password.empty()) j["rootPassword"] = root_password;
  return j;
}

}  // namespace nw::devicesim
