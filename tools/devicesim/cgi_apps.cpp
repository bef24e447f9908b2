// On-device apps: the detailed list, start/stop/restart/remove, package
// uploads, the package manager's JSON interface and the older list CGI.

#include <pugixml.hpp>

#include <algorithm>

#include "devicesim/json_rpc.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

constexpr uint64_t kAppStorage = 100ull << 20;  // room for apps on the device

App* FindApp(Device& dev, const std::string& name) {
  auto it = std::find_if(dev.apps.begin(), dev.apps.end(), [&](const App& a) { return a.name == name; });
  return it == dev.apps.end() ? nullptr : &*it;
}

int64_t VersionCode(const std::string& version) {
  int64_t code = 0;
  int parts = 0;
  for (const auto& p : Split(version, ".")) {
    if (parts++ == 3) break;
    int64_t v = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') break;
      v = v * 10 + (ch - '0');
    }
    code = code * 100 + std::min<int64_t>(v, 99);
  }
  while (parts++ < 3) code *= 100;
  return code;
}

// What a package says about itself: a JSON manifest line at its start
// ({"name": ..., "version": ..., "architecture": ...}), or else its file
// name, as in "MyApp_1_2_3_aarch64.eap".
App AppFromPackage(const Part& file) {
  App a;
  if (!file.head.empty() && file.head.front() == '{') {
    std::string line = file.head.substr(0, file.head.find('\n'));
    try {
      auto j = nlohmann::json::parse(line);
      a.name = j.value("name", "");
      a.nice_name = j.value("niceName", a.name);
      a.vendor = j.value("vendor", "");
      a.version = j.value("version", "1.0.0");
      a.application_id = j.value("applicationId", int64_t{0});
      a.architecture = j.value("architecture", "");
      a.generation = j.value("generation", 3);
      a.license = j.value("license", "None");
      a.maintainer = j.value("maintainer", a.vendor);
      return a;
    } catch (const nlohmann::json::exception&) {
      return App{};
    }
  }
  std::string base = file.filename.substr(0, file.filename.rfind('.'));
  std::vector<std::string> parts = Split(base, "_");
  if (parts.empty()) return a;
  a.name = parts[0];
  a.nice_name = a.name;
  std::vector<std::string> version;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (!p.empty() && std::all_of(p.begin(), p.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
      version.push_back(p);
    } else if (p == "aarch64" || p == "armv7hf" || p == "mips") {
      a.architecture = p;
    }
  }
  a.version = version.empty() ? "1.0.0" : Join(version, ".");
  return a;
}

// "Error: N" without a line end: that is how the device answers, and a
// client reading the number must not meet one.
Response UploadError(int n) { return Response::Text(200, "Error: " + std::to_string(n)); }

}  // namespace

Response AppListCgi(CgiCall& c) {
  pugi::xml_document doc;
  pugi::xml_node reply = doc.append_child("reply");
  reply.append_attribute("result") = "ok";
  for (const auto& a : c.dev.apps) {
    pugi::xml_node x = reply.append_child("application");
    x.append_attribute("Name") = a.name.c_str();
    x.append_attribute("NiceName") = a.nice_name.c_str();
    x.append_attribute("Vendor") = a.vendor.c_str();
    x.append_attribute("Version") = a.version.c_str();
    x.append_attribute("ApplicationID") = std::to_string(a.application_id).c_str();
    x.append_attribute("License") = a.license.c_str();
    x.append_attribute("Status") = a.status.c_str();
    x.append_attribute("ConfigurationPage") = ("local/" + a.name + "/settings.html").c_str();
    x.append_attribute("VendorHomePage") = "http://www.vexo.example/";
  }
  return Response::Xml(doc);
}

Response VaConfigCgi(CgiCall& c) {
  Fields f = c.req.QueryFields();
  const std::string* action = FindField(f, "action");
  pugi::xml_document doc;
  pugi::xml_node reply = doc.append_child("reply");
  if (action == nullptr || *action != "list") {
    reply.append_attribute("result") = "error";
    reply.append_child("message").text() = "unknown action";
    return Response::Xml(doc);
  }
  reply.append_attribute("result") = "ok";
  for (const auto& a : c.dev.apps) reply.append_child("application").append_attribute("name") = a.name.c_str();
  return Response::Xml(doc);
}

Response AppControlCgi(CgiCall& c) {
  Fields f = c.req.QueryFields();
  const std::string* action = FindField(f, "action");
  const std::string* package = FindField(f, "package");
  if (action == nullptr || package == nullptr) return UploadError(4);
  App* app = FindApp(c.dev, *package);
  if (app == nullptr) return UploadError(6);
  if (*action == "start" || *action == "restart") {
    const auto& stuck = c.dev.variants.stuck_apps;
    if (std::find(stuck.begin(), stuck.end(), *package) == stuck.end()) app->status = "Running";
  } else if (*action == "stop") {
    app->status = "Stopped";
  } else if (*action == "remove") {
    std::erase_if(c.dev.apps, [&](const App& a) { return a.name == *package; });
  } else {
    return UploadError(4);
  }
  return Response::Text(200, "OK\n");
}

Response AppUploadCgi(CgiCall& c) {
  if (c.req.method != "POST" || !c.req.upload) return UploadError(1);
  const MultipartParser& form = *c.req.upload;
  if (c.dev.variants.upload_error != 0) return UploadError(c.dev.variants.upload_error);
  const Part* file = form.FilePart();
  if (!form.Complete() || file == nullptr || file->size == 0) return UploadError(1);
  if (file->size > kAppStorage) return UploadError(3);
  App a = AppFromPackage(*file);
  if (a.name.empty()) return UploadError(1);
  if (!a.architecture.empty() && a.architecture != c.dev.GetModel().architecture) return UploadError(5);
  if (auto v = c.dev.variants.installed_versions.find(a.name); v != c.dev.variants.installed_versions.end())
    a.version = v->second;
  if (App* old = FindApp(c.dev, a.name)) {
    a.status = old->status;
    if (a.application_id == 0) a.application_id = old->application_id;
    *old = a;
  } else {
    if (a.application_id == 0) a.application_id = c.dev.next_app_id++;
    a.status = "Stopped";
    c.dev.apps.push_back(a);
  }
  if (c.dev.variants.upload_error_after_install != 0) return UploadError(c.dev.variants.upload_error_after_install);
  return Response::Text(200, "OK\n");
}

Response PackageManagerCgi(CgiCall& c) {
  return JsonRpc(c, {
      {"getInfo",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data["items"] = nlohmann::ordered_json::array();
         for (const auto& a : c.dev.apps) {
           nlohmann::ordered_json item;
           item["generation"] = a.generation;
           item["id"] = a.name;
           item["versionName"] = a.version;
           item["versionCode"] = VersionCode(a.version);
           item["licenseName"] = a.license;
           item["signedStatus"] = a.signed_status;
           item["state"] = ToLower(a.status);
           item["mainPage"] = "local/" + a.name + "/index.html";
           if (a.license != "None") {
             item["copyProtectionLicense"] = {{"description", a.license}, {"expires", ""}, {"state", "valid"}};
           }
           item["name"] = a.nice_name;
           item["maintainerName"] = a.maintainer;
           r.data["items"].push_back(std::move(item));
         }
         return r;
       }},
      SupportedVersions("1.0"),
  });
}

}  // namespace nw::devicesim
