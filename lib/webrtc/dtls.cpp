#include "webrtc/dtls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::webrtc {

namespace {

std::string DrainErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The write side of the DTLS object: every write is one datagram, handed to
// the transport's send callback at once.
struct Outlet {
  DTLSTransport* transport;
  std::function<void(std::string_view)>* send;
};

int OutletWrite(BIO* b, const char* data, int len) {
  auto* o = static_cast<Outlet*>(BIO_get_data(b));
  if (o && o->send && *o->send && len > 0) (*o->send)(std::string_view(data, static_cast<size_t>(len)));
  return len;
}

long OutletCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
    default:
      return 0;
  }
}

int OutletCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* OutletMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc-dtls-out");
    BIO_meth_set_write(mm, OutletWrite);
    BIO_meth_set_ctrl(mm, OutletCtrl);
    BIO_meth_set_create(mm, OutletCreate);
    return mm;
  }();
  return m;
}

int TransportIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::optional<crypto::Hash> HashByName(std::string_view name) {
  if (name == "sha-1") return crypto::Hash::SHA1;
  if (name == "sha-256") return crypto::Hash::SHA256;
  if (name == "sha-384") return crypto::Hash::SHA384;
  if (name == "sha-512") return crypto::Hash::SHA512;
  return std::nullopt;
}

}  // namespace

std::string_view EnumName(DTLSState s) {
  switch (s) {
    case DTLSState::New: return "new";
    case DTLSState::Connecting: return "connecting";
    case DTLSState::Connected: return "connected";
    case DTLSState::Failed: return "failed";
    case DTLSState::Closed: return "closed";
  }
  return "new";
}

Result<std::string> CertificateDigest(const crypto::Certificate& cert, std::string_view algorithm) {
  auto h = HashByName(algorithm);
  if (!h) return Err("fingerprint hash function %q is not supported", algorithm);
  return crypto::Digest(*h, cert.DER());
}

Result<DTLSCertificate> GenerateDTLSCertificate(TimePoint now) {
  auto key = crypto::GenerateEC(crypto::Curve::P256);
  if (!key) return Err("failed to generate the DTLS key: %w", key.error());
  auto serial = crypto::RandomBytes(8);
  if (!serial) return Err("failed to generate the DTLS certificate: %w", serial.error());
  std::string s = *serial;
  s[0] = static_cast<char>((static_cast<unsigned char>(s[0]) & 0x7f) | 0x01);  // positive, not zero
  crypto::CertificateTemplate t;
  t.SerialNumber = s;
  t.Subject.Add("CN", "WebRTC");
  t.NotBefore = now - std::chrono::hours(24);
  t.NotAfter = now + std::chrono::hours(24 * 30);
  auto cert = crypto::CreateCertificate(t, key->Public(), *key);
  if (!cert) return Err("failed to generate the DTLS certificate: %w", cert.error());
  DTLSCertificate c{*key, *cert, {"sha-256", crypto::SHA256(cert->DER())}};
  return c;
}

struct DTLSTransport::Native {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  Outlet outlet{};
  ~Native() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

// The whole check of the peer's certificate: a self-signed certificate is
// trusted only by its fingerprint in the peer's description.
int VerifyPeer(void* storeCtx, void* arg) {
  auto* store = static_cast<X509_STORE_CTX*>(storeCtx);
  auto* t = static_cast<DTLSTransport*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    t->verifyFailure_ = "the peer sent no certificate";
    return 0;
  }
  X509_up_ref(leaf);
  auto cert = crypto::Certificate::FromNative(std::shared_ptr<X509>(leaf, X509_free));
  for (const auto& fp : t->options_.RemoteFingerprints) {
    auto d = CertificateDigest(cert, fp.Algorithm);
    if (d && *d == fp.Digest) return 1;
  }
  t->verifyFailure_ = "the peer's certificate does not match the fingerprint of its description";
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

namespace {
int VerifyTrampoline(X509_STORE_CTX* store, void* arg) { return VerifyPeer(store, arg); }
int AcceptAny(int, X509_STORE_CTX*) { return 1; }
}  // namespace

DTLSTransport::DTLSTransport(DTLSOptions options) : options_(std::move(options)), n_(std::make_unique<Native>()) {}

DTLSTransport::~DTLSTransport() {
  // No callbacks from the destructor.
  n_->outlet.send = nullptr;
}

Result<std::unique_ptr<DTLSTransport>> DTLSTransport::New(DTLSOptions options) {
  if (!options.Certificate.Key || !options.Certificate.Cert) return Err("DTLS needs a certificate");
  if (options.RemoteFingerprints.empty()) return Err("DTLS needs the peer's fingerprint");
  std::unique_ptr<DTLSTransport> t(new DTLSTransport(std::move(options)));
  auto& n = *t->n_;
  n.ctx = SSL_CTX_new(DTLS_method());
  if (!n.ctx) return Err("failed to make the DTLS context: %s", DrainErrors());
  SSL_CTX_set_min_proto_version(n.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(n.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(n.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(n.ctx, 1);
  if (SSL_CTX_set_cipher_list(n.ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL:!SHA1:!MD5:!RC4") != 1 ||
      SSL_CTX_set1_groups_list(n.ctx, "X25519:P-256:P-384") != 1)
    return Err("failed to set the DTLS ciphers: %s", DrainErrors());
  if (SSL_CTX_use_certificate(n.ctx, t->options_.Certificate.Cert.Native()) != 1 ||
      SSL_CTX_use_PrivateKey(n.ctx, t->options_.Certificate.Key.Native()) != 1 || SSL_CTX_check_private_key(n.ctx) != 1)
    return Err("failed to load the DTLS certificate: %s", DrainErrors());
  SSL_CTX_set_verify(n.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
  SSL_CTX_set_cert_verify_callback(n.ctx, VerifyTrampoline, t.get());
  n.ssl = SSL_new(n.ctx);
  if (!n.ssl) return Err("failed to make the DTLS session: %s", DrainErrors());
  SSL_set_ex_data(n.ssl, TransportIndex(), t.get());
  n.in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(OutletMethod());
  if (!n.in || !out) {
    if (n.in) BIO_free(n.in);
    if (out) BIO_free(out);
    n.in = nullptr;
    return Err("failed to make the DTLS buffers");
  }
  BIO_set_mem_eof_return(n.in, -1);
  n.outlet = {t.get(), &t->options_.Send};
  BIO_set_data(out, &n.outlet);
  SSL_set_bio(n.ssl, n.in, out);
  SSL_set_mtu(n.ssl, static_cast<long>(t->options_.MTU));
  DTLS_set_link_mtu(n.ssl, static_cast<long>(t->options_.MTU));
  if (t->options_.Role == DTLSRole::Client)
    SSL_set_connect_state(n.ssl);
  else
    SSL_set_accept_state(n.ssl);
  return t;
}

void DTLSTransport::SetState(DTLSState s, const std::string& why) {
  if (state_ == s) return;
  state_ = s;
  if (options_.State) options_.State(s, why);
}

void DTLSTransport::Fail(const std::string& why) {
  if (state_ == DTLSState::Failed || state_ == DTLSState::Closed) return;
  SetState(DTLSState::Failed, why);
}

void DTLSTransport::Start() {
  if (started_ || state_ != DTLSState::New) return;
  started_ = true;
  SetState(DTLSState::Connecting);
  Advance();
}

void DTLSTransport::Advance() {
  if (state_ == DTLSState::Failed || state_ == DTLSState::Closed) return;
  auto* ssl = n_->ssl;
  if (!SSL_is_init_finished(ssl)) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      SetState(DTLSState::Connected);
    } else {
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        std::string why = verifyFailure_.empty() ? "DTLS handshake failed: " + DrainErrors() : verifyFailure_;
        ERR_clear_error();
        Fail(why);
        return;
      }
      return;
    }
  }
  // Application data that came with (or after) the last handshake flight.
  char buf[16384];
  for (;;) {
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r > 0) {
      if (options_.Data) options_.Data(std::string_view(buf, static_cast<size_t>(r)));
      if (state_ != DTLSState::Connected) return;
      continue;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      SetState(DTLSState::Closed, "the peer closed DTLS");
      return;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    // A record that does not decrypt is dropped by DTLS itself; anything
    // else ends the session.
    std::string why = "DTLS failed: " + DrainErrors();
    ERR_clear_error();
    Fail(why);
    return;
  }
}

void DTLSTransport::HandleDatagram(std::string_view d) {
  if (state_ == DTLSState::Failed || state_ == DTLSState::Closed) return;
  if (d.empty() || d.size() > 65536) return;
  if (state_ == DTLSState::New) {
    // A server answers the first hello without waiting for its own start.
    if (options_.Role == DTLSRole::Client) return;
    started_ = true;
    SetState(DTLSState::Connecting);
  }
  // The input buffer holds one datagram at a time.
  (void)BIO_reset(n_->in);
  BIO_write(n_->in, d.data(), static_cast<int>(d.size()));
  Advance();
  (void)BIO_reset(n_->in);
}

Result<void> DTLSTransport::Write(std::string_view data) {
  if (state_ != DTLSState::Connected) return Err("DTLS is not connected (%s)", EnumName(state_));
  if (data.empty()) return {};
  int r = SSL_write(n_->ssl, data.data(), static_cast<int>(data.size()));
  if (r <= 0) {
    std::string why = DrainErrors();
    return Err("DTLS write failed: %s", why);
  }
  return {};
}

std::optional<Nanos> DTLSTransport::Timeout() const {
  if (state_ != DTLSState::Connecting) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(n_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DTLSTransport::HandleTimeout() {
  if (state_ != DTLSState::Connecting) return;
  if (DTLSv1_handle_timeout(n_->ssl) < 0) {
    std::string why = "DTLS handshake timed out: " + DrainErrors();
    Fail(why);
    return;
  }
  Advance();
}

void DTLSTransport::Close() {
  if (state_ == DTLSState::Closed) return;
  if (state_ == DTLSState::Connected) {
    SSL_shutdown(n_->ssl);
    ERR_clear_error();
  }
  SetState(DTLSState::Closed);
}

std::optional<size_t> DTLSTransport::DataMTU() const {
  if (state_ != DTLSState::Connected) return std::nullopt;
  size_t n = DTLS_get_data_mtu(n_->ssl);
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<crypto::Certificate> DTLSTransport::RemoteCertificate() const {
  X509* x = SSL_get1_peer_certificate(n_->ssl);
  if (!x) return std::nullopt;
  return crypto::Certificate::FromNative(std::shared_ptr<X509>(x, X509_free));
}

}  // namespace nw::webrtc
