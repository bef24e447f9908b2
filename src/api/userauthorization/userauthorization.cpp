#include "api/userauthorization/userauthorization.hpp"

#include <list>
#include <unordered_map>

#include "crypto/digest.hpp"
#include "jose/jwt.hpp"
#include "util/format.hpp"
#include "util/sync.hpp"

namespace nw::userauthorization {

const Error ErrForbidden = Error::Sentinel("forbidden");

Error ForbiddenError(std::string text) { return Error::Wrapping(std::move(text), {ErrForbidden}); }

namespace {

// What a claim prints as in the refusal texts: the value, "<nil>" when
// absent.
std::string ClaimText(const nlohmann::ordered_json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The signature checks that suit the key: RS*/PS* for RSA, the ES* of its
// curve for EC. Nothing else (HMAC, "none", EdDSA) is ever accepted.
Result<std::vector<jose::Algorithm>> AlgorithmsOf(const crypto::PublicKey& key) {
  if (key.Type() != crypto::KeyType::RSA && key.Type() != crypto::KeyType::EC)
    return Err("failed to get pub key of ecdsa or rsa format");
  return jose::AlgorithmsFor(key);
}

// The check of one token with its time claims, for the cache to check
// those again on every later use.
Result<Identity> validate(std::string_view token, const std::string& organizationID, const crypto::Certificate& caCert,
                          const Options& o, jose::RegisteredClaims* times);

// Tokens that passed the check, by the SHA-256 of their text: a client
// sends the same token with every request, and its signature check is the
// dearest part of a request. A hit checks the time claims again, so an
// expiry holds exactly; a refused token is never kept. At most kEntries,
// the least recently used go first.
class TokenCache {
 public:
  static constexpr size_t kEntries = 4096;

  std::optional<Identity> Get(const std::string& key, TimePoint now) {
    MutexLock l(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (!jose::ValidateTimes(it->second.times, {.Now = now})) {
      order_.erase(it->second.pos);
      map_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second.pos);
    return it->second.id;
  }

  void Put(const std::string& key, const Identity& id, const jose::RegisteredClaims& times) {
    MutexLock l(mu_);
    if (map_.count(key)) return;
    if (map_.size() >= kEntries) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    map_.emplace(key, Entry{id, times, order_.begin()});
  }

 private:
  struct Entry {
    Identity id;
    jose::RegisteredClaims times;
    std::list<std::string>::iterator pos;
  };
  Mutex mu_;
  std::list<std::string> order_ NW_GUARDED_BY(mu_);
  std::unordered_map<std::string, Entry> map_ NW_GUARDED_BY(mu_);
};

}  // namespace

Result<Identity> validateToken(std::string_view token, const std::string& organizationID,
                               const crypto::Certificate& caCert, const Options& o) {
  return validate(token, organizationID, caCert, o, nullptr);
}

namespace {

Result<Identity> validate(std::string_view token, const std::string& organizationID, const crypto::Certificate& caCert,
                          const Options& o, jose::RegisteredClaims* times) {
  auto key = caCert.PublicKey();
  if (!key) return Err("failed to get pub key of ecdsa or rsa format");
  auto algs = AlgorithmsOf(*key);
  if (!algs) return Unexpected(algs.error());
  jose::VerifyOptions vo;
  vo.Algorithms = std::move(*algs);
  auto jwt = jose::VerifyJWT(token, *key, vo);
  if (!jwt) return Unexpected(jwt.error());
  // No leeway: "exp" must not have passed, "nbf" must have been reached.
  if (auto t = jose::ValidateTimes(jwt->Registered, {.Now = o.Time->Now()}); !t) return Unexpected(t.error());

  const auto& claims = jwt->Claims;
  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string() || iss->get<std::string>() != kIssuer)
    return Err("token issuer '%v' is incorrect, expected '%s'", ClaimText(claims, "iss"), kIssuer);
  auto org = claims.find("organizationId");
  if (org == claims.end() || !org->is_string() || org->get<std::string>() != organizationID)
    return Err("OrgID mismatch: tried to validate token for orgId %s, but NW is provisioned for org %s",
               ClaimText(claims, "organizationId"), organizationID);
  auto ops = claims.find("operations");
  if (ops == claims.end() || !ops->is_array()) return Err("permission token has no \"operations\" list");
  Identity id;
  for (const auto& op : *ops)
    if (op.is_string()) id.Operations.push_back(op.get<std::string>());
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return Err("sub missing from permission token");
  id.Sub = sub->get<std::string>();
  if (times) *times = jwt->Registered;
  return id;
}

}  // namespace

http::Middleware NewUserAuthorizationMiddleware(std::shared_ptr<const crypto::Certificate> caCert,
                                                std::string organizationID, bool allowUnauthorizedUser, Options o) {
  struct userAuthorizationMiddleware {
    std::shared_ptr<const crypto::Certificate> caCert;
    std::string organizationID;
    bool allowUnauthorizedUser;
    Options o;
    mutable TokenCache cache;
  };
  auto m = std::make_shared<const userAuthorizationMiddleware>(
      std::move(caCert), std::move(organizationID), allowUnauthorizedUser, std::move(o));
  return [m](http::Handler next) -> http::Handler {
    return [m, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // The GraphQL websocket is checked at its init, from its payload. The
      // exact target: "/query?x" or "/query/" are plain requests.
      bool upgrade = r.Method == "GET" && r.Header.Get("Upgrade") == "websocket" && r.Target == "/query";
      if (m->allowUnauthorizedUser || upgrade) {
        next(w, r);
        return;
      }
      auto token = r.Header.Get(kTokenHeader);
      if (!token.empty() && token.size() <= kMaxTokenBytes && m->caCert) {
        std::string key = crypto::SHA256(token);
        auto id = m->cache.Get(key, m->o.Time->Now());
        if (!id) {
          jose::RegisteredClaims times;
          if (auto v = validate(token, m->organizationID, *m->caCert, m->o, &times)) {
            m->cache.Put(key, *v, times);
            id = std::move(*v);
          }
        }
        if (id) {
          SetIdentity(r, *id);
          next(w, r);
          return;
        }
      }
      // Why is neither told nor logged: the caller learns nothing to
      // improve a forgery with, and the token never reaches a log.
      w.WriteHeader(http::StatusUnauthorized);
    };
  };
}

Result<Identity> AuthorizeWebsocketConnection(const nlohmann::json& initPayload, const std::string& organizationID,
                                              const crypto::Certificate& caCert, const Options& o) {
  std::string token;
  if (initPayload.is_object())
    if (auto it = initPayload.find(kTokenHeader); it != initPayload.end() && it->is_string())
      token = it->get<std::string>();
  if (token.empty()) return Err("missing x-vexo-user-permission param in init payload for subscription");
  auto id = validateToken(token, organizationID, caCert, o);
  if (!id) return Err("failed to validate init payload x-vexo-user-permission token for subscription: %w", id.error());
  return id;
}

void SetIdentity(http::Request& r, const Identity& id) {
  r.SetValue(kSubKey, id.Sub);
  r.SetValue(kOperationsKey, id.Operations);
}

const std::string* Sub(const http::Request& r) { return r.ValueAs<std::string>(kSubKey); }

const std::vector<std::string>* Operations(const http::Request& r) {
  return r.ValueAs<std::vector<std::string>>(kOperationsKey);
}

bool CallerIsValidatedAdmin(const Identity& id) {
  for (const auto& op : id.Operations)
    if (op == kAdminOperation) return true;
  return false;
}

bool CallerIsValidatedAdmin(const http::Request& r) {
  auto ops = Operations(r);
  if (!ops) return false;
  return CallerIsValidatedAdmin(Identity{"", *ops});
}

}  // namespace nw::userauthorization
