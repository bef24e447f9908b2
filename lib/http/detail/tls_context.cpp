/*
 * Builds the OpenSSL contexts for both ends of a TLS connection. The server path sets the protocol
 * floor and options first, then loads the certificate and key from memory when they are
 * configured; CheckCertificate runs a pair through that same path and drops the context. The
 * client path chooses between no verification and checking the peer against trusted authorities.
 * The server helpers share OpenSSL's per-thread error queue, which is cleared before a load and
 * drained when a failure is reported.
 */
#include "http/detail/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "util/format.hpp"

namespace nw::http::detail {

namespace ssl = boost::asio::ssl;

std::string OpenSSLErrors() {
  std::string out;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, so the loop
  // ends with the queue drained. Two entries come out as "first; second".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

namespace {

Result<void> LoadCertificate(ssl::context& ctx, const std::string& chain, const std::string& key) {
  boost::system::error_code ec;
  // Entries left on this thread by earlier OpenSSL calls would otherwise show up in the text of a
  // failed key check below.
  ERR_clear_error();
  ctx.use_certificate_chain(boost::asio::buffer(chain), ec);
  if (ec) return Err("load certificate chain: %s", ec.message());
  ctx.use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
  if (ec) return Err("load private key: %s", ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    std::string why = OpenSSLErrors();
    return Err("private key does not match the certificate%s", why.empty() ? "" : ": " + why);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeServerContext(const TLSConfig& cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  int min = cfg.MinVersion == TLSVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(c, min) != 1) return Err("set TLS minimum version: %s", OpenSSLErrors());
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression | ssl::context::single_dh_use);
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  static const unsigned char sid[] = "nw-http";
  // The size less one leaves out the terminating NUL, so the id is the 7 bytes of "nw-http".
  SSL_CTX_set_session_id_context(c, sid, sizeof sid - 1);
  // The two flags differ only when exactly one part is given. Both empty passes, and yields a
  // context without a certificate.
  if (cfg.CertificateChainPEM.empty() != cfg.PrivateKeyPEM.empty())
    return Err("TLS certificate and private key must be given together");
  if (!cfg.CertificateChainPEM.empty()) {
    if (auto r = LoadCertificate(*ctx, cfg.CertificateChainPEM, cfg.PrivateKeyPEM); !r) return Unexpected(r.error());
  }
  return ctx;
}

Result<std::shared_ptr<ssl::context>> MakeClientContext(bool insecure, const std::string& ca_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (insecure) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!ca_pem.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(ca_pem), ec);
    if (ec) return Err("load CA certificate: %s", ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace nw::http::detail

namespace nw::http {

Result<void> CheckCertificate(const std::string& chain_pem, const std::string& key_pem) {
  TLSConfig cfg;
  cfg.CertificateChainPEM = chain_pem;
  cfg.PrivateKeyPEM = key_pem;
  // MakeServerContext accepts an empty pair, so two empty strings would otherwise count as a good
  // certificate.
  if (chain_pem.empty() || key_pem.empty()) return Err("TLS certificate and private key must both be given");
  auto ctx = detail::MakeServerContext(cfg);
  if (!ctx) return Unexpected(ctx.error());
  return {};
}

}  // namespace nw::http
