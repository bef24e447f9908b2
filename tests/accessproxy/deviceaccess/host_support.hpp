#pragma once
// Stand-ins around the Kel proxy host in its listener tests: the device
// registry, the device proxy round tripper's part (device by serial, its
// stored credentials), a local origin that echoes what it saw, and curl.

#include <map>
#include <mutex>

#include "accessproxy/deviceaccess/authorization.hpp"
#include "http/server.hpp"
#include "support/support.hpp"
#include "util/format.hpp"

namespace nw::deviceaccess::testing {
namespace da = nw::deviceaccess;
namespace hc = nw::httpclient;

inline void SetHost(hc::Request& req, const std::string& host) {
  auto u = nw::http::ParseURL(req.URL);
  if (!u) return;
  req.URL = u->Scheme + "://" + host + u->RequestURI();
  req.Header.Del("Host");
}

inline hc::Response Plain(int status, const std::string& text) {
  auto r = hc::MakeResponse(status, text, {{"Content-Type", "text/plain"}});
  r.Header.Set("Content-Length", std::to_string(text.size()));
  return r;
}

class Devices : public da::DeviceGetter {
 public:
  std::pair<nw::types::Device, bool> GetDevice(const std::string& serial) override {
    std::lock_guard l(mu);
    auto it = devices.find(serial);
    if (it == devices.end()) return {{}, false};
    return {it->second, true};
  }
  void Add(const std::string& serial, const std::string& url, const std::string& user, const std::string& pw) {
    nw::types::Device d;
    d.DeviceID = serial;
    d.PresentationURL = url;
    d.Username = user;
    d.Password = pw;
    std::lock_guard l(mu);
    devices[serial] = d;
  }
  std::mutex mu;
  std::map<std::string, nw::types::Device> devices;
};

// The device proxy round tripper's part: the device by its serial, its
// stored credentials for the credential transport; for websocket
// handshakes, the request pointed at the device with its credentials.
class DeviceRT : public hc::RoundTripper, public da::DeviceUpgradeTarget {
 public:
  nw::Result<Target> PrepareUpgrade(hc::Request& req) override {
    std::string serial(req.Header.Get("x-vexo-device-serial"));
    if (serial.empty()) return Target{Plain(400, "no device id in request"), "", ""};
    auto [d, found] = devices_->GetDevice(serial);
    if (!found) return Target{Plain(404, "not found device id"), "", ""};
    auto base = nw::http::ParseURL(d.PresentationURL.value_or(""));
    if (!base) return Target{Plain(500, "failed to parse reverse proxy URL"), "", ""};
    SetHost(req, base->Host);
    req.URL = base->Scheme + req.URL.substr(req.URL.find("://"));
    return Target{std::nullopt, d.Username.value_or(""), d.Password.value_or("")};
  }
  DeviceRT(std::shared_ptr<nw::deviceops::fetch::AuthTransport> creds, std::shared_ptr<da::DeviceGetter> devices)
      : creds_(std::move(creds)), devices_(std::move(devices)) {}
  nw::Result<hc::Response> RoundTrip(hc::Request& req) override {
    std::string serial(req.Header.Get("x-vexo-device-serial"));
    if (serial.empty()) return Plain(400, "no device id in request");
    auto [d, found] = devices_->GetDevice(serial);
    if (!found) return Plain(404, "not found device id");
    auto base = nw::http::ParseURL(d.PresentationURL.value_or(""));
    if (!base) return Plain(500, "failed to parse reverse proxy URL");
    SetHost(req, base->Host);
    req.URL = base->Scheme + req.URL.substr(req.URL.find("://"));
    creds_->AddCredentials(base->Hostname(), d.Username.value_or(""), d.Password.value_or(""));
    return creds_->RoundTrip(req);
  }

 private:
  std::shared_ptr<nw::deviceops::fetch::AuthTransport> creds_;
  std::shared_ptr<da::DeviceGetter> devices_;
};

// The local origin: answers every request with what it saw.
struct Origin {
  Origin() : srv([](nw::http::ResponseWriter& w, nw::http::Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("origin " + r.Method + " " + r.Target + " auth=" + std::string(r.Header.Get("Authorization")));
    }) {
    auto l = nw::http::Listener::Listen("127.0.0.1", 0);
    port = l->Port();
    (void)srv.Serve(std::move(*l));
  }
  nw::http::Server srv;
  uint16_t port = 0;
};

struct Curl {
  int status = 0;
  std::string out;
};
// curl with `args`; the last line of its output is the status code.
inline Curl RunCurl(const std::string& args) {
  Curl c;
  int st = 0;
  std::string out = nwtest::Run("curl -s -w '\\n%{http_code}' " + args + " 2>&1", &st);
  size_t nl = out.rfind('\n');
  c.status = std::atoi(out.substr(nl + 1).c_str());
  c.out = out.substr(0, nl);
  return c;
}

}  // namespace nw::deviceaccess::testing
