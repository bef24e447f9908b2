#include "remote/edgelinkws/messages.hpp"

#include <simdjson.h>

#include "util/format.hpp"

namespace nw::edgelinkws {
namespace {

using json = nlohmann::json;

// The value of a string member: "" when absent or null.
Result<std::string> String(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err("%q: cannot read %s as a string", key, it->type_name());
  return it->get<std::string>();
}

Result<Client> ClientOf(const json& obj) {
  auto it = obj.find("client");
  if (it == obj.end() || it->is_null()) return Client{};
  if (!it->is_object()) return Err("\"client\": cannot read %s as an object", it->type_name());
  auto id = String(*it, "id");
  if (!id) return Err("\"client\": %w", id.error());
  return Client{*id};
}

Result<HeaderList> HeadersOf(const json& obj) {
  HeaderList out;
  auto it = obj.find("headers");
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_object()) return Err("\"headers\": cannot read %s as an object", it->type_name());
  for (const auto& [name, values] : it->items()) {
    std::vector<std::string> vs;
    if (!values.is_null()) {
      if (!values.is_array()) return Err("\"headers\": %q: cannot read %s as a list", name, values.type_name());
      for (const auto& v : values) {
        if (!v.is_string()) return Err("\"headers\": %q: cannot read %s as a string", name, v.type_name());
        vs.push_back(v.get<std::string>());
      }
    }
    out.emplace_back(name, std::move(vs));
  }
  return out;
}

Result<json> Object(std::string_view message) {
  auto j = json::parse(message, nullptr, false);
  if (j.is_discarded()) return Err("the message is not JSON");
  if (!j.is_object()) return Err("cannot read %s as an object", j.type_name());
  return j;
}

// The fields every request carries.
template <class T>
Result<void> Common(const json& j, T& out) {
  auto v = String(j, "apiVersion");
  if (!v) return Unexpected(v.error());
  auto t = String(j, "type");
  if (!t) return Unexpected(t.error());
  auto tp = String(j, "traceparent");
  if (!tp) return Unexpected(tp.error());
  auto c = ClientOf(j);
  if (!c) return Unexpected(c.error());
  auto corr = String(j, "correlationId");
  if (!corr) return Unexpected(corr.error());
  out.APIVersion = std::move(*v);
  out.Type = std::move(*t);
  out.Traceparent = std::move(*tp);
  out.Client = std::move(*c);
  out.CorrelationID = std::move(*corr);
  return {};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

nlohmann::ordered_json DownlinkWebsocketResponse::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["apiVersion"] = APIVersion;
  j["type"] = Type;
  j["traceparent"] = Traceparent;
  j["client"] = {{"id", Client.ID}};
  j["closed"] = Closed;
  j["data"] = Data ? nlohmann::ordered_json(*Data) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string MsgType(std::string_view message) {
  auto j = Object(message);
  if (!j) return "";
  auto t = String(*j, "type");
  return t ? *t : "";
}

Result<DownlinkInitWebsocketRequest> ParseInit(std::string_view message) {
  auto j = Object(message);
  if (!j) return Unexpected(j.error());
  DownlinkInitWebsocketRequest m;
  if (auto r = Common(*j, m); !r) return Unexpected(r.error());
  auto url = String(*j, "url");
  if (!url) return Unexpected(url.error());
  auto h = HeadersOf(*j);
  if (!h) return Unexpected(h.error());
  m.URL = std::move(*url);
  m.Headers = std::move(*h);
  return m;
}

Result<DownlinkDefaultWebsocketRequest> ParseDefault(std::string_view message) {
  auto j = Object(message);
  if (!j) return Unexpected(j.error());
  DownlinkDefaultWebsocketRequest m;
  if (auto r = Common(*j, m); !r) return Unexpected(r.error());
  auto data = RawMember(message, "data");
  if (!data) return Unexpected(data.error());
  m.Data = data->value_or("");
  return m;
}

Result<DownlinkEndWebsocketRequest> ParseEnd(std::string_view message) {
  auto j = Object(message);
  if (!j) return Unexpected(j.error());
  DownlinkEndWebsocketRequest m;
  if (auto r = Common(*j, m); !r) return Unexpected(r.error());
  return m;
}

Result<std::optional<std::string>> RawMember(std::string_view message, std::string_view key) {
  namespace od = simdjson::ondemand;
  thread_local od::parser parser;
  simdjson::padded_string text(message);
  od::document doc;
  if (auto e = parser.iterate(text).get(doc)) return Err("the message does not parse: %s", simdjson::error_message(e));
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return Err("the message is no object: %s", simdjson::error_message(e));
  std::optional<std::string> out;
  for (auto field : obj) {
    std::string_view name;
    if (auto e = field.unescaped_key().get(name)) return Err("a key does not parse: %s", simdjson::error_message(e));
    od::value v;
    if (auto e = field.value().get(v)) return Err("a value does not parse: %s", simdjson::error_message(e));
    od::json_type type;
    if (auto e = v.type().get(type)) return Err("a value does not parse: %s", simdjson::error_message(e));
    std::string_view raw;
    if (type == od::json_type::object) {
      od::object o;
      if (auto e = v.get_object().get(o); e || (e = o.raw_json().get(raw)))
        return Err("a value does not parse: %s", simdjson::error_message(e));
    } else if (type == od::json_type::array) {
      od::array a;
      if (auto e = v.get_array().get(a); e || (e = a.raw_json().get(raw)))
        return Err("a value does not parse: %s", simdjson::error_message(e));
    } else {
      raw = v.raw_json_token();
    }
    if (name == key) out = std::string(Trim(raw));
  }
  return out;
}

}  // namespace nw::edgelinkws
