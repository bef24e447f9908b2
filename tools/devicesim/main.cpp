// devicesim: a fleet of simulated network video devices on loopback.
//
//   devicesim --fleet FILE [--control-port PORT]
//   devicesim --count N --first-address 127.77.0.1 --root-password P [--control-port PORT]
//
// Prints "ready" on standard output once every device listens; stops on
// SIGINT or SIGTERM.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "devicesim/fleet.hpp"
#include "devicesim/fleet_plan.hpp"
#include "devicesim/lan.hpp"
#include "util/format.hpp"

namespace {

using nw::devicesim::Fleet;
using nw::devicesim::FleetOptions;

const char kUsage[] =
    "usage: devicesim --fleet FILE [options]\n"
    "       devicesim --count N [--first-address A] [--root-password P] [options]\n"
    "options:\n"
    "  --control-port PORT     port of the control endpoint (0: any free port; default 0)\n"
    "  --control-address A     address of the control endpoint (default 127.0.0.1)\n"
    "  --http-port PORT        HTTP port of every device with --count (default 80)\n"
    "  --https-port PORT       HTTPS port of every device with --count (default 443)\n"
    "  --threads N             I/O threads (default 4)\n"
    "  --info-file PATH        write the control port and the devices as JSON before \"ready\"\n"
    "  --multicast auto|on|off join the mDNS and SSDP groups (auto: in a network namespace of its own)\n";

// The command line with its defaults. The count, first address, password and the two device ports
// are used only when fleet is empty; with --fleet the file describes the devices instead.
struct Args {
  std::string fleet;
  int count = 0;
  std::string first_address = "127.77.0.1";
  std::string root_password;
  int http_port = 80;
  int https_port = 443;
  FleetOptions options;
  std::string info_file;
  std::string multicast = "auto";
};

// Accepts only a whole decimal number within lo to hi and leaves out untouched on failure. stol
// stops at the first character it can't use, so "80x" gives n = 2 against a size of 3 and is
// refused.
bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  try {
    size_t n = 0;
    long v = std::stol(s, &n);
    if (n != s.size() || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
  } catch (const std::exception&) {
    // stol throws when there are no digits at all or the number doesn't fit a long.
    return false;
  }
}

// Returns the exit status so that callers can write "return Usage(...)". Status 2 stands for a
// command line that can't be used, 1 for a failure later on.
int Usage(const std::string& why) {
  std::fprintf(stderr, "devicesim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Room for two listeners per device and the connections of a busy test.
void RaiseDescriptorLimit() {
  // Only the soft limit is raised, up to the hard one, which needs no privilege. If either call
  // fails the old limit stays and startup goes on.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  bool count_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Past the help flags every option takes a value, so it is fetched once here and the branches
    // below only interpret it. As a result an unknown option in last place is reported as lacking
    // a value.
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string v = argv[++i];
    if (arg == "--fleet") {
      a.fleet = v;
    } else if (arg == "--count") {
      // Zero is refused here, while the port options accept it.
      if (!ParseInt(v, 1, 65535, a.count)) return Usage("--count takes a number from 1 to 65535");
      count_given = true;
    } else if (arg == "--first-address") {
      a.first_address = v;
    } else if (arg == "--root-password") {
      a.root_password = v;
    } else if (arg == "--control-port") {
      if (!ParseInt(v, 0, 65535, a.options.control_port)) return Usage("--control-port takes a port number");
    } else if (arg == "--control-address") {
      a.options.control_address = v;
    } else if (arg == "--http-port") {
      if (!ParseInt(v, 0, 65535, a.http_port)) return Usage("--http-port takes a port number");
    } else if (arg == "--https-port") {
      if (!ParseInt(v, 0, 65535, a.https_port)) return Usage("--https-port takes a port number");
    } else if (arg == "--threads") {
      if (!ParseInt(v, 1, 64, a.options.threads)) return Usage("--threads takes a number from 1 to 64");
    } else if (arg == "--info-file") {
      a.info_file = v;
    } else if (arg == "--multicast") {
      if (v != "auto" && v != "on" && v != "off") return Usage("--multicast takes auto, on or off");
      a.multicast = v;
    } else {
      return Usage("unknown option " + arg);
    }
  }
  // True in both wrong cases: neither option given (true == true) and both given (false == false).
  // An empty --fleet value counts as not given.
  if (a.fleet.empty() == !count_given) return Usage("give either --fleet or --count");

  auto start = std::chrono::steady_clock::now();
  // Only inside a network namespace of its own may the fleet leave
  // loopback: there nobody but the test that made it can reach it.
  const bool own_namespace = nw::devicesim::InOwnNetworkNamespace();
  // An explicit "on" is refused rather than quietly turned off; "auto" is the setting that adapts
  // to the namespace.
  if (a.multicast == "on" && !own_namespace) {
    std::fprintf(stderr, "devicesim: --multicast on needs a network namespace of its own\n");
    return 2;
  }
  a.options.multicast = a.multicast == "on" || (a.multicast == "auto" && own_namespace);
  // Depends on the namespace alone, so --multicast off doesn't narrow the addresses a plan may
  // use.
  nw::devicesim::PlanOptions plan_options{.any_address = own_namespace};
  // The command-line form is first turned into fleet JSON, so both forms go through the planner
  // with the same options.
  auto plan = a.fleet.empty() ? nw::devicesim::PlanFromJSON(nw::devicesim::CommandLineFleet(a.count, a.first_address,
                                                                                            a.root_password, a.http_port,
                                                                                            a.https_port),
                                                            plan_options)
                              : nw::devicesim::PlanFromFile(a.fleet, plan_options);
  if (!plan) {
    std::fprintf(stderr, "devicesim: %s\n", plan.error().Message().c_str());
    return 1;
  }

  // SIGINT and SIGTERM are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to come before the fleet is created, because new threads inherit the mask of the thread
  // that starts them. A signal that arrives during startup stays pending until sigwait picks it
  // up.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  // Read now, because the next line moves the plan away.
  size_t count = plan->devices.size();
  Fleet fleet(std::move(*plan), a.options);
  if (auto r = fleet.Start(); !r) {
    std::fprintf(stderr, "devicesim: %s\n", r.error().Message().c_str());
    return 1;
  }
  // Counted from the end of argument parsing, so planning is included as well as opening the
  // listeners.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!a.info_file.empty()) {
    nlohmann::ordered_json info = {{"controlPort", fleet.ControlPort()}, {"devices", fleet.DeviceList()}};
    // Written under a temporary name beside the target and then renamed, so that a program polling
    // for the final name doesn't find it while the text is still being produced. The inner scope
    // closes the stream before the rename.
    std::string tmp = a.info_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << info.dump(2) << "\n";
      if (!out) {
        std::fprintf(stderr, "devicesim: cannot write %s\n", a.info_file.c_str());
        return 1;
      }
    }
    std::rename(tmp.c_str(), a.info_file.c_str());
  }
  std::fprintf(stderr, "devicesim: %zu devices listening after %lld ms; control endpoint http://%s:%d/\n", count,
               static_cast<long long>(took.count()), a.options.control_address.c_str(), fleet.ControlPort());
  // Comes after the info file, so whoever waits for this line can go on to read that file. endl
  // flushes, which matters when standard output is a pipe.
  std::cout << "ready" << std::endl;

  int sig = 0;
  // Parks the main thread until one of the two blocked signals arrives; Stop then runs in ordinary
  // code, not in a signal handler, and may take locks or wait.
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "devicesim: stopping on signal %d\n", sig);
  fleet.Stop();
  return 0;
}
