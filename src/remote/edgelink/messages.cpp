#include "remote/edgelink/messages.hpp"

#include <limits>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::edgelink {

using json = nlohmann::ordered_json;

const json* FindKeyFold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) found = &it.value();
  return found;
}

Result<std::string> MessageType(std::string_view message) {
  json j = json::parse(message, nullptr, false);
  if (j.is_discarded()) return Err("invalid character in the message: not JSON");
  if (!j.is_object()) return Err("json: cannot unmarshal %s into a message object", std::string(j.type_name()));
  const json* t = FindKeyFold(j, "type");
  if (t && t->is_string()) return t->get<std::string>();
  return std::string();
}

namespace {

// The first failure is kept; decoding goes on with the other keys, so
// that what did decode is still there.
struct Decoder {
  std::optional<Error> err;

  void Fail(std::string_view key, const json& v, std::string_view want) {
    if (!err)
      err = Errorf("json: cannot unmarshal %s into field %s of type %s", std::string(v.type_name()), key, want);
  }
  void String(const json& obj, std::string_view key, std::string& out) {
    const json* v = FindKeyFold(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return Fail(key, *v, "string");
    out = v->get<std::string>();
  }
  void Bool(const json& obj, std::string_view key, bool& out) {
    const json* v = FindKeyFold(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) return Fail(key, *v, "bool");
    out = v->get<bool>();
  }
  void Int(const json& obj, std::string_view key, int64_t& out) {
    const json* v = FindKeyFold(obj, key);
    if (!v || v->is_null()) return;
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Fail(key, *v, "int");
    }
  }
  void Headers(const json& obj, HeaderList& out) {
    const json* v = FindKeyFold(obj, "headers");
    if (!v || v->is_null()) return;
    if (!v->is_object()) return Fail("headers", *v, "http.Header");
    HeaderList list;
    for (auto it = v->begin(); it != v->end(); ++it) {
      std::vector<std::string> values;
      if (it->is_array()) {
        for (const auto& e : *it) {
          if (e.is_string()) values.push_back(e.get<std::string>());
          else if (e.is_null()) values.emplace_back();
          else return Fail("headers", e, "string");
        }
      } else if (!it->is_null()) {
        return Fail("headers", *it, "[]string");
      }
      list.emplace_back(it.key(), std::move(values));
    }
    out = std::move(list);
  }
  void Payload(const json& obj, std::optional<std::string>& out) {
    const json* v = FindKeyFold(obj, "payload");
    if (!v || v->is_null()) return;
    if (!v->is_string()) return Fail("payload", *v, "[]uint8");
    auto bytes = Base64Decode(v->get_ref<const std::string&>());
    if (!bytes) {
      if (!err) err = bytes.error();
      return;
    }
    out = std::move(*bytes);
  }
};

}  // namespace

Result<void> DecodeDownlinkRequest(const json& message, DownlinkRequest& out) {
  if (!message.is_object())
    return Err("json: cannot unmarshal %s into a downlink request", std::string(message.type_name()));
  Decoder d;
  d.String(message, "apiVersion", out.APIVersion);
  d.String(message, "type", out.Type);
  d.String(message, "url", out.URL);
  d.Headers(message, out.Headers);
  d.String(message, "method", out.Method);
  d.Payload(message, out.Payload);
  d.Int(message, "seqNumber", out.SeqNumber);
  d.Bool(message, "final", out.Final);
  if (const json* s = FindKeyFold(message, "cloudSession"); s && !s->is_null()) {
    if (s->is_object()) d.String(*s, "requestId", out.Session.RequestID);
    else d.Fail("cloudSession", *s, "CloudSession");
  }
  d.String(message, "correlationId", out.CorrelationID);
  d.Bool(message, "skipResponse", out.SkipResponse);
  if (d.err) return Unexpected(*d.err);
  return {};
}

namespace {
json HeadersJSON(const HeaderList& h) {
  json o = json::object();
  for (const auto& [name, values] : h) {
    json& a = o[name];
    if (!a.is_array()) a = json::array();
    for (const auto& v : values) a.push_back(v);
  }
  return o;
}
}  // namespace

std::string DownlinkResponse::ToJSONText() const {
  // Every member in a fixed order; the small values through the one JSON
  // text writer, so that they read as any other message's.
  std::string payload = Device.Payload ? Base64Encode(*Device.Payload) : std::string();
  std::string out;
  out.reserve(payload.size() + 256);
  out += "{\"apiVersion\":";
  out += JSONText(json(APIVersion));
  out += ",\"type\":";
  out += JSONText(json(Type));
  out += ",\"deviceResponse\":{\"headers\":";
  out += Device.Headers ? JSONText(HeadersJSON(*Device.Headers)) : "null";
  out += ",\"statusCode\":";
  out += std::to_string(Device.StatusCode);
  out += ",\"payload\":";
  if (Device.Payload) {
    out += '"';
    out += payload;
    out += '"';
  } else {
    out += "null";
  }
  out += "},\"cloudSession\":{\"requestId\":";
  out += JSONText(json(Session.RequestID));
  out += "},\"correlationId\":";
  out += JSONText(json(CorrelationID));
  out += ",\"seqNumber\":";
  out += std::to_string(SeqNumber);
  out += ",\"final\":";
  out += Final ? "true" : "false";
  out += '}';
  return out;
}

json DownlinkResponse::ToJSON() const { return json::parse(ToJSONText()); }

std::string DownlinkResponse::Describe() const {
  std::string headers = "map[]";
  if (!Device.Headers) {
    headers = "map[]";
  } else {
    headers = "map[";
    bool first = true;
    for (const auto& [name, values] : *Device.Headers) {
      if (!first) headers += " ";
      first = false;
      headers += name + ":[";
      for (size_t i = 0; i < values.size(); ++i) headers += (i ? " " : "") + values[i];
      headers += "]";
    }
    headers += "]";
  }
  std::string payload = "[]";
  if (Device.Payload) {
    payload = "[";
    for (size_t i = 0; i < Device.Payload->size(); ++i)
      payload += (i ? " " : "") + std::to_string(static_cast<unsigned char>((*Device.Payload)[i]));
    payload += "]";
  }
  return Sprintf("{ApiVersion:%s Type:%s DeviceResponse:{Headers:%s StatusCode:%d Payload:%s} "
                 "CloudSession:{RequestId:%s} CorrelationId:%s SeqNumber:%d Final:%v}",
                 APIVersion, Type, headers, Device.StatusCode, payload, Session.RequestID, CorrelationID, SeqNumber,
                 Final);
}

HeaderList ToHeaderList(const httpclient::Header& h) {
  HeaderList out;
  for (const auto& f : h) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == f.Name; });
    if (it == out.end()) out.emplace_back(f.Name, std::vector<std::string>{f.Value});
    else it->second.push_back(f.Value);
  }
  return out;
}

}  // namespace nw::edgelink
