#pragma once
// The GET leg of a playing stream carries the device's RTSP answers and
// then RTP packets interleaved on the same connection ("$", channel,
// 16-bit length, packet). The frame reader cuts out the packets of the
// metadata channel; each payload is one metadata document, which becomes an
// event record, is checked against the device's schedules and, if wanted,
// handed to the sender.

#include <functional>
#include <string>
#include <string_view>

#include "deviceevents/metadataevents/cloudevents.hpp"
#include "deviceevents/metadataevents/schedules.hpp"
#include "httpclient/http.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::metadataevents {

// "EOF": the stream ended.
extern const Error ErrEOF;
// "failed to unmarshal xml": the payload is no metadata document.
extern const Error XMLUnmarshalError;

using PayloadFunc = std::function<Result<void>(std::string_view payload)>;

// Cuts the frames out of the GET leg's bytes as they come, in pieces of
// any size; hands each payload of channel 0 to the callback, in order.
class frameCutter {
 public:
  static constexpr size_t kFrameHeader = 4;
  static constexpr size_t kRTPHeader = 12;
  // A callback error ends the feed with that error.
  Result<void> Feed(std::string_view bytes, const PayloadFunc& callback);
  // Bytes still missing from a payload that has begun.
  size_t Pending() const { return need_; }
  // The error of a stream that ends here: ErrEOF, or "failed to read the
  // rest of xml message" inside a payload of which more had come.
  Error End() const;

 private:
  std::string valid_;   // an unfinished frame header
  size_t skip_ = 0;     // bytes of a skipped frame still to come
  std::string payload_;  // a payload in progress
  size_t need_ = 0;
  bool gotRest_ = false;
};

// Reads frames until `ctx` ends (its error) or a read fails (that error,
// ErrEOF at the end of the stream); calls `callback` with each payload of
// channel 0, in order. A callback error ends the reading with that error.
Result<void> readPayload(const Context& ctx, httpclient::BodyReader& reader, const PayloadFunc& callback);

// Parses one payload (local names, no DTD).
Result<metadataXML> ParseMetadataXML(std::string_view payload);

// The video source index of a topic ("Camera2Profile1": 2), -1 for none.
int64_t parseVideoSourceIndex(std::string_view topic);

// One device's event handling on its stream.
struct EventPoster {
  std::string DeviceID{};
  std::function<DeviceSchedules()> GetSchedules{};
  const NiceNames* Names = nullptr;
  eventSender* Sender = nullptr;
  TimeSourcePtr Time = SystemTime();

  // XMLUnmarshalError for a payload that is no document; else no error.
  Result<void> handleEvent(const Context& ctx, std::string_view payload, std::string_view host) const;
  void postMetadataEvent(const Context& ctx, const EventJSON& record) const;
};

}  // namespace nw::metadataevents
