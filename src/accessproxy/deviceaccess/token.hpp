#pragma once
// Token validation: whether a bearer or proof-of-possession token presented
// to the device-access proxy is genuine (signed by a key of the cloud's key
// sets) and meant for this site, and which operations it grants.
//
//   deviceaccess::JWT v(orgID, serial, cloudEnv, onPremIssuer, tracerProvider);
//   group.Go(ctx, "keys", [&](const Context& c) { v.FetchPublicKeySetRoutine(c, rt, endpoints, probe); });
//   auto ops = v.IsValidOnPremToken(req.Ctx, req.Header.Get("Authorization"));
//   if (!ops) answer 401 (ops.error().Code);
//
// Three kinds: internal tokens (issuer "Dozodiriz", operations from
// "permissions"), on-prem tokens (issuer "dozodiriz-on-prem-<env>",
// audience naming this nodeward, operations in "scope") and bound tokens
// (scheme "DPoP", issuer "dozodiriz", audience of organisation resource
// names, a proof signed with the key of "cnf"."jkt"). Every token must
// carry "exp"; access tokens are signed RS*, PS* or ES*, proofs also EdDSA.
//
// Tokens are verified on a snapshot of the key sets without any lock held:
// a token whose key ID is unknown waits for the one refresh of its set (if
// the rate limit allows one), no other token does. No token or proof text
// ever appears in an error, a log line or a span.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessproxy/deviceaccess/proxy.hpp"
#include "jose/dpop.hpp"
#include "jose/keyset.hpp"
#include "util/clock.hpp"

namespace nw::deviceaccess {

enum class TokenErrorCode : int {
  EmptyToken = 1,
  TokenTooLong = 2,
  MalformedHeader = 4,
  MalformedARN = 5,
  OrgMismatch = 6,
  AudienceMismatch = 7,
  ClaimShape = 8,
  NoOperations = 9,
  ProofRejected = 10,
  Other = 12,
  KeyInvalid = 13,
  KeyType = 14,
  HashUnavailable = 15,
  Malformed = 16,
  Unverifiable = 17,
  SignatureInvalid = 18,
  InvalidAudience = 19,
  Expired = 20,
  UsedBeforeIssued = 21,
  InvalidIssuer = 22,
  NotValidYet = 23,
  InvalidID = 24,
  InvalidClaims = 25,
};

struct TokenError {
  std::string errorStr;
  TokenErrorCode Code = TokenErrorCode::Other;
  const std::string& Error() const { return errorStr; }
};

template <class T>
using TokenResult = expected<T, TokenError>;

// Longest token or proof accepted.
inline constexpr size_t kMaxTokenBytes = 10000;

// The token after the scheme word: code 4 for an empty header or one that
// holds the word other than once, 1 for nothing after it, 2 for more than
// kMaxTokenBytes.
TokenResult<std::string> validateAuthHeader(std::string_view header, std::string_view scheme);

// The issuer of a token, read without verifying anything.
Result<std::string> GetIssuer(std::string_view token);

// The organisation of an organisation resource name: "a:b:ORG" (text before
// the first "/" when the third part holds more than one), or the third part
// of five; it must be a UUID (code 5 otherwise).
TokenResult<std::string> getOrganizationFromARN(std::string_view arn);

// The key sets of the cloud, as the validator uses them.
using KeySets = std::vector<std::shared_ptr<jose::RemoteKeySet>>;

// The header's "kid" looked up among the keys every set holds now (no
// fetch), then in each set in turn with a refresh on a miss.
Result<jose::JWK> OfflineFirstKeySelector(const KeySets& sets, const Context& ctx, const nlohmann::ordered_json& header,
                                          jose::Algorithm alg);

struct JWTOptions {
  // Null: the system's clocks.
  TimeSourcePtr Time;
  // The key sets' periods (tests shorten nothing: they advance the clock).
  jose::RemoteKeySetOptions KeySet;
  // Proofs remembered against replay.
  size_t MaxReplayEntries = 100000;
};

class JWT {
 public:
  JWT(std::string orgID, std::string serial, std::string cloudEnv, std::string onPremIssuer,
      std::shared_ptr<tracing::TracerProvider> tracerProvider, JWTOptions o = {});

  bool KeysLoaded() const;
  void SetKeys(std::shared_ptr<const KeySets> keys);
  std::shared_ptr<const KeySets> Keys() const;

  TokenResult<std::vector<std::string>> IsValidInternalToken(const Context& ctx, std::string_view authHeader) const;
  TokenResult<std::vector<std::string>> IsValidOnPremToken(const Context& ctx, std::string_view authHeader) const;
  // `method` is the request's: the proof must have been made for it.
  TokenResult<std::vector<std::string>> IsValidDpopToken(const Context& ctx, std::string_view authHeader,
                                                         std::string_view proof, std::string_view method) const;

  // Makes the two key sets over `rt` (a key-set round tripper with
  // "keyFetching" spans), fetches each once, stores them (the keys count as
  // loaded from then on, even when a first fetch failed) and keeps them
  // refreshed until ctx ends.
  void FetchPublicKeySetRoutine(const Context& ctx, std::shared_ptr<httpclient::RoundTripper> rt,
                                std::vector<std::string> endpoints, const Tracker& probe);

  const std::string& OnPremIssuer() const { return onPremIssuer_; }

 private:
  struct Verified;
  TokenResult<Verified> verify(const Context& ctx, const std::string& token, std::string_view issuer) const;
  TokenResult<void> validateOrg(const nlohmann::ordered_json& claims) const;
  // What an accepted proof spends: its "jti" (with its key) until its
  // issue time no longer keeps it acceptable.
  struct ProofUse {
    std::string id;
    TimePoint acceptableUntil;
  };
  TokenResult<ProofUse> validateProof(const std::string& proof, std::string_view method, const std::string& token,
                                      const jose::BoundAccessTokenClaims& bound) const;

  const std::string orgID_;
  const std::string serial_;
  const std::string cloudEnv_;
  const std::string onPremIssuer_;
  std::shared_ptr<tracing::TracerProvider> tracerProvider_;
  JWTOptions opts_;
  TimeSourcePtr time_;
  mutable jose::ProofReplayCache replays_;

  mutable std::mutex mu_;
  std::shared_ptr<const KeySets> keys_;
};

// The key-set round tripper: hands the trace context on, and notes the
// device memory and transport errors on the span.
class dependencyRoundTripper : public httpclient::RoundTripper {
 public:
  dependencyRoundTripper(std::shared_ptr<httpclient::RoundTripper> rt, Tracker probe)
      : defaultRoundTripper_(std::move(rt)), memoryTracker_(probe) {}
  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override;

 private:
  std::shared_ptr<httpclient::RoundTripper> defaultRoundTripper_;
  Tracker memoryTracker_;
};

}  // namespace nw::deviceaccess
