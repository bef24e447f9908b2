#pragma once
// What the flow tests share: an organisation CA that issues certificates
// for the handler's requests in process, a listener that accepts and never
// answers (a probe that hangs), and the provisioning routes served over
// TLS as the API host serves them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "crypto/csr.hpp"
#include "crypto/key.hpp"
#include "crypto/x509.hpp"
#include "fixture.hpp"
#include "http/server.hpp"
#include "util/strings.hpp"

namespace nw::provisioning::testing {

// Polls `cond` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An organisation CA and what it issues.
struct TestOrg {
  crypto::PrivateKey key;
  crypto::Certificate cert;

  static TestOrg Make(const std::string& org) {
    TestOrg o;
    o.key = Must(crypto::GenerateEC(crypto::Curve::P256));
    crypto::CertificateTemplate t;
    t.SerialNumber = crypto::CertificateTemplate::Serial(1);
    t.Subject.Add("O", org).Add("CN", "Org CA " + org);
    t.NotBefore = Clock::now() - std::chrono::hours(1);
    t.NotAfter = Clock::now() + std::chrono::hours(48);
    t.BasicConstraints = crypto::BasicConstraints{.IsCA = true, .MaxPathLen = std::nullopt};
    t.KeyUsage = crypto::KeyUsage::CertSign | crypto::KeyUsage::DigitalSignature;
    o.cert = Must(crypto::CreateCertificate(t, o.key.Public(), o.key));
    return o;
  }
  std::string PEM() const { return cert.PEM(); }
  // A certificate with the subject given (the request's when empty) for the
  // request's key.
  std::string Issue(const std::string& csrPEM, std::optional<crypto::Name> subject = std::nullopt) const {
    auto csr = Must(crypto::ParseCertificateRequestPEM(csrPEM));
    crypto::CertificateTemplate t;
    static std::atomic<uint64_t> serial{100};
    t.SerialNumber = crypto::CertificateTemplate::Serial(++serial);
    t.Subject = subject ? *subject : csr.Subject();
    t.NotBefore = Clock::now() - std::chrono::hours(1);
    t.NotAfter = Clock::now() + std::chrono::hours(24);
    return Must(crypto::CreateCertificate(t, Must(csr.PublicKey()), key, &cert)).PEM();
  }
  // The five certificates of a site for the handler's keys.
  PEMByID IssueAll(Handler& h, const std::string& org, const std::string& site) const {
    PEMByID out{{CertID::OrgCA, PEM()}};
    for (CertID id : kKeyCertIDs) out[id] = Issue(Must(h.GenerateCSR(id, org, site)));
    return out;
  }
};

// The mediator's request for a set of certificates.
inline provisionRequest MediatorRequest(const PEMByID& certs) {
  provisionRequest r;
  auto b64 = [&](CertID id) { return certs.count(id) ? Base64Encode(certs.at(id)) : std::string(); };
  r.OrgCaCertPem = b64(CertID::OrgCA);
  r.NwCaCertPem = b64(CertID::SiteCA);
  r.NwServerCertPem = b64(CertID::Server);
  r.NwMQTTCertPem = b64(CertID::MQTT);
  r.NwCloudCertPem = b64(CertID::Cloud);
  r.OrgName = "Org One";
  return r;
}

// A TCP listener on loopback that never accepts: connections complete (the
// backlog) and then hear nothing, as a hanging service.
struct SilentListener {
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 64);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~SilentListener() { close(fd); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  int fd = -1;
  int port = 0;
};

// A TCP port free on loopback a moment ago (for peers that take a port
// number).
inline int FreeLoopbackPort() {
  SilentListener l;
  return l.port;
}

// A cloud endpoint table whose probe is `probe`.
inline std::shared_ptr<const cloudenv::Table> TableWithProbe(const std::string& probe) {
  auto t = std::make_shared<cloudenv::Table>(cloudenv::Table::Defaults());
  Must(t->Apply({{"fixed", {{"connectivityProbe", probe}}}}));
  return t;
}

// The routes served over TLS with the handler's own certificate, as the API
// host serves them before provisioning.
struct ServedRoutes {
  explicit ServedRoutes(Handler& h, http::ServerOptions o = {}) : server(h.Routes().second.AsHandler(), o) {
    auto l = Must(http::Listener::Listen("127.0.0.1", 0));
    port = l.Port();
    Must(server.ServeTLS(std::move(l), h.GetServerTLSConfig()));
  }
  ~ServedRoutes() { (void)server.Shutdown(std::chrono::seconds(2)); }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  // The URL quoted for a shell command line.
  std::string Arg(const std::string& path) const { return nwtest::ShellQuote(URL(path)); }
  http::Server server;
  int port = 0;
};

}  // namespace nw::provisioning::testing
