#pragma once
// nginx over TLS on a free loopback port, for the binary cache's tests and
// benchmark: files under /files/ need "Authorization: Bearer <key>" (a map
// on $http_authorization answers 401 otherwise), /open/ needs nothing,
// /gone answers 404 and /boom 500; /to-http, /to-localhost and /to-self
// redirect to /open/fw.bin over plain http (another port), under the name
// "localhost", and on this server. The certificate is a self-signed test CA
// made by `openssl req` that names 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "lib/httpclient/peers.hpp"

namespace nwtest {

class Nginx {
 public:
  explicit Nginx(std::string key) : key_(std::move(key)) {}

  // Empty when it started; else why not.
  std::string Start() {
    if (!HaveProgram("nginx")) return "nginx is not installed";
    if (!HaveProgram("openssl")) return "openssl is not installed";
    cert_ = MakeCert(dir_, "server", "nginx-test-ca");
    if (!cert_) return "openssl req failed";
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "www/files");
    std::filesystem::create_directories(dir_ / "www/open");
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeTCPPort();
      httpPort_ = FreeTCPPort();
      const std::string self = "127.0.0.1:" + std::to_string(port_);
      std::string d = dir_.Path();
      std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
                         "error_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
                         "http {\n access_log " + d + "/access.log;\n"
                         " client_body_temp_path " + d + "/tmp; proxy_temp_path " + d + "/tmp;\n"
                         " fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d + "/tmp; scgi_temp_path " + d + "/tmp;\n"
                         " sendfile on;\n"
                         " map $http_authorization $authorized { \"Bearer " + key_ + "\" 1; default 0; }\n"
                         " server {\n  listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
                         "  listen 127.0.0.1:" + std::to_string(httpPort_) + ";\n"
                         "  ssl_certificate " + cert_->cert + ";\n  ssl_certificate_key " + cert_->key + ";\n"
                         "  root " + d + "/www;\n"
                         "  location /files/ { if ($authorized = 0) { return 401; } }\n"
                         "  location /open/ { }\n"
                         "  location = /gone { return 404; }\n"
                         "  location = /boom { return 500; }\n"
                         // Redirects: to plain http, to this server by another
                         // name, and to this server.
                         "  location = /to-http { return 302 http://127.0.0.1:" + std::to_string(httpPort_) +
                             "/open/fw.bin; }\n"
                         "  location = /to-localhost { return 302 https://localhost:" + std::to_string(port_) +
                             "/open/fw.bin; }\n"
                         "  location = /to-self { return 302 https://" + self + "/open/fw.bin; }\n"
                         " }\n}\n";
      dir_.Write("nginx.conf", conf);
      proc_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
      if (WaitForPorts(*proc_, {port_, httpPort_})) return "";
      proc_.reset();
    }
    return "nginx did not start: " + ReadText(dir_ / "error.log");
  }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& CAPEM() const { return cert_->certPEM; }
  std::string Root() const { return dir_ / "www"; }
  // Requests served so far (lines of the access log), once there are
  // `expected` or 10 s have passed: nginx writes a request's line after its
  // answer, so the client may have it first.
  size_t Served(size_t expected) const {
    size_t n = 0;
    for (int i = 0; i < 1000; ++i) {
      std::string log = ReadText(dir_ / "access.log");
      n = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
      if (n >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }
  const PeerDir& Dir() const { return dir_; }

 private:
  std::string key_;
  PeerDir dir_;
  std::optional<CertFiles> cert_;
  std::optional<Process> proc_;
  int port_ = 0;
  int httpPort_ = 0;  // the same files over plain http
};

}  // namespace nwtest
