#pragma once
// DTLS 1.2 over a datagram path that is not a socket (ICE), with OpenSSL
// through memory BIOs: datagrams in by HandleDatagram, out through the
// send callback, one record flight per datagram within the MTU. The peer's
// certificate is self-signed and is accepted only when its digest matches
// a fingerprint of the peer's description.
//
// Not thread-safe: one connection's strand drives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.hpp"
#include "crypto/x509.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"
#include "webrtc/sdp.hpp"

namespace nw::webrtc {

// An ECDSA P-256 key with its self-signed certificate, and the certificate's
// SHA-256 fingerprint for the description.
struct DTLSCertificate {
  crypto::PrivateKey Key;
  crypto::Certificate Cert;
  Fingerprint SHA256;
};
Result<DTLSCertificate> GenerateDTLSCertificate(TimePoint now);

// The digest of a certificate's DER by a fingerprint's hash function name;
// fails for an unsupported name.
Result<std::string> CertificateDigest(const crypto::Certificate& cert, std::string_view algorithm);

enum class DTLSRole { Client, Server };
enum class DTLSState { New, Connecting, Connected, Failed, Closed };
std::string_view EnumName(DTLSState s);

struct DTLSOptions {
  DTLSRole Role = DTLSRole::Server;
  DTLSCertificate Certificate;
  std::vector<Fingerprint> RemoteFingerprints;
  size_t MTU = 1200;
  // Datagrams out (handshake flights, records, alerts).
  std::function<void(std::string_view)> Send;
  // Decrypted application data (SCTP packets).
  std::function<void(std::string_view)> Data;
  // Each change of state, with the reason of a failure.
  std::function<void(DTLSState, const std::string& why)> State;
};

class DTLSTransport {
 public:
  static Result<std::unique_ptr<DTLSTransport>> New(DTLSOptions options);
  ~DTLSTransport();
  DTLSTransport(const DTLSTransport&) = delete;
  DTLSTransport& operator=(const DTLSTransport&) = delete;

  // Begins the handshake (the client sends its hello).
  void Start();
  // One datagram from the peer.
  void HandleDatagram(std::string_view datagram);
  // Encrypts and sends application data; fails unless connected.
  Result<void> Write(std::string_view data);
  // How long until the retransmission timer is due; none when no timer runs.
  std::optional<Nanos> Timeout() const;
  // Runs the retransmission timer (resends the last flight or gives up).
  void HandleTimeout();
  // Sends close_notify once connected and ends in Closed.
  void Close();

  DTLSState State() const { return state_; }
  // The most application data one record carries within the MTU with the
  // cipher the handshake chose; none before the handshake has finished.
  std::optional<size_t> DataMTU() const;
  // The peer's certificate once the handshake checked it.
  std::optional<crypto::Certificate> RemoteCertificate() const;

  struct Native;

 private:
  explicit DTLSTransport(DTLSOptions options);
  void Advance();
  void SetState(DTLSState s, const std::string& why = "");
  void Fail(const std::string& why);

  DTLSOptions options_;
  std::unique_ptr<Native> n_;
  DTLSState state_ = DTLSState::New;
  bool started_ = false;
  std::string verifyFailure_;
  friend int VerifyPeer(void*, void*);
};

}  // namespace nw::webrtc
