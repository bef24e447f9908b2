#pragma once
// The provisioning store: the nodeward's private keys (made once, kept
// sealed), the five certificates it is given, the cloud environment, the
// update track, the mediator's identity ID and the pre-provisioning site
// ID, all in the key/value table; the provisioning state derived from the
// stored site record. Also the key and certificate operations on them:
// certificate requests, the check of a returned certificate, the TLS
// certificates of the cloud client and the API host, and the self-signed
// certificate of the provisioning API.
//
//   auto h = provisioning::Handler::New(db, store);       // fatal on failure
//   auto state = h->GetState();
//   auto csr = h->GenerateCSR(provisioning::CertID::Cloud, org, site);
//
// Every operation runs in a transaction of its own and holds no state, so
// any thread may call it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/key.hpp"
#include "crypto/x509.hpp"
#include "database/db.hpp"
#include "eventsource/store.hpp"
#include "http/tls.hpp"
#include "provisioning/certid.hpp"
#include "provisioning/keys.hpp"
#include "provisioning/state.hpp"
#include "provisioning/storage.hpp"
#include "record/msgpack.hpp"
#include "track/track.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace nw::provisioning {

struct HandlerOptions {
  // Seals the private keys; by default the event store's sealer.
  std::shared_ptr<record::Sealer> Sealer;
  // Named in the message when stored keys do not open; by default the key
  // file of the event store's sealer.
  std::string SealingKeyPath;
  // Serial numbers and validity of the self-signed certificate, the time
  // certificates are checked at.
  TimeSourcePtr Time = SystemTime();
};

class Handler {
 public:
  using Options = HandlerOptions;

  // Seals keys an older version stored in the clear, makes the missing
  // private keys and the pre-provisioning site ID. Fails with the start-up
  // texts "Could not check missing private keys, %v", "Could not generate
  // private keys, %v", "Could not store private keys, %v", or when a stored
  // key does not open with the sealing key (naming that key file and the
  // reset that starts afresh).
  static Result<std::shared_ptr<Handler>> Create(std::shared_ptr<database::DB> db,
                                                 std::shared_ptr<eventsource::Handler> es, Options opts = {});
  // Create, with a failure fatal (logged, the log closed, raised).
  static std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::shared_ptr<eventsource::Handler> es,
                                      Options opts = {});

  // --- the store ------------------------------------------------------------
  // Empty and no error when no site is stored.
  Result<State> GetState();
  // The first PEM block of the stored certificate. The table's not-found
  // error stays recognisable when none is stored.
  Result<crypto::Certificate> X509Certificate(CertID id);
  Result<crypto::PrivateKey> RSAPrivateKey(CertID id);
  // One entry: the chain of `certPEM` (or, when none is given, of the
  // stored certificate) with the stored key of `id`.
  Result<std::vector<crypto::TLSKeyPair>> TLSCertificates(CertID id, const std::optional<std::string>& certPEM);
  bool HasCertificate(CertID id);
  Result<std::string> DeviceIAMID();
  track::Track Track();
  const std::string& PreProvisioningSiteID() const { return preProvisioningSiteID_; }

  // --- keys and certificates ------------------------------------------------
  Result<std::string> GenerateCSR(CertID id, std::string_view orgID, std::string_view siteID);
  // Checks one certificate against the stored key of `id` and the stored
  // Org CA, then stores it; nothing is stored on failure.
  Result<void> ProvisionCert(CertID id, std::string_view certPEM);
  // A new self-signed certificate of the Server key for the provisioning
  // API ("O=Vexo", 26 hours back to 30 days ahead, CA, server
  // authentication), TLS 1.2 at least. Raises when the Server key is
  // missing; fatal when the certificate cannot be made.
  http::TLSConfig GetServerTLSConfig();

  // The identifiers of the list without a stored private key, in list order.
  Result<std::vector<CertID>> getMissingPrivateKeys(const std::vector<CertID>& ids);
  Result<PEMByID> getPrivateKeys(const std::vector<CertID>& ids);
  Result<void> storePrivateKeys(const PEMByID& keys);

  database::DB& DB() { return *db_; }
  record::Sealer& Sealer() { return *sealer_; }
  const TimeSourcePtr& Time() const { return time_; }

 private:
  Handler() = default;
  Result<void> SealPlainKeys();
  Result<void> EnsurePrivateKeys();

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<eventsource::Handler> es_;
  std::shared_ptr<record::Sealer> sealer_;
  std::string sealingKeyPath_;
  TimeSourcePtr time_;
  std::string preProvisioningSiteID_;
};

// The pre-provisioning site ID: a random version-4 UUID made on first use
// and kept until the database is deleted.
std::string mustGetTemporarySiteID(database::DB& db);

}  // namespace nw::provisioning
