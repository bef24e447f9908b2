#include "metadataevents/frames.hpp"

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
constexpr size_t kFrameHeader = 4;
constexpr size_t kRTPHeader = 12;

Result<size_t> ReadOnce(httpclient::BodyReader& r, char* buf, size_t n) {
  auto got = r.Read(buf, n);
  if (!got) return got;
  if (*got == 0) return Unexpected(ErrEOF);
  return got;
}

// Reads exactly n bytes (or fails): the rest of a frame.
Result<void> ReadFull(httpclient::BodyReader& r, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = r.Read(buf + have, n - have);
    if (!got) {
      if (got.error().Is(ErrEOF)) return Unexpected(got.error());
      return Err("failed to read bytes to append existing read: %w", got.error());
    }
    if (*got == 0) {
      if (have == 0) return Unexpected(ErrEOF);
      return Err("failed to read the rest of xml message");
    }
    have += *got;
  }
  return {};
}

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

Result<void> readPayload(const Context& ctx, httpclient::BodyReader& reader, const PayloadFunc& callback) {
  std::string buf(kReadBuffer, '\0');
  std::string valid;  // pending bytes of an unfinished frame header, then this round's bytes
  valid.reserve(2 * kReadBuffer);
  size_t skip = 0;    // bytes of a skipped frame still to come
  while (true) {
    if (auto e = ctx.Err()) return Unexpected(*e);
    auto got = ReadOnce(reader, buf.data(), buf.size());
    if (!got) return Unexpected(got.error());
    std::string_view fresh(buf.data(), *got);
    if (skip > 0) {
      size_t k = std::min(skip, fresh.size());
      skip -= k;
      fresh.remove_prefix(k);
    }
    valid.append(fresh);
    size_t i = 0;
    std::string pending;
    while (i < valid.size()) {
      if (valid[i] != '$') {
        ++i;
        continue;
      }
      if (valid.size() - i < kFrameHeader + kRTPHeader + 1) {
        pending = valid.substr(i);
        break;
      }
      unsigned char channel = static_cast<unsigned char>(valid[i + 1]);
      size_t len = (static_cast<unsigned char>(valid[i + 2]) << 8) | static_cast<unsigned char>(valid[i + 3]);
      size_t end = i + kFrameHeader + len;
      if (channel == 1) {
        // RTCP: skipped whole by its length; its binary bytes could look
        // like a frame start.
        if (end > valid.size()) {
          skip = end - valid.size();
          i = valid.size();
        } else {
          i = end;
        }
        continue;
      }
      if (channel != 0) {
        ++i;
        continue;
      }
      if (end > valid.size()) {
        size_t have = valid.size() - (i + kFrameHeader + kRTPHeader);
        std::string payload = valid.substr(i + kFrameHeader + kRTPHeader);
        payload.resize(len - kRTPHeader);
        if (auto r = ReadFull(reader, payload.data() + have, payload.size() - have); !r) return Unexpected(r.error());
        if (auto r = callback(payload); !r) return r;
        i = valid.size();
        break;
      }
      if (len > kRTPHeader) {
        if (auto r = callback(std::string_view(valid).substr(i + kFrameHeader + kRTPHeader, len - kRTPHeader)); !r)
          return r;
      }
      i = end;
    }
    valid = std::move(pending);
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
