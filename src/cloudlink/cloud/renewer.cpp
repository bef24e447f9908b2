#include "cloudlink/cloud/renewer.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "cloudlink/cloud/heartbeat.hpp"
#include "cloudlink/cloud/publisher.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::cloud {

using provisioning::CertID;

Result<std::string> EncodeRequestBody(const requestBody& b) {
  nlohmann::ordered_json j;
  j["csr"] = b.CSR;
  return JSONText(j);
}

Result<responseBody> DecodeResponseBody(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("the answer is not JSON");
  if (!j.is_object()) return Err("the answer is not a JSON object");
  responseBody r;
  if (auto it = j.find("pem"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Err("json: the member \"pem\" is not a string");
    r.PEM = it->get<std::string>();
  }
  return r;
}

std::string ExpiryText(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
}

TimePoint AddTwoMonths(TimePoint t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  auto rest = t - day;
  std::chrono::year_month_day ymd{day};
  // A day beyond the end of the target month counts on into the next one.
  std::chrono::year_month_day first{ymd.year(), ymd.month(), std::chrono::day(1)};
  first += std::chrono::months(2);
  auto target = std::chrono::sys_days(first) + std::chrono::days(static_cast<unsigned>(ymd.day()) - 1);
  return std::chrono::time_point_cast<TimePoint::duration>(target) + rest;
}

void Renewer::Run(const Context& ctx) {
  auto& time = *publisher_.Opts().Time;
  auto& prov = *publisher_.Provisioning();
  while (!ctx.Done() && !prov.HasCertificate(CertID::Cloud)) {
    if (auto r = createCloudCert(ctx); !r) nw::log::Warnf("could not create cloud cert due to: %v", r.error());
    if (!time.Sleep(ctx, publisher_.Opts().RenewPeriod)) return;
  }
  if (!time.Sleep(ctx, publisher_.Opts().FirstCheckDelay)) return;
  for (;;) {
    CheckOnce(ctx);
    if (!time.Sleep(ctx, publisher_.Opts().RenewPeriod)) return;
  }
}

void Renewer::CheckOnce(const Context& ctx) {
  auto pairs = publisher_.Provisioning()->TLSCertificates(CertID::Cloud, std::nullopt);
  if (!pairs || pairs->empty() || pairs->front().Chain.empty()) {
    nw::log::Warnf("Could not obtain TLS certificates for cloud, %v",
                   pairs ? Errorf("no certificate") : pairs.error());
    return;
  }
  TimePoint expiry = pairs->front().Chain.front().NotAfter();
  TimePoint now = publisher_.Opts().Time->Now();
  if (expiry < now) {
    nw::log::Metric({{"Cloud_Certificate_Expires", ExpiryText(expiry)}});
    nw::log::Warnf("mtls cert expired renew via tls cert expired: %v", expiry);
    if (auto r = createCloudCert(ctx); !r)
      nw::log::Warnf("could not create the mtls cert based on tls cert %s", r.error().Message());
    return;
  }
  if (expiry < AddTwoMonths(now)) {
    nw::log::Metric({{"Cloud_Certificate_Expires", ExpiryText(expiry)}});
    if (auto r = renewAndStoreCloudCert(ctx); !r)
      nw::log::Warnf("could not renew cloud certificate due to, %v", r.error());
  }
}

namespace {

// The request body of a certificate request, compressed, with its digest.
Result<PublishData> CertificateRequest(const Publisher& p, std::string_view service, std::string_view path,
                                       const std::string& csrPEM, const Context& ctx) {
  auto body = EncodeRequestBody({Base64Encode(csrPEM)});
  if (!body) return Err("could not get a json encoded CSR, err: %v", body.error());
  PublishData d;
  d.URL = p.ServiceURL(service) + std::string(path);
  d.HTTPRequestMethod = "POST";
  d.ContentType = "application/json";
  d.Ctx = ctx;
  if (auto r = SetPayload(d, *body); !r) return Unexpected(r.error());
  return d;
}

}  // namespace

Result<void> Renewer::createCloudCert(const Context& ctx) {
  auto& p = publisher_;
  auto csr = p.Provisioning()->GenerateCSR(CertID::Cloud, p.OrgID(), p.SiteID());
  if (!csr) return Err("could not generate cloud CSR: %v", csr.error());
  auto d = CertificateRequest(p, cloudenv::service::CertificateIssue, "/issue", *csr, ctx);
  if (!d) return Unexpected(d.error());
  auto resp = p.SendShared(*d, true);
  if (!resp) return Err("could not get a signed certificate, err: %v", resp.error());
  if (!IsSuccess(resp->StatusCode)) {
    resp->Body->Close();
    return Err("could not get cloud cert, status code : %d returned", resp->StatusCode);
  }
  auto body = resp->Body->ReadAll(kMaxCertificateAnswer);
  resp->Body->Close();
  if (!body) return Err("could not parse the response, err: %v", body.error());
  return takeAnswer(ctx, *body, false);
}

Result<void> Renewer::takeAnswer(const Context& ctx, const std::string& body, bool bareTryError) {
  auto& p = publisher_;
  auto parsed = DecodeResponseBody(body);
  if (!parsed) return Err("could not parse the response, err: %v", parsed.error());
  auto pairs = p.Provisioning()->TLSCertificates(CertID::Cloud, parsed->PEM);
  if (!pairs) return Err("new TLS certificates: %w", pairs.error());
  if (pairs->empty()) return Err("new TLS certificates: %w", Errorf("no certificate"));
  if (auto v = verifyCloudCert(ctx, pairs->front()); !v) {
    if (bareTryError) return Unexpected(v.error());
    return Err("unabled to verify new TLS certs work: %w", v.error());
  }
  if (auto s = p.Provisioning()->ProvisionCert(CertID::Cloud, parsed->PEM); !s)
    return Err("could not store the cloud certificate: %v", s.error());
  return p.RenewMTLSPublisher();
}

Result<void> Renewer::renewAndStoreCloudCert(const Context& ctx) {
  auto& p = publisher_;
  auto csr = p.Provisioning()->GenerateCSR(CertID::Cloud, p.OrgID(), p.SiteID());
  if (!csr) return Err("could not generate a cloud CSR due to: %v", csr.error());
  if (auto r = renewCloudCert(ctx, *csr); !r) return Err("could not renew the cloud cert due to: %v", r.error());
  return {};
}

Result<void> Renewer::renewCloudCert(const Context& ctx, const std::string& csrPEM) {
  auto& p = publisher_;
  auto d = CertificateRequest(p, cloudenv::service::MTLSCertificate, "/renew", csrPEM, ctx);
  if (!d) return Unexpected(d.error());
  auto resp = p.SendMTLS(*d, false);
  if (!resp) return Err("could not get a signed certificate, err: %v", resp.error());
  if (!IsSuccess(resp->StatusCode)) {
    // A refusal's text is for the log line; bounded like the answer.
    auto text = resp->Body->ReadAll(kMaxCertificateAnswer);
    resp->Body->Close();
    if (!text) return Err("could not renew cloud cert, status code : %d, err: %s", resp->StatusCode, text.error().Message());
    return Err("could not renew cloud cert, status code : %d body: %s", resp->StatusCode, *text);
  }
  auto body = resp->Body->ReadAll(kMaxCertificateAnswer);
  resp->Body->Close();
  if (!body) return Err("could not parse the response, err: %v", body.error());
  return takeAnswer(ctx, *body, true);
}

Result<void> Renewer::verifyCloudCert(const Context& ctx, const crypto::TLSKeyPair& pair) {
  auto trial = publisher_.WithCertificate(pair);
  if (!trial) return Unexpected(trial.error());
  auto resp = (*trial)->SendMTLS(HeartbeatData(**trial, cloudenv::service::Heartbeat, ctx), true);
  if (!resp) return Unexpected(resp.error());
  resp->Body->Close();
  if (!IsSuccess(resp->StatusCode)) return Err("could not communicate with the new cloud cert, status: %d", resp->StatusCode);
  return {};
}

}  // namespace nw::cloud
