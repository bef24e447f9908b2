/*
 * Checks callers' Bearer and DPoP tokens and returns the operations they grant. The three IsValid
 * methods share a path: validateAuthHeader takes the token from the header, verify checks
 * signature, times and issuer, and then each applies its own claim checks; the DPoP one adds a
 * proof and a replay check. FetchPublicKeySetRoutine obtains the key sets and publishes them
 * through SetKeys, and verify refuses every token until keys are set. The key pointer is copied
 * out under a mutex, so no lock is held while a token is checked.
 */
#include "accessproxy/deviceaccess/token.hpp"

#include "host/telemetry/http_client.hpp"
#include "host/telemetry/http_server.hpp"
#include "http/url.hpp"
#include "storage/types/uuid.hpp"
#include "util/format.hpp"
#include "util/group.hpp"
#include "util/strings.hpp"

namespace nw::deviceaccess {
namespace {

using jose::Algorithm;

// Access tokens: RSA, RSA-PSS and ECDSA; never "none", HMAC or EdDSA.
const std::vector<Algorithm> kAccessAlgorithms = {Algorithm::RS256, Algorithm::RS384, Algorithm::RS512,
                                                  Algorithm::PS256, Algorithm::PS384, Algorithm::PS512,
                                                  Algorithm::ES256, Algorithm::ES384, Algorithm::ES512};

TokenError E(TokenErrorCode c, std::string text) { return TokenError{std::move(text), c}; }
unexpected<TokenError> Fail(TokenErrorCode c, std::string text) { return unexpected<TokenError>(E(c, std::move(text))); }

// Text made only of white space gives "". The cast to unsigned char is required, as std::isspace
// is undefined for negative char values.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The verifier's failures by kind, the way callers tell them apart.
TokenError FromVerifier(const Error& err) {
  // The kinds are tested in order and the first that fits decides the code, so a new kind that
  // overlaps an existing one has to go in front of it.
  if (err.Is(jose::ErrSignature)) return E(TokenErrorCode::SignatureInvalid, "token signature is invalid: " + err.Message());
  if (err.Is(jose::ErrMalformed) || err.Is(jose::ErrCritical))
    return E(TokenErrorCode::Malformed, "token is malformed: " + err.Message());
  if (err.Is(jose::ErrAlgorithm)) return E(TokenErrorCode::Unverifiable, "token is unverifiable: " + err.Message());
  // OfflineFirstKeySelector wraps this kind into its own failures, which brings a missing or
  // unusable kid to this branch.
  if (err.Is(jose::ErrKeyNotFound)) return E(TokenErrorCode::Unverifiable, "token is unverifiable: error while executing keyfunc: " + err.Message());
  if (err.Is(jose::ErrTokenExpired)) return E(TokenErrorCode::Expired, "token has invalid claims: token is expired");
  if (err.Is(jose::ErrTokenNotValidYet)) return E(TokenErrorCode::NotValidYet, "token has invalid claims: token is not valid yet");
  if (err.Is(jose::ErrTokenUsedBeforeIssued))
    return E(TokenErrorCode::UsedBeforeIssued, "token has invalid claims: token used before issued");
  if (err.Is(jose::ErrTokenMissingExpiry))
    return E(TokenErrorCode::InvalidClaims, "token has invalid claims: token is missing required claim: exp claim is required");
  return E(TokenErrorCode::Other, err.Message());
}

// A claim that must be a list of texts (absent: empty).
TokenResult<std::vector<std::string>> StringList(const nlohmann::ordered_json& claims, const char* name, const char* what) {
  std::vector<std::string> out;
  auto it = claims.find(name);
  // Absent and null look the same to the caller, who must judge an empty list itself. A lone text
  // is refused below, not read as a list of one.
  if (it == claims.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(TokenErrorCode::ClaimShape, Sprintf("unable to unmarshal %s claims: %s is not a list", what, name));
  for (const auto& v : *it) {
    // One wrong element fails the whole claim; no partial list is returned.
    if (!v.is_string())
      return Fail(TokenErrorCode::ClaimShape, Sprintf("unable to unmarshal %s claims: %s holds a value that is not a text", what, name));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A member of an object, its name matched without regard to case.
const nlohmann::ordered_json* MemberNoCase(const nlohmann::ordered_json& o, std::string_view name) {
  // Members are visited in document order and the first fit is returned, so of "operations" and
  // "Operations" the earlier one counts. The pointer leads into o and is valid only as long as o
  // is.
  for (auto it = o.begin(); it != o.end(); ++it)
    if (ToLower(it.key()) == ToLower(name)) return &*it;
  return nullptr;
}

}  // namespace

// Made only at the end of verify, so holding one means that signature, times and issuer have
// passed. The organisation and the other claims are still to be checked by the caller.
struct JWT::Verified {
  jose::JWT Token;
};

TokenResult<std::string> validateAuthHeader(std::string_view header, std::string_view scheme) {
  if (header.empty()) return Fail(TokenErrorCode::MalformedHeader, "empty auth header");
  // The scheme must occur exactly once: "Bearer abc " gives "abc", while "Bearer a Bearer b" is
  // malformed. The match is case-sensitive.
  size_t first = header.find(scheme);
  if (first == std::string_view::npos || header.find(scheme, first + scheme.size()) != std::string_view::npos)
    return Fail(TokenErrorCode::MalformedHeader, "malformed auth header");
  std::string token = Trim(header.substr(first + scheme.size()));
  if (token.empty()) return Fail(TokenErrorCode::EmptyToken, "empty token");
  // Measured after trimming, so surrounding spaces do not count, and a token of exactly
  // kMaxTokenBytes is accepted.
  if (token.size() > kMaxTokenBytes) return Fail(TokenErrorCode::TokenTooLong, "token too long");
  return token;
}

// Reads the issuer without checking the signature, so the result is only what the token says about
// itself. It can help to choose a validation method, which then compares the issuer again in
// verify. A token without an issuer gives "", not an error.
Result<std::string> GetIssuer(std::string_view token) {
  auto jws = jose::ParseCompact(token, {.MaxSize = kMaxTokenBytes});
  if (!jws) return Err("token is malformed: %w", jws.error());
  auto jwt = jose::ParseClaims(std::move(*jws));
  if (!jwt) return Err("token is malformed: %w", jwt.error());
  return jwt->Registered.Issuer.value_or("");
}

// The organisation is the third part in both accepted shapes: "a:b:ORG" and "a:b:ORG:c:d". Other
// part counts are refused. The text is returned as given, so the later comparison with orgID_
// depends on its spelling, including case.
TokenResult<std::string> getOrganizationFromARN(std::string_view arn) {
  if (arn.empty()) return Fail(TokenErrorCode::MalformedARN, "malformedARN: Empty IAM ID");
  auto parts = Split(arn, ":");
  std::string org;
  if (parts.size() == 3) {
    const std::string& third = parts[2];
    // Only two or more slashes cause a cut: "ORG/x/y" gives "ORG", while "ORG/x" is kept whole and
    // goes to the UUID parse as it stands.
    size_t slashes = std::count(third.begin(), third.end(), '/');
    org = slashes > 1 ? third.substr(0, third.find('/')) : third;
  } else if (parts.size() == 5) {
    org = parts[2];
  } else {
    return Fail(TokenErrorCode::MalformedARN, Sprintf("malformedARN: organization ID error: %s", arn));
  }
  if (auto u = types::UUID::Parse(org); !u) return Fail(TokenErrorCode::MalformedARN, Sprintf("malformedARN: organization ID error: %v", u.error()));
  return org;
}

Result<jose::JWK> OfflineFirstKeySelector(const KeySets& sets, const Context& ctx, const nlohmann::ordered_json& header,
                                          Algorithm alg) {
  auto kidIt = header.find("kid");
  if (kidIt == header.end()) return Err("%w: could not find kid in JWT header", jose::ErrKeyNotFound);
  if (!kidIt->is_string()) return Err("%w: could not convert kid in JWT header to string", jose::ErrKeyNotFound);
  const std::string& kid = kidIt->get_ref<const std::string&>();
  // Every set is asked through Find before Lookup is tried on the first, so a key that the second
  // set already holds is used without a Lookup in the first.
  for (const auto& s : sets)
    if (auto k = s->Find(kid, alg)) return *k;
  // Sets are tried in order until one has the key. If all fail, only the last set's error is
  // reported; the text after the loop is reached only when there are no sets.
  std::optional<Error> last;
  for (const auto& s : sets) {
    auto k = s->Lookup(ctx, kid, alg);
    if (k) return k;
    last = k.error();
  }
  if (last) return Unexpected(*last);
  return Err("%w: no key sets", jose::ErrKeyNotFound);
}

// time_ and replays_ read opts_, not the moved-from parameter o. Members are initialised in
// declaration order, so opts_ must stay declared ahead of both.
JWT::JWT(std::string orgID, std::string serial, std::string cloudEnv, std::string onPremIssuer,
         std::shared_ptr<tracing::TracerProvider> tracerProvider, JWTOptions o)
    : orgID_(std::move(orgID)), serial_(std::move(serial)), cloudEnv_(std::move(cloudEnv)),
      onPremIssuer_(std::move(onPremIssuer)), tracerProvider_(std::move(tracerProvider)), opts_(std::move(o)),
      time_(opts_.Time ? opts_.Time : SystemTime()), replays_(opts_.MaxReplayEntries) {}

// True once SetKeys has been given a pointer. It does not say that a key was fetched, since the
// routine publishes its sets even when their first fetch failed.
bool JWT::KeysLoaded() const {
  std::lock_guard l(mu_);
  return keys_ != nullptr;
}

void JWT::SetKeys(std::shared_ptr<const KeySets> keys) {
  std::lock_guard l(mu_);
  keys_ = std::move(keys);
}

// Hands out a shared copy, so a validation under way keeps its sets alive and unchanged in number
// when SetKeys puts others in place.
std::shared_ptr<const KeySets> JWT::Keys() const {
  std::lock_guard l(mu_);
  return keys_;
}

TokenResult<JWT::Verified> JWT::verify(const Context& ctx, const std::string& token, std::string_view issuer) const {
  auto keys = Keys();
  if (!keys) return Fail(TokenErrorCode::Unverifiable, "token is unverifiable: keys are not loaded");
  auto jws = jose::ParseCompact(token, {.MaxSize = kMaxTokenBytes});
  if (!jws) return unexpected<TokenError>(FromVerifier(jws.error()));
  auto alg = jose::AlgorithmFromName(jws->Alg());
  // The algorithm name comes from the token itself, so it is held against the fixed list before a
  // key is looked up. From here on *alg is the only algorithm that the key and the signature are
  // checked with.
  if (!alg || std::find(kAccessAlgorithms.begin(), kAccessAlgorithms.end(), *alg) == kAccessAlgorithms.end())
    return Fail(TokenErrorCode::Unverifiable, Sprintf("token is unverifiable: signing method %q is not allowed", jws->Alg()));
  auto key = OfflineFirstKeySelector(*keys, ctx, jws->Header, *alg);
  if (!key) return unexpected<TokenError>(FromVerifier(key.error()));
  // Checked apart from the signature so that a key of the wrong type gets the code KeyType instead
  // of SignatureInvalid.
  if (auto fits = jose::CheckKeyFits(*alg, key->Public); !fits)
    return Fail(TokenErrorCode::KeyType, "key is of invalid type: " + fits.error().Message());
  if (auto ok = jose::VerifySignature(*jws, key->Public, {.Algorithms = {*alg}, .Parse = {}}); !ok)
    return unexpected<TokenError>(FromVerifier(ok.error()));
  // Claims are parsed only after the signature holds. This consumes jws, so nothing below may use
  // it.
  auto jwt = jose::ParseClaims(std::move(*jws));
  if (!jwt) return unexpected<TokenError>(FromVerifier(jwt.error()));
  // "exp" required, "nbf" when present, no leeway; "iat" is not a check.
  jose::RegisteredClaims times = jwt->Registered;
  // Cleared in a copy: the time check then sees no issue time, while the returned token keeps its
  // own.
  times.IssuedAt.reset();
  if (auto ok = jose::ValidateTimes(times, {.Now = time_->Now(), .RequireExpiry = true}); !ok)
    return unexpected<TokenError>(FromVerifier(ok.error()));
  if (!jwt->Registered.Issuer)
    return Fail(TokenErrorCode::InvalidClaims, "token has invalid claims: token is missing required claim: iss claim is required");
  // An exact, case-sensitive comparison. The issuer passed in has to be spelt as the tokens carry
  // it.
  if (*jwt->Registered.Issuer != issuer) return Fail(TokenErrorCode::InvalidIssuer, "token has invalid claims: token has invalid issuer");
  return Verified{std::move(*jwt)};
}

TokenResult<void> JWT::validateOrg(const nlohmann::ordered_json& claims) const {
  auto it = claims.find("organizationId");
  if (it == claims.end() || !it->is_string() || it->get<std::string>() != orgID_) {
    // Used only for the message: an absent claim shows as empty, and a value that is not a text is
    // shown as JSON.
    std::string given = it == claims.end() ? "" : it->is_string() ? it->get<std::string>() : it->dump();
    return Fail(TokenErrorCode::OrgMismatch,
                Sprintf("orgID mismatch: tried to validate token for orgId %v, but is provisioned for org %s", given, orgID_));
  }
  return {};
}

TokenResult<std::vector<std::string>> JWT::IsValidInternalToken(const Context& ctx, std::string_view authHeader) const {
  auto token = validateAuthHeader(authHeader, "Bearer");
  if (!token) return unexpected<TokenError>(token.error());
  auto v = verify(ctx, *token, "Dozodiriz");
  if (!v) return unexpected<TokenError>(v.error());
  const auto& claims = v->Token.Claims;
  if (auto ok = validateOrg(claims); !ok) return unexpected<TokenError>(ok.error());
  // Operations of all permissions go into one list, in order and with duplicates kept:
  // [{"Operations":["x","y"]},{"operations":["z"]}] gives x, y, z. Which permission an operation
  // came from is lost.
  std::vector<std::string> ops;
  if (auto it = claims.find("permissions"); it != claims.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TokenErrorCode::ClaimShape, "unable to unmarshal permission claims: permissions is not a list");
    for (const auto& p : *it) {
      if (!p.is_object()) return Fail(TokenErrorCode::ClaimShape, "unable to unmarshal permission claims: a permission is not an object");
      // The ID is checked for its shape only and its value is not used, yet a number here refuses
      // the whole token.
      if (const auto* id = MemberNoCase(p, "ID"); id && !id->is_string() && !id->is_null())
        return Fail(TokenErrorCode::ClaimShape, "unable to unmarshal permission claims: ID is not a text");
      const auto* list = MemberNoCase(p, "Operations");
      // A permission without operations is skipped, not refused. The token fails further down only
      // if no permission brought an operation.
      if (!list || list->is_null()) continue;
      if (!list->is_array()) return Fail(TokenErrorCode::ClaimShape, "unable to unmarshal permission claims: Operations is not a list");
      for (const auto& op : *list) {
        if (!op.is_string()) return Fail(TokenErrorCode::ClaimShape, "unable to unmarshal permission claims: an operation is not a text");
        ops.push_back(op.get<std::string>());
      }
    }
  }
  if (ops.empty()) return Fail(TokenErrorCode::NoOperations, "the token does not contain any operation");
  return ops;
}

TokenResult<std::vector<std::string>> JWT::IsValidOnPremToken(const Context& ctx, std::string_view authHeader) const {
  auto token = validateAuthHeader(authHeader, "Bearer");
  if (!token) return unexpected<TokenError>(token.error());
  auto v = verify(ctx, *token, onPremIssuer_);
  if (!v) return unexpected<TokenError>(v.error());
  const auto& claims = v->Token.Claims;
  if (auto ok = validateOrg(claims); !ok) return unexpected<TokenError>(ok.error());
  auto aud = StringList(claims, "aud", "audience");
  if (!aud) return unexpected<TokenError>(aud.error());
  // Catches an explicit null, which StringList has passed as empty; other wrong shapes were
  // refused there. An absent aud goes on to the serial check and fails as AudienceMismatch. The
  // contains test must come first, because a const JSON object may not be indexed by a missing
  // key.
  if (claims.contains("aud") && !claims["aud"].is_array())
    return Fail(TokenErrorCode::ClaimShape, "unable to unmarshal audience claims: aud is not a list");
  if (std::find(aud->begin(), aud->end(), serial_) == aud->end())
    return Fail(TokenErrorCode::AudienceMismatch, Sprintf("audience does not contain device serial: %v", *aud));
  auto scope = StringList(claims, "scope", "scope");
  if (!scope) return unexpected<TokenError>(scope.error());
  if (scope->empty()) return Fail(TokenErrorCode::NoOperations, "the token does not contain any operation");
  return *scope;
}

TokenResult<JWT::ProofUse> JWT::validateProof(const std::string& proof, std::string_view method, const std::string& token,
                                              const jose::BoundAccessTokenClaims& bound) const {
  // "htu" read without verifying anything: the proxy cannot know the
  // external URL the caller signed, so the proof's own is compared.
  auto parts = Split(proof, ".");
  if (parts.size() != 3) return Fail(TokenErrorCode::ProofRejected, Sprintf("invalid proof jwt, has %d parts", parts.size()));
  auto body = Base64URLDecode(parts[1]);
  if (!body) return Fail(TokenErrorCode::ProofRejected, Sprintf("error decoding proof body: %v", body.error()));
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value and is
  // refused on the next line.
  auto j = nlohmann::ordered_json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(TokenErrorCode::ProofRejected, "error unmarshal proof body: not a JSON object");
  // Both members are proved to be texts here, so the get on "htu" below cannot throw.
  for (const char* name : {"htu", "htm"}) {
    auto it = j.find(name);
    if (it == j.end()) return Fail(TokenErrorCode::ProofRejected, Sprintf("error getting %s from proof: error getting value from map", name));
    if (!it->is_string())
      return Fail(TokenErrorCode::ProofRejected, Sprintf("error getting %s from proof: error converting map value to string", name));
  }
  std::string htu = j["htu"].get<std::string>();
  if (auto u = http::ParseURL(htu); !u) return Fail(TokenErrorCode::ProofRejected, Sprintf("error parsing htu: %v", u.error()));
  // The proof must have been made for this request's method.
  jose::ProofParseOptions po;
  po.Now = time_->Now();
  // Lets a proof be dated up to an hour ahead of this clock, for callers whose own clock runs
  // fast.
  po.FutureTolerance = std::chrono::hours(1);
  po.MaxSize = kMaxTokenBytes;
  auto p = jose::ParseProof(proof, method, htu, po);
  if (!p) return Fail(TokenErrorCode::ProofRejected, Sprintf("dpop parsing error: %v", p.error()));
  std::string hash = jose::AccessTokenHash(token);
  // A SHA-256 digest in base64url has 43 characters, or 44 with its "=", so a proof may carry
  // either form. When both attempts fail, the error of the second is reported.
  if (auto ok = p->Validate(hash, bound); !ok) {
    // The padded form of the same digest is accepted as well.
    if (auto again = p->Validate(hash + "=", bound); !again)
      return Fail(TokenErrorCode::ProofRejected, Sprintf("dpop proof validation error: %v", again.error()));
  }
  // The replay key joins the proof's ID with its key's hash, so equal IDs under different keys do
  // not clash. The limit counts from the issue time, not from now: a proof dated 30 minutes ahead
  // is remembered for 35 minutes.
  return ProofUse{*p->Claims.Registered.ID + "\n" + p->HashedPublicKey, *p->Claims.Registered.IssuedAt + std::chrono::minutes(5)};
}

TokenResult<std::vector<std::string>> JWT::IsValidDpopToken(const Context& ctx, std::string_view authHeader,
                                                            std::string_view proof, std::string_view method) const {
  auto token = validateAuthHeader(authHeader, "DPoP");
  if (!token) return unexpected<TokenError>(token.error());
  if (proof.empty()) return Fail(TokenErrorCode::EmptyToken, "empty proof header");
  if (proof.size() > kMaxTokenBytes) return Fail(TokenErrorCode::TokenTooLong, "token proof too long");
  auto v = verify(ctx, *token, "dozodiriz");
  if (!v) return unexpected<TokenError>(v.error());
  const auto& claims = v->Token.Claims;
  auto bound = jose::BoundAccessTokenClaims::FromJSON(claims);
  if (!bound) return unexpected<TokenError>(FromVerifier(bound.error()));
  if (auto ok = bound->Validate(); !ok)
    return Fail(TokenErrorCode::InvalidClaims, "token has invalid claims: " + ok.error().Message());
  auto scope = StringList(claims, "scope", "scope");
  if (!scope) return unexpected<TokenError>(scope.error());

  // The outcome of the audience loop is kept back until the proof has been checked, so a bad proof
  // is reported ahead of a wrong organisation.
  std::optional<TokenError> orgFailure;
  bool matched = false;
  // Stops at the first match or the first malformed entry, so order matters: a malformed entry
  // ahead of the right one refuses the token, while one after it is not looked at. No audience at
  // all ends as OrgMismatch.
  for (const auto& entry : bound->Registered.Audience.value_or(std::vector<std::string>{})) {
    auto org = getOrganizationFromARN(entry);
    if (!org) {
      orgFailure = org.error();
      break;
    }
    if (*org == orgID_) {
      matched = true;
      break;
    }
  }
  auto use = validateProof(std::string(proof), method, *token, *bound);
  if (!use) return unexpected<TokenError>(use.error());
  if (orgFailure) return unexpected<TokenError>(*orgFailure);
  if (!matched) return Fail(TokenErrorCode::OrgMismatch, "organization ID does not match the device");
  if (scope->empty()) return Fail(TokenErrorCode::NoOperations, "token does not contain any operation");
  // A proof is good for one request: refused when seen before while its
  // issue time still keeps it acceptable. Only a request that passes
  // spends it.
  if (auto ok = replays_.Check(use->id, use->acceptableUntil, time_->Now()); !ok)
    return Fail(TokenErrorCode::ProofRejected, Sprintf("dpop proof validation error: %v", ok.error()));
  return *scope;
}

// Passes the answer or the failure on unchanged and only adds tracing. The trace context has to be
// put into the request before it is sent.
Result<httpclient::Response> dependencyRoundTripper::RoundTrip(httpclient::Request& req) {
  telemetry::InjectTraceContext(req);
  auto resp = defaultRoundTripper_->RoundTrip(req);
  if (auto span = telemetry::CurrentSpan(req); span && span->IsRecording()) {
    // Recorded for successful and failed requests alike; -1 stands for a memory reading that could
    // not be had.
    span->SetAttribute(tracing::Int("vexo.device.availablememoryMB", memoryTracker_.GetDeviceMemoryMB().value_or(-1)));
    if (!resp) span->SetAttribute(tracing::String("jwks.error", RedactURL(resp.error().Message())));
  }
  return resp;
}

// Fetches once from every endpoint, publishes the sets, then keeps them refreshed until ctx ends.
// It blocks for all that time, so it needs a thread of its own.
void JWT::FetchPublicKeySetRoutine(const Context& ctx, std::shared_ptr<httpclient::RoundTripper> rt,
                                   std::vector<std::string> endpoints, const Tracker& probe) {
  if (!rt) rt = httpclient::MustNewCurlTransport({});
  auto client = telemetry::InstrumentTransport(std::make_shared<dependencyRoundTripper>(std::move(rt), probe), tracerProvider_,
                                               "keyFetching");
  // The limit for parsing a key set also bounds how much of the answer's body is read.
  size_t maxSize = opts_.KeySet.Parse.MaxSize;
  // Captures client and maxSize by value, because the key sets keep this function and may outlive
  // the routine's locals.
  jose::KeySetFetch fetch = [client, maxSize](const Context& c, const std::string& url) -> Result<std::string> {
    httpclient::Request req;
    req.URL = url;
    req.Ctx = c;
    auto resp = client->RoundTrip(req);
    if (!resp) return Unexpected(resp.error());
    // Anything but 200 is a failure, redirects included. The body is closed here because it will
    // not be read.
    if (resp->StatusCode != 200) {
      resp->Body->Close();
      return Err("key set answered %d", resp->StatusCode);
    }
    return resp->Body->ReadAll(maxSize);
  };
  // Works on a copy, so opts_ stays as configured. The clock is replaced with the one verify uses,
  // and OnError with a log line whose URLs are redacted.
  auto o = opts_.KeySet;
  o.Time = time_;
  o.OnError = [](const Error& err) { deviceaccess::Warnf("There was an error with the jwt.Keyfunc: %v", RedactURL(err.Message())); };
  auto sets = std::make_shared<KeySets>();
  for (const auto& e : endpoints) sets->push_back(std::make_shared<jose::RemoteKeySet>(e, fetch, o));
  // The first fetch of each; a failure leaves that set empty until a
  // later refresh.
  Group first;
  for (const auto& s : *sets)
    if (auto g = first.Go(ctx, "kel-keyset-first", [s](const Context& c) { (void)s->Refresh(c); }); !g)
      deviceaccess::Errorf("error getting multiple jwks: %v", g.error());
  first.Wait();
  // Published after the first round has ended, so a validation does not meet sets that are still
  // waiting for their first fetch. Sets whose fetch failed are published too.
  SetKeys(sets);
  Group loops;
  for (const auto& s : *sets)
    if (auto g = loops.Go(ctx, "kel-keyset", [s](const Context& c) { s->Run(c); }); !g)
      deviceaccess::Errorf("error getting multiple jwks: %v", g.error());
  // Holds the routine here while the refresh loops run; they are stopped before it returns.
  ctx.Wait();
  (void)loops.Stop();
}

}  // namespace nw::deviceaccess
