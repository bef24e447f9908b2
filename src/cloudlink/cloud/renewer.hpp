#pragma once
// The certificate renewer: keeps the site's Cloud certificate usable for
// the publisher's mutual-TLS client. Without a stored certificate it asks
// the certificate-issue service for one once a day; with one it checks it
// once a day: an expired one is replaced through the issue service, one
// that expires within two calendar months is renewed over mutual TLS. The
// private key never changes. Every new certificate is first tried with a
// heartbeat over a throw-away mutual-TLS client, then stored, then the
// publisher's client is rebuilt from it; one that fails its try is neither
// stored nor used.
//
// Runs on the publisher's group (Publisher::Start) and waits on the
// publisher's clock.

#include <string>

#include "crypto/x509.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::cloud {

class Publisher;

// Body of the issue and renewal calls: {"csr": Base64 of the request's PEM}.
struct requestBody {
  std::string CSR;
};
// Their answer: {"pem": the new certificate}.
struct responseBody {
  std::string PEM;
};

// Of a successful answer this much is read and parsed.
inline constexpr size_t kMaxCertificateAnswer = 102400;

class Renewer {
 public:
  explicit Renewer(Publisher& p) : publisher_(p) {}

  // The renewer's loop, until ctx ends.
  void Run(const Context& ctx);

  // One daily check of the stored certificate.
  void CheckOnce(const Context& ctx);
  Result<void> createCloudCert(const Context& ctx);
  Result<void> renewAndStoreCloudCert(const Context& ctx);
  Result<void> renewCloudCert(const Context& ctx, const std::string& csrPEM);
  Result<void> verifyCloudCert(const Context& ctx, const crypto::TLSKeyPair& pair);

 private:
  // Steps 4 to 9 of the issue: parse, key pair, try, store, swap. A failed
  // try is wrapped ("unabled to verify new TLS certs work: %w") unless
  // `bareTryError`.
  Result<void> takeAnswer(const Context& ctx, const std::string& body, bool bareTryError);

  Publisher& publisher_;
};

// The JSON of the request body; the parsed answer.
Result<std::string> EncodeRequestBody(const requestBody& b);
Result<responseBody> DecodeResponseBody(std::string_view text);

// "2006-01-02 15:04:05" in UTC: the expiry in the renewer's METRIC entry.
std::string ExpiryText(TimePoint t);
// The same wall time two calendar months later (UTC; a day past the end
// of the month rolls over, as 31 December becomes 3 March).
TimePoint AddTwoMonths(TimePoint t);

}  // namespace nw::cloud
