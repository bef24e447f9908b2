#pragma once
// A data channel of a peer connection: one SCTP stream, opened with the
// data-channel establishment protocol, carrying text and binary messages.
//
//   auto dc = pc->CreateDataChannel("api");         // reliable, ordered
//   dc->SetBufferedAmountLowThreshold(10240);
//   dc->OnOpen([dc] { (void)dc->SendText("hello"); });
//   dc->OnMessage([](std::string data, bool isText) { ... });
//   dc->OnBufferedAmountLow([] { /* write more */ });
//   dc->OnClose([] { ... });
//
// Threads: OnOpen, OnMessage and OnClose (and the peer connection's
// OnDataChannel) run on the connection's event strand, one at a time and in
// order; a handler that blocks holds back only its connection's events, and
// SCTP's receive window then slows the peer. OnBufferedAmountLow runs on the
// connection's network strand as soon as the stack has sent enough, so that
// a writer waiting for it is released even while a message handler blocks;
// it must not block. Send, SendText, BufferedAmount and Close may be called
// from any thread, also from the handlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::webrtc {

enum class DataChannelState { Connecting, Open, Closing, Closed };
std::string_view EnumName(DataChannelState s);  // "connecting", "open", "closing", "closed"

// The largest message we take from a peer (our "a=max-message-size").
inline constexpr size_t kMaxReceiveMessageSize = 262144;
// The largest message we send when the peer sets no limit.
inline constexpr size_t kMaxSendMessageSize = 262144;

class SCTPTransport;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const { return label_; }
  const std::string& Protocol() const { return protocol_; }
  // The stream, once the association has given it one.
  std::optional<uint16_t> ID() const;
  DataChannelState ReadyState() const;

  void OnOpen(std::function<void()> f);
  void OnMessage(std::function<void(std::string data, bool isText)> f);
  // Like OnMessage, for a consumer that keeps messages past its handler's
  // return (a queue of its own drained by another thread): the bytes of
  // each message stay counted against the connection's receive window
  // until Release gives them back. A consumer that falls behind so closes
  // SCTP's receive window, and the peer's buffered amount grows, instead of
  // its handler blocking the connection's event strand.
  void OnMessageHeld(std::function<void(std::string data, bool isText)> f);
  // Gives back `bytes` of held messages; any thread.
  void Release(size_t bytes);
  void OnClose(std::function<void()> f);
  void OnBufferedAmountLow(std::function<void()> f);

  // Queues one binary (Send) or text (SendText) message. Fails when the
  // channel is not open or the message is larger than the peer takes.
  Result<void> Send(std::string_view data);
  Result<void> SendText(std::string_view text);

  // Bytes that Send accepted and the stack has not handed to SCTP yet.
  uint64_t BufferedAmount() const;
  uint64_t BufferedAmountLowThreshold() const;
  // OnBufferedAmountLow fires each time the buffered amount falls to or
  // below this after being above it.
  void SetBufferedAmountLowThreshold(uint64_t bytes);

  // Sends what is queued, then resets the stream; both sides see OnClose.
  void Close();

  struct State;

 private:
  friend class SCTPTransport;
  DataChannel(std::weak_ptr<SCTPTransport> t, std::string label, std::string protocol);
  Result<void> Queue(std::string_view data, bool text);

  std::weak_ptr<SCTPTransport> transport_;
  const std::string label_, protocol_;
  std::unique_ptr<State> s_;
};

}  // namespace nw::webrtc
