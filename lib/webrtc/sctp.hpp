#pragma once
// The SCTP association of a peer connection (usrsctp over the DTLS
// transport, AF_CONN) and the data channels on its streams (RFC 8831 and
// RFC 8832): streams opened with the establishment protocol, messages by
// payload protocol identifier, stream reset on close.
//
// Threads: the connection's network strand feeds packets in (HandlePacket),
// starts and closes the association, reads what arrived and pushes the
// channels' queues into SCTP; packets usrsctp emits on its own (timers)
// are posted to that strand, so DTLS is only ever touched there. Channel
// events go to the event strand. Send and Close of a channel only queue
// and wake the network strand.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/strand.hpp"
#include "webrtc/datachannel.hpp"

namespace nw::webrtc {

// Streams of an association, either way; the highest stream ID is one less.
inline constexpr uint16_t kMaxStreams = 1024;
// The largest SCTP packet whatever the cipher: DTLS adds at most 96 bytes
// with our ciphers, and the datagram stays within 1200.
inline constexpr uint32_t kSCTPMTU = 1200 - 96;

struct SCTPOptions {
  std::shared_ptr<Strand> Net;
  std::shared_ptr<Strand> Events;
  // One SCTP packet out (to DTLS); called on Net only.
  std::function<void(std::string_view)> Output;
};

struct SCTPStartOptions {
  // The DTLS client takes the even streams, the server the odd ones.
  bool DTLSClient = false;
  uint16_t LocalPort = 5000;
  uint16_t RemotePort = 5000;
  // The peer's "a=max-message-size": absent means 65,536, 0 means no limit
  // of the peer's own.
  std::optional<uint64_t> RemoteMaxMessageSize;
  // The largest SCTP packet: what one DTLS record carries within the
  // datagram once the cipher is known (rounded down to whole words).
  uint32_t MTU = kSCTPMTU;
};

class SCTPTransport : public std::enable_shared_from_this<SCTPTransport> {
 public:
  static std::shared_ptr<SCTPTransport> New(SCTPOptions options);
  ~SCTPTransport();
  SCTPTransport(const SCTPTransport&) = delete;
  SCTPTransport& operator=(const SCTPTransport&) = delete;

  // A channel of ours (reliable, ordered). Made before the association is
  // up, it opens when the association comes up.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label, const std::string& protocol = "");
  // Channels that the peer opens; runs on the event strand.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f);

  // On the network strand: makes the association and connects (both sides
  // do, as WebRTC peers do).
  Result<void> Start(const SCTPStartOptions& options);
  // On the network strand: one packet that DTLS decrypted.
  void HandlePacket(std::string_view packet);
  // On the network strand: every channel ends (each sees OnClose) and the
  // association is aborted. Idempotent.
  void Close();

  bool Up() const;
  uint64_t MaxMessageSize() const;

  // Runs usrsctp's due timers. The engines call it every few milliseconds
  // from their loops; it measures the time that passed itself, so several
  // engines may call it.
  static void HandleTimers();

  struct Impl;

 private:
  friend class DataChannel;
  explicit SCTPTransport(SCTPOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nw::webrtc
