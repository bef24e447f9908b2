#pragma once
// The managed deployment over a real store, a real download cache and the
// real device clients, with scripted peers: a mutual-TLS publisher that
// answers the managed-device query, a download server, and a small host
// device that keeps its apps (installed by upload, started, removed) and
// takes firmware.

#include <gmock/gmock.h>

#include <mutex>

#include "crypto/digest.hpp"
#include "deployment/mdsd/handler.hpp"
#include "deviceapi/quira/fake.hpp"
#include "storage/types/makers.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "util/format.hpp"

namespace nwtest {

using json = nlohmann::ordered_json;
using nw::types::Device;
namespace mdsd = nw::mdsd;
namespace http = nw::httpclient;

inline const std::string kHost = "HOST00000001";

struct FakePublisher : mdsd::MTLSPublisher {
  bool IsMTLSPublisherSet() const override { return ready; }
  nw::Result<http::Response> PublishCachedJWTAndReturnBody(const mdsd::PublishRequest& r) const override {
    std::lock_guard l(mu);
    sent.push_back(r);
    return http::MakeResponse(status, answer);
  }
  size_t Sent() const {
    std::lock_guard l(mu);
    return sent.size();
  }
  json LastQuery() const {
    std::lock_guard l(mu);
    return sent.empty() ? json() : json::parse(sent.back().Data);
  }
  mutable std::mutex mu;
  mutable std::vector<mdsd::PublishRequest> sent;
  std::atomic<bool> ready = true;
  int status = 200;
  std::string answer;
};

// An answer for the host "7A1" on OS "11.2.0": upgrade path 11.5.0 then
// 12.1.0, and the given apps.
inline json Answer(const json& appInfo, const json& releases, const std::string& host = "7A1_11.2.0") {
  return {{"deviceSoftware",
           {{host,
             {{"upgradePaths",
               json::array({{{"id", 1}, {"version", "11.5.0"}, {"hash", "h1"}, {"urlToBin", "https://dl/1"},
                             {"apiKeyToBin", "os-download-key"}},
                            {{"id", 2}, {"version", "12.1.0"}, {"hash", "h2"}, {"urlToBin", "https://dl/2"},
                             {"apiKeyToBin", "os-download-key"}}})},
              {"appReleases", releases}}},
            {"7A1_11.1.0", {{"upgradePaths", json::array()}}}}},
          {"appInfo", appInfo}};
}
inline json Release(int id, const std::string& v) {
  return {{"releaseId", id}, {"version", v}, {"urlToBin", "https://dl/app"}, {"apiKeyToBin", "app-download-key"},
          {"hash", "ha"}};
}

inline std::string HashOf(std::string_view s) { return nw::Sprintf("%x", nw::crypto::SHA256(s)); }

// Files served by URL; every request counted.
struct Downloads {
  struct File {
    int status = 200;
    std::string content;
  };
  std::shared_ptr<http::RoundTripper> Transport() {
    return http::RoundTripperFunc([this](http::Request& r) -> nw::Result<http::Response> {
      std::lock_guard l(mu);
      ++requests[r.URL];
      auto it = files.find(r.URL);
      if (it == files.end()) return http::MakeResponse(404, "");
      return http::MakeResponse(it->second.status, it->second.status == 200 ? it->second.content : "");
    });
  }
  int Requests(const std::string& url) {
    std::lock_guard l(mu);
    return requests[url];
  }
  std::mutex mu;
  std::map<std::string, File> files;
  std::map<std::string, int> requests;
};

// The host device as its app and firmware calls see it.
struct HostDevice {
  struct App {
    std::string name, nice, version;
    int id = 0;
    std::string status = "Stopped";
  };
  // An app's status, read and set under the lock the serving thread takes.
  std::string Status(size_t i) {
    std::lock_guard l(mu);
    return apps.at(i).status;
  }
  void SetStatus(size_t i, std::string status) {
    std::lock_guard l(mu);
    apps.at(i).status = std::move(status);
  }
  nw::Result<http::Response> Serve(const quiratest::Recorded& r, const std::string& base) {
    using quiratest::Reply;
    const std::string path = r.Path(base);
    std::lock_guard l(mu);
    paths.push_back(path.substr(0, path.find('?')));
    if (path.starts_with("vexo-cgi/applications/list.cgi")) {
      std::string xml = "<reply result=\"ok\">";
      for (const auto& a : apps)
        xml += nw::Sprintf("<application Name=\"%s\" NiceName=\"%s\" Version=\"%s\" ApplicationID=\"%d\" Status=\"%s\"/>",
                           a.name, a.nice, a.version, a.id, a.status);
      return Reply(200, xml + "</reply>");
    }
    if (path.starts_with("vexo-cgi/packagemanager.cgi")) return Reply(404);
    if (path.starts_with("vexo-cgi/applications/control.cgi")) {
      auto arg = [&](const std::string& k) {
        auto at = path.find(k + "=");
        if (at == std::string::npos) return std::string();
        auto v = path.substr(at + k.size() + 1);
        return v.substr(0, v.find('&'));
      };
      const std::string action = arg("action"), package = arg("package");
      commands.push_back(action + " " + package);
      for (auto it = apps.begin(); it != apps.end(); ++it) {
        if (it->name != package) continue;
        if (action == "remove") {
          apps.erase(it);
        } else if (action == "start" && !startKeepsStopped) {
          it->status = "Running";
        }
        break;
      }
      return Reply(200, "OK");
    }
    if (path.starts_with("vexo-cgi/applications/upload.cgi")) {
      auto at = r.Body.find("filename=\"");
      std::string file = at == std::string::npos ? "" : r.Body.substr(at + 10, r.Body.find('"', at + 10) - at - 10);
      uploads.push_back(file);
      if (uploadFailures > 0) {
        --uploadFailures;
        return Reply(500);
      }
      auto p = packages.find(file);
      if (p != packages.end()) {
        std::erase_if(apps, [&](const App& a) { return a.id == p->second.id; });
        apps.push_back(p->second);
      }
      return Reply(200, "OK");
    }
    if (path.starts_with("vexo-cgi/admin/firmwaremanagement.cgi")) {
      if (r.Body.find("\"commit\"") == std::string::npos) return Reply(404);
      ++commits;
      return Reply(200, R"({"apiVersion":"1.0","method":"commit","data":{}})");
    }
    if (path.starts_with("vexo-cgi/admin/firmwareupgrade.cgi")) {
      firmwareUploads.push_back(r.Body.size());
      return Reply(200, firmwareAnswer);
    }
    return Reply(404);
  }
  size_t Count(const std::string& path) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
  }
  std::vector<std::string> Commands() {
    std::lock_guard l(mu);
    return commands;
  }

  std::mutex mu;
  std::vector<App> apps;
  std::map<std::string, App> packages;  // upload file name -> the app it installs
  bool startKeepsStopped = false;
  int uploadFailures = 0;
  std::string firmwareAnswer = "OK";
  std::vector<std::string> paths, commands, uploads;
  std::vector<size_t> firmwareUploads;
  int commits = 0;
};

class HostFixture : public TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    fake.Answer([this](const quiratest::Recorded& r) { return host.Serve(r, fake.device.URL); });
    uvro = std::make_shared<nw::quira::uvro::Handler>(fake.cgi);
    firmware = std::make_shared<nw::quira::firmwaredeploy::Handler>(
        fake.cgi, nw::quira::firmwaredeploy::Options{.maxCommitAttempts = 2, .commitRetryDuration = {}, .time = time});
    cache = std::make_shared<nw::devicesoftwarestorage::Handler>(nw::devicesoftwarestorage::Options{
        .Client = std::make_shared<http::Client>(downloads.Transport()), .Base = dir.path});
    ASSERT_TRUE(cache->CreateCacheFolders());
    communicator = std::make_shared<nw::dsdcommon::DeviceCommunicator>(
        nw::dsdcommon::Options{.EventSource = store, .UvroHandler = uvro, .Time = time});
    Device d;
    d.DeviceID = kHost;
    d.IP = "192.0.2.10";
    d.PresentationURL = fake.device.URL;
    d.Username = "root";
    d.Password = "pass";
    d.HardwareID = "7A1.1";
    d.FirmwareVersion = "11.2.0";
    d.IsPartOfSite = true;
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    Put(d);
  }

  void Put(const Device& d) {
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  Device Host() {
    auto tx = store->MustBegin(false);
    Device d;
    tx.MustGet(kHost, &d);
    tx.MustRollback();
    return d;
  }
  mdsd::Options Opts(std::string os = "11.2.0", std::string hw = "7A1.1") {
    return {.DB = db,
            .EventSource = store,
            .Publisher = publisher,
            .DeviceCommunicator = communicator,
            .BinaryStorage = cache,
            .UvroHandler = uvro,
            .FirmwareDeployer = firmware,
            .AppConfigurationCheckers = checkers,
            .Track = nw::track::Track("stable"),
            .Device = {kHost, hw, "artpec-8", os},
            .ManagedDeviceURL = "https://manageddevice.{env}.test",
            .Time = time,
            .CloudRetryDelay = {},
            .UvroRetryDelay = {},
            .FirmwareRetryDelay = {},
            .AppListRetryDelay = {}};
  }
  std::shared_ptr<mdsd::Handler> Make(std::string os = "11.2.0", std::string hw = "7A1.1") {
    return mdsd::Handler::New(Opts(os, hw));
  }
  // A package the download server serves and the device installs.
  void Package(int id, const std::string& name, const std::string& version, const std::string& nice = "") {
    const std::string content = "package " + name + " " + version;
    const std::string url = "https://dl.test/pkgs/" + name + ".eap?sig=1";
    downloads.files[url] = {200, content};
    host.packages[name + ".eap"] = {name, nice.empty() ? name : nice, version, id, "Stopped"};
    releases[std::to_string(id)] = {{"releaseId", id}, {"version", version}, {"urlToBin", url},
                                    {"apiKeyToBin", "app-download-key"}, {"hash", HashOf(content)}};
  }
  // The OS releases of the answer, served by the download server.
  json OSPath(const std::vector<std::string>& versions) {
    json path = json::array();
    int id = 1;
    for (const auto& v : versions) {
      const std::string content = "image " + v, url = "https://dl.test/os/" + v + ".bin";
      downloads.files[url] = {200, content};
      path.push_back({{"id", id++}, {"version", v}, {"hash", HashOf(content)}, {"urlToBin", url},
                      {"apiKeyToBin", "os-download-key"}});
    }
    return path;
  }
  // The publisher answers with these apps (name and flags), the packages'
  // releases and the OS path.
  void Cloud(const json& appInfo, const json& osPath = json::array(), const std::string& entry = "7A1.1_11.2.0") {
    publisher->answer =
        json{{"deviceSoftware", {{entry, {{"upgradePaths", osPath}, {"appReleases", releases}}}}}, {"appInfo", appInfo}}
            .dump();
  }

  quiratest::FakeDevice fake;
  HostDevice host;
  Downloads downloads;
  json releases = json::object();
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<nw::quira::uvro::Handler> uvro;
  std::shared_ptr<nw::quira::firmwaredeploy::Handler> firmware;
  std::shared_ptr<nw::devicesoftwarestorage::Handler> cache;
  std::shared_ptr<nw::dsdcommon::DeviceCommunicator> communicator;
  std::shared_ptr<nw::dsdcommon::AppConfigurationCheckerCallbacks> checkers =
      std::make_shared<nw::dsdcommon::AppConfigurationCheckerCallbacks>();
};

}  // namespace nwtest
