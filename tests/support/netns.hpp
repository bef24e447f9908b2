#pragma once
// Network namespaces for the tests that need a real LAN segment: multicast
// (which loopback cannot carry, `lo` has no MULTICAST flag), addresses
// outside loopback, several interfaces. A test makes its own pair of
// namespaces; the host's interfaces are never touched.
//
//   nodeward side (Nodeward())          device side (Devices())
//     nwa1 10.77.1.1/24   <-- veth -->    nwb1 10.77.1.2/24
//     nwa2 10.77.2.1/24   <-- veth -->    nwb2 10.77.2.2/24   (links = 2)
//     route 10.77.8.0/22 via 10.77.1.2    local 10.77.8.0/22 dev lo
//     route 224.0.0.0/4 dev nwa1
//     lo up                               lo up
//
// The local route makes every address of the device block bindable on the
// device side (as 127.0.0.0/8 is on the host), so a thousand simulated
// devices need no set-up of their own; the nodeward side reaches them over
// the first link.
//
//   nwtest::NetnsPair net;
//   if (!net.Ready()) NW_PEER_MISSING(net.Why());
//   nwtest::InNetns(net.Nodeward(), [&] { ... });   // on a thread in that namespace
//   nwtest::Run(net.Exec(net.Nodeward(), "ip addr"));

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace nwtest {

// Runs f on a thread of its own that lives in the named network namespace,
// and returns what f returns (or throws what it throws).
template <class F>
auto InNetns(const std::string& ns, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("no network namespace " + ns);
    int r = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (r != 0) throw std::runtime_error("cannot enter network namespace " + ns);
    return f();
  });
  auto fut = task.get_future();
  std::thread(std::move(task)).join();
  return fut.get();
}

// The ip command of iproute2 by its path, as root's PATH may lack /usr/sbin.
inline std::string IpCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

// A socket of the named namespace (a socket stays in the namespace it was
// made in, whichever thread uses it). -1 on failure.
inline int SocketIn(const std::string& ns, int domain, int type) {
  return InNetns(ns, [&] { return ::socket(domain, type, 0); });
}

struct NetnsPairOptions {
  int links = 1;  // veth pairs, 1 to 4
};

class NetnsPair {
 public:
  static constexpr const char* kDeviceBlock = "10.77.8.0/22";
  static constexpr const char* kFirstDevice = "10.77.8.1";
  using Options = NetnsPairOptions;

  explicit NetnsPair(Options options = {}) : options_(options) {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (IpCommand() == "ip" && !HaveTool("ip")) {
      why_ = "ip (iproute2) is not installed";
      return;
    }
    RemoveStale();
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(::getpid()) + "x" + std::to_string(++counter);
    nodeward_ = "nwtN" + tag;
    devices_ = "nwtD" + tag;
    if (Sh(IpCommand() + " netns add " + nodeward_) != 0) {
      why_ = "ip netns is not available here (needs root and network namespaces)";
      nodeward_.clear();
      return;
    }
    if (Sh(IpCommand() + " netns add " + devices_) != 0) {
      why_ = "cannot make a second network namespace";
      devices_.clear();
      return;
    }
    bool ok = Sh(N("link set lo up")) == 0 && Sh(D("link set lo up")) == 0;
    for (int k = 1; ok && k <= options_.links; ++k) {
      std::string a = "nwa" + std::to_string(k), b = "nwb" + std::to_string(k);
      std::string net = "10.77." + std::to_string(k) + ".";
      ok = ok && Sh(IpCommand() + " link add " + a + " netns " + nodeward_ + " type veth peer name " + b + " netns " + devices_) == 0;
      ok = ok && Sh(N("addr add " + net + "1/24 dev " + a)) == 0;
      ok = ok && Sh(D("addr add " + net + "2/24 dev " + b)) == 0;
      ok = ok && Sh(N("link set " + a + " up")) == 0;
      ok = ok && Sh(D("link set " + b + " up")) == 0;
    }
    ok = ok && Sh(D(std::string("route add local ") + kDeviceBlock + " dev lo")) == 0;
    ok = ok && Sh(N(std::string("route add ") + kDeviceBlock + " via " + DeviceSideAddress(1))) == 0;
    // Multicast without an interface of its own goes out the first link, as
    // a LAN host's default route takes it.
    ok = ok && Sh(N("route add 224.0.0.0/4 dev nwa1")) == 0;
    if (!ok) {
      why_ = "could not set up veth pairs between the network namespaces";
      return;
    }
    // Both ends of every link carry before the test begins: each side's
    // operational state follows the carrier with a delay of its own, and
    // programs that list only running interfaces (libuv) skip one that is
    // not there yet.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int k = 1; k <= options_.links; ++k) {
      std::string a = "nwa" + std::to_string(k), b = "nwb" + std::to_string(k);
      while (Sh(N("link show " + a) + " | grep -q 'state UP'") != 0 ||
             Sh(D("link show " + b) + " | grep -q 'state UP'") != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          why_ = "the veth links did not come up";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ready_ = true;
  }

  ~NetnsPair() {
    if (!devices_.empty()) Sh(IpCommand() + " netns del " + devices_);
    if (!nodeward_.empty()) Sh(IpCommand() + " netns del " + nodeward_);
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool Ready() const { return ready_; }
  // Why the pair is not ready.
  const std::string& Why() const { return why_; }
  const std::string& Nodeward() const { return nodeward_; }
  const std::string& Devices() const { return devices_; }
  int Links() const { return options_.links; }
  std::string NodewardAddress(int link = 1) const { return "10.77." + std::to_string(link) + ".1"; }
  std::string DeviceSideAddress(int link = 1) const { return "10.77." + std::to_string(link) + ".2"; }

  // A shell command run inside a namespace.
  static std::string Exec(const std::string& ns, const std::string& cmd) {
    return IpCommand() + " netns exec " + ns + " sh -c " + ShellQuote(cmd);
  }

 private:
  static int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  std::string N(const std::string& args) const { return IpCommand() + " -n " + nodeward_ + " " + args; }
  std::string D(const std::string& args) const { return IpCommand() + " -n " + devices_ + " " + args; }

  // Pairs left behind by test processes that died before their clean-up.
  static void RemoveStale() {
    std::string list = Run(IpCommand() + " netns list 2>/dev/null");
    size_t at = 0;
    while (at < list.size()) {
      size_t end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      std::string line = list.substr(at, end - at);
      at = end + 1;
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind("nwtN", 0) != 0 && name.rfind("nwtD", 0) != 0) continue;
      pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 4));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) Sh(IpCommand() + " netns del " + name);
    }
  }

  Options options_;
  std::string nodeward_, devices_, why_;
  bool ready_ = false;
};

}  // namespace nwtest

namespace nwtest {

// A child process in a namespace, its standard input a pipe: closing it
// asks the peer to end. Standard output is read line by line.
class NetnsPeer {
 public:
  NetnsPeer(const std::string& ns, const std::string& command) {
    // Close-on-exec: a peer started later must not hold this one's input open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string cmd = NetnsPair::Exec(ns, command);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~NetnsPeer() { Finish(); }
  // The next line of its output ("" at the end).
  std::string Line() {
    char buf[65536];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
    return buf;
  }
  // Closes its input and returns the rest of its output.
  std::string Finish() {
    if (pid_ <= 0) return "";
    if (in_ >= 0) close(in_);
    in_ = -1;
    std::string rest;
    for (std::string l = Line(); !l.empty(); l = Line()) rest += l;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    if (out_) fclose(out_);
    out_ = nullptr;
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace nwtest

namespace nwtest {

// One network namespace with only loopback up: whatever runs in it (and
// every thread it starts) sees 127.0.0.1 and ::1 and nothing else, so the
// candidates of ICE agents stay on loopback.
//
//   nwtest::LoopbackNetns ns;
//   if (!ns.Ready()) NW_PEER_MISSING(ns.Why());
//   nwtest::InNetns(ns.Name(), [&] { ... });
//   std::string cmd = ns.Exec("python3 peer.py");
class LoopbackNetns {
 public:
  LoopbackNetns() {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    static std::atomic<int> counter{0};
    name_ = "nwtL" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    if (Sh(IpCommand() + " netns add " + name_) != 0) {
      why_ = "ip netns is not available here (needs root and network namespaces)";
      name_.clear();
      return;
    }
    if (Sh(IpCommand() + " -n " + name_ + " link set lo up") != 0) {
      why_ = "cannot bring loopback up in the namespace";
      return;
    }
    ready_ = true;
  }
  ~LoopbackNetns() {
    if (!name_.empty()) Sh(IpCommand() + " netns del " + name_);
  }
  LoopbackNetns(const LoopbackNetns&) = delete;
  LoopbackNetns& operator=(const LoopbackNetns&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }
  // A command line that runs `cmd` in the namespace.
  std::string Exec(const std::string& cmd) const { return NetnsPair::Exec(name_, cmd); }
  // One more address on loopback ("127.0.0.2/8"), for peers that pass over
  // 127.0.0.1 and ::1 when they list their addresses.
  bool AddLoopbackAddress(const std::string& cidr) const {
    return Sh(IpCommand() + " -n " + name_ + " addr add " + cidr + " dev lo") == 0;
  }

 private:
  static int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  std::string name_, why_;
  bool ready_ = false;
};

}  // namespace nwtest
