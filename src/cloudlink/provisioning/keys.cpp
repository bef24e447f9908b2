#include "cloudlink/provisioning/keys.hpp"

#include <chrono>

#include "crypto/csr.hpp"
#include "crypto/pem.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::provisioning {

Result<PEMByID> generatePrivateKeys(const std::vector<CertID>& ids) {
  auto start = std::chrono::steady_clock::now();
  auto key = crypto::GenerateRSA(kPrivateKeyBits);
  if (!key) return Unexpected(key.error());
  auto pem = key->PKCS1PEM();
  if (!pem) return Unexpected(pem.error());
  nw::log::Infof("generating private key took: %s", Nanos(std::chrono::steady_clock::now() - start));
  PEMByID out;
  for (CertID id : ids) out[id] = *pem;
  return out;
}

Result<crypto::PrivateKey> parsePrivateKey(CertID id, std::string_view keyPEM) {
  auto block = crypto::DecodePEM(keyPEM);
  if (!block) return Err("empty private key on PEM decode");
  auto key = crypto::ParsePKCS1PrivateKey(block->Block.Bytes);
  if (!key) return Err("x509 parse PKCS1 private key %q: %w", id, key.error());
  return key;
}

Result<std::string> generateCSR(CertID id, std::string_view keyPEM, std::string_view orgID, std::string_view siteID) {
  auto key = parsePrivateKey(id, keyPEM);
  if (!key) return Unexpected(key.error());
  crypto::CertificateRequestTemplate t;
  t.Subject.Add("O", std::string(orgID));
  std::string site(siteID);
  switch (id) {
    case CertID::Cloud: t.Subject.Add("OU", "Nodeward").Add("CN", site); break;
    case CertID::MQTT: t.Subject.Add("CN", "Pallor NW MQTT:" + site); break;
    case CertID::Server: t.Subject.Add("CN", "Pallor NW Server:" + site); break;
    case CertID::SiteCA: t.Subject.Add("CN", "Pallor NW CA:" + site); break;
    case CertID::OrgCA: break;
  }
  t.SignatureHash = crypto::Hash::SHA256;
  auto req = crypto::CreateCertificateRequest(t, *key);
  if (!req) return Err("create x509 cert request: %w", req.error());
  return req->PEM();
}

Result<std::pair<std::string, std::string>> parseIDs(std::string_view certPEM) {
  auto block = crypto::DecodePEM(certPEM);
  if (!block) return Err("empty cert on PEM decode");
  auto cert = crypto::ParseCertificate(block->Block.Bytes);
  if (!cert) return Err("x509 parse certificate: %w", cert.error());
  auto subject = cert->Subject();
  std::string cn = subject.CommonName();
  size_t sep = cn.find(';');
  if (sep == std::string::npos || sep == 0) sep = cn.find(':');
  if (sep == std::string::npos || sep == 0) return Err("Subject.CommonName is missing ';' or ':'");
  auto orgs = subject.Values("O");
  if (orgs.empty()) return Err("Subject.Organization is missing");
  return std::pair{orgs.front(), cn.substr(sep + 1)};
}

Result<void> verifyCertificates(const PEMByID& certs, const PEMByID& keys, TimePoint now) {
  std::map<CertID, crypto::Certificate> parsed;
  for (const auto& [id, pem] : certs) {
    auto block = crypto::DecodePEM(pem);
    if (!block) return Err("PEM decode cert %q empty", id);
    auto c = crypto::ParseCertificate(block->Block.Bytes);
    if (!c) return Err("x509 parse certificate %q: %w", id, c.error());
    parsed[id] = std::move(*c);
  }
  std::map<CertID, crypto::PrivateKey> privs;
  for (const auto& [id, pem] : keys) {
    auto block = crypto::DecodePEM(pem);
    if (!block) return Err("PEM decode private key %q empty", id);
    auto k = crypto::ParsePKCS1PrivateKey(block->Block.Bytes);
    if (!k) return Err("x509 parse PKCS1 private key %q: %w", id, k.error());
    privs[id] = std::move(*k);
  }
  for (const auto& [id, key] : privs) {
    auto it = parsed.find(id);
    if (it == parsed.end()) continue;
    auto pub = it->second.PublicKey();
    if (!pub || pub->Type() != crypto::KeyType::RSA) return Err("public key for %q wrong type (expected RSA)", id);
    if (pub->RSAModulus() != key.Public().RSAModulus()) return Err("public/private key mismatch for %q", id);
  }
  auto root = parsed.find(CertID::OrgCA);
  if (root == parsed.end()) return Err("no %q certificate to verify the chains against", CertID::OrgCA);
  crypto::VerifyOptions opts{.Roots = {root->second}, .Intermediates = {}, .CurrentTime = now};
  for (CertID id : kChainCheckedCertIDs) {
    auto it = parsed.find(id);
    if (it == parsed.end()) continue;
    if (auto ok = crypto::VerifyCertificate(it->second, opts); !ok) return Err("verify %q cert chain: %w", id, ok.error());
  }
  return {};
}

}  // namespace nw::provisioning
