// The handshakes of the signaling service's links (signaling_link.hpp):
// TLS, then the websocket upgrade of a target, with its token checked, or
// of a remote user's bridge.
#include "cloudsim/signaling_link.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <chrono>

namespace nw::cloudsim::signaling_internal {
namespace {

// Swaps the URL alphabet for the ordinary one and restores the padding a JWS leaves out: 6
// characters get two "=", 8 get none. Text that does not decode comes back empty instead of as an
// error, so the caller has to check what it makes of the result.
std::string B64URLDecode(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (t.size() % 4) t += '=';
  auto d = Base64Decode(t);
  return d ? *d : std::string();
}

// Padding is refused too, as "=" is not in the list. Empty text passes.
bool ValidB64URL(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos;
}

// The first parameter of that name wins, and names are compared as sent, undecoded. An absent
// parameter and an empty one both give "", so callers cannot tell them apart.
std::string QueryValue(const std::string& q, const std::string& key) {
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == key) {
      std::string v = part.substr(eq + 1), out;
      for (size_t i = 0; i < v.size(); ++i) {
        // "%2B" becomes "+", while a bare "+" becomes a space. A "%" without two hex digits after
        // it stays as it is. The bound lets an escape end the value: in "a%20" i is 1, and 3 < 4.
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

// Checks the target's token; the claims when it holds.
Expected<nlohmann::json> CheckToken(const std::string& token, EVP_PKEY* key, const std::string& targetId,
                                    const std::string& orgId) {
  // Without a first dot d2 takes over its npos, so the one test below covers both dots missing.
  size_t d1 = token.find('.'), d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return Fail("not a compact JWS");
  std::string_view t(token);
  if (!ValidB64URL(t.substr(0, d1)) || !ValidB64URL(t.substr(d1 + 1, d2 - d1 - 1)) || !ValidB64URL(t.substr(d2 + 1)))
    return Fail("not Base64url");
  // The ordered type keeps members as sent, which the check of the claims' order needs; plain json
  // would sort them by name. Bad JSON gives a discarded value instead of an exception, and
  // is_object() turns it away.
  auto header = nlohmann::ordered_json::parse(B64URLDecode(t.substr(0, d1)), nullptr, false);
  auto claims = nlohmann::ordered_json::parse(B64URLDecode(t.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
  std::string sig = B64URLDecode(t.substr(d2 + 1));
  if (!header.is_object() || !claims.is_object()) return Fail("header or claims are not JSON objects");
  std::string alg = header.value("alg", "");
  if (header.value("typ", "") != "JWT") return Fail("typ is not JWT");
  if (header.contains("kid")) return Fail("the header has a kid");
  std::vector<std::string> keys;
  for (const auto& [k, _] : claims.items()) keys.push_back(k);
  // Comparing vectors makes the order count as well: targetId, exp, orgId is refused.
  if (keys != std::vector<std::string>{"exp", "targetId", "orgId"}) return Fail("the claims are not exactly exp, targetId, orgId");
  if (!claims["exp"].is_number_integer()) return Fail("exp is not a whole number");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t exp = claims["exp"].get<int64_t>();
  // Five seconds of slack either way: with now at 1000, an exp from 1295 to 1305 passes.
  if (exp < now + 295 || exp > now + 305) return Fail("exp is not 300 s from now");
  // The key was looked up by the query's targetId, so the signed claims have to name that same
  // target.
  if (claims["targetId"] != targetId || claims["orgId"] != orgId) return Fail("the claims do not match the query");

  const EVP_MD* md = nullptr;
  // Bytes of each of r and s; it stays 0 for RSA, whose signature is used as it came. For ES512
  // the curve has 521 bits, which need 66 bytes, so the signature has 132.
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
  // A JWS carries r and s side by side at fixed width, but OpenSSL verifies the DER form, so they
  // are re-encoded first.
  if (width) {
    if (sig.size() != 2 * width) return Fail("the ECDSA signature is not r||s");
    ECDSA_SIG* es = ECDSA_SIG_new();
    // set0 hands both numbers over to es, which frees them with itself. The buffer i2d allocates
    // is separate and needs its own free.
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), int(width), nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + width, int(width), nullptr));
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(es, &out);
    der.assign(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
    ECDSA_SIG_free(es);
  }
  // The signature covers the first two parts as sent, still encoded, with the dot between them.
  // Input rebuilt from the parsed JSON could differ in its bytes.
  std::string input = token.substr(0, d2);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (!ok) return Fail("the signature does not verify");
  // Plain json sorts the members, so the order they were sent in is kept apart, as claimOrder.
  nlohmann::json out = nlohmann::json::parse(claims.dump());
  out["alg"] = alg;
  out["claimOrder"] = keys;
  return out;
}

}  // namespace

void Link::Start() {
  auto self = shared_from_this();
  // Set once and not renewed, so the TLS handshake and the reading of the request share these ten
  // seconds.
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  ws.next_layer().async_handshake(ssl::stream_base::server, [self](error_code ec) {
    if (ec) return;
    bhttp::async_read(self->ws.next_layer(), self->buf, self->req, [self](error_code ec, size_t) {
      if (ec) return;
      self->OnRequest();
    });
  });
}

void Link::Refuse(int status, const std::string& body) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
  res->set(bhttp::field::content_type, "text/plain");
  res->body() = body;
  res->keep_alive(false);
  res->prepare_payload();
  auto self = shared_from_this();
  // The write only refers to the response, so the handler holds it, and the link, until the write
  // is over.
  bhttp::async_write(ws.next_layer(), *res, [self, res](error_code, size_t) {
    error_code ec;
    beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws).close();
  });
}

// Locks state->mu, which is not recursive: never call this with the lock held. The query is cut
// off the recorded target, so the token in it is not kept.
void Link::Record(const std::string& outcome, const std::string& why) {
  nlohmann::json h = {{"target", std::string(req.target().substr(0, req.target().find('?')))},
                      {"targetId", targetId},
                      {"outcome", outcome},
                      {"why", why},
                      {"at", NowText()}};
  std::lock_guard l(state->mu);
  state->handshakes.push_back(h);
}

void Link::OnRequest() {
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
    // This request is still refused, by the copy just taken: a count of 2 refuses it and the next
    // one. A request that is stalled uses up a count too.
    if (refuse && --state->refuseCount <= 0) state->refuse.reset();
    // Holds for one request only, as reading it sets it back to 0.
    stall = std::exchange(state->stallMs, 0);
    auto it = state->keys.find(targetId);
    // Shares ownership, so the key stays valid after the lock is released even if its map entry is
    // replaced.
    if (it != state->keys.end()) key = it->second;
  }
  if (stall > 0) {
    Record("stall", "");
    // The deadline from Start would otherwise end any stall longer than what is left of it. No
    // answer is sent; the timer closes the connection.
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
    // The deadline from Start would cut the open websocket, which has timeouts of its own.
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
  // Keyed by name, so a header sent twice in the same spelling keeps its last value.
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
    // Listed before the upgrade is answered: until then open is false, and it stays false if the
    // accept fails.
    state->links.push_back(shared_from_this());
  }
  Record("accepted", "");
  beast::get_lowest_layer(ws).expires_never();
  // Ten seconds for the upgrade, then no idle limit and no pings from this side, so a silent
  // target stays linked. It has to be set before async_accept to apply to it.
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

}  // namespace nw::cloudsim::signaling_internal
