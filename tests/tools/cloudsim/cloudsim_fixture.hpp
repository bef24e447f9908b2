#pragma once
// Starts and stops the simulated cloud (build/bin/cloudsim) from a test.
//
//   nw::testing::CloudSim cloud;                      // or ({.config = {...}})
//   setenv("NW_SETTINGS_FILE", cloud.SettingsFile().c_str(), 1);   // the nodeward finds it
//   auto otp = cloud.MintOTP("org1");                 // {"token", "site", ...}
//   cloud.SetFault("hostprovisioning", {{"status", 500}, {"body", "boom"}, {"times", 1}});
//   auto reqs = cloud.Requests("hostprovisioning");  // what it received
//
// The simulator runs as a child process with ports that the system picks,
// writes the nodeward's settings file (every served endpoint, its CA as
// trust anchor) and its CA into a temporary folder, and is stopped with
// SIGTERM by the destructor.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http.hpp"
#include "support/ready_process.hpp"
#include "support/temp_folder.hpp"

#ifndef NW_BINARY_DIR
#error "NW_BINARY_DIR must name the build folder (nw_test defines it)"
#endif

namespace nw::testing {

struct CloudSimOptions {
  // The --config file's content (organisations, the modules' initial state).
  // Without "organizations" the tests' organisation "org1" is the one there
  // is (the simulator's own default has a UUID for its ID).
  nlohmann::json config = nlohmann::json::object();
  // Further command-line options ("--header-timeout-ms", "500", ...).
  std::vector<std::string> args{};
  std::string binary = NW_BINARY_DIR "/bin/cloudsim";
  std::chrono::seconds start_timeout{30};
};

class CloudSim {
 public:
  explicit CloudSim(CloudSimOptions options = {}) : options_(std::move(options)) {
    std::string error;
    if (!TryStart(error)) throw std::runtime_error("cloudsim did not start: " + error);
  }
  ~CloudSim() { Stop(); }
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  // Stops the simulator (SIGTERM) and waits for it; true when it exited 0.
  bool Stop() {
    bool ok = process_.Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
    return ok;
  }

  pid_t Pid() const { return process_.Pid(); }
  int Port() const { return info_["port"].get<int>(); }
  int ControlPort() const { return info_["controlPort"].get<int>(); }
  // The upgrader app's stand-in (plain HTTP).
  int UpgraderPort() const { return info_["upgraderPort"].get<int>(); }
  std::string BaseURL() const { return info_["baseURL"].get<std::string>(); }
  // The CA of the HTTPS listener, as text and as a file.
  std::string CAPEM() const { return info_["caPem"].get<std::string>(); }
  std::string CAFile() const { return (dir_ / "ca.pem").string(); }
  std::string CloudClientCAPEM() const { return info_["cloudClientCaPem"].get<std::string>(); }
  // The nodeward's settings file pointing here.
  std::string SettingsFile() const { return (dir_ / "settings.json").string(); }
  nlohmann::json Settings() const { return nlohmann::json::parse(ReadFile(dir_ / "settings.json")); }
  // A folder of the simulator's that lives as long as it.
  std::string Dir() const { return dir_.string(); }
  // What the simulator wrote on standard error so far.
  std::string Log() const { return ReadFile(dir_ / "stderr.txt"); }

  // One control call; the answer's JSON. Throws when the status is not 2xx.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const {
    auto [status, text] = ControlRaw(method, path, body.dump());
    if (status < 200 || status > 299)
      throw std::runtime_error("cloudsim control " + method + " " + path + ": " + std::to_string(status) + " " + text);
    return nlohmann::json::parse(text);
  }
  std::pair<int, std::string> ControlRaw(const std::string& method, const std::string& path,
                                         const std::string& body) const {
    return nwtest::LoopbackHTTP("127.0.0.1", ControlPort(), method, path, body);
  }

  // A one-time token for the organisation (and the site and environment,
  // when given): {"token", "provisionKey", "organization", "site", "hostID",
  // "environment"}.
  nlohmann::json MintOTP(const std::string& org = "org1", const std::string& env = "prod",
                         nlohmann::json extra = nlohmann::json::object()) const {
    extra["organization"] = org;
    extra["environment"] = env;
    return Control("POST", "/control/otp", extra);
  }
  nlohmann::json Requests(const std::string& service = "", uint64_t after = 0) const {
    return Control("GET", "/control/requests?service=" + service + "&after=" + std::to_string(after))["requests"];
  }
  void ClearRequests(const std::string& service = "") const {
    Control("DELETE", "/control/requests?service=" + service);
  }
  nlohmann::json State(const std::string& module) const {
    return Control("GET", "/control/state?module=" + module)[module];
  }
  void SetFault(const std::string& service, const nlohmann::json& fault) const {
    Control("PUT", "/control/faults/" + service, fault);
  }
  void ClearFault(const std::string& service) const { Control("DELETE", "/control/faults/" + service); }
  void SetUntrustedTLS(bool on) const { Control("PUT", "/control/tls", {{"untrusted", on}}); }
  nlohmann::json AddOrg(const std::string& id, const std::string& keyType) const {
    return Control("POST", "/control/orgs", {{"id", id}, {"caKeyType", keyType}});
  }

  // Polls `cond` every 20 ms until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool TryStart(std::string& error) {
    dir_ = nwtest::MakeTempFolder("cloudsim-test-");
    nlohmann::json config = options_.config;
    if (config.is_object() && !config.contains("organizations"))
      config["organizations"] = {{{"id", "org1"}, {"name", "Organization 1"}}};
    std::ofstream(dir_ / "config.json") << config.dump(2);
    std::vector<std::string> argv = {options_.binary,
                                     "--config",
                                     (dir_ / "config.json").string(),
                                     "--write-settings",
                                     (dir_ / "settings.json").string(),
                                     "--info-file",
                                     (dir_ / "info.json").string()};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    if (!process_.Start(argv, (dir_ / "stderr.txt").string(), options_.start_timeout, &error)) {
      Stop();
      return false;
    }
    info_ = nlohmann::json::parse(ReadFile(dir_ / "info.json"));
    std::ofstream(dir_ / "ca.pem") << CAPEM();
    return true;
  }

  CloudSimOptions options_;
  std::filesystem::path dir_;
  nwtest::ReadyProcess process_;
  nlohmann::json info_;
};

}  // namespace nw::testing
