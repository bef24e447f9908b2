// The signaling service's links once open (signaling_link.hpp): what they
// read and write; their handshakes are signaling_handshake.cpp's.
#include "cloudsim/signaling_link.hpp"

#include <chrono>

#include <simdjson.h>

namespace nw::cloudsim::signaling_internal {
namespace {

// Past this a link's own list drops its oldest message, while the lists per client and of icestats
// take no more and keep their first ones.
constexpr size_t kKeepReceived = 1000;
// Counts correlation IDs, not pieces: one answer may hold many pieces.
constexpr size_t kKeepAnswers = 20000;

// Copies the whole tree, strings included, because the element only points into the parser's
// memory.
nlohmann::json FromDOM(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      for (auto v : simdjson::dom::array(e)) a.push_back(FromDOM(v));
      return a;
    }
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::json o = nlohmann::json::object();
      // The last of several members with one name wins, as nlohmann has it.
      for (auto [k, v] : simdjson::dom::object(e)) o[std::string(k)] = FromDOM(v);
      return o;
    }
    case simdjson::dom::element_type::INT64:
      return int64_t(e);
    case simdjson::dom::element_type::UINT64:
      return uint64_t(e);
    case simdjson::dom::element_type::DOUBLE:
      return double(e);
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(e));
    case simdjson::dom::element_type::BOOL:
      return bool(e);
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

// A target's message as JSON (discarded when it is none). Answers of
// megabytes come piece by piece, each holding one long Base64 text, which
// nlohmann's lexer reads a character at a time: simdjson reads them at
// memory speed. What simdjson refuses (numbers beyond 64 bits, nesting
// beyond its depth, bad text) goes to nlohmann, whose verdict stands.
nlohmann::json ParseTargetMessage(const std::string& m) {
  // Kept per thread to reuse its buffers. The next parse on the thread overwrites them, so the
  // result is converted before returning.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(m).get(doc) == simdjson::SUCCESS) return FromDOM(doc);
  // Text that is not JSON gives a discarded value, not an exception; callers find out through
  // is_object().
  return nlohmann::json::parse(m, nullptr, false);
}

}  // namespace

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xAF gives "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Reads the pieces through pointers into the answer, so the caller keeps state->mu while this
// runs. Problems are listed under "errors" and do not stop the assembly.
nlohmann::json Assemble(const LinkState::Answer& a, const std::string& corr) {
  nlohmann::json out = {{"correlationId", corr}, {"complete", a.complete}, {"pieces", a.pieces.size()}};
  std::vector<const nlohmann::json*> bySeq;
  bool ordered = true;
  int64_t last = -1;
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& p : a.pieces) {
    int64_t seq = p.value("seqNumber", int64_t(-1));
    // Tells whether the pieces arrived as 0, 1, 2 and so on. Arrivals 0, 2, 1 fail at the 2, where
    // 1 was due. The body is still put together in the right order, after the sort.
    if (seq != last + 1) ordered = false;
    last = seq;
    bySeq.push_back(&p);
  }
  // Stable, so pieces sharing a number stay in arrival order.
  std::stable_sort(bySeq.begin(), bySeq.end(),
                   [](auto* x, auto* y) { return x->value("seqNumber", int64_t(0)) < y->value("seqNumber", int64_t(0)); });
  std::string body;
  bool anyPayload = false;
  for (size_t i = 0; i < bySeq.size(); ++i) {
    const auto& p = *bySeq[i];
    const auto& d = p.contains("deviceResponse") ? p["deviceResponse"] : nlohmann::json::object();
    // The status and headers come from the lowest-numbered piece alone.
    if (i == 0) {
      out["status"] = d.value("statusCode", 0);
      out["headers"] = d.contains("headers") ? d["headers"] : nlohmann::json(nullptr);
    }
    if (d.contains("payload") && d["payload"].is_string()) {
      auto b = Base64Decode(d["payload"].get<std::string>());
      // The body goes on without a bad piece, so size and hash then cover only what decoded. The
      // piece number is its place after sorting.
      if (!b) errors.push_back("piece " + std::to_string(i) + ": the payload is not Base64");
      else body += *b;
      anyPayload = true;
    }
    if (i + 1 < bySeq.size() && p.value("final", false)) errors.push_back("a final piece before the last");
  }
  out["ordered"] = ordered;
  out["size"] = body.size();
  out["sha256"] = Sha256Hex(body);
  out["hasPayload"] = anyPayload;
  // Up to 1 MiB the body itself is included; a larger one is told by its size and hash only.
  if (body.size() <= (1u << 20)) out["bodyBase64"] = Base64Encode(body);
  out["errors"] = errors;
  return out;
}

// Members are initialized in the order the struct declares them: ex has to come before ws, which
// moves the socket away, and before pause, which is built on ex.
Link::Link(std::shared_ptr<LinkState> st, tcp::socket s, ssl::context& ctx)
    : state(std::move(st)), ex(s.get_executor()), ws(std::move(s), ctx), pause(ex) {}

Link::~Link() = default;

// Takes no lock itself, though these fields are kept under state->mu, so the caller has to hold
// it. The count goes on rising after the received list has reached its limit.
nlohmann::json Link::ToJSON() const {
  return {{"id", id},         {"targetId", targetId},       {"orgId", orgId},
          {"env", env},       {"since", since},             {"claims", claims},
          {"header", header}, {"open", open},               {"closeCode", closeCode},
          {"received", std::vector<std::string>(received.begin(), received.end())},
          {"receivedCount", receivedCount}};
}

void Link::Read() {
  if (!state->reading.load()) {
    // Paused: nothing is read, so no ping is answered either.
    pause.expires_after(std::chrono::milliseconds(20));
    // Looks again every 20 ms until reading is switched on. Kill cancels the timer, and the error
    // then ends the loop.
    pause.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Read();
    });
    return;
  }
  ws.async_read(buf, [self = shared_from_this()](error_code ec, size_t) {
    if (ec) {
      std::lock_guard l(self->state->mu);
      self->open = false;
      // A peer that closed properly leaves its own code; any other failure counts as 1006, the
      // websocket code for a connection lost without a close frame.
      self->closeCode = ec == bws::error::closed ? int(self->ws.reason().code) : 1006;
      return;
    }
    std::string m = beast::buffers_to_string(self->buf.data());
    // async_read appends to the buffer, so without this the next message would start with this
    // one.
    self->buf.consume(self->buf.size());
    if (self->isBridge) {
      if (self->onBridgeMessage) self->onBridgeMessage(self, m);
      self->Read();
      return;
    }
    // Parsed once: answers of megabytes come through here piece by piece.
    auto j = ParseTargetMessage(m);
    // Called before the lock is taken, because it locks state->mu itself, and before m is moved
    // into the received list.
    self->OnTargetMessage(m, j);
    bool cut = false;
    {
      std::lock_guard l(self->state->mu);
      // The json default lets value() return a member of whatever type; a string default would
      // throw on a type that is a number.
      if (j.is_object() && j.value("type", nlohmann::json()).is_string()) {
        std::string type = j["type"];
        if (type == "signaling" && j.contains("clientId") && j["clientId"].is_string()) {
          auto& list = self->state->clients[j["clientId"].get<std::string>()];
          if (!list.is_array()) list = nlohmann::json::array();
          if (list.size() < kKeepReceived) list.push_back(j);
        } else if (type == "icestats" && self->state->icestats.size() < kKeepReceived) {
          self->state->icestats.push_back(j);
        }
      }
      if (j.is_object() && j.value("type", nlohmann::json()) == "secondtierdevices")
        self->state->secondTier.push_back({{"targetId", self->targetId},
                                           {"link", self->id},
                                           {"operation", j.value("operation", nlohmann::json())},
                                           {"devices", j.value("devices", nlohmann::json())}});
      self->received.push_back(std::move(m));
      if (self->received.size() > kKeepReceived) self->received.pop_front();
      ++self->receivedCount;
      // The message that reaches the limit is still kept: with dropAt 3 the third is recorded,
      // then the connection is cut.
      cut = self->dropAt != 0 && self->receivedCount >= self->dropAt;
      if (cut) {
        // Set here because no further read follows whose failure would set them.
        self->open = false;
        self->closeCode = 1006;
      }
    }
    if (cut) {
      error_code ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).close();
      return;
    }
    self->Read();
  });
}

void Link::OnTargetMessage(const std::string& m, const nlohmann::json& parsed) {
  // The text search comes first so that other messages do not pay for the copy of the parsed JSON
  // below.
  if (m.find("downlinkWSResponse") != std::string::npos) return OnWSResponse(m);
  if (m.find("downlinkResponse") == std::string::npos) return;
  nlohmann::json j = parsed;
  if (!j.is_object() || j.value("type", "") != "downlinkResponse" || !j.contains("correlationId") ||
      !j["correlationId"].is_string())
    return;
  std::string corr = j["correlationId"];
  std::shared_ptr<Link> bridge, cut;
  nlohmann::json done;
  {
    std::lock_guard l(state->mu);
    auto [it, fresh] = state->answers.try_emplace(corr);
    if (fresh) {
      state->answerOrder.push_back(corr);
      if (state->answerOrder.size() > kKeepAnswers) {
        // Erasing from a map leaves iterators to other entries valid, so "it" can still be used
        // below.
        state->answers.erase(state->answerOrder.front());
        state->answerOrder.pop_front();
      }
    }
    auto& a = it->second;
    // Read before j is moved into the pieces.
    bool final = j.value("final", false);
    a.pieces.push_back(std::move(j));
    if (a.dropAfter > 0 && a.pieces.size() == size_t(a.dropAfter)) cut = shared_from_this();
    // Completion goes by the arrival of the final piece: what is assembled is what has come by
    // then. A bridge that is gone gives null, and nothing is assembled or sent.
    if (final) {
      a.complete = true;
      bridge = a.bridge.lock();
      if (bridge) done = Assemble(a, corr);
    }
  }
  if (cut) cut->Kill();
  if (bridge) bridge->Send(false, done.dump());
}

void Link::OnWSResponse(const std::string& m) {
  auto j = nlohmann::json::parse(m, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "downlinkWSResponse" || !j.contains("client") ||
      !j["client"].is_object() || !j["client"].value("id", nlohmann::json()).is_string())
    return;
  nlohmann::json data = nullptr;
  if (j.value("data", nlohmann::json()).is_string()) {
    auto d = Base64Decode(j["data"].get<std::string>());
    data = d ? nlohmann::json(*d) : nlohmann::json("<not Base64>");
  }
  // Collected under the lock as shared pointers, so the bridges stay alive while they are sent to
  // after it is released.
  std::vector<std::shared_ptr<Link>> bridges;
  {
    std::lock_guard l(state->mu);
    for (const auto& b : state->bridges)
      if (b->isWSBridge) bridges.push_back(b);
  }
  for (auto& b : bridges) b->Send(false, m);
  nlohmann::json entry = {{"closed", j.value("closed", false)},
                          {"data", data},
                          {"traceparent", j.value("traceparent", nlohmann::json())},
                          {"raw", m}};
  std::lock_guard l(state->mu);
  auto& list = state->wsResponses[j["client"]["id"].get<std::string>()];
  if (!list.is_array()) list = nlohmann::json::array();
  if (list.size() < 100000) list.push_back(std::move(entry));
}

void Link::Send(bool binary, std::string data) {
  // The queue is touched only on the link's executor, which is why this posts instead of writing
  // directly.
  asio::post(ex, [self = shared_from_this(), binary, data = std::move(data)]() mutable {
    self->out.emplace_back(binary, std::move(data));
    self->Pump();
  });
}

void Link::Pump() {
  // Beast allows one write at a time; messages that come meanwhile wait in the queue until the
  // handler calls this again.
  if (writing || out.empty()) return;
  writing = true;
  ws.binary(out.front().first);
  ws.async_write(asio::buffer(out.front().second), [self = shared_from_this()](error_code ec, size_t) {
    // The buffer points into the front entry, so it is removed only now. Adding at the back of a
    // deque does not move it.
    self->out.pop_front();
    self->writing = false;
    if (!ec) self->Pump();
  });
}

// An abrupt close drops the TCP connection without a close frame and ignores code and reason.
void Link::Close(bool abrupt, int code, std::string reason) {
  asio::post(ex, [self = shared_from_this(), abrupt, code, reason] {
    if (abrupt) {
      error_code ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).close();
      return;
    }
    self->ws.async_close(bws::close_reason(static_cast<bws::close_code>(code), reason), [self](error_code) {});
  });
}

// Cancelling the timer matters while reading is paused: no read is pending then that closing the
// socket could end.
void Link::Kill() {
  asio::post(ex, [self = shared_from_this()] {
    self->pause.cancel();
    beast::get_lowest_layer(self->ws).close();
  });
}

}  // namespace nw::cloudsim::signaling_internal
