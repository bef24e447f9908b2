#pragma once
// The local API host as the API benchmark servers stand it up: the org CA
// users are authorized against, and the TLS listener with the host's whole
// layer chain in front of the server's own mounts.
//
//   auto orgCA = nwbench::ReadOrgCA(ca);
//   auto host = nwbench::ServeLocalAPIHost(port, threads, cert, key, mounts, orgCA, org, tracker);

#include <cstdio>
#include <memory>

#include "api/server/server.hpp"
#include "app/apihost.hpp"
#include "crypto/x509.hpp"
#include "support/server_main.hpp"

namespace nwbench {

// Null, with the reason on standard error, when the file holds no certificate.
inline std::shared_ptr<const nw::crypto::Certificate> ReadOrgCA(const char* path) {
  auto ca = nw::crypto::ParseCertificatePEM(ReadFile(path));
  if (!ca) {
    std::fprintf(stderr, "%s\n", ca.error().Message().c_str());
    return nullptr;
  }
  return std::make_shared<const nw::crypto::Certificate>(*ca);
}

// Serves on 127.0.0.1:port and prints "listening on <port>"; null, with the
// reason on standard error, when it cannot listen.
inline std::unique_ptr<nw::apiserver::Host> ServeLocalAPIHost(
    int port, size_t threads, const char* cert, const char* key, const nw::apiserver::Mounts& mounts,
    std::shared_ptr<const nw::crypto::Certificate> orgCA, const std::string& org,
    std::shared_ptr<nw::userconnection::Handler> tracker) {
  nw::apiserver::Options o;
  o.Host = "127.0.0.1";
  o.Server.IoThreads = threads;
  nw::http::TLSConfig tls;
  tls.CertificateChainPEM = ReadFile(cert);
  tls.PrivateKeyPEM = ReadFile(key);
  auto host = nw::apiserver::ServeTLS(port, tls, mounts, nw::app::LocalHostLayers(std::move(orgCA), org, tracker), o);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().Message().c_str());
    return nullptr;
  }
  std::printf("listening on %d\n", (*host)->Port());
  std::fflush(stdout);
  return std::move(*host);
}

}  // namespace nwbench
