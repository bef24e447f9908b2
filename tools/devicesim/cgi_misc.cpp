// Snapshots, restart, factory default, the disk list and the UPnP
// description.

#include <pugixml.hpp>

#include <functional>

#include "devicesim/cgi.hpp"
#include "devicesim/lan_identity.hpp"
#include "devicesim/ssdp.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

// Picture sizes that the image CGI also takes by name.
bool NamedResolution(const std::string& name, int& w, int& h) {
  struct N {
    const char* name;
    int w, h;
  };
  static const N names[] = {{"QCIF", 176, 144}, {"CIF", 352, 288}, {"2CIF", 704, 288}, {"4CIF", 704, 576},
                            {"D1", 720, 576}};
  for (const auto& n : names) {
    if (EqualFold(name, n.name)) {
      w = n.w;
      h = n.h;
      return true;
    }
  }
  return false;
}

uint32_t ColourSeed(const std::string& serial) {
  // A handful of colours, so that the picture cache stays small across a
  // large fleet.
  static const uint32_t palette[] = {0x2060a0, 0x60a020, 0xa02060, 0x208080, 0x806020, 0x602080, 0x40c0c0, 0xc04040};
  return palette[std::hash<std::string>{}(serial) % 8];
}

}  // namespace

Response ImageCgi(CgiCall& c) {
  Fields f = c.req.QueryFields();
  int w = 0, h = 0;
  const std::string* res = FindField(f, "resolution");
  if (res == nullptr) {
    if (!ParseResolution(c.dev.params.Value("Image.I0.Appearance.Resolution"), w, h)) {
      ParseResolution(c.dev.GetModel().resolutions.front(), w, h);
    }
  } else if (NamedResolution(*res, w, h)) {
    if (!c.dev.variants.named_resolutions) {
      return Response::Text(400, "Error: the requested resolution is not supported\n");
    }
  } else {
    const auto& supported = c.dev.GetModel().resolutions;
    if (std::find(supported.begin(), supported.end(), *res) == supported.end() || !ParseResolution(*res, w, h)) {
      return Response::Text(400, "Error: the requested resolution is not supported\n");
    }
  }
  if (const std::string* cam = FindField(f, "camera"); cam != nullptr && *cam != "1") {
    return Response::Text(400, "Error: invalid camera\n");
  }
  Response r;
  r.content_type = "image/jpeg";
  r.body = c.jpegs.Make(w, h, ColourSeed(c.dev.Serial()));
  return r;
}

Response RestartCgi(CgiCall& c) {
  Response r = Response::Text(200, "Restarting.\n");
  r.close = true;
  r.reboot = Reboot{std::chrono::milliseconds(c.dev.variants.restart_ms), nullptr};
  return r;
}

Response FactoryDefaultCgi(CgiCall& c) {
  Response r = Response::Text(200, "Factory default: restarting.\n");
  r.close = true;
  r.reboot = Reboot{std::chrono::milliseconds(c.dev.variants.restart_ms), [](Device& d) { d.FactoryDefault(); }};
  return r;
}

Response DebugArchiveCgi(CgiCall& c) {
  if (c.req.query != "listen") return Response::Text(400, "Only the listening form is served\n");
  Response r;
  r.core_poll = true;
  r.close = true;
  return r;
}

Response DisksCgi(CgiCall& c) {
  Fields f = c.req.QueryFields();
  const std::string* id = FindField(f, "diskid");
  std::string want = id == nullptr ? "all" : *id;
  pugi::xml_document doc;
  pugi::xml_node disks = doc.append_child("root").append_child("disks");
  int n = 0;
  for (const auto& d : c.dev.disks) {
    if (want != "all" && want != d.id) continue;
    ++n;
    pugi::xml_node x = disks.append_child("disk");
    bool connected = d.status != "disconnected";
    x.append_attribute("diskid") = d.id.c_str();
    x.append_attribute("name") = d.name.c_str();
    x.append_attribute("totalsize") = std::to_string(d.total_kb).c_str();
    x.append_attribute("freesize") = std::to_string(d.free_kb).c_str();
    x.append_attribute("cleanuplevel") = "90";
    x.append_attribute("cleanupmaxage") = "7";
    x.append_attribute("cleanuppolicy") = "fifo";
    x.append_attribute("locked") = "no";
    x.append_attribute("full") = connected && d.free_kb == 0 ? "yes" : "no";
    x.append_attribute("readonly") = "no";
    x.append_attribute("status") = d.status.c_str();
    x.append_attribute("filesystem") = d.filesystem.c_str();
    x.append_attribute("group") = d.group.c_str();
    x.append_attribute("requiredfilesystem") = "none";
    x.append_attribute("encryptionenabled") = "false";
    x.append_attribute("diskencrypted") = "false";
  }
  disks.prepend_attribute("numberofdisks") = n;
  return Response::Xml(doc);
}

// The UPnP description that SSDP answers point to; gone with UPnP off.
Response DescriptionCgi(CgiCall& c) {
  if (c.req.method != "GET" && c.req.method != "HEAD") return Response::Text(405, "Method Not Allowed\n");
  LanIdentity id = IdentityOf(c.dev);
  if (!id.SsdpOn()) return Response::NotFound();
  Response r = Response::Text(200, BuildDescription(id), "text/xml; charset=\"utf-8\"");
  r.trickle_ms = id.ssdp.trickle_ms;
  return r;
}

}  // namespace nw::devicesim
