#pragma once
// The cloud request publisher: the one way the nodeward's own cloud traffic
// leaves the site. It frames every request it builds from a PublishData
// (the five site identification headers, the content headers, the payload
// digest and, where the send asks for it, the cached site token) and sends
// it over one of two clients: the shared cloud client the start-up built,
// or a mutual-TLS client of its own made from the site's Cloud certificate.
//
//   auto p = cloud::Publisher::New(track, "", env, signer, org, site, "quaybox", mode::kVersion,
//                                  proxies, prov, cloudClient, {.Cloud = table});
//   p->Start(ctx);                                        // the certificate renewer
//   auto payload = cloud::PreparePayload(json);           // digest + gzip
//   cloud::PublishData d{.URL = p->ServiceURL(cloudenv::service::Heartbeat), ...};
//   auto status = p->TLSPublisher().PublishUsingCachedJWT(d);
//
// Every status comes back to the caller (200, 202 and 204 are success, 413
// is ErrRequestTooLarge for the senders that split batches); this layer
// never retries and never logs.
//
// The mutual-TLS client is guarded by a reader/writer lock: a send holds
// the read side from the check that a client is there until the answer's
// head has arrived (the body is read after it), and a renewal takes the
// write side to swap the client, so it waits for the sends in flight and
// no send sees a client being replaced.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cloudlink/digitalsignature/signature.hpp"
#include "cloudlink/provisioning/handler.hpp"
#include "crypto/x509.hpp"
#include "host/cloudenv/table.hpp"
#include "host/httpproxy/handler.hpp"
#include "httpclient/curl_transport.hpp"
#include "httpclient/http.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::cloud {

// "request too large": a service answered 413.
extern const Error ErrRequestTooLarge;
// "site removed": the heartbeat service says the cloud no longer knows
// this site.
extern const Error ErrSiteRemoved;

inline constexpr const char* kOrgIDHeader = "X-Vexo-Pal-Org-Id";
inline constexpr const char* kSiteIDHeader = "X-Vexo-Pal-Site-Id";
inline constexpr const char* kVersionHeader = "X-Vexo-Pal-Version";
inline constexpr const char* kTrackHeader = "X-Vexo-Pal-Track";
inline constexpr const char* kModeHeader = "X-Vexo-Pal-Mode";
inline constexpr const char* kDigestHeader = "X-Vexo-Pal-Digest";

// 200, 202 and 204.
bool IsSuccess(int status);

// One request, by value.
struct PublishData {
  // The body exactly as sent (already gzip when ContentEncoding is set).
  std::string Data{};
  // Standard padded Base64 of the SHA-512 of the uncompressed payload; ""
  // sends no digest header.
  std::string Digest{};
  // The request's URL; "{env}" in it stands for the cloud environment.
  std::string URL{};
  std::string HTTPRequestMethod = "POST";
  std::string ContentType = "application/json";
  bool ContentEncoding = false;
  // Ends the send when the process stops (the clients' own time-outs apply
  // besides: 230 s shared, 30 s mutual TLS).
  Context Ctx = Context::Background();
};

// A payload ready to go: Digest of the bytes and Data their gzip stream,
// ContentEncoding set. A compression failure comes back unchanged.
struct Payload {
  std::string Data;
  std::string Digest;
};
Result<Payload> PreparePayload(std::string_view payload);
// Fills the three payload fields of `d`.
Result<void> SetPayload(PublishData& d, std::string_view payload);

struct PublisherOptions {
  // The renewer's daily schedule and the expiry checks.
  TimeSourcePtr Time = SystemTime();
  // The service URLs and the extra trust anchors of the mutual-TLS client.
  // Null: the built-in table.
  std::shared_ptr<const cloudenv::Table> Cloud{};
  // The mutual-TLS client's overall time-out.
  std::chrono::nanoseconds MTLSTimeout{std::chrono::seconds(30)};
  // The renewer's periods (tests shorten nothing: they drive the clock).
  std::chrono::nanoseconds RenewPeriod{std::chrono::hours(24)};
  std::chrono::nanoseconds FirstCheckDelay{std::chrono::seconds(1)};
};

class TLSPublisher;
class MTLSPublisher;

// The first `limit` bytes of an answer's body (the text of a refusal),
// then closes it; a read error ends the text where it happened.
std::string ReadBodyPrefix(httpclient::Response& resp, size_t limit = 1u << 20);

// The texts of one sender's failures: `Send` takes the send error (%v),
// `Status` the answer's status (%d).
struct UploadTexts {
  const char* Send;
  const char* Status;
};
// One compressed upload through the shared client with the cached site
// token: digest and gzip of `payload`, `method` to `url`. 200, 202 and 204
// succeed, 413 is ErrRequestTooLarge, any other status the Status text; a
// compression failure comes back unchanged.
Result<void> Upload(const TLSPublisher& p, std::string url, std::string method, std::string contentType,
                    std::string_view payload, const UploadTexts& texts, const Context& ctx = Context::Background());

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  using Options = PublisherOptions;

  // A cloud environment other than "dev", "stage" or "prod" is "prod"; the
  // track name "experimental" gives the track text "experimental-" and the
  // experimental name. Without a usable Cloud certificate the publisher has
  // no mutual-TLS client (silently); its mutual-TLS sends then fail until
  // RenewMTLSPublisher stores one. `proxy` may be null: every request goes
  // direct. `provisioning` may be null only for a publisher that never
  // renews and never sends over mutual TLS.
  static std::shared_ptr<Publisher> New(std::string_view trackName, std::string_view experimentalName,
                                        std::string_view cloudEnv,
                                        std::shared_ptr<digitalsignature::Handler> signer, std::string orgID,
                                        std::string siteID, std::string mode, std::string version,
                                        std::shared_ptr<httpproxy::Handler> proxy,
                                        std::shared_ptr<provisioning::Handler> provisioning,
                                        httpclient::Client client, Options opts = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts the certificate renewer on a thread of the publisher's group;
  // call once. Stop (or the destructor) ends and joins it.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  // Loads the Cloud key pair again, builds a new mutual-TLS client on it
  // and swaps it in ("no cloud cert: %w").
  Result<void> RenewMTLSPublisher();

  nw::cloud::TLSPublisher TLSPublisher();
  nw::cloud::MTLSPublisher MTLSPublisher();

  // The URL of a service of the endpoint table in this publisher's cloud
  // environment; "" for a name the table does not know.
  std::string ServiceURL(std::string_view service) const;

  const std::string& OrgID() const { return orgID_; }
  const std::string& SiteID() const { return siteID_; }
  const std::string& Mode() const { return mode_; }
  const std::string& Version() const { return version_; }
  const std::string& Track() const { return track_; }
  const std::string& CloudEnv() const { return cloudEnv_; }
  const std::shared_ptr<digitalsignature::Handler>& Signer() const { return signer_; }
  const std::shared_ptr<provisioning::Handler>& Provisioning() const { return provisioning_; }
  const httpclient::Client& TLSHTTPClient() const { return tlsHTTPClient_; }
  const Options& Opts() const { return opts_; }
  bool IsMTLSPublisherSet() const;

  // A copy with the same identity, signer, proxy and shared client whose
  // mutual-TLS client is built from `pair` (the renewer's check of a new
  // certificate). Nothing of this publisher changes.
  Result<std::shared_ptr<Publisher>> WithCertificate(const crypto::TLSKeyPair& pair) const;

  // --- the framed sends (the views call these) ------------------------------
  // The request of `d` with the identification and content headers, and the
  // cached site token when `withToken`.
  Result<httpclient::Request> Frame(const PublishData& d, bool withToken) const;
  Result<httpclient::Response> SendShared(const PublishData& d, bool withToken) const;
  Result<httpclient::Response> SendMTLS(const PublishData& d, bool withToken) const;
  Result<httpclient::Response> DoMTLS(httpclient::Request req) const;
  // Sets the five identification headers on `h`, in their order.
  void AddSiteHeaders(httpclient::Header& h) const;

 private:
  Publisher() = default;
  Result<std::shared_ptr<const httpclient::Client>> BuildMTLSClient(const crypto::TLSKeyPair& pair) const;

  std::string orgID_, siteID_, mode_, version_, track_, cloudEnv_;
  std::shared_ptr<digitalsignature::Handler> signer_;
  std::shared_ptr<httpproxy::Handler> proxy_;
  std::shared_ptr<provisioning::Handler> provisioning_;
  std::shared_ptr<const cloudenv::Table> cloud_;
  httpclient::Client tlsHTTPClient_{nullptr};
  Options opts_;

  mutable std::shared_mutex lock_;
  std::shared_ptr<const httpclient::Client> mtlsHTTPClient_;  // guarded by lock_; null: none

  Group group_;
};

// The shared-client view.
class TLSPublisher {
 public:
  explicit TLSPublisher(std::shared_ptr<Publisher> p) : publisher_(std::move(p)) {}
  // Framed with the cached site token over the shared client; the caller
  // owns the body. A failure has no status and no body.
  Result<httpclient::Response> PublishSignedRequestAndReturnBody(const PublishData& d) const;
  // The same send; the body is closed here.
  Result<int> PublishUsingCachedJWT(const PublishData& d) const;
  const std::shared_ptr<Publisher>& publisher() const { return publisher_; }

 private:
  std::shared_ptr<Publisher> publisher_;
};

// The mutual-TLS view.
class MTLSPublisher {
 public:
  explicit MTLSPublisher(std::shared_ptr<Publisher> p) : publisher_(std::move(p)) {}
  // Framed without site token ("no mtlsHTTPClient in publisher" without a
  // client).
  Result<httpclient::Response> PublishAndReturnBody(const PublishData& d) const;
  // Framed with the cached site token.
  Result<httpclient::Response> PublishCachedJWTAndReturnBody(const PublishData& d) const;
  // The caller's request, unchanged ("no mtlsHTTPClient in publisher,
  // unable to make request" without a client).
  Result<httpclient::Response> Do(httpclient::Request req) const;
  bool IsMTLSPublisherSet() const { return publisher_->IsMTLSPublisherSet(); }
  const std::shared_ptr<Publisher>& publisher() const { return publisher_; }

 private:
  std::shared_ptr<Publisher> publisher_;
};

}  // namespace nw::cloud
