// Benchmark server: the local API host's whole layer chain (gzip, CORS,
// OPTIONS, user authorization, activity logging) in front of a handler
// that answers a fixed 200-byte JSON body, served over TLS.
//
//   apiauth-bench-server --port N --tls CERT KEY --org-ca CA --org ORG [--threads N]
//
// Prints "listening on <port>" once it serves; stops on SIGINT/SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.hpp"
#include "log/sinks.hpp"
#include "support/api_host.hpp"

int main(int argc, char** argv) {
  int port = 0;
  size_t threads = 0;
  const char *cert = nullptr, *key = nullptr, *ca = nullptr, *org = nullptr;
  nwbench::StopSignals stop;
  nwbench::Options args(argc, argv, "--port N --tls CERT KEY --org-ca CA --org ORG [--threads N]");
  args.Int("--port", port).Size("--threads", threads).Pair("--tls", cert, key).Text("--org-ca", ca).Text("--org", org);
  if (!args.Parse()) return 2;
  if (!cert || !ca || !org) {
    std::fprintf(stderr, "--tls, --org-ca and --org are needed\n");
    return 2;
  }
  nwbench::QuietLog(nw::log::LogLevel::Warn);

  auto orgCA = nwbench::ReadOrgCA(ca);
  if (!orgCA) return 1;
  auto tracker = nw::userconnection::New(std::make_shared<nw::userconnection::LogOnlyLogger>());
  (void)tracker->Start(nw::Context::Background());
  // 200 bytes of JSON.
  std::string body = "{\"data\":{\"site\":{\"id\":\"7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d\",\"pad\":\"";
  body += std::string(200 - body.size() - 4, 'x') + "\"}}}";
  nw::apiserver::Mounts mounts = {{"/query", [&body](nw::http::ResponseWriter& w, nw::http::Request&) {
                                     w.Header().Set("Content-Type", "application/json");
                                     (void)w.Write(body);
                                   }}};
  auto host = nwbench::ServeLocalAPIHost(port, threads, cert, key, mounts, orgCA, org, tracker);
  if (!host) return 1;
  stop.Wait();
  (void)host->Shutdown();
  return 0;
}
