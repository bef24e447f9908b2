// The Cloud certificate of a site: issued over the shared client with the
// site token, renewed over mutual TLS with the current certificate. Both
// take {"csr": Base64 of the request's PEM} (gzip, with its digest) and
// answer {"pem": certificate} signed by the cloud-client CA:
//
//   POST /{env}/certissue/issue
//   POST /{env}/mtlscert/renew         (a client certificate of the cloud-client CA, else 401)
//   POST /control/certificates {"service": "certissue", "days": 30}   (-1: already expired)

#include <openssl/x509.h>

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

class Certificates : public Module {
 public:
  Certificates(Services& s, bool renew) : services_(s), renew_(renew) {}

  std::string Name() const override { return renew_ ? "mtlscert" : "certissue"; }

  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = true, .token = !renew_}, services_);
  }

  Answer Serve(const Request& r) override {
    const char* want = renew_ ? "/renew" : "/issue";
    if (r.path != want) return Answer::Message(404, "Not Found");
    if (r.method != "POST") return Answer::Message(405, "Method Not Allowed");
    if (renew_ && !r.clientVerified) return Answer::Message(401, "a client certificate of the cloud is required");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.value("csr", nlohmann::json()).is_string())
      return Answer::Message(400, "{\"csr\": ...} expected");
    auto pem = Base64Decode(body["csr"].get<std::string>());
    if (!pem) return Answer::Message(400, "csr: not Base64");
    auto csr = ParseCSR(*pem);
    if (!csr) return Answer::Message(400, "csr: " + csr.error());
    int days;
    {
      std::lock_guard l(mu_);
      days = days_;
      ++issued_;
    }
    auto cert = IssueFromCSR(services_.CloudClientCA(), csr->get(), {.clientAuth = true, .days = days});
    if (!cert) return Answer::Message(500, cert.error());
    nlohmann::ordered_json out;
    out["pem"] = CertPEM(cert->get());
    return Answer{200, "application/json", out.dump(), {}};
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/certificates" || !body.is_object() || body.value("service", "") != Name()) return std::nullopt;
    if (method != "POST") return Answer::Message(405, "use POST");
    auto d = body.value("days", nlohmann::json());
    if (!d.is_number_integer() || d.get<int>() < -1 || d.get<int>() > 3650 || d.get<int>() == 0)
      return Answer::Message(400, "days: -1 or 1 to 3650");
    std::lock_guard l(mu_);
    days_ = d.get<int>();
    return Answer::JSON(200, {{"service", Name()}, {"days", days_}});
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"days", days_}, {"issued", issued_}};
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"][renew_ ? "mtlsCertificate" : "certificateIssue"] = services_.BaseURL() + "/{env}/" + Name();
  }

 private:
  Services& services_;
  bool renew_;
  mutable std::mutex mu_;
  int days_ = 365;
  int issued_ = 0;
};

}  // namespace

std::unique_ptr<Module> NewCertIssue(Services& s) { return std::make_unique<Certificates>(s, false); }
std::unique_ptr<Module> NewMTLSCert(Services& s) { return std::make_unique<Certificates>(s, true); }

}  // namespace nw::cloudsim
