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

#include "api/server/server.hpp"
#include "app/apihost.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"

namespace {

std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  size_t threads = 0;
  const char *cert = nullptr, *key = nullptr, *ca = nullptr, *org = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      threads = static_cast<size_t>(std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--tls") && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (!std::strcmp(argv[i], "--org-ca") && i + 1 < argc) {
      ca = argv[++i];
    } else if (!std::strcmp(argv[i], "--org") && i + 1 < argc) {
      org = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --port N --tls CERT KEY --org-ca CA --org ORG [--threads N]\n", argv[0]);
      return 2;
    }
  }
  if (!cert || !ca || !org) {
    std::fprintf(stderr, "--tls, --org-ca and --org are needed\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Warn, {std::make_shared<nw::log::ConsoleLogger>()}));

  auto orgCA = nw::crypto::ParseCertificatePEM(ReadFile(ca));
  if (!orgCA) {
    std::fprintf(stderr, "%s\n", orgCA.error().Message().c_str());
    return 1;
  }
  auto tracker = nw::userconnection::New(std::make_shared<nw::userconnection::LogOnlyLogger>());
  (void)tracker->Start(nw::Context::Background());
  // 200 bytes of JSON.
  std::string body = "{\"data\":{\"site\":{\"id\":\"7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d\",\"pad\":\"";
  body += std::string(200 - body.size() - 4, 'x') + "\"}}}";
  nw::apiserver::Mounts mounts = {{"/query", [&body](nw::http::ResponseWriter& w, nw::http::Request&) {
                                     w.Header().Set("Content-Type", "application/json");
                                     (void)w.Write(body);
                                   }}};
  nw::apiserver::Options o;
  o.Host = "127.0.0.1";
  o.Server.IoThreads = threads;
  nw::http::TLSConfig tls;
  tls.CertificateChainPEM = ReadFile(cert);
  tls.PrivateKeyPEM = ReadFile(key);
  auto host = nw::apiserver::ServeTLS(
      port, tls, mounts,
      nw::app::LocalHostLayers(std::make_shared<const nw::crypto::Certificate>(*orgCA), org, tracker), o);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %d\n", (*host)->Port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  (void)(*host)->Shutdown();
  return 0;
}
