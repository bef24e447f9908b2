#pragma once
// Internal: OpenSSL contexts for server listeners and websocket clients.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "http/tls.hpp"

namespace nw::http::detail {

// A server context from a TLSConfig: TLS 1.2 or later (or 1.3 only), the
// certificate and key from memory, no session tickets across restarts.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(const TLSConfig& cfg);

// A client context: TLS 1.2 or later, the system's trust store unless
// `insecure` (no certificate check at all), plus `ca_pem` when given.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientContext(bool insecure, const std::string& ca_pem);

// The error queue of OpenSSL as text, emptied.
std::string OpenSSLErrors();

}  // namespace nw::http::detail
