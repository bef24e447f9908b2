/*
 * Builds the provisioning handler and serves the stored state, keys and certificates to the rest
 * of the program. Create wires up the collaborators, then seals keys found in the clear, generates
 * the missing ones and settles the pre-provisioning ID, in that order, so later calls can count on
 * stored keys. Reads run in a transaction that is rolled back afterwards, while writes of several
 * values commit as a unit. Private keys are opened through the shared sealer_ when they are read.
 * The provisioning state is derived from the site record on each call and not cached, so a
 * committed flow shows up at the next call.
 */
#include "cloudlink/provisioning/handler.hpp"

#include <filesystem>

#include "crypto/pem.hpp"
#include "host/mode/mode.hpp"
#include "log/log.hpp"
#include "storage/eventsource/sealing.hpp"
#include "storage/types/site.hpp"
#include "storage/types/uuid.hpp"
#include "util/format.hpp"

namespace nw::provisioning {

namespace {

// Runs `f` on a read transaction and rolls it back; a failing rollback is
// a fault that raises.
template <class F>
auto WithRead(database::DB& db, F&& f) -> decltype(f(std::declval<database::Tx&>())) {
  // The result is held across the rollback, so `f` must return values that own their data, not
  // references into the transaction. A failed begin is reported through the Result type of `f`,
  // which therefore has to be a Result.
  auto tx = db.Begin(false);
  if (!tx) return Err("begin read transaction: %w", tx.error());
  auto r = f(*tx);
  tx->MustRollback();
  return r;
}

bool KnownCloudEnv(std::string_view env) { return env == "dev" || env == "stage" || env == "prod"; }

}  // namespace

// --- construction ----------------------------------------------------------------

Result<std::shared_ptr<Handler>> Handler::Create(std::shared_ptr<database::DB> db,
                                                 std::shared_ptr<eventsource::Handler> es,
                                                 std::shared_ptr<config::Handler> config,
                                                 std::shared_ptr<httpproxy::Handler> proxy, Options opts) {
  // The constructor is private, which rules out std::make_shared; the member function can call new
  // itself.
  std::shared_ptr<Handler> h(new Handler());
  h->db_ = std::move(db);
  h->es_ = std::move(es);
  h->config_ = std::move(config);
  h->proxy_ = std::move(proxy);
  // The default table is not owned by the handler, so the pointer gets a deleter that does
  // nothing. An ordinary shared_ptr would try to delete an object that was not allocated for it.
  h->cloud_ = opts.Cloud ? opts.Cloud : std::shared_ptr<const cloudenv::Table>(&cloudenv::Table::Defaults(), [](auto*) {});
  h->siteName_ = h->config_ ? h->config_->HostName() : "";
  h->siteVersion_ = std::string(mode::kVersion);
  // The host-provisioning client: the proxy the proxy handler chooses for
  // each request (none without a handler), the table's extra trust anchors.
  httpclient::TransportOptions to;
  if (h->proxy_) to.Proxy = h->proxy_->ProxyFunc();
  to.TLS.ExtraRootCAsPEM = h->cloud_->TrustAnchorsPEM();
  auto transport = httpclient::NewCurlTransport(std::move(to));
  if (!transport) return Err("Could not build the cloud client, %v", transport.error());
  h->cloudClient_.emplace(*transport, opts.CloudTimeout);
  // The sealer is chosen in three steps: the one in the options, then the event store's, then a
  // key file in the same folder as the database. Keys sealed with one sealer must meet the same
  // key again at the next start, or SealPlainKeys refuses to go on.
  h->sealer_ = opts.Sealer ? opts.Sealer : (h->es_ ? h->es_->Sealer() : nullptr);
  if (!h->sealer_) {
    auto path = (std::filesystem::path(h->db_->Path()).parent_path() / eventsource::kSealingKeyFileName).string();
    h->sealer_ = std::make_shared<eventsource::KeyFileSealer>(path);
  }
  h->sealingKeyPath_ = opts.SealingKeyPath;
  // This path only serves the error text of SealPlainKeys. It is taken from the sealer when that
  // is file-based; for another kind of sealer the bare file name is used.
  if (h->sealingKeyPath_.empty()) {
    if (auto* kf = dynamic_cast<eventsource::KeyFileSealer*>(h->sealer_.get()))
      h->sealingKeyPath_ = kf->KeyPath();
    else
      h->sealingKeyPath_ = eventsource::kSealingKeyFileName;
  }
  h->time_ = opts.Time ? opts.Time : SystemTime();
  // Moved only now because the lines above still read from opts; the members taken from it were
  // copied, so opts_ keeps them too.
  h->opts_ = std::move(opts);
  // Sealing comes before generation: a stored key that does not open stops the start here, before
  // new keys are written beside it. EnsurePrivateKeys tests presence and would not notice such a
  // key.
  if (auto r = h->SealPlainKeys(); !r) return Unexpected(r.error());
  if (auto r = h->EnsurePrivateKeys(); !r) return Unexpected(r.error());
  h->preProvisioningSiteID_ = mustGetTemporarySiteID(*h->db_);
  return h;
}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<database::DB> db, std::shared_ptr<eventsource::Handler> es,
                                      std::shared_ptr<config::Handler> config,
                                      std::shared_ptr<httpproxy::Handler> proxy, Options opts) {
  auto h = Create(std::move(db), std::move(es), std::move(config), std::move(proxy), std::move(opts));
  // Panicf has to leave the function by raising, as the next line dereferences a Result that would
  // hold no value.
  if (!h) nw::log::Panicf("%s", h.error().Message());
  return *h;
}

// Every stored key must open with the sealing key: a lost or foreign key
// file would otherwise leave the certificates without their keys. Keys in
// the clear (written by older versions) are sealed where they stand.
Result<void> Handler::SealPlainKeys() {
  auto tx = db_->Begin(true);
  if (!tx) return Err("Could not check missing private keys, %v", tx.error());
  int sealed = 0;
  for (CertID id : kKeyCertIDs) {
    std::string key(*PrivateKeyStorageKey(id));
    auto v = GetJSONBytes(*tx, key);
    if (!v) {
      // An absent key is no failure here; EnsurePrivateKeys generates it afterwards. Other read
      // errors end the start.
      if (v.error().Is(database::ErrValueNotFound)) continue;
      tx->MustRollback();
      return Err("Could not check missing private keys, %v", Errorf("get JSON value %q: %w", key, v.error()));
    }
    // A value that is not plain PEM is taken as sealed and opened as a test; the opened text is
    // dropped. Keys already sealed are not rewritten.
    if (!IsPlainPEM(*v)) {
      if (auto open = sealer_->Open(*v, key); !open) {
        tx->MustRollback();
        return Err("Could not open the stored private key %q with the sealing key %s: %v. Restore that file from a "
                   "backup, or reset the nodeward to start afresh (the file \"resetNW\" in the data folder: the "
                   "database is deleted and the nodeward must be provisioned again)",
                   key, sealingKeyPath_, open.error());
      }
      continue;
    }
    if (auto w = writePrivateKey(*tx, *sealer_, id, *v); !w) {
      tx->MustRollback();
      return Err("Could not store private keys, %v", w.error());
    }
    ++sealed;
  }
  // On an ordinary start nothing was in the clear and the transaction ends without a write. With
  // two plain keys among the four, sealed is 2 and both replacements commit together; a failure at
  // the second undoes the first.
  if (sealed == 0) {
    tx->MustRollback();
    return {};
  }
  if (auto c = tx->Commit(); !c) return Err("Could not store private keys, %v", Errorf("commit write tx: %w", c.error()));
  nw::log::Infof("sealed %d private keys stored in the clear by an older version", sealed);
  return {};
}

// Generates only what is missing: if just the Server key is absent, the other three stay as they
// are, and certificates already issued for them keep matching. Generation happens between the read
// and the write transaction, so neither is held open meanwhile.
Result<void> Handler::EnsurePrivateKeys() {
  std::vector<CertID> all(kKeyCertIDs.begin(), kKeyCertIDs.end());
  auto missing = getMissingPrivateKeys(all);
  if (!missing) return Err("Could not check missing private keys, %v", missing.error());
  if (missing->empty()) return {};
  auto keys = generatePrivateKeys(*missing);
  if (!keys) return Err("Could not generate private keys, %v", keys.error());
  if (auto r = storePrivateKeys(*keys); !r) return Err("Could not store private keys, %v", r.error());
  return {};
}

// Uses a write transaction even though a stored ID is the usual case, so that the check and the
// store form one step. If storing fails, the error is logged and the new ID is still returned, but
// a later call would make a different one.
std::string mustGetTemporarySiteID(database::DB& db) {
  auto tx = db.MustBegin(true);
  if (auto v = tx.GetValue(kPreProvisioningSiteIDKey); v && !v->empty()) {
    tx.MustRollback();
    return *v;
  }
  auto id = types::NewRandomUUID();
  if (!id) nw::log::Panicf("Failed to generate UUID: %v", id.error());
  std::string text = id->String();
  if (auto r = tx.SetValue(kPreProvisioningSiteIDKey, text); !r)
    nw::log::Errorf("Failed to store preprovision site ID: %v", r.error());
  tx.MustCommit();
  return text;
}

// --- the store -------------------------------------------------------------------

Result<State> Handler::GetState() {
  // One read transaction covers the site record and the cloud environment, so both come from the
  // same view of the store.
  auto tx = es_->Begin(false);
  if (!tx) return Err("begin eventsource tx: %w", tx.error());
  auto end = [&] { tx->MustRollback(); };
  auto keys = tx->Keys<types::Site>();
  if (!keys) {
    end();
    return Err("read primary key(s) for site: %w", keys.error());
  }
  // No site is an ordinary answer and gives an empty State. A site without an organisation ID is
  // an error instead, which RunFlow returns as internal and EnsureProvisioned treats as fatal.
  if (keys->empty()) {
    end();
    return State{};
  }
  State st;
  st.SiteID = keys->front();
  types::Site site;
  if (auto r = tx->Get(st.SiteID, &site); !r) {
    end();
    return Err("get site %q: %w", st.SiteID, r.error());
  }
  if (!site.OrganizationID) {
    end();
    return Err("site found but has no organization ID");
  }
  if (site.OrganizationID->empty()) {
    end();
    return Err("organization ID is empty");
  }
  // Must be read before end(), which closes the transaction it uses.
  auto env = readCloudEnv(tx->GetDBTransaction());
  end();
  if (!env) nw::log::Errorf("Could not retrieve (provisioned) cloud env from db: %s, using fallback", env.error());
  st.OrgID = *site.OrganizationID;
  // A stored "stage" is kept, while an unknown text such as "test" becomes "prod", as does a
  // failed read. Only the failed read is logged, so the state stays usable either way.
  st.CloudEnv = env && KnownCloudEnv(*env) ? *env : "prod";
  return st;
}

Result<crypto::Certificate> Handler::X509Certificate(CertID id) {
  return WithRead(*db_, [&](database::Tx& tx) -> Result<crypto::Certificate> {
    auto pem = readCert(tx, id);
    if (!pem) return Err("read cert: %w", pem.error());
    auto block = crypto::DecodePEM(*pem);
    // DecodePEM yields no error to wrap, only an absent block, hence the fixed text. Text after
    // the first block is not looked at.
    if (!block) return Err("empty cert on PEM decode");
    auto cert = crypto::ParseCertificate(block->Block.Bytes);
    if (!cert) return Err("x509 parse certificate: %w", cert.error());
    return cert;
  });
}

Result<crypto::PrivateKey> Handler::RSAPrivateKey(CertID id) {
  return WithRead(*db_, [&](database::Tx& tx) -> Result<crypto::PrivateKey> {
    auto pem = readPrivateKey(tx, *sealer_, id);
    if (!pem) return Err("read private key: %w", pem.error());
    return parsePrivateKey(id, *pem);
  });
}

// The stored key is read first, so a missing key fails even when the caller brings a certificate.
// Passing certPEM allows a pair to be built from a certificate that is not in the store; the
// stored one is then not read.
Result<std::vector<crypto::TLSKeyPair>> Handler::TLSCertificates(CertID id, const std::optional<std::string>& certPEM) {
  return WithRead(*db_, [&](database::Tx& tx) -> Result<std::vector<crypto::TLSKeyPair>> {
    auto key = readPrivateKey(tx, *sealer_, id);
    if (!key) return Err("read private key: %w", key.error());
    std::string cert;
    if (certPEM) {
      cert = *certPEM;
    } else {
      auto stored = readCert(tx, id);
      if (!stored) return Err("read cert: %w", stored.error());
      cert = std::move(*stored);
    }
    auto pair = crypto::X509KeyPair(cert, *key);
    if (!pair) return Err("create TLS key pair for %q: %w", id, pair.error());
    return std::vector<crypto::TLSKeyPair>{std::move(*pair)};
  });
}

// Folds every failure into false, including a transaction that cannot begin. True means the
// certificate text could be read, not that it parses or is still valid.
bool Handler::HasCertificate(CertID id) {
  auto tx = db_->Begin(false);
  if (!tx) return false;
  bool ok = static_cast<bool>(readCert(*tx, id));
  tx->MustRollback();
  return ok;
}

Result<std::string> Handler::DeviceIAMID() {
  auto tx = db_->Begin(false);
  if (!tx) return Unexpected(tx.error());
  std::string id;
  // The outcome is kept and judged after the rollback, so the transaction is closed on both paths.
  auto r = tx->GetJSONValue(kDeviceIAMIDKey, &id);
  tx->MustRollback();
  if (!r) return Err("get JSON value %q: %w", kDeviceIAMIDKey, r.error());
  return id;
}

track::Track Handler::Track() { return track::GetTrack(*db_); }

// --- keys ------------------------------------------------------------------------

Result<std::vector<CertID>> Handler::getMissingPrivateKeys(const std::vector<CertID>& ids) {
  // Asks for presence only and does not use the sealer, so a key that is stored but cannot be
  // opened does not count as missing.
  return WithRead(*db_, [&](database::Tx& tx) -> Result<std::vector<CertID>> {
    std::vector<CertID> out;
    for (CertID id : ids) {
      auto has = hasPrivateKey(tx, id);
      if (!has) return Err("has private key %q: %w", id, has.error());
      if (!*has) out.push_back(id);
    }
    return out;
  });
}

// All or nothing: the first key that cannot be read or opened fails the whole call, and no partial
// map is returned.
Result<PEMByID> Handler::getPrivateKeys(const std::vector<CertID>& ids) {
  return WithRead(*db_, [&](database::Tx& tx) -> Result<PEMByID> {
    PEMByID out;
    for (CertID id : ids) {
      auto pem = readPrivateKey(tx, *sealer_, id);
      if (!pem) return Err("read private key %q: %w", id, pem.error());
      out[id] = std::move(*pem);
    }
    return out;
  });
}

// Seals and writes the given keys in one transaction, so a failure part-way leaves none of them
// stored. The map holds PEM in the clear; writePrivateKey gets the sealer with each entry.
Result<void> Handler::storePrivateKeys(const PEMByID& keys) {
  auto tx = db_->Begin(true);
  if (!tx) return Err("begin write transaction: %w", tx.error());
  for (const auto& [id, pem] : keys) {
    if (auto r = writePrivateKey(*tx, *sealer_, id, pem); !r) {
      tx->MustRollback();
      return Err("write private key %q: %w", id, r.error());
    }
  }
  if (auto r = tx->Commit(); !r) return Err("commit write tx: %w", r.error());
  return {};
}

Result<std::string> Handler::GenerateCSR(CertID id, std::string_view orgID, std::string_view siteID) {
  // Only the key read happens inside the transaction. The request is built from the copied PEM
  // after it has closed, so the signing does not hold it open.
  auto pem = WithRead(*db_, [&](database::Tx& tx) -> Result<std::string> {
    auto k = readPrivateKey(tx, *sealer_, id);
    if (!k) return Err("read private key: %w", k.error());
    return k;
  });
  if (!pem) return Unexpected(pem.error());
  auto csr = generateCSR(id, *pem, orgID, siteID);
  if (!csr) return Err("generate CSR: %w", csr.error());
  return csr;
}

Result<void> Handler::ProvisionCert(CertID id, std::string_view certPEM) {
  // A write transaction from the start, so the key and CA the certificate is checked against are
  // still the stored ones when it is written.
  auto tx = db_->Begin(true);
  if (!tx) return Err("begin write transaction: %w", tx.error());
  auto fail = [&](Error e) -> Result<void> {
    tx->MustRollback();
    return Unexpected(std::move(e));
  };
  auto key = readPrivateKey(*tx, *sealer_, id);
  if (!key) return fail(Errorf("read private key: %w", key.error()));
  // The organisation CA must already be stored, as it is the root the check uses; without it the
  // call fails before anything is written.
  auto orgCA = readCert(*tx, CertID::OrgCA);
  if (!orgCA) return fail(Errorf("read cert: %w", orgCA.error()));
  PEMByID certs{{id, std::string(certPEM)}, {CertID::OrgCA, *orgCA}};
  if (auto ok = verifyCertificates(certs, {{id, *key}}, time_->Now()); !ok)
    return fail(Errorf("verify certificates: %w", ok.error()));
  if (auto w = writeCert(*tx, id, certPEM); !w) return fail(Errorf("write cert: %w", w.error()));
  if (auto c = tx->Commit(); !c) return Err("commit transaction: %w", c.error());
  return {};
}

// Builds a fresh certificate on each call from the stored Server key and stores nothing. The key
// thus stays the same across calls while serial and validity follow time_.
http::TLSConfig Handler::GetServerTLSConfig() {
  auto key = RSAPrivateKey(CertID::Server);
  if (!key) Raise("Expected a server private key to exist: %v", key.error());
  TimePoint now = time_->Now();
  crypto::CertificateTemplate t;
  // The serial is the current time in whole seconds since the epoch, so certificates made at least
  // a second apart get different serials.
  t.SerialNumber = crypto::CertificateTemplate::Serial(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  t.Subject.Add("O", "Vexo");
  // Starting 26 hours back lets a client accept the certificate although its clock is up to 26
  // hours behind. The end lies 24 * 30 = 720 hours ahead, and a configuration kept longer than
  // that serves an expired certificate.
  t.NotBefore = now - std::chrono::hours(26);
  t.NotAfter = now + std::chrono::hours(24 * 30);
  t.KeyUsage = crypto::KeyUsage::DigitalSignature | crypto::KeyUsage::KeyEncipherment;
  t.ExtKeyUsage = {crypto::ExtKeyUsage::ServerAuth};
  t.BasicConstraints = crypto::BasicConstraints{.IsCA = true, .MaxPathLen = std::nullopt};
  t.SignatureHash = crypto::Hash::SHA256;
  // The same key supplies the certified public half and the signature, which makes the certificate
  // self-signed.
  auto cert = crypto::CreateCertificate(t, key->Public(), *key);
  if (!cert) nw::log::Panicf("Failed to create certificate: %s", cert.error());
  auto keyPEM = key->PKCS1PEM();
  if (!keyPEM) nw::log::Panicf("Failed to create certificate: %s", keyPEM.error());
  http::TLSConfig cfg;
  cfg.CertificateChainPEM = cert->PEM();
  cfg.PrivateKeyPEM = std::move(*keyPEM);
  cfg.MinVersion = http::TLSVersion::TLS12;
  return cfg;
}

}  // namespace nw::provisioning
