#pragma once
// The trust roots of the signaling link: the system's roots, five public
// root CAs built into the program, and the extra anchors the host adds
// (the cloud settings' trust anchors).

#include <string>
#include <vector>

namespace nw::signaling {

// The built-in roots, PEM, in their order: Amazon Root CA 1 to 4, then
// Starfield Services Root Certificate Authority - G2.
const std::vector<std::string>& BuiltinRootsPEM();

// The PEM text given to the TLS layer beside the system's store: the
// built-in roots and `extraPEM`, each block that parses as a certificate
// (others are skipped without a message). Logs "Failed to use system cert
// pool: %s" once when the system's store cannot be found.
std::string TrustPoolPEM(const std::string& extraPEM);

}  // namespace nw::signaling
