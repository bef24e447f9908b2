#include "deviceevents/metadataevents/frames.hpp"

#include <cstring>

#include <pugixml.hpp>
#include <re2/re2.h>

#include "log/log.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::metadataevents {

const Error ErrEOF = Error::Sentinel("EOF");
const Error XMLUnmarshalError = Error::Sentinel("failed to unmarshal xml");

namespace {

constexpr size_t kReadBuffer = 1500;

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node Child(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node c : parent.children())
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  return {};
}

std::string Attr(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name(a.name());
    if (name.starts_with("xmlns")) continue;
    if (LocalName(a.name()) == local) return a.value();
  }
  return "";
}

Namespaces Declarations(pugi::xml_node n) {
  Namespaces out;
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name(a.name());
    if (name.starts_with("xmlns:") && name.size() > 6) out.emplace_back(std::string(name.substr(6)), a.value());
  }
  return out;
}

std::vector<simpleItem> Items(pugi::xml_node list) {
  std::vector<simpleItem> out;
  if (!list) return out;
  for (pugi::xml_node c : list.children())
    if (c.type() == pugi::node_element && LocalName(c.name()) == "SimpleItem")
      out.push_back({Attr(c, "Name"), Attr(c, "Value")});
  return out;
}

std::string Text(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

}  // namespace

Result<void> frameCutter::Feed(std::string_view fresh, const PayloadFunc& callback) {
  if (need_ > 0) {
    // The rest of a payload that began in an earlier piece.
    size_t k = std::min(need_, fresh.size());
    payload_.append(fresh.substr(0, k));
    need_ -= k;
    gotRest_ = gotRest_ || k > 0;
    fresh.remove_prefix(k);
    if (need_ > 0) return {};
    std::string done = std::move(payload_);
    payload_.clear();
    if (auto r = callback(done); !r) return r;
    // The blocking reader read exactly the payload's bytes; what came with
    // them starts the next round.
  }
  if (skip_ > 0) {
    size_t k = std::min(skip_, fresh.size());
    skip_ -= k;
    fresh.remove_prefix(k);
  }
  valid_.append(fresh);
  size_t i = 0;
  std::string pending;
  while (i < valid_.size()) {
    if (valid_[i] != '$') {
      ++i;
      continue;
    }
    if (valid_.size() - i < kFrameHeader + kRTPHeader + 1) {
      pending = valid_.substr(i);
      break;
    }
    unsigned char channel = static_cast<unsigned char>(valid_[i + 1]);
    size_t len = (static_cast<unsigned char>(valid_[i + 2]) << 8) | static_cast<unsigned char>(valid_[i + 3]);
    size_t end = i + kFrameHeader + len;
    if (channel == 1) {
      // RTCP: skipped whole by its length; its binary bytes could look
      // like a frame start.
      if (end > valid_.size()) {
        skip_ = end - valid_.size();
        i = valid_.size();
      } else {
        i = end;
      }
      continue;
    }
    if (channel != 0) {
      ++i;
      continue;
    }
    if (end > valid_.size()) {
      payload_ = valid_.substr(i + kFrameHeader + kRTPHeader);
      need_ = len - kRTPHeader - payload_.size();
      gotRest_ = false;
      i = valid_.size();
      break;
    }
    if (len > kRTPHeader) {
      if (auto r = callback(std::string_view(valid_).substr(i + kFrameHeader + kRTPHeader, len - kRTPHeader)); !r)
        return r;
    }
    i = end;
  }
  valid_ = std::move(pending);
  return {};
}

Error frameCutter::End() const {
  if (need_ > 0 && gotRest_) return Error("failed to read the rest of xml message");
  return ErrEOF;
}

Result<void> readPayload(const Context& ctx, httpclient::BodyReader& reader, const PayloadFunc& callback) {
  std::string buf(kReadBuffer, '\0');
  frameCutter cutter;
  while (true) {
    if (auto e = ctx.Err()) return Unexpected(*e);
    // A payload in progress is read on to its end, at most its rest.
    size_t want = cutter.Pending() > 0 ? std::min(cutter.Pending(), buf.size()) : buf.size();
    auto got = reader.Read(buf.data(), want);
    if (!got) {
      if (cutter.Pending() > 0 && !got.error().Is(ErrEOF))
        return Err("failed to read bytes to append existing read: %w", got.error());
      return Unexpected(got.error());
    }
    if (*got == 0) return Unexpected(cutter.End());
    if (auto r = cutter.Feed(std::string_view(buf.data(), *got), callback); !r) return r;
  }
}

Result<metadataXML> ParseMetadataXML(std::string_view payload) {
  pugi::xml_document doc;
  // Neither DTDs nor entities beyond the predefined ones are processed.
  auto ok = doc.load_buffer(payload.data(), payload.size(), pugi::parse_default & ~pugi::parse_doctype,
                            pugi::encoding_utf8);
  if (!ok) return Unexpected(XMLUnmarshalError);
  pugi::xml_node root = doc.document_element();
  if (!root || LocalName(root.name()) != "MetadataStream") return Unexpected(XMLUnmarshalError);
  metadataXML m;
  m.Namespaces_ = Declarations(root);
  pugi::xml_node ev = Child(root, "Event");
  if (!ev) return m;
  m.Event.Namespaces_ = Declarations(ev);
  pugi::xml_node nm = Child(ev, "NotificationMessage");
  if (!nm) return m;
  auto& n = m.Event.NotificationMessage;
  n.Namespaces_ = Declarations(nm);
  n.Topic = Text(Child(nm, "Topic"));
  pugi::xml_node msg = Child(Child(nm, "Message"), "Message");
  if (msg) {
    n.Message.PropertyOperation = Attr(msg, "PropertyOperation");
    n.Message.UtcTime = Attr(msg, "UtcTime");
    n.Message.Source = Items(Child(msg, "Source"));
    n.Message.Key = Items(Child(msg, "Key"));
    n.Message.Data = Items(Child(msg, "Data"));
  }
  return m;
}

int64_t parseVideoSourceIndex(std::string_view topic) {
  auto parts = Split(topic, "/");
  if (parts.size() < 2) return -1;
  static const re2::RE2 pattern("(Camera|Device)(\\d+)");
  std::string digits;
  if (!re2::RE2::PartialMatch(parts.back(), pattern, nullptr, &digits)) return -1;
  auto n = ParseDecimal(digits);
  return n ? *n : -1;
}

Result<void> EventPoster::handleEvent(const Context& ctx, std::string_view payload, std::string_view host) const {
  auto doc = ParseMetadataXML(payload);
  if (!doc) return Unexpected(XMLUnmarshalError);
  auto record = createMetadataEventJSON(host, *doc);
  if (!record) return {};
  postMetadataEvent(ctx, *record);
  return {};
}

void EventPoster::postMetadataEvent(const Context& ctx, const EventJSON& record) const {
  nw::log::Debug("Post metadata event");
  TimePoint when;
  if (auto t = ParseRFC3339(record.UtcTimeStamp)) {
    when = *t;
  } else {
    nw::log::Debugf("Error parsing time in event: %s, err: %s. Using time.Now instead.", record.UtcTimeStamp,
                    t.error());
    when = Time->Now();
  }
  std::string text = JSONText(record.ToJSON());
  DeviceSchedules schedules = GetSchedules ? GetSchedules() : DeviceSchedules{};
  NiceName names;
  if (Names) {
    auto n = Names->GetTopicNiceName(text);
    if (!n)
      nw::log::Warnf("Error getting nice topic name, err: %s", n.error());
    else
      names = *n;
  }
  int64_t source = parseVideoSourceIndex(record.Topic);
  TimePoint now = Time->Now();
  bool scheduled = false;
  if (!names.Base.empty()) {
    auto r = schedules.IsScheduled(when, names.Base, source, now);
    if (!r) {
      nw::log::Warnf("Error checking if event is scheduled for base name, err: %s", r.error());
      return;
    }
    scheduled = *r;
  }
  if (!scheduled && !names.Full.empty()) {
    auto r = schedules.IsScheduled(when, names.Full, source, now);
    if (!r) {
      nw::log::Warnf("Error checking if event is scheduled for full, err: %s", r.error());
      return;
    }
    scheduled = *r;
  }
  if (!scheduled) {
    auto r = schedules.IsScheduled(when, record.Topic, source, now);
    if (!r) {
      nw::log::Warnf("Error checking if event is scheduled for topic, err: %s", r.error());
      return;
    }
    scheduled = *r;
  }
  if (!scheduled) {
    nw::log::Debugf("Device %s is not subscribing to event topic %s", DeviceID, record.Topic);
    return;
  }
  if (!Sender) return;
  if (auto r = Sender->sendMetadataEvent(ctx, DeviceID, names.Full, record); !r)
    nw::log::Warnf("Error sending metadata event, err: %s", r.error());
}

}  // namespace nw::metadataevents
