#pragma once
// The nodeward's own keys and what is checked of the certificates it is
// given: RSA key generation, certificate requests for the keys, the
// identity inside a certificate, and the check of a certificate set
// against the keys and the organisation CA.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cloudlink/provisioning/certid.hpp"
#include "crypto/key.hpp"
#include "crypto/x509.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::provisioning {

inline constexpr int kPrivateKeyBits = 2048;

using PEMByID = std::map<CertID, std::string>;

// One new RSA key, PEM ("RSA PRIVATE KEY"), mapped to every identifier
// given. Logs at INFO how long the generation took.
Result<PEMByID> generatePrivateKeys(const std::vector<CertID>& ids);

// The key of the first PEM block of `keyPEM`, parsed as PKCS #1:
// "empty private key on PEM decode", "x509 parse PKCS1 private key %q: %w".
Result<crypto::PrivateKey> parsePrivateKey(CertID id, std::string_view keyPEM);

// The certificate request ("CERTIFICATE REQUEST" PEM) of an identifier's
// key. Subject, in this order: O the organisation ID, OU "Nodeward" (Cloud
// only), CN by identifier: Cloud the site ID, MQTT "Pallor NW MQTT:<site>",
// Server "Pallor NW Server:<site>", Site CA "Pallor NW CA:<site>", others
// none. No extensions; SHA-256 with RSA.
Result<std::string> generateCSR(CertID id, std::string_view keyPEM, std::string_view orgID, std::string_view siteID);

// The organisation ID (the subject's first O) and the site ID (the common
// name behind its first ";" or, failing that, ":", either after the first
// character) of a certificate's first PEM block.
Result<std::pair<std::string, std::string>> parseIDs(std::string_view certPEM);

// Checks a set of certificates (first PEM block of each) and private keys:
// every one parses, every certificate that has a key carries that key, and
// the Server and Site CA certificates chain to the Org CA certificate of
// the set, checked at `now` (any extended key usage). A set without the Org
// CA is refused.
Result<void> verifyCertificates(const PEMByID& certs, const PEMByID& keys, TimePoint now);

}  // namespace nw::provisioning
