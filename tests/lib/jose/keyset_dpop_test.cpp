// Remote key sets (refresh on an unknown key ID, the rate limit, the
// periodic refresh, single flight, failures keeping the keys) on the fake
// clock, and proof-of-possession proofs: the checks in order, thumbprints
// against RFC vectors, binding to a token, the replay cache.

#include <atomic>
#include <functional>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/digest.hpp"
#include "jose/dpop.hpp"
#include "jose/keyset.hpp"
#include "support/fake_time.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace jose = nw::jose;
using jose::Algorithm;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The cast drops the fraction of a second, so an "iat" made from it can be up to a second earlier
// than the time passed in.
int64_t UnixSeconds(nw::TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The key is made on the first call and kept for the whole run, so the tests may hold its address
// in key lists and signer tables. Initialisation of a local static is thread-safe in C++.
const nw::crypto::PrivateKey& P256() {
  static auto k = *nw::crypto::GenerateEC(nw::crypto::Curve::P256);
  return k;
}
// Shared for the same reason, and because generating an RSA key is slow. 2048 bits is the least
// that jose::Sign accepts, so the size cannot be lowered to save time.
const nw::crypto::PrivateKey& RSAKey() {
  static auto k = *nw::crypto::GenerateRSA(2048);
  return k;
}

// Turns pairs of key ID and private key into the text of a key set, writing only the public
// halves. The pointers are borrowed for the call. A non-empty extra becomes the "use" member of
// each key.
std::string SetText(const std::vector<std::pair<std::string, const nw::crypto::PrivateKey*>>& keys,
                    const std::string& extra = "") {
  // The explicit array keeps "keys" a JSON list even when no keys are given.
  ordered_json set = {{"keys", ordered_json::array()}};
  for (const auto& [kid, k] : keys) {
    auto jwk = jose::JWKFromPublicKey(k->Public(), kid);
    auto j = jwk->PublicJSON();
    if (!extra.empty()) j["use"] = extra;
    set["keys"].push_back(j);
  }
  return set.dump();
}

// A key-set endpoint in memory: its body, its fetch count, and a gate that
// holds fetches until opened.
struct FakeEndpoint {
  // Guards body, fail, gated and waiting, which the test thread changes while a fetch may be
  // running on another. The fetch counter is atomic instead, so tests can read it without the
  // lock.
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  bool fail = false;
  bool gated = false;
  // Counts fetches that have come in and not yet passed the gate. A test can wait on it to be sure
  // that a fetch is really in flight.
  int waiting = 0;
  std::atomic<int> fetches{0};

  // The returned function keeps a pointer to this object, so the endpoint must outlive the sets
  // made with it. In the fixture it does: ep is a member, while the sets are locals of the test
  // bodies.
  jose::KeySetFetch Fetch() {
    return [this](const nw::Context& ctx, const std::string&) -> nw::Result<std::string> {
      std::unique_lock l(mu);
      ++waiting;
      // Wakes a test that waits for the waiting count to change; without it
      // ConcurrentMissesShareOneFetch could sleep on after the fetch has arrived.
      cv.notify_all();
      // Waiting releases the mutex, so a test can still take it to open the gate. With the gate
      // open the condition holds at once and the fetch goes straight through.
      cv.wait(l, [&] { return !gated || ctx.Done(); });
      --waiting;
      // Counted after the gate and before the outcome is decided, so failed and cancelled fetches
      // count as well, but one still held at the gate does not.
      ++fetches;
      if (ctx.Done()) return nw::Err("fetch cancelled");
      if (fail) return nw::Err("key set answered 500");
      return body;
    };
  }
  void Set(std::string b) {
    std::lock_guard l(mu);
    body = std::move(b);
  }
};

// Runs a set's loop on a thread until the end of the scope.
struct Running {
  explicit Running(std::shared_ptr<jose::RemoteKeySet> s) {
    auto [c, cancel] = nw::WithCancel(nw::Context::Background());
    stop = cancel;
    // The thread holds its own shared pointer, so the set lives as long as its loop. The context
    // is copied under a new name in the capture because it comes from a structured binding.
    t = std::thread([s, c = c] { s->Run(c); });
  }
  // The order matters: Run goes on until its context is cancelled, so joining first would wait
  // forever, and destroying a thread that was not joined ends the program.
  ~Running() {
    stop();
    t.join();
  }
  nw::CancelFunc stop;
  std::thread t;
};

// Polls in real time, up to 2000 tries a millisecond apart, so about two seconds or more. The fake
// clock decides when work is due, but the set's loop is a real thread and needs real time to do
// it. The last call gives the condition one more chance after the final sleep.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

class KeySets : public ::testing::Test {
 protected:
  // Gives each set the fixture's clock and endpoint. The error callback may come from the loop
  // thread, hence the atomic counter. The URL is never contacted, as the fake fetch ignores it.
  std::shared_ptr<jose::RemoteKeySet> Make() {
    jose::RemoteKeySetOptions o;
    o.Time = clock;
    o.OnError = [this](const nw::Error&) { ++errors; };
    return std::make_shared<jose::RemoteKeySet>("https://authorizer.test/jwks", ep.Fetch(), o);
  }
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  FakeEndpoint ep;
  std::atomic<int> errors{0};
};

}  // namespace

TEST_F(KeySets, UnknownKidRefreshesOnceThenRateLimitDefersToRun) {
  ep.Set(SetText({{"a", &RSAKey()}}));
  auto set = Make();
  ASSERT_TRUE(set->Refresh());
  ASSERT_TRUE(set->Find("a", Algorithm::RS256));
  EXPECT_FALSE(set->Find("a", Algorithm::ES256)) << "an RSA key never serves ES256";

  // A kid added later: the first miss after the rate limit refreshes and finds it.
  ep.Set(SetText({{"a", &RSAKey()}, {"b", &P256()}}));
  // One second more than the 30-second limit, so the next miss may fetch within the Lookup call
  // itself. That is the second fetch after the explicit Refresh.
  clock->Advance(31s);
  auto b = set->Lookup(nw::Context::Background(), "b", Algorithm::ES256);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(ep.fetches, 2);

  // Within 30 s of that fetch a miss fails at once; one refresh follows
  // when the limit has passed, made by the set's loop.
  ep.Set(SetText({{"a", &RSAKey()}, {"b", &P256()}, {"c", &P256()}}));
  // The clock has not moved since the second fetch, so no fetch is allowed now and the caller gets
  // an error instead of being held up.
  auto miss = set->Lookup(nw::Context::Background(), "c", Algorithm::ES256);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(jose::ErrKeyNotFound));
  EXPECT_FALSE(set->Lookup(nw::Context::Background(), "c", Algorithm::ES256)) << "still inside the limit";
  EXPECT_EQ(ep.fetches, 2);

  // Both misses happened before the loop was started, so the set has to remember that a refresh is
  // owed for Run to pick it up.
  Running run(set);
  // The clock may be moved only once the loop has set its timers. Advancing earlier would start
  // the 30 seconds from the later time, and the refresh would not come due.
  ASSERT_TRUE(clock->WaitForTimers(2));  // the periodic and the deferred timer
  clock->Advance(30s);
  // Find only looks at the loaded keys. Polling it many times therefore does not disturb the fetch
  // count checked next.
  EXPECT_TRUE(Eventually([&] { return set->Find("c", Algorithm::ES256).has_value(); }));
  EXPECT_EQ(ep.fetches, 3) << "two misses, one deferred refresh";
}

TEST_F(KeySets, PeriodicRefreshAndFailuresKeepTheKeys) {
  ep.Set(SetText({{"a", &RSAKey()}}));
  auto set = Make();
  Running run(set);  // no fetch yet: the first is due at once
  ASSERT_TRUE(Eventually([&] { return set->Fetches() == 1; }));
  ASSERT_TRUE(set->Find("a", Algorithm::RS256));

  struct Case {
    const char* name;
    bool fail;
    std::string body;
  };
  // The three bad answers come one after another with no good one between them, so key "a" has to
  // survive three failed refreshes in a row from the single fetch at the start.
  for (const Case& c : {Case{"500", true, ""}, Case{"not JSON", false, "<html>"}, Case{"no keys member", false, "{}"}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(ep.mu);
      ep.fail = c.fail;
      ep.body = c.body;
    }
    uint64_t before = set->Fetches();
    int errorsBefore = errors;
    // Makes sure the loop has set its timer for the next round before time is moved; otherwise the
    // 24 hours would pass unnoticed.
    ASSERT_TRUE(clock->WaitForTimers(1));
    clock->Advance(24h);
    // Both counters are polled together because the fetch and the error report happen at different
    // moments on the loop thread. Each failure must add exactly one to both, so failed fetches are
    // included in Fetches.
    EXPECT_TRUE(Eventually([&] { return set->Fetches() == before + 1 && errors == errorsBefore + 1; }));
    EXPECT_TRUE(set->Find("a", Algorithm::RS256)) << "the old keys stay";
  }
}

TEST_F(KeySets, ConcurrentMissesShareOneFetch) {
  ep.Set(SetText({}));
  auto set = Make();
  // Replaced before anything was fetched, so the one fetch that follows already delivers "k".
  ep.Set(SetText({{"k", &P256()}}));
  {
    std::lock_guard l(ep.mu);
    ep.gated = true;
  }
  std::vector<std::future<bool>> lookups;
  for (int i = 0; i < 8; ++i)
    lookups.push_back(std::async(std::launch::async, [&] { return bool(set->Lookup(nw::Context::Background(), "k", Algorithm::ES256)); }));
  {
    std::unique_lock l(ep.mu);
    // Holds the test until one lookup has reached the endpoint and is stopped at the gate. From
    // here on the flight is open for the other lookups to join.
    ep.cv.wait(l, [&] { return ep.waiting == 1; });
  }
  // A reader of a known key never waits for the fetch in flight.
  EXPECT_FALSE(set->Find("k", Algorithm::ES256));
  // This only makes sharing likely. A lookup that starts after the gate opens can find "k" already
  // loaded, so a late thread does not add a fetch.
  std::this_thread::sleep_for(20ms);  // let the others join the flight
  {
    std::lock_guard l(ep.mu);
    ep.gated = false;
    ep.cv.notify_all();
  }
  // Each get blocks until its lookup has returned, so the gate must be open by now. Reading the
  // fetch count afterwards is then final.
  for (auto& f : lookups) EXPECT_TRUE(f.get());
  EXPECT_EQ(ep.fetches, 1);
}

TEST_F(KeySets, KeysOfAnotherUseOrAlgorithmAreNeverHandedOut) {
  ordered_json set = {{"keys", ordered_json::array()}};
  auto enc = jose::JWKFromPublicKey(RSAKey().Public(), "enc")->PublicJSON();
  // Both RSA entries hold the same key and differ only in their metadata, so what is refused below
  // is refused for "use" or "alg" and not for the key type.
  enc["use"] = "enc";
  auto ps = jose::JWKFromPublicKey(RSAKey().Public(), "ps")->PublicJSON();
  ps["alg"] = "PS256";
  set["keys"].push_back(enc);
  set["keys"].push_back(ps);
  set["keys"].push_back(ordered_json{{"kty", "oct"}, {"kid", "sym"}, {"k", "c2VjcmV0"}});
  ep.Set(set.dump());
  auto s = Make();
  ASSERT_TRUE(s->Refresh());
  EXPECT_EQ(s->Snapshot()->Skipped, 1u) << "unknown kty skipped";
  EXPECT_FALSE(s->Find("enc", Algorithm::RS256));
  EXPECT_FALSE(s->Find("ps", Algorithm::RS256));
  EXPECT_TRUE(s->Find("ps", Algorithm::PS256));
}

// --- proofs ------------------------------------------------------------------------

namespace {

// The defaults describe a proof that is accepted, and each test case changes one thing. A new
// field should therefore default to the accepted value.
struct ProofSpec {
  std::string typ = "dpop+jwt";
  std::string htm = "GET";
  std::string htu = "http://127.0.0.1:4144/vexo-cgi/param.cgi";
  // Added to the test's current time to give "iat": negative for a proof from the past, positive
  // for one from the future.
  nw::Nanos iatOffset{0};
  bool jti = true, iat = true;
  std::string ath;
};

std::string MakeProof(const nw::crypto::PrivateKey& key, Algorithm alg, nw::TimePoint now, const ProofSpec& s) {
  auto jwk = jose::JWKFromPublicKey(key.Public())->PublicJSON();
  ordered_json header = {{"typ", s.typ}, {"jwk", jwk}};
  // These two claims are always written. The "no htm" case therefore sends an empty text rather
  // than leaving the claim out, and the parser has to treat that as missing.
  ordered_json claims = {{"htm", s.htm}, {"htu", s.htu}};
  // The ID depends on time, method and type only. Two default proofs made at the same fake instant
  // share it, so a test that needs distinct IDs has to vary one of these.
  if (s.jti) claims["jti"] = "id-" + std::to_string(nw::UnixNano(now)) + s.htm + s.typ;
  if (s.iat) claims["iat"] = UnixSeconds(now + s.iatOffset);
  if (!s.ath.empty()) claims["ath"] = s.ath;
  // Sign adds "alg" to the header, so the header built here names only the type and the signer's
  // public key, which is the key the proof is checked with.
  return *jose::SignJWT(alg, key, header, claims);
}

ProofSpec With(const std::function<void(ProofSpec&)>& f) {
  ProofSpec s;
  f(s);
  return s;
}

jose::ProofParseOptions Opts(nw::TimePoint now) {
  jose::ProofParseOptions o;
  o.Now = now;
  // With one hour allowed, a proof issued 59 minutes ahead passes and one issued 61 minutes ahead
  // is refused; ChecksInOrder tests both sides.
  o.FutureTolerance = 1h;
  return o;
}

}  // namespace

TEST(Proofs, ChecksInOrder) {
  nwtest::FakeTime clock;
  auto now = clock.Now();
  auto ed = *nw::crypto::GenerateEd25519();
  const std::string url = "http://127.0.0.1:4144/vexo-cgi/param.cgi";
  std::vector<std::pair<const nw::crypto::PrivateKey*, Algorithm>> signers = {
      {&P256(), Algorithm::ES256}, {&RSAKey(), Algorithm::PS256}, {&ed, Algorithm::EdDSA}};
  for (auto [key, alg] : signers) {
    auto p = jose::ParseProof(MakeProof(*key, alg, now, {}), "GET", url, Opts(now));
    ASSERT_TRUE(p) << jose::EnumName(alg) << ": " << p.error().Message();
    // The parsed proof reports the thumbprint of the key in its own header. That is the value
    // later compared with the one an access token is bound to.
    EXPECT_EQ(p->HashedPublicKey, jose::JWKFromPublicKey(key->Public())->ThumbprintBase64URL());
  }

  struct Case {
    const char* name;
    ProofSpec spec;
    std::string method = "GET";
    const nw::Error* want;
  };
  std::vector<Case> cases = {
      {"typ JWT", With([&](ProofSpec& s) { s.typ = "JWT"; }), "GET", &jose::ErrProofType},
      {"typ in other case", With([&](ProofSpec& s) { s.typ = "DPOP+jwt"; }), "GET", &jose::ErrProofType},
      {"no jti", With([&](ProofSpec& s) { s.jti = false; }), "GET", &jose::ErrProofMissingClaims},
      {"no iat", With([&](ProofSpec& s) { s.iat = false; }), "GET", &jose::ErrProofMissingClaims},
      {"no htm", With([&](ProofSpec& s) { s.htm = ""; }), "GET", &jose::ErrProofMissingClaims},
      {"htu with a query", With([&](ProofSpec& s) { s.htu = url + "?action=list"; }), "GET", &jose::ErrProofTarget},
      {"other method", {}, "POST", &jose::ErrProofTarget},
      {"issued 6 minutes ago", With([&](ProofSpec& s) { s.iatOffset = -6min; }), "GET", &jose::ErrProofExpired},
      {"issued 61 minutes ahead", With([&](ProofSpec& s) { s.iatOffset = 61min; }), "GET", &jose::ErrProofFuture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = jose::ParseProof(MakeProof(P256(), Algorithm::ES256, now, c.spec), c.method, url, Opts(now));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(*c.want)) << p.error().Message();
    // A single error answers to two values here, the specific cause and the general
    // ErrInvalidProof, so callers can test for either.
    EXPECT_TRUE(p.error().Is(jose::ErrInvalidProof)) << "joined with invalid_dpop_proof";
  }
  EXPECT_TRUE(jose::ParseProof(MakeProof(P256(), Algorithm::ES256, now, With([&](ProofSpec& s) { s.iatOffset = 59min; })), "GET", url, Opts(now)));
  // The claim gets no such treatment: an "htu" that itself carries a query was refused in the
  // table above.
  EXPECT_TRUE(jose::ParseProof(MakeProof(P256(), Algorithm::ES256, now, {}), "GET", url + "?a=1#f", Opts(now)))
      << "the request URL loses its query before the comparison";

  // A changed signature.
  std::string good = MakeProof(P256(), Algorithm::ES256, now, {});
  std::string bad = good;
  // Picks a character inside the signature and writes "A", or "B" if it was "A" already, so the
  // text is certain to change. The very last character is avoided because part of its bits carry
  // no data.
  bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
  auto p = jose::ParseProof(bad, "GET", url, Opts(now));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(jose::ErrSignature));

  // HS256 with the proof's own text as secret, and "none": refused.
  std::string h = nw::Base64URLEncode(R"({"alg":"none","typ":"dpop+jwt","jwk":{"kty":"EC"}})");
  EXPECT_FALSE(jose::ParseProof(h + "." + nw::Base64URLEncode("{}") + ".AA", "GET", url, Opts(now)));
}

TEST(Proofs, KeysAndThumbprints) {
  // RFC 8037 appendix A.3: the thumbprint of the example Ed25519 key.
  ordered_json okp = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
  auto k = jose::ProofKey(okp);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(jose::JWKFromPublicKey(*k)->ThumbprintBase64URL(), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
  // RFC 9449 section 4.1's proof key and the "jkt" of its section 6.1.
  ordered_json ec = {{"kty", "EC"},
                     {"x", "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs"},
                     {"y", "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA"},
                     {"crv", "P-256"}};
  k = jose::ProofKey(ec);
  ASSERT_TRUE(k) << k.error().Message();
  std::string jkt = jose::JWKFromPublicKey(*k)->ThumbprintBase64URL();
  EXPECT_EQ(jkt, "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I");

  // Member order, extra members and padding do not matter.
  ordered_json shuffled = {{"crv", "P-256"}, {"use", "sig"}, {"y", "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA="},
                           {"x", "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs="}, {"kty", "EC"}, {"kid", "x"}};
  // ProofKey takes coordinates with a trailing "=", whereas ParseJWK refuses a padded member, so
  // the two parsers cannot simply be swapped.
  k = jose::ProofKey(shuffled);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(jose::JWKFromPublicKey(*k)->ThumbprintBase64URL(), jkt);

  struct Bad {
    ordered_json jwk;
    // The expected value depends on where the key fails: a "kty" that is text but not allowed
    // gives the algorithm error, a "kty" of the wrong JSON type gives the general one, and a value
    // that is not an object counts as no key at all. For secp256k1 the curve is reported although
    // "AA" is no usable coordinate either.
    const nw::Error* want;
  };
  for (const auto& b : std::vector<Bad>{
           {{{"kty", "oct"}, {"k", "AA"}}, &jose::ErrProofKeyAlgorithm},
           {{{"kty", "OCT"}}, &jose::ErrProofKeyAlgorithm},
           {{{"kty", "EC"}, {"crv", "secp256k1"}, {"x", "AA"}, {"y", "AA"}}, &jose::ErrProofCurve},
           {{{"kty", 7}}, &jose::ErrInvalidProof},
           {{{"kty", "RSA"}, {"n", 5}, {"e", "AQAB"}}, &jose::ErrInvalidProof},
           {ordered_json::array(), &jose::ErrProofMissingJWK},
       }) {
    auto r = jose::ProofKey(b.jwk);
    ASSERT_FALSE(r) << b.jwk.dump();
    EXPECT_TRUE(r.error().Is(*b.want)) << b.jwk.dump() << ": " << r.error().Message();
  }
}

TEST(Proofs, BindingToTheTokenAndReplays) {
  nwtest::FakeTime clock;
  auto now = clock.Now();
  // Not a real token. The hash is taken over the text as it stands, so nothing here needs to
  // parse.
  const std::string token = "header.payload.signature";
  std::string ath = jose::AccessTokenHash(token);
  auto p = jose::ParseProof(MakeProof(P256(), Algorithm::ES256, now, With([&](ProofSpec& s) { s.ath = ath; })), "GET", "http://127.0.0.1:4144/vexo-cgi/param.cgi",
                            Opts(now));
  ASSERT_TRUE(p);
  jose::BoundAccessTokenClaims bound;
  bound.JWKThumbprint = p->HashedPublicKey;
  EXPECT_TRUE(p->Validate(ath, bound));
  EXPECT_TRUE(p->Validate(ath + "x", bound).error().Is(jose::ErrProofATHMismatch));
  auto other = bound;
  other.JWKThumbprint = "someone-else";
  EXPECT_TRUE(p->Validate(ath, other).error().Is(jose::ErrProofKeyMismatch));
  // An empty thumbprint means the token is not bound to a key, which is reported differently from
  // being bound to another one.
  other.JWKThumbprint.clear();
  EXPECT_TRUE(p->Validate(ath, other).error().Is(jose::ErrAccessTokenClaimsType));
  // A proof without "ath" still parses, as ParseProof does not ask for it. The claim becomes
  // mandatory only when Validate ties the proof to a token.
  auto noAth = jose::ParseProof(MakeProof(P256(), Algorithm::ES256, now, {}), "GET", "http://127.0.0.1:4144/vexo-cgi/param.cgi", Opts(now));
  EXPECT_TRUE(noAth->Validate(ath, bound).error().Is(jose::ErrProofMissingATH));

  // Room for two IDs, so the third distinct one meets a full cache. Check takes the ID, the time
  // until which it must be remembered, and the current time.
  jose::ProofReplayCache cache(2);
  EXPECT_TRUE(cache.Check("a", now + 5min, now));
  EXPECT_TRUE(cache.Check("a", now + 5min, now).error().Is(jose::ErrProofReplayed));
  EXPECT_TRUE(cache.Check("b", now + 1min, now));
  EXPECT_FALSE(cache.Check("c", now + 5min, now)) << "full of live proofs: refused, none forgotten";
  // At two minutes the entry for "b", kept for one minute, has lapsed and makes room, while "a" is
  // held until minute five.
  EXPECT_TRUE(cache.Check("c", now + 5min, now + 2min)) << "b's window has passed";
  // At six minutes the first entry for "a" ended a minute ago, so the same ID counts as new.
  EXPECT_TRUE(cache.Check("a", now + 11min, now + 6min)) << "a proof too old to pass is forgotten";
}
