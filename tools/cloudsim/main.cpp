// cloudsim: the simulated cloud on loopback.
//
//   cloudsim [--port P] [--control-port P] [--upgrader-port P] [--config FILE] [--write-settings FILE] [--info-file FILE]
//            [--state-file FILE]
//
// Prints "ready" on standard output once the listeners listen; stops
// cleanly on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cloudsim/demo_software.hpp"
#include "cloudsim/sim.hpp"

namespace {

const char kUsage[] =
    "usage: cloudsim [options]\n"
    "options:\n"
    "  --port PORT               HTTPS port of the services (0: any free port; default 0)\n"
    "  --control-port PORT       plain-HTTP port of the control endpoint (0: any free port; default 0)\n"
    "  --upgrader-port PORT      plain-HTTP port of the upgrader app's stand-in (0: any free port; default 0)\n"
    "  --address A               loopback address of both listeners (default 127.0.0.1)\n"
    "  --config FILE             organisations and the modules' initial state (JSON)\n"
    "  --write-settings FILE     write the nodeward's settings.json pointing here, before \"ready\"\n"
    "  --info-file FILE          write the ports and CAs as JSON, before \"ready\"\n"
    "  --threads N               I/O threads (default 2)\n"
    "  --header-timeout-ms N     TLS handshake and request head must arrive within N ms (default 10000)\n"
    "  --idle-timeout-ms N       an idle connection closes after N ms (default 30000)\n"
    "  --max-connections N       connections served at once (default 256)\n"
    "  --state-file FILE         keep the CAs, organisations and provisioned sites here across runs\n";

bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  try {
    size_t n = 0;
    long v = std::stol(s, &n);
    if (n != s.size() || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "cloudsim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Written whole under a temporary name, then renamed, so a reader never
// sees half a file.
bool WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  nw::cloudsim::SimOptions o;
  std::string configFile, settingsFile, infoFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string v = argv[++i];
    if (arg == "--port") {
      if (!ParseInt(v, 0, 65535, o.port)) return Usage("--port takes a port number");
    } else if (arg == "--control-port") {
      if (!ParseInt(v, 0, 65535, o.controlPort)) return Usage("--control-port takes a port number");
    } else if (arg == "--upgrader-port") {
      if (!ParseInt(v, 0, 65535, o.upgraderPort)) return Usage("--upgrader-port takes a port number");
    } else if (arg == "--address") {
      o.address = v;
    } else if (arg == "--config") {
      configFile = v;
    } else if (arg == "--write-settings") {
      settingsFile = v;
    } else if (arg == "--info-file") {
      infoFile = v;
    } else if (arg == "--state-file") {
      o.stateFile = v;
    } else if (arg == "--threads") {
      if (!ParseInt(v, 1, 64, o.threads)) return Usage("--threads takes a number from 1 to 64");
    } else if (arg == "--header-timeout-ms") {
      if (!ParseInt(v, 10, 600000, o.headerTimeoutMs)) return Usage("--header-timeout-ms takes 10 to 600000");
    } else if (arg == "--idle-timeout-ms") {
      if (!ParseInt(v, 10, 3600000, o.idleTimeoutMs)) return Usage("--idle-timeout-ms takes 10 to 3600000");
    } else if (arg == "--max-connections") {
      if (!ParseInt(v, 1, 100000, o.maxConnections)) return Usage("--max-connections takes 1 to 100000");
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (!configFile.empty()) {
    std::ifstream in(configFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cloudsim: cannot read %s\n", configFile.c_str());
      return 1;
    }
    o.config = nlohmann::json::parse(text.str(), nullptr, false);
    if (o.config.is_discarded()) {
      std::fprintf(stderr, "cloudsim: %s is not JSON\n", configFile.c_str());
      return 1;
    }
  }

  // SIGINT and SIGTERM are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  nw::cloudsim::Sim sim(std::move(o));
  if (auto r = sim.Start(); !r) {
    std::fprintf(stderr, "cloudsim: %s\n", r.error().c_str());
    return 1;
  }
  if (!settingsFile.empty() && !WriteFile(settingsFile, sim.Settings().dump(2) + "\n")) {
    std::fprintf(stderr, "cloudsim: cannot write %s\n", settingsFile.c_str());
    return 1;
  }
  if (!infoFile.empty() && !WriteFile(infoFile, sim.Info().dump(2) + "\n")) {
    std::fprintf(stderr, "cloudsim: cannot write %s\n", infoFile.c_str());
    return 1;
  }
  std::fprintf(stderr, "cloudsim: services on https://127.0.0.1:%d/, control endpoint http://127.0.0.1:%d/\n",
               sim.Port(), sim.ControlPort());
  if (const auto& demo = nw::cloudsim::DefaultSoftware(); !demo.error.empty())
    std::fprintf(stderr, "cloudsim: no demo software: %s\n", demo.error.c_str());
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "cloudsim: stopping on signal %d\n", sig);
  sim.Stop();
  return 0;
}
