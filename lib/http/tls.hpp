#pragma once
// TLS settings of a server listener.

#include <string>

#include "util/error.hpp"

namespace nw::http {

enum class TLSVersion { TLS12, TLS13 };

struct TLSConfig {
  // The certificate chain (leaf first) and its private key, PEM text held in
  // memory. Both empty: the listener still runs, and every handshake fails
  // for want of a certificate.
  std::string CertificateChainPEM;
  std::string PrivateKeyPEM;
  // The lowest protocol version accepted; older ones never are.
  TLSVersion MinVersion = TLSVersion::TLS12;
};

// Checks that the chain and the key parse and belong together.
Result<void> CheckCertificate(const std::string& chain_pem, const std::string& key_pem);

}  // namespace nw::http
