#pragma once
// Starts and stops the device simulator (build/bin/devicesim) from a test.
//
//   nw::testing::DeviceSim sim({.fleet = {{"count", 3}, {"rootPassword", "pass"}}});
//   const auto& d = sim.Device(0);          // serial, address, ports, URLs
//   sim.PatchVariants(d.serial, {{"auth", "basic"}});
//   auto reqs = sim.Requests(d.serial);     // what the device received
//
// The simulator runs as a child process with a temporary fleet file, a
// control port that the system picks, and (unless the fleet names its own)
// a random block of loopback addresses, so that tests running side by side
// do not meet. As root the devices listen on ports 80 and 443 like real
// devices; otherwise each device gets ports that the system picks. The
// destructor stops it with SIGTERM and waits for it.
//
// With `.netns` (a namespace of nwtest::NetnsPair, tests/support/netns.hpp)
// the simulator runs inside that namespace (started with `ip netns exec`):
// its devices take the device block 10.77.8.1 and up unless the fleet
// names addresses, answer mDNS and SSDP on the namespace's links, and the
// control endpoint is reached from inside the namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/temp_folder.hpp"

#ifndef NW_BINARY_DIR
#error "NW_BINARY_DIR must name the build folder (nw_test defines it)"
#endif

namespace nw::testing {

struct SimDevice {
  std::string serial;
  std::string address;
  int http_port = 0;
  int https_port = 0;
  // The device's base URLs, ending in "/".
  std::string HttpURL() const { return "http://" + address + ":" + std::to_string(http_port) + "/"; }
  std::string HttpsURL() const { return "https://" + address + ":" + std::to_string(https_port) + "/"; }
};

struct DeviceSimOptions {
  // The fleet file's content (see tools/devicesim/README.md). Left alone
  // but for an address block and a port plan filled in when it names none.
  nlohmann::json fleet = nlohmann::json::object();
  std::string binary = NW_BINARY_DIR "/bin/devicesim";
  std::chrono::seconds start_timeout{30};
  // A network namespace to run in; empty: the test's own.
  std::string netns = {};
};

class DeviceSim {
 public:
  explicit DeviceSim(DeviceSimOptions options = {}) : options_(std::move(options)) {
    std::string last_error;
    bool own_addresses = !options_.fleet.contains("firstAddress") && !options_.fleet.contains("addresses");
    if (!options_.netns.empty() && own_addresses) {
      // The namespace is the test's own: its device block is free.
      options_.fleet["firstAddress"] = nwtest::NetnsPair::kFirstDevice;
      own_addresses = false;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
      nlohmann::json fleet = options_.fleet;
      if (own_addresses) fleet["firstAddress"] = RandomBlock();
      if (!fleet.contains("ports") && geteuid() != 0) fleet["ports"] = {{"http", 0}, {"https", 0}};
      if (TryStart(fleet, last_error)) return;
      // Another test may hold the block: try a new one.
      if (!own_addresses) break;
    }
    throw std::runtime_error("devicesim did not start: " + last_error);
  }

  ~DeviceSim() { Stop(); }
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  // Stops the simulator (SIGTERM) and waits for it; true when it exited 0.
  bool Stop() {
    if (pid_ <= 0) return exit_ok_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    return exit_ok_;
  }

  pid_t Pid() const { return pid_; }
  int ControlPort() const { return control_port_; }
  const std::vector<SimDevice>& Devices() const { return devices_; }
  const SimDevice& Device(size_t i) const { return devices_.at(i); }
  // What the simulator wrote on standard error so far.
  std::string Log() const { return ReadFile(dir_ / "stderr.txt"); }

  // One control call; the answer's JSON. Throws when the status is not 2xx.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const {
    auto [status, text] = ControlRaw(method, path, body.dump());
    if (status < 200 || status > 299) {
      throw std::runtime_error("devicesim control " + method + " " + path + ": " + std::to_string(status) + " " + text);
    }
    return nlohmann::json::parse(text);
  }
  std::pair<int, std::string> ControlRaw(const std::string& method, const std::string& path,
                                         const std::string& body) const {
    return HttpCall("127.0.0.1", control_port_, method, path, body, {}, options_.netns);
  }

  nlohmann::json State(const std::string& id) const { return Control("GET", "/devices/" + id); }
  void PatchVariants(const std::string& id, const nlohmann::json& patch) const {
    Control("PATCH", "/devices/" + id + "/variants", patch);
  }
  void PatchAllVariants(const nlohmann::json& patch) const { Control("PATCH", "/variants", patch); }
  void PatchState(const std::string& id, const nlohmann::json& patch) const {
    Control("PATCH", "/devices/" + id + "/state", patch);
  }
  void SetOffline(const std::string& id, bool offline) const {
    Control("POST", "/devices/" + id + (offline ? "/offline" : "/online"));
  }
  void Restart(const std::string& id, int downtime_ms) const {
    Control("POST", "/devices/" + id + "/restart", {{"downtimeMs", downtime_ms}});
  }
  void FactoryDefault(const std::string& id, int downtime_ms = 0) const {
    Control("POST", "/devices/" + id + "/factory-default", {{"downtimeMs", downtime_ms}});
  }
  // Sends the device's mDNS announcement and SSDP NOTIFY now; all devices
  // with an empty id.
  void Announce(const std::string& id = "") const {
    Control("POST", id.empty() ? "/announce" : "/devices/" + id + "/announce");
  }
  // Discovery datagrams the fleet received after the sequence number
  // `after`: seq, time, protocol, sender, to, size, bytes (hexadecimal),
  // ignored (why, for a malformed one).
  nlohmann::json Received(uint64_t after = 0) const {
    return Control("GET", "/lan/received?after=" + std::to_string(after));
  }
  void ClearReceived() const { Control("DELETE", "/lan/received"); }
  // Counters of the discovery responders.
  nlohmann::json LanStats() const { return Control("GET", "/lan/stats"); }
  const std::string& Netns() const { return options_.netns; }
  // Recorded requests of a device after the sequence number `after`.
  nlohmann::json Requests(const std::string& id, uint64_t after = 0) const {
    return Control("GET", "/devices/" + id + "/requests?after=" + std::to_string(after));
  }
  void ClearRequests(const std::string& id) const { Control("DELETE", "/devices/" + id + "/requests"); }
  // The device's TLS certificate, PEM.
  std::string Certificate(const std::string& id) const { return ControlRaw("GET", "/devices/" + id + "/certificate", "").second; }

  // Polls `cond` every 20 ms until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // A plain HTTP/1.1 exchange (Connection: close), from inside `netns`
  // when it is given.
  static std::pair<int, std::string> HttpCall(const std::string& address, int port, const std::string& method,
                                              const std::string& path, const std::string& body,
                                              const std::vector<std::string>& headers = {},
                                              const std::string& netns = "") {
    int fd = netns.empty() ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
                           : nwtest::SocketIn(netns, AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      close(fd);
      return {0, std::strerror(e)};
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[8192];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    int status = 0;
    if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12) status = std::atoi(answer.c_str() + 9);
    size_t end = answer.find("\r\n\r\n");
    return {status, end == std::string::npos ? "" : answer.substr(end + 4)};
  }

 private:
  static std::string RandomBlock() {
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> second(100, 199), third(0, 255);
    return "127." + std::to_string(second(gen)) + "." + std::to_string(third(gen)) + ".1";
  }

  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool TryStart(const nlohmann::json& fleet, std::string& error) {
    dir_ = nwtest::MakeTempFolder("devicesim-test-");
    std::ofstream(dir_ / "fleet.json") << fleet.dump(2);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string fleet_path = (dir_ / "fleet.json").string();
    std::string info_path = (dir_ / "info.json").string();
    std::string err_path = (dir_ / "stderr.txt").string();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // The simulator ends with the test, even when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!options_.netns.empty()) {
        // ip replaces itself with the simulator inside the namespace.
        std::string ip = nwtest::IpCommand();
        execlp(ip.c_str(), "ip", "netns", "exec", options_.netns.c_str(), options_.binary.c_str(), "--fleet",
               fleet_path.c_str(), "--control-port", "0", "--info-file", info_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      execl(options_.binary.c_str(), options_.binary.c_str(), "--fleet", fleet_path.c_str(), "--control-port", "0",
            "--info-file", info_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    pid_ = pid;
    stdout_fd_ = out[0];
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{stdout_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c[256];
      ssize_t n = read(stdout_fd_, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    if (line.rfind("ready\n", 0) != 0) {
      error = Log();
      if (error.empty()) error = "no ready line";
      Stop();
      return false;
    }
    auto info = nlohmann::json::parse(ReadFile(dir_ / "info.json"));
    control_port_ = info["controlPort"].get<int>();
    for (const auto& d : info["devices"]) {
      devices_.push_back(SimDevice{d["serial"], d["address"], d["httpPort"], d["httpsPort"]});
    }
    return true;
  }

  DeviceSimOptions options_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int control_port_ = 0;
  bool exit_ok_ = false;
  std::vector<SimDevice> devices_;
};

}  // namespace nw::testing
