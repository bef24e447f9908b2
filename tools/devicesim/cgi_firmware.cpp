// Firmware: the management CGI (status, commit, rollback and the multipart
// upgrade with its command part) and the older upgrade CGI.
//
// A simulated firmware image begins with one JSON line naming its version
// and the model it is for: {"version":"12.1.60","model":"P7101"}; "model"
// may be a product number, a hardware ID, its three-digit major part or "*".
// Whatever follows is the image's payload. A signed image of the newer
// container is a tar archive whose member "sim.json" holds the line; either
// kind may be gzip-compressed (ManifestReader).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <variant>

#include "devicesim/json_rpc.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::devicesim {

namespace {

struct Image {
  std::string version;
  std::string model;
};

// The image the upload carries, or the device's message refusing it.
std::variant<Image, std::string> CheckImage(const Device& dev, const MultipartParser* form) {
  if (!dev.variants.firmware_error.empty()) return dev.variants.firmware_error;
  const Part* file = form != nullptr ? form->FilePart() : nullptr;
  if (form == nullptr || !form->Complete() || file == nullptr || file->size == 0) {
    return std::string("Invalid firmware file.");
  }
  Image img;
  try {
    auto j = nlohmann::json::parse(file->manifest);
    img.version = j.at("version").get<std::string>();
    img.model = j.value("model", "*");
  } catch (const nlohmann::json::exception&) {
    return std::string("Invalid firmware file.");
  }
  if (img.version.empty() || img.version.size() > 64) return std::string("Invalid firmware file.");
  const Model& m = dev.GetModel();
  std::string major = m.hardware_id.substr(0, m.hardware_id.find('.'));
  if (img.model != "*" && img.model != m.prod_nbr && img.model != m.hardware_id && img.model != major) {
    return std::string("Firmware image does not match this device.");
  }
  return img;
}

std::string OtherPart(const std::string& part) { return part == "A" ? "B" : "A"; }

// Starts the rollback clock of an uncommitted upgrade.
void ArmRollback(Device& d, const std::string& auto_rollback) {
  d.firmware.rollback_at.reset();
  if (auto_rollback == "never" || d.firmware.committed) return;
  int minutes = std::stoi(auto_rollback);
  auto span = std::chrono::duration<double>(minutes * d.variants.rollback_minute_s);
  d.firmware.rollback_at =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

RpcResult Status(CgiCall& c, const nlohmann::json&) {
  const Firmware& fw = c.dev.firmware;
  RpcResult r;
  r.data["activeFirmwareVersion"] = fw.active;
  r.data["activeFirmwarePart"] = fw.part;
  r.data["inactiveFirmwareVersion"] = fw.inactive;
  r.data["isCommitted"] = fw.committed;
  if (fw.last_upgrade) r.data["lastUpgradeAt"] = FormatRFC3339(*fw.last_upgrade);
  return r;
}

RpcResult Commit(CgiCall& c, const nlohmann::json&) {
  c.dev.firmware.committed = true;
  c.dev.firmware.rollback_at.reset();
  return RpcResult{};
}

RpcResult Rollback(CgiCall& c, const nlohmann::json&) {
  if (c.dev.firmware.inactive.empty()) return RpcResult::Fail(kRpcInternal, "There is no inactive firmware to roll back to.");
  RpcResult r;
  r.data["firmwareVersion"] = c.dev.firmware.inactive;
  r.reboot = Reboot{std::chrono::milliseconds(c.dev.variants.upgrade_ms), [](Device& d) { RollBack(d); }};
  return r;
}

bool ValidMinutes(const std::string& s) {
  if (s.empty() || s.size() > 4) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isdigit(ch); }) && std::stoi(s) > 0;
}

RpcResult Upgrade(CgiCall& c, const nlohmann::json& p) {
  std::string auto_rollback = "never", factory_default = "none", auto_commit = "boot";
  RpcResult fail;
  if (p.contains("autoRollback") && !RpcParam(p, "autoRollback", auto_rollback, fail)) return fail;
  if (p.contains("factoryDefaultMode") && !RpcParam(p, "factoryDefaultMode", factory_default, fail)) return fail;
  if (p.contains("autoCommit") && !RpcParam(p, "autoCommit", auto_commit, fail)) return fail;
  if (auto_rollback != "never" && !ValidMinutes(auto_rollback)) {
    return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: autoRollback");
  }
  if (factory_default != "none" && factory_default != "soft" && factory_default != "hard") {
    return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: factoryDefaultMode");
  }
  if (auto_commit != "never" && auto_commit != "started" && auto_commit != "boot") {
    return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: autoCommit");
  }
  auto checked = CheckImage(c.dev, c.req.upload ? &*c.req.upload : nullptr);
  if (auto* refusal = std::get_if<std::string>(&checked)) return RpcResult::Fail(kRpcInternal, *refusal);
  if (!c.dev.firmware.committed) return RpcResult::Fail(kRpcInternal, "Current firmware is not active.");
  Image img = std::get<Image>(checked);
  if (!c.dev.variants.upgrade_version.empty()) img.version = c.dev.variants.upgrade_version;
  RpcResult r;
  r.data["firmwareVersion"] = img.version;
  r.reboot = Reboot{std::chrono::milliseconds(c.dev.variants.upgrade_ms), [img, auto_rollback, factory_default,
                                                                           auto_commit](Device& d) {
                      d.firmware.inactive = d.firmware.active;
                      d.firmware.part = OtherPart(d.firmware.part);
                      d.SetFirmwareVersion(img.version);
                      d.firmware.committed = auto_commit != "never";
                      d.firmware.last_upgrade = SystemClock::now();
                      if (factory_default != "none") d.FactoryDefault();
                      ArmRollback(d, auto_rollback);
                    }};
  return r;
}

}  // namespace

void RollBack(Device& d) {
  std::string previous = d.firmware.active;
  d.SetFirmwareVersion(d.firmware.inactive);
  d.firmware.inactive = previous;
  d.firmware.part = OtherPart(d.firmware.part);
  d.firmware.committed = true;
  d.firmware.rollback_at.reset();
}

Response FirmwareManagementCgi(CgiCall& c) {
  if (c.req.upload) {
    // An upgrade: the command travels in its own form part.
    const Part* command = c.req.upload->Find("command");
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(command == nullptr ? std::string() : command->head);
    } catch (const nlohmann::json::exception&) {
      request = nlohmann::json();
    }
    return JsonRpcParsed(c, request, {{"upgrade", Upgrade}});
  }
  return JsonRpc(c, {
      {"status", Status},
      {"commit", Commit},
      {"rollback", Rollback},
      {"upgrade",
       [](CgiCall& c, const nlohmann::json& p) { return Upgrade(c, p); }},
      SupportedVersions("1.0"),
  });
}

Response FirmwareUpgradeCgi(CgiCall& c) {
  if (c.req.method != "POST") return Response::Text(405, "Method Not Allowed\n");
  auto checked = CheckImage(c.dev, c.req.upload ? &*c.req.upload : nullptr);
  if (auto* refusal = std::get_if<std::string>(&checked)) return Response::Text(200, "Error: " + *refusal + "\r\n");
  Image img = std::get<Image>(checked);
  if (!c.dev.variants.upgrade_version.empty()) img.version = c.dev.variants.upgrade_version;
  Response r = Response::Text(200, "OK\r\n");
  r.close = true;
  r.reboot = Reboot{std::chrono::milliseconds(c.dev.variants.upgrade_ms), [img](Device& d) {
                      d.firmware.inactive.clear();
                      d.SetFirmwareVersion(img.version);
                      d.firmware.committed = true;
                      d.firmware.last_upgrade = SystemClock::now();
                      d.firmware.rollback_at.reset();
                    }};
  return r;
}

}  // namespace nw::devicesim
