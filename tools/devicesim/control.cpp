#include "devicesim/control.hpp"
#include "devicesim/tunnel.hpp"

#include <charconv>

#include "devicesim/fleet.hpp"
#include "devicesim/text.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

using OJ = nlohmann::ordered_json;

// Recorded requests may carry bytes that are no UTF-8: they are shown replaced.
ControlAnswer Json(int status, const OJ& j) { return {status, j.dump(2, ' ', false, OJ::error_handler_t::replace) + "\n"}; }
ControlAnswer Fail(int status, const std::string& message) { return Json(status, OJ{{"error", message}}); }
ControlAnswer Done() { return Json(200, OJ{{"ok", true}}); }

std::optional<nlohmann::json> Body(const std::string& body) {
  if (TrimSpace(body).empty()) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<uint64_t> After(const Fields& query) {
  uint64_t after = 0;
  if (const std::string* a = FindField(query, "after")) {
    auto [p, ec] = std::from_chars(a->data(), a->data() + a->size(), after);
    if (ec != std::errc() || p != a->data() + a->size()) return std::nullopt;
  }
  return after;
}

ControlAnswer LanCall(Fleet& fleet, const std::string& method, const std::string& what, const Fields& query) {
  Lan* lan = fleet.LanResponders();
  if (lan == nullptr) return Fail(503, "the discovery responders are not running");
  if (what == "received" && method == "GET") {
    auto after = After(query);
    if (!after) return Fail(400, "after must be a sequence number");
    return Json(200, lan->Log().After(*after));
  }
  if (what == "received" && method == "DELETE") {
    lan->Log().Clear();
    return Done();
  }
  if (what == "stats" && method == "GET") return Json(200, lan->Stats());
  return Fail(404, "no such control call");
}

ControlAnswer DeviceCall(Fleet& fleet, Fleet::Node& node, const std::string& method, const std::string& what,
                         const Fields& query, const nlohmann::json& body) {
  Device& dev = fleet.DeviceOf(node);
  if (what.empty() && method == "GET") {
    OJ state;
    {
      std::lock_guard lock(dev.mu);
      state = dev.StateJSON();
    }
    OJ summary = fleet.NodeSummary(node);
    state["httpPort"] = summary["httpPort"];
    state["httpsPort"] = summary["httpsPort"];
    return Json(200, state);
  }
  if (what == "variants") {
    if (method == "GET") {
      std::lock_guard lock(dev.mu);
      return Json(200, OJ(dev.variants_json));
    }
    if (method == "PATCH" || method == "PUT") {
      nlohmann::json patch = body;
      if (method == "PUT") {
        // A replacement: every member that is not given goes back to its default.
        std::lock_guard lock(dev.mu);
        for (const auto& [k, _] : dev.variants_json.items()) {
          if (!patch.contains(k)) patch[k] = nullptr;
        }
      }
      if (auto r = fleet.PatchVariants(node, patch); !r) return Fail(400, r.error().Message());
      return Done();
    }
  }
  if (what == "state" && method == "PATCH") {
    std::lock_guard lock(dev.mu);
    if (auto r = dev.ApplyState(body); !r) return Fail(400, r.error().Message());
    return Done();
  }
  if ((what == "offline" || what == "online") && method == "POST") {
    if (auto r = fleet.PatchVariants(node, {{"offline", what == "offline"}}); !r) return Fail(400, r.error().Message());
    return Done();
  }
  if ((what == "restart" || what == "factory-default") && method == "POST") {
    int64_t downtime = 0;
    {
      std::lock_guard lock(dev.mu);
      downtime = dev.variants.restart_ms;
    }
    if (body.contains("downtimeMs")) {
      if (!body["downtimeMs"].is_number_integer() || body["downtimeMs"].get<int64_t>() < 0) {
        return Fail(400, "downtimeMs must be a number of milliseconds");
      }
      downtime = body["downtimeMs"].get<int64_t>();
    }
    Reboot r{std::chrono::milliseconds(downtime), nullptr};
    if (what == "factory-default") r.on_boot = [](Device& d) { d.FactoryDefault(); };
    fleet.Restart(node, std::move(r));
    return Done();
  }
  if (what == "requests") {
    if (method == "DELETE") {
      std::lock_guard lock(dev.mu);
      dev.ClearRecorded();
      return Done();
    }
    if (method == "GET") {
      auto after = After(query);
      if (!after) return Fail(400, "after must be a sequence number");
      OJ list = OJ::array();
      std::lock_guard lock(dev.mu);
      for (const auto& r : dev.Recorded(*after)) list.push_back(RecordedToJSON(r));
      return Json(200, list);
    }
  }
  if (what == "ws" && method == "GET") {
    std::lock_guard lock(dev.mu);
    return Json(200, OJ{{"sockets", dev.ws_sockets.size()}});
  }
  if (what == "ws" && method == "POST") {
    // {"push": n, "text": t}: n frames to every open socket ("t0".."tn-1"
    // when no text); {"refuse": {"status", "body"}}: the next upgrade gets
    // that answer.
    std::vector<std::function<void(std::vector<std::string>)>> sockets;
    {
      std::lock_guard lock(dev.mu);
      if (body.contains("refuse")) {
        const auto& r = body["refuse"];
        int status = r.is_object() ? r.value("status", 0) : 0;
        if (status < 200 || status > 599) return Fail(400, "refuse.status must be an HTTP status");
        dev.ws_refuse_status = status;
        dev.ws_refuse_body = r.value("body", "");
      }
      for (const auto& [_, f] : dev.ws_sockets) sockets.push_back(f);
    }
    int64_t n = body.value("push", int64_t{0});
    if (n < 0 || n > 100000) return Fail(400, "push is a count up to 100000");
    if (n > 0) {
      std::vector<std::string> frames;
      for (int64_t i = 0; i < n; ++i) frames.push_back(body.contains("text") ? body.value("text", "") : "t" + std::to_string(i));
      for (auto& f : sockets) f(frames);
    }
    return Json(200, OJ{{"sockets", sockets.size()}});
  }
  if (what == "events" && method == "POST") {
    // One event ({"topic", ...}) or {"events": [...]}, sent on the device's
    // next playing stream.
    nlohmann::json list = body.contains("events") ? body["events"] : nlohmann::json::array({body});
    if (!list.is_array()) return Fail(400, "events must be a list");
    std::lock_guard lock(dev.mu);
    for (const auto& e : list) {
      if (!e.is_object()) return Fail(400, "an event is an object");
      if (dev.stream.injected.size() < 10000) dev.stream.injected.push_back(EventDocument(e));
    }
    return Done();
  }
  if (what == "stream" && method == "GET") {
    std::lock_guard lock(dev.mu);
    OJ s = {{"open", dev.stream.open}, {"sent", dev.stream.sent}, {"waiting", dev.stream.injected.size()}};
    OJ rtsp = OJ::array();
    for (const auto& r : dev.stream.rtsp) rtsp.push_back(r);
    s["rtsp"] = rtsp;
    return Json(200, s);
  }
  if (what == "coredump" && method == "GET") {
    std::lock_guard lock(dev.mu);
    return Json(200, dev.coredump.JSON());
  }
  if (what == "coredump" && method == "POST") {
    // {"size": bytes, "filename": "core.tgz"} queues a dump for the next
    // (or the held) poll; {"answer504Ms": ms} (-1: never) sets how long a
    // poll is held before it is answered 504.
    std::lock_guard lock(dev.mu);
    if (body.contains("answer504Ms")) {
      if (!body["answer504Ms"].is_number_integer()) return Fail(400, "answer504Ms must be a number of milliseconds");
      dev.coredump.answer504_ms = body["answer504Ms"].get<int64_t>();
    }
    if (body.contains("size")) {
      if (!body["size"].is_number_unsigned() || body["size"].get<uint64_t>() > (uint64_t{8} << 30))
        return Fail(400, "size must be a number of bytes up to 8 GiB");
      std::string name = body.value("filename", "core.tgz");
      if (name.empty() || name.size() > 90 || name.find_first_of("\"/\r\n") != std::string::npos)
        return Fail(400, "filename must be a plain file name");
      if (dev.coredump.pending.size() >= 100) return Fail(429, "too many dumps waiting");
      dev.coredump.pending.push_back({name, body["size"].get<uint64_t>()});
    }
    return Done();
  }
  if (what == "certificate" && method == "GET") return {200, fleet.CertificateOf(node)};
  if (what == "announce" && method == "POST") {
    if (Lan* lan = fleet.LanResponders()) lan->Announce(fleet.IndexOf(node), false);
    return Done();
  }
  return Fail(404, "no such control call");
}

}  // namespace

ControlAnswer HandleControl(Fleet& fleet, const std::string& method, const std::string& target, const std::string& body_text) {
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  Fields query = q == std::string::npos ? Fields{} : ParseForm(target.substr(q + 1));
  auto body = Body(body_text);
  if (!body || !body->is_object()) return Fail(400, "the request body is not a JSON object");
  std::vector<std::string> parts;
  for (auto& p : Split(path, "/")) {
    if (!p.empty()) parts.push_back(PercentDecode(p, false));
  }
  if (parts.size() == 1 && parts[0] == "health" && method == "GET") {
    return Json(200, OJ{{"devices", fleet.Nodes().size()}});
  }
  if (parts.size() == 1 && parts[0] == "devices" && method == "GET") return Json(200, fleet.DeviceList());
  if (parts.size() == 1 && parts[0] == "variants" && method == "PATCH") {
    for (auto& n : fleet.Nodes()) {
      if (auto r = fleet.PatchVariants(*n, *body); !r) return Fail(400, r.error().Message());
    }
    return Done();
  }
  if (parts.size() == 1 && parts[0] == "streams" && method == "GET") {
    // The event streams of the whole fleet in one call (a scale check asks
    // often): GET legs open and documents sent, per device and in total.
    OJ devices = OJ::object();
    int64_t open = 0, sent = 0;
    for (auto& n : fleet.Nodes()) {
      Device& dev = fleet.DeviceOf(*n);
      std::lock_guard lock(dev.mu);
      devices[dev.Serial()] = OJ{{"open", dev.stream.open}, {"sent", dev.stream.sent}};
      open += dev.stream.open;
      sent += static_cast<int64_t>(dev.stream.sent);
    }
    return Json(200, OJ{{"open", open}, {"sent", sent}, {"devices", devices}});
  }
  if (parts.size() == 1 && parts[0] == "announce" && method == "POST") {
    if (Lan* lan = fleet.LanResponders()) {
      for (auto& n : fleet.Nodes()) lan->Announce(fleet.IndexOf(*n), false);
    }
    return Done();
  }
  if (parts.size() == 2 && parts[0] == "lan") return LanCall(fleet, method, parts[1], query);
  if (parts.size() >= 2 && parts.size() <= 3 && parts[0] == "devices") {
    Fleet::Node* node = fleet.Find(parts[1]);
    if (node == nullptr) return Fail(404, "no device " + parts[1]);
    return DeviceCall(fleet, *node, method, parts.size() == 3 ? parts[2] : "", query, *body);
  }
  return Fail(404, "no such control call");
}

}  // namespace nw::devicesim
