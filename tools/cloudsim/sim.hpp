#pragma once
// The simulated cloud as one process: an HTTPS listener on loopback that
// serves every service module, and a plain-HTTP control endpoint on
// loopback through which tests set it up, read what it received and make
// it fail. See README.md.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloudsim/base.hpp"

namespace nw::cloudsim {

struct SimOptions {
  std::string address = "127.0.0.1";
  int port = 0;          // HTTPS; 0: the system picks
  int controlPort = 0;   // plain HTTP; 0: the system picks
  int upgraderPort = 0;  // plain HTTP, the upgrader app's stand-in; 0: the system picks
  int threads = 2;
  // The --config file's content: "organizations" and "modules".
  nlohmann::json config = nlohmann::json::object();
  // Bounds a hostile client meets: the TLS handshake and request head must
  // arrive within headerTimeoutMs, an idle keep-alive connection closes
  // after idleTimeoutMs, and at most maxConnections are served at once.
  int headerTimeoutMs = 10000;
  int idleTimeoutMs = 30000;
  int maxConnections = 256;
  // Where the CAs (with their keys), the organisations and the provisioned
  // sites' keys outlive the process: read at start when the file exists,
  // written whenever they change. Empty: everything is made afresh.
  std::string stateFile;
};

class Sim {
 public:
  explicit Sim(SimOptions o);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Makes the CAs and certificates, the organisations and the modules,
  // binds both listeners and starts the threads.
  Status Start();
  // Closes the listeners and every connection and joins the threads.
  void Stop();

  int Port() const;
  int ControlPort() const;
  int UpgraderPort() const;
  // The CA of the HTTPS listener's certificate (PEM): what clients trust.
  std::string CAPEM() const;
  std::string CloudClientCAPEM() const;
  // The nodeward's "settings.json" pointing every served endpoint here,
  // with the listener's CA as trust anchor.
  nlohmann::json Settings() const;
  // What --info-file holds.
  nlohmann::json Info() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nw::cloudsim
