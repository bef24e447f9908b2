#include "cloudlink/cloud/publisher.hpp"

#include <mutex>

#include "cloudlink/cloud/renewer.hpp"
#include "compress/gzip.hpp"
#include "crypto/digest.hpp"
#include "util/strings.hpp"

namespace nw::cloud {

const Error ErrRequestTooLarge = Error::Sentinel("request too large");
const Error ErrSiteRemoved = Error::Sentinel("site removed");

bool IsSuccess(int status) { return status == 200 || status == 202 || status == 204; }

std::string ReadBodyPrefix(httpclient::Response& resp, size_t limit) {
  std::string out;
  if (!resp.Body) return out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = resp.Body->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  resp.Body->Close();
  return out;
}

Result<void> Upload(const TLSPublisher& p, std::string url, std::string method, std::string contentType,
                    std::string_view payload, const UploadTexts& texts, const Context& ctx) {
  PublishData d{.URL = std::move(url), .HTTPRequestMethod = std::move(method), .ContentType = std::move(contentType),
                .Ctx = ctx};
  if (auto r = SetPayload(d, payload); !r) return r;
  auto status = p.PublishUsingCachedJWT(d);
  if (!status) return Err(texts.Send, status.error());
  if (IsSuccess(*status)) return {};
  if (*status == 413) return Unexpected(ErrRequestTooLarge);
  return Err(texts.Status, *status);
}

Result<Payload> PreparePayload(std::string_view payload) {
  Payload p;
  p.Digest = Base64Encode(crypto::SHA512(payload));
  auto gz = compress::GzipCompress(payload);
  if (!gz) return Unexpected(gz.error());
  p.Data = std::move(*gz);
  return p;
}

Result<void> SetPayload(PublishData& d, std::string_view payload) {
  auto p = PreparePayload(payload);
  if (!p) return Unexpected(p.error());
  d.Data = std::move(p->Data);
  d.Digest = std::move(p->Digest);
  d.ContentEncoding = true;
  return {};
}

namespace {

std::string ReplaceEnv(std::string url, std::string_view env) {
  static constexpr std::string_view kEnv = "{env}";
  for (size_t at = url.find(kEnv); at != std::string::npos; at = url.find(kEnv, at + env.size()))
    url.replace(at, kEnv.size(), env);
  return url;
}

}  // namespace

std::shared_ptr<Publisher> Publisher::New(std::string_view trackName, std::string_view experimentalName,
                                          std::string_view cloudEnv,
                                          std::shared_ptr<digitalsignature::Handler> signer, std::string orgID,
                                          std::string siteID, std::string mode, std::string version,
                                          std::shared_ptr<httpproxy::Handler> proxy,
                                          std::shared_ptr<provisioning::Handler> provisioning,
                                          httpclient::Client client, Options opts) {
  std::shared_ptr<Publisher> p(new Publisher());
  p->cloudEnv_ = cloudenv::NormalizeEnv(cloudEnv);
  p->track_ = trackName == "experimental" ? "experimental-" + std::string(experimentalName) : std::string(trackName);
  p->signer_ = std::move(signer);
  p->orgID_ = std::move(orgID);
  p->siteID_ = std::move(siteID);
  p->mode_ = std::move(mode);
  p->version_ = std::move(version);
  p->proxy_ = std::move(proxy);
  p->provisioning_ = std::move(provisioning);
  p->tlsHTTPClient_ = std::move(client);
  p->cloud_ = opts.Cloud ? opts.Cloud : std::make_shared<const cloudenv::Table>(cloudenv::Table::Defaults());
  if (!opts.Time) opts.Time = SystemTime();
  p->opts_ = std::move(opts);
  if (p->provisioning_) {
    auto pairs = p->provisioning_->TLSCertificates(provisioning::CertID::Cloud, std::nullopt);
    if (pairs && !pairs->empty()) {
      if (auto c = p->BuildMTLSClient(pairs->front()); c) {
        std::unique_lock l(p->lock_);
        p->mtlsHTTPClient_ = std::move(*c);
      }
    }
  }
  return p;
}

Publisher::~Publisher() { (void)group_.Stop(); }

Result<void> Publisher::Start(const Context& ctx) {
  // The group is stopped first when the publisher goes, so the renewer
  // never outlives it.
  return group_.Go(ctx, "cert-renewer", [this](const Context& c) { Renewer(*this).Run(c); });
}

Result<void> Publisher::Stop(Nanos bound) { return group_.Stop(bound); }

Result<std::shared_ptr<const httpclient::Client>> Publisher::BuildMTLSClient(const crypto::TLSKeyPair& pair) const {
  auto keyPEM = pair.KeyPEM();
  if (!keyPEM) return Unexpected(keyPEM.error());
  httpclient::TransportOptions t;
  t.TLS.MinVersion = httpclient::TLSVersion::TLS12;
  // The system's roots, and beside them the table's extra anchors (the
  // simulated cloud's, in tests and the demo).
  t.TLS.ExtraRootCAsPEM = cloud_->TrustAnchorsPEM();
  t.TLS.CertificatePEM = pair.ChainPEM();
  t.TLS.PrivateKeyPEM = std::move(*keyPEM);
  if (proxy_) t.Proxy = proxy_->ProxyFunc();
  auto transport = httpclient::NewCurlTransport(std::move(t));
  if (!transport) return Unexpected(transport.error());
  return std::make_shared<const httpclient::Client>(std::move(*transport), opts_.MTLSTimeout);
}

Result<void> Publisher::RenewMTLSPublisher() {
  if (!provisioning_) return Err("no cloud cert: %w", Errorf("no provisioning handler"));
  auto pairs = provisioning_->TLSCertificates(provisioning::CertID::Cloud, std::nullopt);
  if (!pairs) return Err("no cloud cert: %w", pairs.error());
  if (pairs->empty()) return Err("no cloud cert: %w", Errorf("no certificate"));
  auto c = BuildMTLSClient(pairs->front());
  if (!c) return Err("no cloud cert: %w", c.error());
  // The old client goes after the lock is released.
  std::shared_ptr<const httpclient::Client> old = std::move(*c);
  {
    std::unique_lock l(lock_);
    std::swap(old, mtlsHTTPClient_);
  }
  return {};
}

Result<std::shared_ptr<Publisher>> Publisher::WithCertificate(const crypto::TLSKeyPair& pair) const {
  std::shared_ptr<Publisher> p(new Publisher());
  p->orgID_ = orgID_;
  p->siteID_ = siteID_;
  p->mode_ = mode_;
  p->version_ = version_;
  p->track_ = track_;
  p->cloudEnv_ = cloudEnv_;
  p->signer_ = signer_;
  p->proxy_ = proxy_;
  p->cloud_ = cloud_;
  p->tlsHTTPClient_ = tlsHTTPClient_;
  p->opts_ = opts_;
  auto c = BuildMTLSClient(pair);
  if (!c) return Unexpected(c.error());
  p->mtlsHTTPClient_ = std::move(*c);
  return p;
}

TLSPublisher Publisher::TLSPublisher() { return nw::cloud::TLSPublisher(shared_from_this()); }
MTLSPublisher Publisher::MTLSPublisher() { return nw::cloud::MTLSPublisher(shared_from_this()); }

std::string Publisher::ServiceURL(std::string_view service) const {
  auto u = cloud_->ServiceURL(service, cloudEnv_);
  return u ? *u : std::string();
}

bool Publisher::IsMTLSPublisherSet() const {
  std::shared_lock l(lock_);
  return mtlsHTTPClient_ != nullptr;
}

void Publisher::AddSiteHeaders(httpclient::Header& h) const {
  h.Set(kOrgIDHeader, orgID_);
  h.Set(kSiteIDHeader, siteID_);
  h.Set(kVersionHeader, version_);
  h.Set(kTrackHeader, track_);
  h.Set(kModeHeader, mode_);
}

Result<httpclient::Request> Publisher::Frame(const PublishData& d, bool withToken) const {
  httpclient::Request req;
  req.Method = d.HTTPRequestMethod;
  req.URL = ReplaceEnv(d.URL, cloudEnv_);
  req.Ctx = d.Ctx;
  req.SetBody(d.Data);
  AddSiteHeaders(req.Header);
  req.Header.Set("Content-Type", d.ContentType);
  if (d.ContentEncoding) req.Header.Set("Content-Encoding", "gzip");
  if (!d.Digest.empty()) req.Header.Set(kDigestHeader, "SHA512=" + d.Digest);
  if (withToken) {
    if (!signer_) return Err("digital signature handler not set");
    if (auto s = signer_->SignUsingCachedJWTRequest(req); !s) return Unexpected(s.error());
  }
  return req;
}

Result<httpclient::Response> Publisher::SendShared(const PublishData& d, bool withToken) const {
  auto req = Frame(d, withToken);
  if (!req) return Unexpected(req.error());
  return tlsHTTPClient_.Do(std::move(*req));
}

Result<httpclient::Response> Publisher::SendMTLS(const PublishData& d, bool withToken) const {
  // The read side is held from the check until the answer's head is in.
  std::shared_lock l(lock_);
  if (!mtlsHTTPClient_) return Err("no mtlsHTTPClient in publisher");
  auto req = Frame(d, withToken);
  if (!req) return Unexpected(req.error());
  return mtlsHTTPClient_->Do(std::move(*req));
}

Result<httpclient::Response> Publisher::DoMTLS(httpclient::Request req) const {
  std::shared_lock l(lock_);
  if (!mtlsHTTPClient_) return Err("no mtlsHTTPClient in publisher, unable to make request");
  return mtlsHTTPClient_->Do(std::move(req));
}

Result<httpclient::Response> TLSPublisher::PublishSignedRequestAndReturnBody(const PublishData& d) const {
  return publisher_->SendShared(d, true);
}

Result<int> TLSPublisher::PublishUsingCachedJWT(const PublishData& d) const {
  auto resp = publisher_->SendShared(d, true);
  if (!resp) return Unexpected(resp.error());
  resp->Body->Close();
  return resp->StatusCode;
}

Result<httpclient::Response> MTLSPublisher::PublishAndReturnBody(const PublishData& d) const {
  return publisher_->SendMTLS(d, false);
}

Result<httpclient::Response> MTLSPublisher::PublishCachedJWTAndReturnBody(const PublishData& d) const {
  return publisher_->SendMTLS(d, true);
}

Result<httpclient::Response> MTLSPublisher::Do(httpclient::Request req) const {
  return publisher_->DoMTLS(std::move(req));
}

}  // namespace nw::cloud
