#pragma once
// The provisioning handler: whether the nodeward belongs to a site, and the
// two ways it comes to belong to one.
//
// The store: the nodeward's private keys (made once, kept sealed), the five
// certificates it is given, the cloud environment, the update track, the
// mediator's identity ID and the pre-provisioning site ID, all in the
// key/value table; the provisioning state derived from the stored site
// record. The key and certificate operations on them: certificate
// requests, the check of a returned certificate, the TLS certificates of
// the cloud client and the API host, and the self-signed certificate of the
// provisioning API.
//
// The flows: a one-time token (from the API or the command line) with
// which the nodeward has its requests signed by the cloud's
// host-provisioning service, and a mediator on the LAN that fetches the
// requests and returns the signed certificates. Each flow runs under one
// process-wide try-lock (a second one is refused at once), and stores its
// result in one transaction (`provision`): site record, cloud environment,
// update track and certificates, or nothing.
//
//   auto h = provisioning::Handler::New(db, store, config, proxies, {.Cloud = table});  // fatal on failure
//   if (!h->GetState()->IsProvisioned()) {
//     auto [pattern, router] = h->Routes();      // served by the PIN-protected host
//     h->EnsureProvisioned(ctx);                 // waits until a flow succeeded
//   }
//
// Every operation runs in transactions of its own, so any thread may call
// it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "cloudlink/provisioning/certid.hpp"
#include "cloudlink/provisioning/errors.hpp"
#include "cloudlink/provisioning/keys.hpp"
#include "cloudlink/provisioning/ntp.hpp"
#include "cloudlink/provisioning/requests.hpp"
#include "cloudlink/provisioning/state.hpp"
#include "cloudlink/provisioning/storage.hpp"
#include "crypto/key.hpp"
#include "crypto/x509.hpp"
#include "host/cloudenv/table.hpp"
#include "host/config/config.hpp"
#include "host/httpproxy/handler.hpp"
#include "host/track/track.hpp"
#include "http/router.hpp"
#include "http/tls.hpp"
#include "httpclient/http.hpp"
#include "record/msgpack.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace nw::provisioning {

struct HandlerOptions {
  // Seals the private keys; by default the event store's sealer.
  std::shared_ptr<record::Sealer> Sealer{};
  // Named in the message when stored keys do not open; by default the key
  // file of the event store's sealer.
  std::string SealingKeyPath{};
  // Serial numbers and validity of the self-signed certificate, the time
  // certificates are checked at, the refill of the API's rate limits.
  TimeSourcePtr Time = SystemTime();
  // The cloud endpoint table: the host-provisioning service and its API
  // keys, the connectivity probe, the trust anchors of the cloud client.
  // Null: the built-in table.
  std::shared_ptr<const cloudenv::Table> Cloud{};
  // The host-provisioning call as a whole, each URL check, and the NTP
  // probe (tests shorten them).
  std::chrono::milliseconds CloudTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds CheckTimeout{std::chrono::seconds(5)};
  NTPProbeOptions NTP{};
};

// What the unprovisioned nodeward announces about itself on the LAN.
struct AnnounceInfo {
  std::string ID;       // the pre-provisioning site ID
  std::string Name;     // the host name
  std::string Version;  // the program's version
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  using Options = HandlerOptions;

  // Seals keys an older version stored in the clear, makes the missing
  // private keys and the pre-provisioning site ID. Fails with the start-up
  // texts "Could not check missing private keys, %v", "Could not generate
  // private keys, %v", "Could not store private keys, %v", or when a stored
  // key does not open with the sealing key (naming that key file and the
  // reset that starts afresh).
  // `proxy` may be null: the flows then use no proxy handler (the cloud
  // call goes direct).
  static Result<std::shared_ptr<Handler>> Create(std::shared_ptr<database::DB> db,
                                                 std::shared_ptr<eventsource::Handler> es,
                                                 std::shared_ptr<config::Handler> config,
                                                 std::shared_ptr<httpproxy::Handler> proxy, Options opts = {});
  // Create, with a failure fatal (logged, the log closed, raised).
  static std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::shared_ptr<eventsource::Handler> es,
                                      std::shared_ptr<config::Handler> config,
                                      std::shared_ptr<httpproxy::Handler> proxy, Options opts = {});

  // --- the state and its wait -------------------------------------------------
  // Returns at once when provisioned (no log line); otherwise logs "NW needs
  // to be provisioned...", waits until a flow has succeeded ("NW is
  // successfully provisioned") or ctx ends (its error). A state that cannot
  // be read is fatal: "Inconsistent provisioning state: %v".
  Result<void> EnsureProvisioned(const Context& ctx);
  AnnounceInfo GetAnnounceInfo() const;

  // --- the flows --------------------------------------------------------------
  // The token flow from the command line: a request with only these four
  // members set.
  Result<void> ProvisionWithOTP(const Context& ctx, const std::string& otp, const std::string& cloudEnv,
                                const std::string& proxy, const std::string& siteName);
  Result<void> handleProvisionOTPRequest(const Context& ctx, const otpProvisioningRequest& r);
  // The mediator's two steps.
  Result<csrResponseBody> handleCSRRequest(std::string_view orgID, std::string_view siteID);
  Result<void> handleProvisionRequest(const Context& ctx, const provisionRequest& r);
  // A test site without certificates (nothing in the start-up calls it).
  Result<void> ProvisionTestSite(std::string_view cloudEnv);

  // The commit step of every flow: checks the certificates against the
  // stored keys, then stores the site record, the cloud environment, the
  // track and the certificates in one transaction, or nothing.
  Result<void> provision(std::string_view orgID, std::string_view siteID, const PEMByID& certs,
                         std::string_view cloudEnv, std::string_view orgName, std::string_view track,
                         std::string_view siteName, std::string_view siteComment);
  // The requested track, else the stored one, else "stable";
  // "%w: invalid track %q" (ErrInvalidParameters) for a requested text that
  // is no track.
  static Result<track::Track> resolveTrack(std::string_view requested, std::string_view stored);

  // The network checks of the token flow: URLs (the connectivity probe
  // first) through the request's proxy or the current one, then the NTP
  // servers; a proxy found is made the nodeward's proxy.
  Result<void> checkNetwork(const Context& ctx, const std::string& proxyText, const std::vector<std::string>& ntps,
                            const std::vector<std::string>& urls);
  Result<void> validateURLConnectivity(const std::vector<std::string>& urls, const std::optional<std::string>& proxy);
  Result<void> validateNTPServers(const Context& ctx, const std::vector<std::string>& servers);
  // The host-provisioning call.
  Result<dmHostsProvisionResp> dmHostsProvision(const Context& ctx, std::string_view cloudEnv,
                                                const dmHostsProvisionReq& request);
  Result<void> storeLegacyProvisioningData(const std::string& deviceIAMID, const std::string& rule,
                                           std::optional<bool> useTracked);
  Result<void> saveDeviceIAMID(const std::string& id);

  // --- the provisioning API ---------------------------------------------------
  // The mount pattern "/" and the router of "/csr", "/provision",
  // "/provision/otp" and "/info", with their rate limits (built once per
  // call: each router has buckets of its own).
  std::pair<std::string, http::Router> Routes();

  // The connectivity probe list: the table's probe endpoint.
  std::vector<std::string> networkCheckURLs() const;
  const cloudenv::Table& Cloud() const { return *cloud_; }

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
  // The frame of every flow: the try-lock, the state checks, the completion
  // signal on success.
  Result<void> RunFlow(const std::function<Result<void>()>& steps);
  void RaiseCompleted();
  types::Site generateSite(std::string_view orgID, std::string_view siteID, std::string_view orgName,
                           std::string_view siteName, std::string_view siteComment) const;

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<eventsource::Handler> es_;
  std::shared_ptr<record::Sealer> sealer_;
  std::string sealingKeyPath_;
  TimeSourcePtr time_;
  std::string preProvisioningSiteID_;
  std::shared_ptr<config::Handler> config_;
  std::shared_ptr<httpproxy::Handler> proxy_;
  std::shared_ptr<const cloudenv::Table> cloud_;
  Options opts_;
  std::optional<httpclient::Client> cloudClient_;
  std::string siteName_;
  std::string siteVersion_;

  std::mutex completedMu_;
  std::condition_variable completedCv_;
  bool completed_ = false;
};

// The pre-provisioning site ID: a random version-4 UUID made on first use
// and kept until the database is deleted.
std::string mustGetTemporarySiteID(database::DB& db);

}  // namespace nw::provisioning
