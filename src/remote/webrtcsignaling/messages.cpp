#include "remote/webrtcsignaling/messages.hpp"

#include <limits>

namespace nw::webrtcsignaling {

using nlohmann::json;

namespace {

std::string KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error Mismatch(const json& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", KindOf(v), field, want);
}

Result<json> Parse(std::string_view message) {
  try {
    return json::parse(message);
  } catch (const json::parse_error& e) {
    if (message.find_first_not_of(" \t\r\n") == std::string_view::npos) return Err("unexpected end of JSON input");
    return Err("invalid character at offset %d", static_cast<uint64_t>(e.byte));
  } catch (const std::exception&) {
    return Err("invalid JSON");
  }
}

// Reads fields of one object; absent and null keys leave the value as it is.
class Fields {
 public:
  Fields(const json& o, std::string path) : o_(o), path_(std::move(path)) {}
  const json* Find(const char* key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Result<void> Text(const char* key, std::string& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return Unexpected(Mismatch(*v, Name(key), "string"));
    out = v->get<std::string>();
    return {};
  }
  Result<void> U16(const char* key, uint16_t& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
      uint64_t n = v->get<uint64_t>();
      if (n <= std::numeric_limits<uint16_t>::max()) {
        out = static_cast<uint16_t>(n);
        return {};
      }
    }
    return Unexpected(Mismatch(*v, Name(key), "uint16"));
  }
  Result<const json*> Object(const char* key) const {
    const json* v = Find(key);
    if (!v) return nullptr;
    if (!v->is_object()) return Unexpected(Mismatch(*v, Name(key), "object"));
    return v;
  }
  std::string Name(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

 private:
  const json& o_;
  std::string path_;
};

Result<json> ParseObject(std::string_view message) {
  auto j = Parse(message);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Mismatch(*j, "message", "object"));
  return j;
}

Result<void> EnvelopeTexts(const Fields& f, std::string& type, std::string& clientID, std::string& correlationID) {
  for (auto [k, out] : {std::pair{"type", &type}, {"clientId", &clientID}, {"correlationId", &correlationID}})
    if (auto r = f.Text(k, *out); !r) return Unexpected(r.error());
  return {};
}

Result<std::vector<ICEServer>> Servers(const Fields& f, const char* key) {
  std::vector<ICEServer> out;
  const json* v = f.Find(key);
  if (!v) return out;
  if (!v->is_array()) return Unexpected(Mismatch(*v, f.Name(key), "array"));
  for (const auto& e : *v) {
    ICEServer s;
    if (e.is_null()) {
      out.push_back(s);
      continue;
    }
    if (!e.is_object()) return Unexpected(Mismatch(e, f.Name(key), "ICEServer"));
    Fields g(e, f.Name(key));
    if (const json* urls = g.Find("urls")) {
      if (!urls->is_array()) return Unexpected(Mismatch(*urls, g.Name("urls"), "array"));
      for (const auto& u : *urls) {
        if (u.is_null()) {
          s.URLs.emplace_back();
          continue;
        }
        if (!u.is_string()) return Unexpected(Mismatch(u, g.Name("urls"), "string"));
        s.URLs.push_back(u.get<std::string>());
      }
    }
    if (auto r = g.Text("username", s.Username); !r) return Unexpected(r.error());
    if (auto r = g.Text("password", s.Password); !r) return Unexpected(r.error());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<std::string> MsgType(std::string_view message) {
  auto j = ParseObject(message);
  if (!j) return Unexpected(j.error());
  std::string t;
  if (auto r = Fields(*j, "").Text("type", t); !r) return Unexpected(r.error());
  return t;
}

Result<TargetInitSessionResponseMsg> UnmarshalInitSessionMsg(std::string_view message) {
  auto j = ParseObject(message);
  if (!j) return Unexpected(j.error());
  TargetInitSessionResponseMsg m;
  Fields f(*j, "");
  if (auto r = EnvelopeTexts(f, m.Type, m.ClientID, m.CorrelationID); !r) return Unexpected(r.error());
  auto turn = Servers(f, "turnServers");
  if (!turn) return Unexpected(turn.error());
  m.TurnServers = std::move(*turn);
  auto stun = Servers(f, "stunServers");
  if (!stun) return Unexpected(stun.error());
  m.StunServers = std::move(*stun);
  auto data = f.Object("data");
  if (!data) return Unexpected(data.error());
  if (*data) {
    Fields d(**data, "data");
    if (auto r = d.Text("sessionId", m.Data.SessionID); !r) return Unexpected(r.error());
    auto req = d.Object("sessionRequest");
    if (!req) return Unexpected(req.error());
    if (*req) {
      if (auto r = Fields(**req, "data.sessionRequest").Text("sessionType", m.Data.SessionRequest.SessionType); !r)
        return Unexpected(r.error());
    }
  }
  return m;
}

Result<SignalingMsg> UnmarshalSignalingMsg(std::string_view message) {
  auto j = ParseObject(message);
  if (!j) return Unexpected(j.error());
  SignalingMsg m;
  Fields f(*j, "");
  if (auto r = EnvelopeTexts(f, m.Type, m.ClientID, m.CorrelationID); !r) return Unexpected(r.error());
  if (auto it = j->find("data"); it != j->end()) m.Data = std::move(*it);
  return m;
}

Result<ClientData> UnmarshalSignalingData(const SignalingMsg& m) {
  if (!m.Data) return Err("unexpected end of JSON input");
  ClientData c;
  const json& d = *m.Data;
  if (d.is_null()) return c;
  if (!d.is_object()) return Unexpected(Mismatch(d, "data", "clientData"));
  Fields f(d, "");
  if (auto r = f.Text("sessionId", c.SessionID); !r) return Unexpected(r.error());
  auto answer = f.Object("sdpAnswer");
  if (!answer) return Unexpected(answer.error());
  if (*answer) {
    if (auto r = Fields(**answer, "sdpAnswer").Text("sdp", c.SdpAnswer.SDP); !r) return Unexpected(r.error());
  }
  auto cand = f.Object("candidate");
  if (!cand) return Unexpected(cand.error());
  if (*cand) {
    Fields g(**cand, "candidate");
    if (auto r = g.Text("candidate", c.Candidate.Candidate); !r) return Unexpected(r.error());
    if (auto r = g.U16("sdpMLineIndex", c.Candidate.SDPMLineIndex); !r) return Unexpected(r.error());
    if (auto r = g.Text("sdpMid", c.Candidate.SDPMid); !r) return Unexpected(r.error());
  }
  return c;
}

std::vector<webrtc::ICEServer> ConvertToICEServers(const TargetInitSessionResponseMsg& m) {
  std::vector<webrtc::ICEServer> servers;
  for (const auto& t : m.TurnServers) servers.push_back({t.URLs, t.Username, t.Password});
  for (const auto& s : m.StunServers) servers.push_back({s.URLs, "", ""});
  return servers;
}

std::string GetCorrID(const std::string& sessionID) { return Sprintf("%s-%s", "RAS", sessionID); }

nlohmann::ordered_json SignalingEnvelope(const std::string& clientID, nlohmann::ordered_json data,
                                         const std::string& correlationID) {
  nlohmann::ordered_json m;
  m["type"] = kSignaling;
  m["clientId"] = clientID;
  m["data"] = std::move(data);
  m["correlationId"] = correlationID;
  return m;
}

nlohmann::ordered_json OfferPayload(const std::string& sessionID, const std::string& sdp) {
  nlohmann::ordered_json m;
  m["sessionId"] = sessionID;
  m["sdpOffer"] = {{"sdp", sdp}};
  return m;
}

std::string DescribeOffer(const std::string& sessionID, const std::string& sdp) {
  // The ICE password lets whoever reads the log answer the connectivity
  // checks of this session.
  std::string masked;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    std::string_view line(sdp.data() + at, (end == std::string::npos ? sdp.size() : end) - at);
    if (line.starts_with("a=ice-pwd:")) {
      masked += "a=ice-pwd:";
      masked += fmtx::kMask;
      if (line.ends_with('\r')) masked += '\r';
    } else {
      masked += line;
    }
    if (end == std::string::npos) break;
    masked += '\n';
    at = end + 1;
  }
  return Sprintf("webrtcsignaling.Offer{SessionID:%q, SdpOffer:webrtcsignaling.Sdp{Sdp:%q}}", sessionID, masked);
}

}  // namespace nw::webrtcsignaling

namespace nw::fmtx {

void Printer<webrtcsignaling::Data>::Print(std::string& out, const Spec& spec, const webrtcsignaling::Data& d) {
  RecordWriter w(out, spec);
  w.Field("SessionID", d.SessionID);
  std::string req;
  {
    RecordWriter r(req, spec);
    r.Field("SessionType", d.SessionRequest.SessionType);
  }
  w.Field("SessionRequest", req);
}

void Printer<webrtcsignaling::Offer>::Print(std::string& out, const Spec&, const webrtcsignaling::Offer& o) {
  out += webrtcsignaling::DescribeOffer(o.SessionID, o.SdpOffer.SDP);
}

void Printer<webrtcsignaling::ClientData>::Print(std::string& out, const Spec& spec,
                                                 const webrtcsignaling::ClientData& d) {
  RecordWriter w(out, spec);
  w.Field("SessionID", d.SessionID);
  std::string sdp, cand;
  {
    RecordWriter r(sdp, spec);
    r.Field("Sdp", d.SdpAnswer.SDP);
  }
  {
    RecordWriter r(cand, spec);
    r.Field("Candidate", d.Candidate.Candidate);
    r.Field("SDPMLineIndex", static_cast<uint64_t>(d.Candidate.SDPMLineIndex));
    r.Field("SDPMid", d.Candidate.SDPMid);
  }
  w.Field("SdpAnswer", sdp);
  w.Field("Candidate", cand);
}

}  // namespace nw::fmtx
