#include "remote/signaling/envelope.hpp"

#include "util/format.hpp"

namespace nw::signaling {

Envelope OpenEnvelope(std::string_view message) {
  Envelope e;
  try {
    e.Body = nlohmann::json::parse(message);
  } catch (const nlohmann::json::parse_error& err) {
    e.Problem = Sprintf("invalid JSON at byte %d", static_cast<uint64_t>(err.byte));
    return e;
  } catch (const std::exception&) {
    e.Problem = "invalid JSON";
    return e;
  }
  if (!e.Body.is_object()) {
    e.Problem = "the message is not a JSON object";
    return e;
  }
  auto it = e.Body.find("type");
  if (it != e.Body.end() && !it->is_null()) {
    if (it->is_string()) {
      e.Type = it->get<std::string>();
    } else {
      e.Problem = "\"type\" is not a text";
    }
  }
  return e;
}

namespace {
// A name or ID from outside, cut so that a log line stays short.
std::string Cut(std::string s) {
  constexpr size_t kMax = 64;
  if (s.size() > kMax) s = s.substr(0, kMax) + "...";
  return s;
}
}  // namespace

std::string DescribeMessage(const Envelope& e, size_t length) {
  std::string out = Sprintf("type %q", Cut(e.Type));
  if (e.Body.is_object()) {
    auto c = e.Body.find("correlationId");
    if (c != e.Body.end() && c->is_string()) out += Sprintf(", correlationId %q", Cut(c->get<std::string>()));
  }
  out += Sprintf(", %d bytes", static_cast<uint64_t>(length));
  return out;
}

Error ServiceError(const nlohmann::json& body) {
  std::string clientId;
  auto text = [&](const char* k, std::string* out) {
    auto it = body.find(k);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    if (out) *out = it->get<std::string>();
    return true;
  };
  std::string reason;
  if (!text("clientId", &clientId) || !text("correlationId", nullptr) || !text("code", nullptr) ||
      !text("reason", &reason))
    return Errorf("failed to read error from client: %s", clientId);
  return Errorf("got error: %s from client: %s", reason, clientId);
}

}  // namespace nw::signaling
