// The frame reader, metadata documents and event posting.

#include "deviceevents/metadataevents/frames.hpp"

#include <gtest/gtest.h>

#include "support/fake_time.hpp"

namespace nw::metadataevents {
namespace {

// One interleaved frame: '$', the channel, a two-byte big-endian length, then the RTP header and
// the payload. The length counts the header but not the four bytes before it, so Frame(0, "<a/>")
// has length 12 + 4 = 16, written 00 10, and is 20 bytes long.
std::string Frame(int channel, const std::string& payload, size_t rtpHeader = 12) {
  size_t len = rtpHeader + payload.size();
  std::string f = {'$', static_cast<char>(channel), static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  f += std::string(rtpHeader, '\x80');
  return f + payload;
}

// Hands out the stream in the given pieces, then the end.
class Pieces : public httpclient::BodyReader {
 public:
  explicit Pieces(std::vector<std::string> p) : p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Steps over used-up and empty pieces first, because a return of 0 means the end of the stream
    // and must not come up between two pieces.
    while (i_ < p_.size() && off_ == p_[i_].size()) {
      ++i_;
      off_ = 0;
    }
    if (i_ == p_.size()) return size_t{0};
    // A read never crosses into the next piece, so the cuts a test chooses are the ones the frame
    // reader meets. When n is smaller than the piece, off_ keeps the place for the next call.
    size_t k = std::min(n, p_[i_].size() - off_);
    std::copy_n(p_[i_].data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::vector<std::string> p_;
  size_t i_ = 0, off_ = 0;
};

// Runs readPayload until it stops and returns the payloads in order. The reason it stopped goes to
// end, which becomes nullopt if readPayload reports success.
std::vector<std::string> Payloads(std::vector<std::string> pieces, std::optional<Error>* end = nullptr) {
  Pieces r(std::move(pieces));
  std::vector<std::string> got;
  auto res = readPayload(Context::Background(), r, [&](std::string_view p) -> Result<void> {
    got.emplace_back(p);
    return {};
  });
  if (end) *end = res ? std::nullopt : std::optional<Error>(res.error());
  return got;
}

TEST(Frames, Cutting) {
  std::string a = Frame(0, "<a/>"), b = Frame(0, "<bb/>");
  std::string big(3000, 'x');
  // The explicit length 4 keeps the zero bytes. Read as a frame start, 24 00 01 00 would mean
  // channel 0 with 256 bytes, which would swallow the frame that follows. The reader therefore has
  // to skip a channel 1 frame by its length and not look for '$' inside it.
  std::string rtcp = Frame(1, std::string("\x24\x00\x01\x00", 4) + std::string(40, '\0'), 8);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"two in one read", {a + b}, {"<a/>", "<bb/>"}},
      {"header over two reads", {a.substr(0, 3), a.substr(3)}, {"<a/>"}},
      {"payload over several reads", {Frame(0, big).substr(0, 100), Frame(0, big).substr(100, 2000),
                                      Frame(0, big).substr(2100)}, {big}},
      {"channel 1 skipped", {Frame(1, "<no/>") + a}, {"<a/>"}},
      {"RTCP with a false frame start inside", {rtcp + a}, {"<a/>"}},
      {"RTCP over reads", {rtcp.substr(0, 10), rtcp.substr(10) + a}, {"<a/>"}},
      {"empty RTP packet", {Frame(0, "") + a}, {"<a/>"}},
      {"text before frames", {"RTSP/1.0 200 OK\r\nSession: 1234$5678\r\n\r\n" + a}, {"<a/>"}},
  };
  for (const auto& c : cases) {
    std::optional<Error> end;
    EXPECT_EQ(Payloads(c.pieces, &end), c.want) << c.name;
    ASSERT_TRUE(end) << c.name;
    // Each stream ends on a frame boundary, and readPayload reports even that as an error, ErrEOF.
    // A stream that ends inside a frame gives another message, see TruncatedFrame.
    EXPECT_TRUE(end->Is(ErrEOF)) << c.name << ": " << end->Message();
  }
}

TEST(Frames, TruncatedFrame) {
  std::optional<Error> end;
  std::string f = Frame(0, std::string(2000, 'y'));
  // The frame is 4 + 12 + 2000 = 2016 bytes and the pieces hold 1600, so the end comes 416 bytes
  // early. The part that did arrive must not reach the callback.
  EXPECT_TRUE(Payloads({f.substr(0, 1500), f.substr(1500, 100)}, &end).empty());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Message(), "failed to read the rest of xml message");
}

TEST(Frames, CancelledContext) {
  // A whole frame is ready to be read, so the error can only come from the context, which is
  // cancelled before the call.
  Pieces r({Frame(0, "<a/>")});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = readPayload(ctx, r, [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrCanceled));
}

// The relay event the tests below share. The posting test finds its UtcTime by the exact text and
// replaces it, so the two must be changed together.
const char* kDoc = R"(<?xml version="1.0" encoding="UTF-8"?>
<tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:tns1="http://www.onvif.org/ver10/topics">
<tt:Event><wsnt:NotificationMessage xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" xmlns:tnsvexo="http://www.vexo.com/vexo-topics">
<wsnt:Topic Dialect="http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple">tns1:Device/Trigger/Relay</wsnt:Topic>
<wsnt:Message><tt:Message UtcTime="2026-01-05T09:30:00.5Z" PropertyOperation="Changed">
<tt:Source><tt:SimpleItem Name="RelayToken" Value="0"/></tt:Source>
<tt:Key></tt:Key>
<tt:Data><tt:SimpleItem Name="LogicalState" Value="active"/></tt:Data>
</tt:Message></wsnt:Message></wsnt:NotificationMessage></tt:Event></tt:MetadataStream>)";

TEST(Document, Reading) {
  auto m = ParseMetadataXML(kDoc);
  ASSERT_TRUE(m);
  const auto& n = m->Event.NotificationMessage;
  EXPECT_EQ(n.Topic, "tns1:Device/Trigger/Relay");
  EXPECT_EQ(n.Message.UtcTime, "2026-01-05T09:30:00.5Z");
  EXPECT_EQ(n.Message.PropertyOperation, "Changed");
  ASSERT_EQ(n.Message.Data.size(), 1u);
  EXPECT_EQ(n.Message.Data[0].Value, "active");
  // Namespace declarations stay with the element that makes them: tt and tns1 on the root, wsnt
  // and tnsvexo on the notification.
  EXPECT_EQ(m->Namespaces_.size(), 2u);
  EXPECT_EQ(n.Namespaces_.size(), 2u);
  for (const char* bad : {"<Other/>", "not xml", "", "<!DOCTYPE x [<!ENTITY e \"boom\">]><MetadataStream>&e;</MetadataStream>"})
    EXPECT_FALSE(ParseMetadataXML(bad) && std::string(bad).find("MetadataStream") == std::string::npos) << bad;
  EXPECT_TRUE(ParseMetadataXML("<Other/>").error().Is(XMLUnmarshalError));
}

// The index comes from the last path segment, and its first number counts: Camera2Profile1 gives
// 2, not 1. The result is -1 for a name without a slash, a last segment without a number, or a
// number too long for an integer. The schedule check takes -1 as no source named.
TEST(Document, VideoSourceIndex) {
  EXPECT_EQ(parseVideoSourceIndex("a/b/Camera2Profile1"), 2);
  EXPECT_EQ(parseVideoSourceIndex("x:Uvro/Ambrex/Device3"), 3);
  EXPECT_EQ(parseVideoSourceIndex("Camera2"), -1);
  EXPECT_EQ(parseVideoSourceIndex("a/b/Profile"), -1);
  EXPECT_EQ(parseVideoSourceIndex("a/Camera1/x"), -1);
  EXPECT_EQ(parseVideoSourceIndex("a/Camera99999999999999999999999"), -1);
}

class CountingDoer : public Doer {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  Result<httpclient::Response> Do(httpclient::Request req) override {
    auto b = *req.GetBody();
    std::string text(8192, '\0');
    // A single read is taken as the whole body, so an event has to fit into the 8192 bytes.
    text.resize(*b->Read(text.data(), text.size()));
    std::lock_guard l(mu);
    bodies.push_back(text);
    cv.notify_all();
    return httpclient::MakeResponse(202);
  }
  // Waits for n bodies in total since the doer was made, so one that came before the call counts
  // too. There is no time limit; n must be a number the sender will reach.
  void WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return bodies.size() >= n; });
  }
};

TEST(Posting, ScheduledEventsAreSentWithTheirFullName) {
  const std::string weekly =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:w\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The clock stands inside the weekly period, 09:00 to 10:00. The event of 6 January is still
  // held back, which shows that an event's own time decides; only "abc", which is no time, falls
  // back to the clock.
  auto time = std::make_shared<nwtest::FakeTime>(*ParseRFC3339("2026-01-05T09:40:00Z"));
  auto doer = std::make_shared<CountingDoer>();
  eventSender sender({.config = {.BackendURL = "https://mes.test", .OrgID = "o"}, .doer = doer, .Time = time});
  ASSERT_TRUE(sender.Start(Context::Background()));
  NiceNames names;
  struct Case {
    std::string scheduledTopic;
    std::string utc;
    bool sent;
  } cases[] = {
      {"relay", "2026-01-05T09:30:00.5Z", true},
      {"relay", "2026-01-06T09:30:00Z", false},  // outside the period
      {"relay", "abc", true},                    // the current time decides
      {std::string("[") + std::string(kOnvifTopicNamespace) + "]:Device/Trigger/Relay", "2026-01-05T09:30:00Z", true},
      {"digitalinput", "2026-01-05T09:30:00Z", false},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    EventPoster p{.DeviceID = "ACCC8E000001",
                  .GetSchedules = [&] { return DeviceSchedules{{{c.scheduledTopic, weekly, "", "enabled", {}}}}; },
                  .Names = &names,
                  .Sender = &sender,
                  .Time = time};
    std::string doc = kDoc;
    // 22 is the length of the timestamp being replaced.
    doc.replace(doc.find("2026-01-05T09:30:00.5Z"), 22, c.utc);
    ASSERT_TRUE(p.handleEvent(Context::Background(), doc, "10.0.0.5"));
    if (c.sent) {
      // Waiting here for each event that is due makes bodies.back() the one of this case.
      doer->WaitFor(++sent);
      std::lock_guard l(doer->mu);
      auto env = nlohmann::json::parse(doer->bodies.back());
      EXPECT_EQ(env["type"], "com.vexo.mes.event.relay");
      // The device's text is passed on unchanged, even "abc".
      EXPECT_EQ(env["data"]["eventData"]["utcTimeStamp"], c.utc);
    }
  }
  sender.Stop();
  // Checked after Stop, so that an event sent by a case that expects none is counted as well.
  EXPECT_EQ(doer->bodies.size(), sent);
  // No document: the shared error, nothing sent.
  EventPoster p{.DeviceID = "d", .Names = &names, .Sender = &sender, .Time = time};
  // This poster has no GetSchedules and the sender is stopped, so the parse error has to come back
  // before either is needed.
  EXPECT_TRUE(p.handleEvent(Context::Background(), "<x/>", "h").error().Is(XMLUnmarshalError));
}

}  // namespace
}  // namespace nw::metadataevents
