// The remote-access signaling service: a wss listener of its own, where a
// target (a site) keeps its link at "<base>/target?targetId=..&orgId=..&
// token=..", with one base for "prod" and one for every other environment:
// "wss://ADDR:PORT/prod/signaling" and "wss://ADDR:PORT/stage/signaling".
// The handshake is refused (401) unless the token is a JWT of RS512 or
// ES256/ES384/ES512 with "typ" "JWT", no "kid", claims exactly "exp" (300 s
// after now, give or take 5 s), "targetId" and "orgId" in this order, equal
// to the query, signed by the public key registered for the target.
//
// Control (JSON bodies):
//   POST /control/signaling/targets {"targetId", "publicKey"}  register or replace the
//        target's key: PEM (public key or "RSA PUBLIC KEY") or Base64 of PKCS #1 DER
//   POST /control/signaling/send {"targetId", "message": {...}} or {"targetId", "raw": text, "binary": bool}
//        or {"targetId", "size": n} (a text of n "x", up to 64 MiB)
//   POST /control/signaling/close {"targetId", "mode": "normal" | "abrupt", "code", "reason"}
//   PUT  /control/signaling/pongs {"answer": false}  links stop reading (so no ping is answered)
//        from their next read on (from the start for links made after it) until true
//   POST /control/signaling/refuse {"status", "body", "count"}  the next `count` (1) handshakes get that answer
//   POST /control/signaling/drop {"targetId", "afterMessages"}  the open link of the target is cut
//        (no close frame) once it has received that many more messages
//   POST /control/signaling/stall {"ms"}              the next handshake waits that long, then closes
//   PUT  /control/signaling/certificate {"wildcard": true}  serve a certificate naming only "*.localhost"
//   POST /control/signaling/client {"targetId", "clientId", "message": {...}}  a remote client's message
//        ("initSession", "signaling") to the target, with "clientId" filled in
//   DELETE /control/signaling                       forget links, faults and records (not keys)
//
// The HTTP tunnel, as the remote user sees it:
//   POST /control/signaling/downlink {"targetId", "method", "url", "headers": {name: [values]},
//        "body" (text) or "bodyBase64" or "randomBytes": n (with "seed"), "skipResponse", "pieces": n (a chunked request of n numbered
//        pieces; 1, the default, is a single message), "order": [piece indices, any order, repeats
//        allowed], "correlationId", "requestId" (made up when not given), "extra": {keys merged into
//        every message}, "dropAfterPieces": k (the link is cut once k answer pieces came)}
//        -> {"correlationId", "sent", "sentSha256"}: sends the "downlinkRequest" messages and returns
//   POST /control/signaling/responses {"correlationId"} -> {"complete", "status", "headers", "size",
//        "sha256", "bodyBase64" (bodies up to 1 MiB), "pieces", "ordered", "errors"}: the
//        "downlinkResponse" pieces of that request put together
//   wss://ADDR:PORT/bridge: each text message is a /downlink body; each answer, once complete, comes
//        back as one text message: the /responses object with its "correlationId" (a client that
//        acts as the remote user, with many requests in flight)
// The websocket tunnel, as the remote user sees it:
//   POST /control/signaling/ws {"targetId", "messages": [{"kind": "init", "clientId", "url", "headers",
//        "traceparent"} | {"kind": "data", "clientId", "data": any JSON | "dataRaw": JSON text as is | neither
//        (no "data"), "count": n (the same message n times)} | {"kind": "end", "clientId"}], "extra": {keys
//        merged into every message}} -> {"sent"}: "downlinkWSInitRequest", "downlinkWSDefaultRequest" and
//        "downlinkWSEndRequest" messages, back to back in the order given
//   POST /control/signaling/ws/responses {"clientId"} -> {"responses": [{"closed", "data" (decoded text, or
//        null), "traceparent", "raw"}], "closes"}: the target's "downlinkWSResponse" messages for that client,
//        in arrival order
//   (PUT /control/signaling/pongs {"answer": false} stops taking every link's messages until true)
//   wss://ADDR:PORT/wsbridge?targetId=ID: each text message goes to the target's open link as it
//        stands (a remote user's tunnel messages); every "downlinkWSResponse" of any target comes back
//        as it stands (a client with many sessions in flight)
// State: {"bases": {"prod", "other"}, "port", "targets": [{"id", "targetId", "orgId", "env", "since",
//   "claims", "header", "open", "closeCode", "received": [...], "receivedCount"}], "handshakes": [...],
//   "clients": {clientId: [the target's "signaling" messages for that client]}, "icestats": [...],
//   "secondTierDevices": [{"targetId", "link", "operation", "devices"}]}  every "secondtierdevices"
//   message of every link, in the order they arrived

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <simdjson.h>

#include "cloudsim/module.hpp"

namespace nw::cloudsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kKeepReceived = 1000;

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
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(m).get(doc) == simdjson::SUCCESS) return FromDOM(doc);
  return nlohmann::json::parse(m, nullptr, false);
}

std::string B64URLDecode(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (t.size() % 4) t += '=';
  auto d = Base64Decode(t);
  return d ? *d : std::string();
}

bool ValidB64URL(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos;
}

std::string QueryValue(const std::string& q, const std::string& key) {
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == key) {
      std::string v = part.substr(eq + 1), out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

using PKey = std::shared_ptr<EVP_PKEY>;

Expected<PKey> ParsePublicKey(const std::string& text) {
  if (text.find("-----BEGIN") != std::string::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (k == nullptr && text.find("RSA PUBLIC KEY") != std::string::npos) {
      std::unique_ptr<BIO, decltype(&BIO_free)> b2(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
      char *name = nullptr, *header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(b2.get(), &name, &header, &data, &len) == 1) {
        const unsigned char* p = data;
        k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    if (k == nullptr) return Fail("the public key does not parse");
    return PKey(k, EVP_PKEY_free);
  }
  auto der = Base64Decode(text);
  if (!der) return Fail("the public key is neither PEM nor Base64");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der->size()));
  if (k == nullptr) {
    p = reinterpret_cast<const unsigned char*>(der->data());
    k = d2i_PUBKEY(nullptr, &p, long(der->size()));
  }
  if (k == nullptr) return Fail("the public key does not parse");
  return PKey(k, EVP_PKEY_free);
}

// Checks the target's token; the claims when it holds.
Expected<nlohmann::json> CheckToken(const std::string& token, EVP_PKEY* key, const std::string& targetId,
                                    const std::string& orgId) {
  size_t d1 = token.find('.'), d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return Fail("not a compact JWS");
  std::string_view t(token);
  if (!ValidB64URL(t.substr(0, d1)) || !ValidB64URL(t.substr(d1 + 1, d2 - d1 - 1)) || !ValidB64URL(t.substr(d2 + 1)))
    return Fail("not Base64url");
  auto header = nlohmann::ordered_json::parse(B64URLDecode(t.substr(0, d1)), nullptr, false);
  auto claims = nlohmann::ordered_json::parse(B64URLDecode(t.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
  std::string sig = B64URLDecode(t.substr(d2 + 1));
  if (!header.is_object() || !claims.is_object()) return Fail("header or claims are not JSON objects");
  std::string alg = header.value("alg", "");
  if (header.value("typ", "") != "JWT") return Fail("typ is not JWT");
  if (header.contains("kid")) return Fail("the header has a kid");
  std::vector<std::string> keys;
  for (const auto& [k, _] : claims.items()) keys.push_back(k);
  if (keys != std::vector<std::string>{"exp", "targetId", "orgId"}) return Fail("the claims are not exactly exp, targetId, orgId");
  if (!claims["exp"].is_number_integer()) return Fail("exp is not a whole number");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t exp = claims["exp"].get<int64_t>();
  if (exp < now + 295 || exp > now + 305) return Fail("exp is not 300 s from now");
  if (claims["targetId"] != targetId || claims["orgId"] != orgId) return Fail("the claims do not match the query");

  const EVP_MD* md = nullptr;
  size_t width = 0;
  int type = EVP_PKEY_get_base_id(key);
  if (alg == "RS512" && type == EVP_PKEY_RSA) {
    md = EVP_sha512();
  } else if (alg == "ES256" && type == EVP_PKEY_EC && EVP_PKEY_get_bits(key) == 256) {
    md = EVP_sha256(), width = 32;
  } else if (alg == "ES384" && type == EVP_PKEY_EC && EVP_PKEY_get_bits(key) == 384) {
    md = EVP_sha384(), width = 48;
  } else if (alg == "ES512" && type == EVP_PKEY_EC && EVP_PKEY_get_bits(key) == 521) {
    md = EVP_sha512(), width = 66;
  } else {
    return Fail("algorithm " + alg + " does not fit the registered key");
  }
  std::string der = sig;
  if (width) {
    if (sig.size() != 2 * width) return Fail("the ECDSA signature is not r||s");
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), int(width), nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + width, int(width), nullptr));
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(es, &out);
    der.assign(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
    ECDSA_SIG_free(es);
  }
  std::string input = token.substr(0, d2);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (!ok) return Fail("the signature does not verify");
  nlohmann::json out = nlohmann::json::parse(claims.dump());
  out["alg"] = alg;
  out["claimOrder"] = keys;
  return out;
}

struct Link;

struct LinkState {
  std::mutex mu;
  std::map<std::string, PKey> keys;  // targetId -> public key
  std::vector<std::shared_ptr<Link>> links;
  nlohmann::json handshakes = nlohmann::json::array();
  std::optional<std::pair<int, std::string>> refuse;
  int refuseCount = 0;
  nlohmann::json secondTier = nlohmann::json::array();
  int stallMs = 0;
  bool wildcard = false;
  std::atomic<bool> reading{true};
  uint64_t nextId = 1;
  // What targets sent for remote clients, by client ID, and their statistics.
  std::map<std::string, nlohmann::json> clients;
  nlohmann::json icestats = nlohmann::json::array();
  // The tunnel's answers by correlation ID, and the bridges waiting for them.
  struct Answer {
    std::vector<nlohmann::json> pieces;  // in arrival order
    bool complete = false;
    std::weak_ptr<Link> bridge;
    std::weak_ptr<Link> target;
    int dropAfter = 0;
  };
  std::map<std::string, Answer> answers;
  std::deque<std::string> answerOrder;  // oldest first, to bound the records
  // The websocket tunnel's responses by client ID, in arrival order.
  std::map<std::string, nlohmann::json> wsResponses;
  uint64_t nextCorrelation = 1;
  std::vector<std::shared_ptr<Link>> bridges;
};

constexpr size_t kKeepAnswers = 20000;

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The pieces of one answer put together.
nlohmann::json Assemble(const LinkState::Answer& a, const std::string& corr) {
  nlohmann::json out = {{"correlationId", corr}, {"complete", a.complete}, {"pieces", a.pieces.size()}};
  std::vector<const nlohmann::json*> bySeq;
  bool ordered = true;
  int64_t last = -1;
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& p : a.pieces) {
    int64_t seq = p.value("seqNumber", int64_t(-1));
    if (seq != last + 1) ordered = false;
    last = seq;
    bySeq.push_back(&p);
  }
  std::stable_sort(bySeq.begin(), bySeq.end(),
                   [](auto* x, auto* y) { return x->value("seqNumber", int64_t(0)) < y->value("seqNumber", int64_t(0)); });
  std::string body;
  bool anyPayload = false;
  for (size_t i = 0; i < bySeq.size(); ++i) {
    const auto& p = *bySeq[i];
    const auto& d = p.contains("deviceResponse") ? p["deviceResponse"] : nlohmann::json::object();
    if (i == 0) {
      out["status"] = d.value("statusCode", 0);
      out["headers"] = d.contains("headers") ? d["headers"] : nlohmann::json(nullptr);
    }
    if (d.contains("payload") && d["payload"].is_string()) {
      auto b = Base64Decode(d["payload"].get<std::string>());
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
  if (body.size() <= (1u << 20)) out["bodyBase64"] = Base64Encode(body);
  out["errors"] = errors;
  return out;
}

using WS = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Link : std::enable_shared_from_this<Link> {
  Link(std::shared_ptr<LinkState> st, tcp::socket s, ssl::context& ctx)
      : state(std::move(st)), ex(s.get_executor()), ws(std::move(s), ctx), pause(ex) {}
  std::shared_ptr<LinkState> state;
  asio::any_io_executor ex;
  WS ws;
  asio::steady_timer pause;
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  std::deque<std::pair<bool, std::string>> out;  // strand only
  bool writing = false;
  // Under state->mu:
  uint64_t id = 0;
  std::string targetId, orgId, env, since;
  nlohmann::json claims, header;
  bool open = false;
  int closeCode = 0;
  std::deque<std::string> received;
  uint64_t receivedCount = 0;
  bool isBridge = false;  // a remote user's bridge, not a target
  bool isWSBridge = false;    // of the websocket tunnel
  std::string bridgeTarget;   // where a websocket bridge's messages go
  // Set by the module: what a bridge's message asks for, and what a
  // target's "downlinkResponse" completes.
  std::function<void(const std::shared_ptr<Link>&, const std::string&)> onBridgeMessage;
  uint64_t dropAt = 0;  // cut once receivedCount reaches it; 0: never

  nlohmann::json ToJSON() const {
    return {{"id", id},         {"targetId", targetId},       {"orgId", orgId},
            {"env", env},       {"since", since},             {"claims", claims},
            {"header", header}, {"open", open},               {"closeCode", closeCode},
            {"received", std::vector<std::string>(received.begin(), received.end())},
            {"receivedCount", receivedCount}};
  }

  void Start() {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    ws.next_layer().async_handshake(ssl::stream_base::server, [self](error_code ec) {
      if (ec) return;
      bhttp::async_read(self->ws.next_layer(), self->buf, self->req, [self](error_code ec, size_t) {
        if (ec) return;
        self->OnRequest();
      });
    });
  }

  void Refuse(int status, const std::string& body) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain");
    res->body() = body;
    res->keep_alive(false);
    res->prepare_payload();
    auto self = shared_from_this();
    bhttp::async_write(ws.next_layer(), *res, [self, res](error_code, size_t) {
      error_code ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).close();
    });
  }

  void Record(const std::string& outcome, const std::string& why) {
    nlohmann::json h = {{"target", std::string(req.target().substr(0, req.target().find('?')))},
                        {"targetId", targetId},
                        {"outcome", outcome},
                        {"why", why},
                        {"at", NowText()}};
    std::lock_guard l(state->mu);
    state->handshakes.push_back(h);
  }

  void OnRequest() {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    targetId = QueryValue(query, "targetId");
    orgId = QueryValue(query, "orgId");
    std::string token = QueryValue(query, "token");
    std::optional<std::pair<int, std::string>> refuse;
    int stall = 0;
    PKey key;
    {
      std::lock_guard l(state->mu);
      refuse = state->refuse;
      if (refuse && --state->refuseCount <= 0) state->refuse.reset();
      stall = std::exchange(state->stallMs, 0);
      auto it = state->keys.find(targetId);
      if (it != state->keys.end()) key = it->second;
    }
    if (stall > 0) {
      Record("stall", "");
      beast::get_lowest_layer(ws).expires_never();
      pause.expires_after(std::chrono::milliseconds(stall));
      pause.async_wait([self = shared_from_this()](error_code) { beast::get_lowest_layer(self->ws).close(); });
      return;
    }
    if (refuse) {
      Record("refused", "told to");
      Refuse(refuse->first, refuse->second);
      return;
    }
    std::string e;
    if ((path == "/bridge" || path == "/wsbridge") && bws::is_upgrade(req)) {
      {
        std::lock_guard l(state->mu);
        isBridge = true;
        isWSBridge = path == "/wsbridge";
        bridgeTarget = QueryValue(query, "targetId");
        state->bridges.push_back(shared_from_this());
      }
      beast::get_lowest_layer(ws).expires_never();
      ws.read_message_max(64u << 20);
      ws.async_accept(req, [self = shared_from_this()](error_code ec) {
        if (!ec) self->Read();
      });
      return;
    }
    if (path == "/prod/signaling/target") {
      e = "prod";
    } else if (path == "/stage/signaling/target") {
      e = "stage";
    } else {
      Record("404", "no such path");
      Refuse(404, "no such endpoint\n");
      return;
    }
    if (!bws::is_upgrade(req)) {
      Record("400", "not an upgrade");
      Refuse(400, "websocket upgrade expected\n");
      return;
    }
    if (targetId.empty() || orgId.empty() || token.empty()) {
      Record("401", "targetId, orgId and token are required");
      Refuse(401, "targetId, orgId and token are required\n");
      return;
    }
    if (!key) {
      Record("401", "no key registered for the target");
      Refuse(401, "unknown target\n");
      return;
    }
    auto c = CheckToken(token, key.get(), targetId, orgId);
    if (!c) {
      Record("401", c.error());
      Refuse(401, "bad token: " + c.error() + "\n");
      return;
    }
    nlohmann::json hdr = nlohmann::json::object();
    for (const auto& f : req)
      if (f.name_string() != "Sec-WebSocket-Key") hdr[std::string(f.name_string())] = std::string(f.value());
    {
      std::lock_guard l(state->mu);
      id = state->nextId++;
      env = e;
      since = NowText();
      claims = *c;
      header = hdr;
      state->links.push_back(shared_from_this());
    }
    Record("accepted", "");
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(bws::stream_base::timeout{std::chrono::seconds(10), bws::stream_base::none(), false});
    ws.read_message_max(32u << 20);
    ws.async_accept(req, [self = shared_from_this()](error_code ec) {
      if (ec) return;
      {
        std::lock_guard l(self->state->mu);
        self->open = true;
      }
      self->Read();
    });
  }

  void Read() {
    if (!state->reading.load()) {
      // Paused: nothing is read, so no ping is answered either.
      pause.expires_after(std::chrono::milliseconds(20));
      pause.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->Read();
      });
      return;
    }
    ws.async_read(buf, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        std::lock_guard l(self->state->mu);
        self->open = false;
        self->closeCode = ec == bws::error::closed ? int(self->ws.reason().code) : 1006;
        return;
      }
      std::string m = beast::buffers_to_string(self->buf.data());
      self->buf.consume(self->buf.size());
      if (self->isBridge) {
        if (self->onBridgeMessage) self->onBridgeMessage(self, m);
        self->Read();
        return;
      }
      // Parsed once: answers of megabytes come through here piece by piece.
      auto j = ParseTargetMessage(m);
      self->OnTargetMessage(m, j);
      bool cut = false;
      {
        std::lock_guard l(self->state->mu);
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
        cut = self->dropAt != 0 && self->receivedCount >= self->dropAt;
        if (cut) {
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

  // A "downlinkResponse" piece: kept under its correlation ID; the last
  // one completes the answer (and tells its bridge).
  void OnTargetMessage(const std::string& m, const nlohmann::json& parsed) {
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
          state->answers.erase(state->answerOrder.front());
          state->answerOrder.pop_front();
        }
      }
      auto& a = it->second;
      bool final = j.value("final", false);
      a.pieces.push_back(std::move(j));
      if (a.dropAfter > 0 && a.pieces.size() == size_t(a.dropAfter)) cut = shared_from_this();
      if (final) {
        a.complete = true;
        bridge = a.bridge.lock();
        if (bridge) done = Assemble(a, corr);
      }
    }
    if (cut) cut->Kill();
    if (bridge) bridge->Send(false, done.dump());
  }

  void OnWSResponse(const std::string& m) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "downlinkWSResponse" || !j.contains("client") ||
        !j["client"].is_object() || !j["client"].value("id", nlohmann::json()).is_string())
      return;
    nlohmann::json data = nullptr;
    if (j.value("data", nlohmann::json()).is_string()) {
      auto d = Base64Decode(j["data"].get<std::string>());
      data = d ? nlohmann::json(*d) : nlohmann::json("<not Base64>");
    }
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

  // Any thread.
  void Send(bool binary, std::string data) {
    asio::post(ex, [self = shared_from_this(), binary, data = std::move(data)]() mutable {
      self->out.emplace_back(binary, std::move(data));
      self->Pump();
    });
  }

  void Pump() {
    if (writing || out.empty()) return;
    writing = true;
    ws.binary(out.front().first);
    ws.async_write(asio::buffer(out.front().second), [self = shared_from_this()](error_code ec, size_t) {
      self->out.pop_front();
      self->writing = false;
      if (!ec) self->Pump();
    });
  }

  void Close(bool abrupt, int code, std::string reason) {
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

  void Kill() {
    asio::post(ex, [self = shared_from_this()] {
      self->pause.cancel();
      beast::get_lowest_layer(self->ws).close();
    });
  }
};

class Signaling : public Module {
 public:
  explicit Signaling(Services& s) : services_(s), state_(std::make_shared<LinkState>()) {}
  ~Signaling() override { Stop(); }

  std::string Name() const override { return "signaling"; }

  Answer Serve(const Request&) override {
    return Answer::Message(400, "the signaling service listens on its own wss port (see /control/state)");
  }

  Status Start(const std::string& address) override {
    if (auto r = MakeTLS(tls_, false); !r) return r;
    if (auto r = MakeTLS(wildcardTLS_, true); !r) return r;
    error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return Fail("bad address " + address);
    acceptor_.emplace(io_);
    tcp::endpoint ep(addr, 0);
    acceptor_->open(ep.protocol(), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("cannot listen: " + ec.message());
    port_ = acceptor_->local_endpoint().port();
    address_ = address;
    Accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    return {};
  }

  void Stop() override {
    if (threads_.empty()) return;
    asio::post(io_, [this] {
      error_code ec;
      acceptor_->close(ec);
    });
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard l(state_->mu);
      links = state_->links;
      links.insert(links.end(), state_->bridges.begin(), state_->bridges.end());
    }
    for (auto& l : links) l->Kill();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard l(state_->mu);
    state_->links.clear();
    state_->bridges.clear();
    state_->answers.clear();
  }

  // "prod" has a base of its own; every other environment the staging one.
  void Settings(nlohmann::json& cloud) const override {
    std::string base = "wss://" + address_ + ":" + std::to_string(port_);
    cloud["services"]["signaling"] = {
        {"prod", base + "/prod/signaling"}, {"stage", base + "/stage/signaling"}, {"dev", base + "/stage/signaling"}};
  }

  nlohmann::json State() const override {
    std::string base = "wss://" + address_ + ":" + std::to_string(port_);
    nlohmann::json targets = nlohmann::json::array();
    std::lock_guard l(state_->mu);
    for (const auto& link : state_->links) targets.push_back(link->ToJSON());
    return {{"port", port_},
            {"bases", {{"prod", base + "/prod/signaling"}, {"other", base + "/stage/signaling"}}},
            {"targets", targets},
            {"handshakes", state_->handshakes},
            {"clients", state_->clients},
            {"icestats", state_->icestats},
            {"secondTierDevices", state_->secondTier},
            {"keys", [&] {
               nlohmann::json k = nlohmann::json::array();
               for (const auto& [id, _] : state_->keys) k.push_back(id);
               return k;
             }()}};
  }

  std::optional<Answer> Control(const std::string& m, const std::string& path, const nlohmann::json& body) override {
    const std::string prefix = "/control/signaling";
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    std::string op = path.substr(prefix.size());
    if (op.empty() && m == "DELETE") {
      std::vector<std::shared_ptr<Link>> links;
      {
        std::lock_guard l(state_->mu);
        links = std::exchange(state_->links, {});
        for (auto& b : std::exchange(state_->bridges, {})) links.push_back(b);
        state_->answers.clear();
        state_->answerOrder.clear();
        state_->wsResponses.clear();
        state_->handshakes = nlohmann::json::array();
        state_->clients.clear();
        state_->icestats = nlohmann::json::array();
        state_->secondTier = nlohmann::json::array();
        state_->refuse.reset();
        state_->refuseCount = 0;
        state_->stallMs = 0;
        state_->wildcard = false;
      }
      state_->reading = true;
      for (auto& l : links) l->Kill();
      return Answer::JSON(200, nlohmann::json::object());
    }
    if (op == "/targets" && m == "POST") {
      auto key = ParsePublicKey(body.value("publicKey", ""));
      std::string id = body.value("targetId", "");
      if (id.empty()) return Answer::Message(400, "targetId is required");
      if (!key) return Answer::Message(400, key.error());
      std::lock_guard l(state_->mu);
      state_->keys[id] = *key;
      return Answer::JSON(200, {{"targetId", id}});
    }
    if (op == "/send" && m == "POST") {
      auto link = Current(body.value("targetId", ""));
      if (!link) return Answer::Message(404, "no open link of that target");
      if (body.contains("size")) {
        size_t n = body.value("size", size_t(0));
        if (n > (64u << 20)) return Answer::Message(400, "size: at most 64 MiB");
        link->Send(false, std::string(n, 'x'));
      } else if (body.contains("message")) {
        link->Send(false, body["message"].dump());
      } else {
        link->Send(body.value("binary", false), body.value("raw", ""));
      }
      return Answer::JSON(200, {{"id", link->id}});
    }
    if (op == "/client" && m == "POST") {
      auto link = Current(body.value("targetId", ""));
      if (!link) return Answer::Message(404, "no open link of that target");
      if (!body.contains("message") || !body["message"].is_object() || !body.value("clientId", nlohmann::json()).is_string())
        return Answer::Message(400, "clientId (text) and message (object) are required");
      nlohmann::json msg = body["message"];
      msg["clientId"] = body["clientId"];
      link->Send(false, msg.dump());
      return Answer::JSON(200, {{"id", link->id}});
    }
    if (op == "/downlink" && m == "POST") {
      auto r = Downlink(body, nullptr);
      if (!r) return Answer::Message(r.error().first, r.error().second);
      return Answer::JSON(200, *r);
    }
    if (op == "/ws" && m == "POST") {
      auto r = WS(body);
      if (!r) return Answer::Message(r.error().first, r.error().second);
      return Answer::JSON(200, *r);
    }
    if (op == "/ws/responses" && m == "POST") {
      std::lock_guard l(state_->mu);
      auto it = state_->wsResponses.find(body.value("clientId", ""));
      nlohmann::json list = it == state_->wsResponses.end() ? nlohmann::json::array() : it->second;
      size_t closes = 0;
      for (const auto& e : list) closes += e.value("closed", false);
      return Answer::JSON(200, {{"responses", list}, {"closes", closes}});
    }
    if (op == "/responses" && m == "POST") {
      std::string corr = body.value("correlationId", "");
      LinkState::Answer copy;
      {
        // Put together outside the lock: the links' readers take it for
        // every piece that comes, and a poll of a large answer under it
        // would hold them (and the pongs behind them) up.
        std::lock_guard l(state_->mu);
        auto it = state_->answers.find(corr);
        if (it == state_->answers.end())
          return Answer::JSON(200, {{"correlationId", corr}, {"complete", false}, {"pieces", 0}});
        copy.pieces = it->second.pieces;
        copy.complete = it->second.complete;
      }
      return Answer::JSON(200, Assemble(copy, corr));
    }
    if (op == "/close" && m == "POST") {
      auto link = Current(body.value("targetId", ""));
      if (!link) return Answer::Message(404, "no open link of that target");
      link->Close(body.value("mode", "normal") == "abrupt", body.value("code", 1000), body.value("reason", ""));
      return Answer::JSON(200, {{"id", link->id}});
    }
    if (op == "/pongs" && m == "PUT") {
      state_->reading = body.value("answer", true);
      return Answer::JSON(200, {{"answer", state_->reading.load()}});
    }
    if (op == "/refuse" && m == "POST") {
      std::lock_guard l(state_->mu);
      state_->refuse = std::make_pair(body.value("status", 403), body.value("body", std::string()));
      state_->refuseCount = body.value("count", 1);
      return Answer::JSON(200, nlohmann::json::object());
    }
    if (op == "/drop" && m == "POST") {
      auto link = Current(body.value("targetId", ""));
      if (!link) return Answer::Message(404, "no open link of that target");
      std::lock_guard l(state_->mu);
      link->dropAt = link->receivedCount + std::max<uint64_t>(1, body.value("afterMessages", uint64_t(1)));
      return Answer::JSON(200, {{"id", link->id}});
    }
    if (op == "/stall" && m == "POST") {
      std::lock_guard l(state_->mu);
      state_->stallMs = body.value("ms", 60000);
      return Answer::JSON(200, nlohmann::json::object());
    }
    if (op == "/certificate" && m == "PUT") {
      std::lock_guard l(state_->mu);
      state_->wildcard = body.value("wildcard", false);
      return Answer::JSON(200, {{"wildcard", state_->wildcard}});
    }
    return Answer::Message(404, "no control call " + m + " " + path);
  }

 private:
  // Sends one tunnelled request to the target as "downlinkRequest"
  // messages; a bridge, when given, gets the answer.
  std::expected<nlohmann::json, std::pair<int, std::string>> Downlink(const nlohmann::json& body,
                                                                      const std::shared_ptr<Link>& bridge) {
    using Fail = std::unexpected<std::pair<int, std::string>>;
    if (!body.is_object()) return Fail({400, "a JSON object is expected"});
    auto link = Current(body.value("targetId", ""));
    if (!link) return Fail({404, "no open link of that target"});
    std::string data;
    if (body.contains("bodyBase64")) {
      auto d = Base64Decode(body.value("bodyBase64", ""));
      if (!d) return Fail({400, "bodyBase64 is not Base64"});
      data = *d;
    } else if (body.contains("randomBytes")) {
      size_t n = body.value("randomBytes", size_t(0));
      if (n > (256u << 20)) return Fail({400, "randomBytes: at most 256 MiB"});
      std::mt19937_64 rng(body.value("seed", uint64_t(1)));
      data.resize(n);
      for (auto& ch : data) ch = static_cast<char>(rng());
    } else {
      data = body.value("body", "");
    }
    bool hasBody = body.contains("body") || body.contains("bodyBase64") || body.contains("randomBytes");
    int64_t pieces = body.value("pieces", int64_t(1));
    if (pieces < 1 || pieces > 100000) return Fail({400, "pieces: 1 to 100000"});
    std::vector<int64_t> order;
    if (body.contains("order") && body["order"].is_array()) {
      for (const auto& i : body["order"]) order.push_back(i.get<int64_t>());
    } else {
      for (int64_t i = 0; i < pieces; ++i) order.push_back(i);
    }
    std::string corr;
    {
      std::lock_guard l(state_->mu);
      corr = body.value("correlationId", "");
      if (corr.empty()) corr = "cs-" + std::to_string(state_->nextCorrelation++);
      auto [it, fresh] = state_->answers.try_emplace(corr);
      if (fresh) state_->answerOrder.push_back(corr);
      it->second = {};
      it->second.bridge = bridge;
      it->second.target = link;
      it->second.dropAfter = body.value("dropAfterPieces", 0);
    }
    std::string requestId = body.value("requestId", "r-" + corr);
    nlohmann::json headers =
        body.contains("headers") ? body["headers"] : nlohmann::json{{"Authorization", {"Bearer cloudsim"}}};
    size_t each = pieces == 1 ? data.size() : (data.size() + size_t(pieces) - 1) / size_t(pieces);
    for (int64_t i : order) {
      nlohmann::json msg = {{"apiVersion", "1.0"}, {"type", "downlinkRequest"}};
      if (i == 0) {
        msg["url"] = body.value("url", "");
        msg["headers"] = headers;
        msg["method"] = body.value("method", "GET");
      }
      size_t off = std::min(data.size(), size_t(i) * each);
      std::string part = data.substr(off, std::min(each, data.size() - off));
      bool carries = pieces == 1 ? hasBody : !part.empty();
      msg["payload"] = carries ? nlohmann::json(Base64Encode(part)) : nlohmann::json(nullptr);
      msg["seqNumber"] = i;
      msg["final"] = i == pieces - 1;
      msg["cloudSession"] = {{"requestId", requestId}};
      msg["correlationId"] = corr;
      if (body.value("skipResponse", false)) msg["skipResponse"] = true;
      if (body.contains("extra") && body["extra"].is_object())
        for (const auto& [k, v] : body["extra"].items()) msg[k] = v;
      link->Send(false, msg.dump());
    }
    return nlohmann::json{{"correlationId", corr}, {"sent", order.size()}, {"sentSha256", Sha256Hex(data)}};
  }

  // The websocket tunnel's messages to the target.
  std::expected<nlohmann::json, std::pair<int, std::string>> WS(const nlohmann::json& body) {
    using Fail = std::unexpected<std::pair<int, std::string>>;
    if (!body.is_object() || !body.value("messages", nlohmann::json()).is_array())
      return Fail({400, "{\"targetId\", \"messages\": [...]} expected"});
    auto link = Current(body.value("targetId", ""));
    if (!link) return Fail({404, "no open link of that target"});
    std::vector<std::string> out;
    for (const auto& m : body["messages"]) {
      if (!m.is_object()) return Fail({400, "each message is an object"});
      std::string kind = m.value("kind", "");
      nlohmann::json client = {{"id", m.value("clientId", "")}};
      nlohmann::ordered_json msg = {{"apiVersion", "1.0"}};
      if (kind == "init") {
        msg["type"] = "downlinkWSInitRequest";
        msg["traceparent"] = m.value("traceparent", "");
        msg["url"] = m.value("url", "");
        msg["headers"] = m.contains("headers") ? m["headers"] : nlohmann::json::object();
      } else if (kind == "data") {
        msg["type"] = "downlinkWSDefaultRequest";
      } else if (kind == "end") {
        msg["type"] = "downlinkWSEndRequest";
      } else {
        return Fail({400, "kind: init, data or end"});
      }
      msg["client"] = client;
      msg["correlationId"] = "ws-" + std::to_string(out.size());
      if (body.contains("extra") && body["extra"].is_object())
        for (const auto& [k, v] : body["extra"].items()) msg[k] = v;
      std::string text = msg.dump();
      if (kind == "data" && (m.contains("data") || m.contains("dataRaw"))) {
        // "data" goes last, as raw text when asked to (spaces and all).
        std::string raw = m.contains("dataRaw") ? m.value("dataRaw", "") : m["data"].dump();
        text.pop_back();
        text += ",\"data\":" + raw + "}";
      }
      int64_t count = kind == "data" ? m.value("count", int64_t(1)) : 1;
      if (count < 1 || count > 1000000) return Fail({400, "count: 1 to 1000000"});
      for (int64_t i = 0; i < count; ++i) out.push_back(text);
    }
    for (auto& t : out) link->Send(false, std::move(t));
    return nlohmann::json{{"sent", out.size()}};
  }

  std::shared_ptr<Link> Current(const std::string& targetId) {
    std::lock_guard l(state_->mu);
    for (auto it = state_->links.rbegin(); it != state_->links.rend(); ++it)
      if ((*it)->targetId == targetId && (*it)->open) return *it;
    return nullptr;
  }

  Status MakeTLS(ssl::context& ctx, bool wildcard) {
    auto key = NewKey(KeyType::EC);
    if (!key) return Fail(key.error());
    X509_NAME* name = X509_NAME_new();
    const char* cn = wildcard ? "cloudsim wildcard" : "cloudsim signaling";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    IssueOptions o{.serverAuth = true};
    if (wildcard) {
      o.dnsNames = {"*.localhost"};
    } else {
      o.dnsNames = {"localhost"};
      o.ipAddresses = {"127.0.0.1"};
    }
    auto cert = Issue(services_.ServerCA(), key->get(), name, o);
    X509_NAME_free(name);
    if (!cert) return Fail(cert.error());
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(c, cert->get()) != 1 || SSL_CTX_use_PrivateKey(c, key->get()) != 1)
      return Fail("the signaling certificate does not load");
    return {};
  }

  void Accept() {
    acceptor_->async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket s) {
      if (ec) return;
      bool wildcard;
      {
        std::lock_guard l(state_->mu);
        wildcard = state_->wildcard;
      }
      auto link = std::make_shared<Link>(state_, std::move(s), wildcard ? wildcardTLS_ : tls_);
      link->onBridgeMessage = [this](const std::shared_ptr<Link>& bridge, const std::string& text) {
        if (bridge->isWSBridge) {
          if (auto target = Current(bridge->bridgeTarget)) target->Send(false, text);
          return;
        }
        auto body = nlohmann::json::parse(text, nullptr, false);
        auto r = Downlink(body, bridge);
        if (!r) bridge->Send(false, nlohmann::json{{"error", r.error().second}}.dump());
      };
      link->Start();
      Accept();
    });
  }

  Services& services_;
  std::shared_ptr<LinkState> state_;
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server}, wildcardTLS_{ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  int port_ = 0;
  std::string address_;
};

}  // namespace

std::unique_ptr<Module> NewSignaling(Services& s) { return std::make_unique<Signaling>(s); }

}  // namespace nw::cloudsim
