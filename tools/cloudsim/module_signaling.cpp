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
//   POST /control/signaling/client/messages {"clientId", "from": n} -> {"messages": [...], "count"}: the
//        target's "signaling" messages for that client from index n (0) on, and how many it has in all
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

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <mutex>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "cloudsim/module.hpp"
#include "cloudsim/signaling_link.hpp"

namespace nw::cloudsim {
namespace {

using namespace signaling_internal;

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
    if (op == "/client/messages" && m == "POST") {
      std::lock_guard l(state_->mu);
      nlohmann::json out = nlohmann::json::array();
      size_t count = 0;
      if (auto it = state_->clients.find(body.value("clientId", "")); it != state_->clients.end()) {
        count = it->second.size();
        size_t from = body.value("from", size_t{0});
        for (size_t i = from; i < count; i++) out.push_back(it->second[i]);
      }
      return Answer::JSON(200, {{"messages", out}, {"count", count}});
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
