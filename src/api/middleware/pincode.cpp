#include <openssl/crypto.h>

#include <deque>
#include <map>

#include "api/middleware/middleware.hpp"
#include "http/response.hpp"
#include "log/log.hpp"
#include "util/sync.hpp"

namespace nw::apimiddleware {

bool ValidPin(std::string_view pin) {
  if (pin.size() != 4) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// Equal texts, in time that depends on the expected text's length only.
bool ConstantTimeEqual(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) {
    // Still compare once, so that a wrong length costs what a wrong PIN does.
    (void)CRYPTO_memcmp(want.data(), want.data(), want.size());
    return false;
  }
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The failed checks, per address and in all, within the window.
class Guesses {
 public:
  explicit Guesses(PinCodeOptions o) : o_(std::move(o)) {}

  enum class Verdict { Locked, Passed, Failed };

  // One check from `ip`: refused while a lock-out holds, else compared, and
  // a failure counted, all under one lock, so that concurrent wrong PINs
  // never compare more often than the limits allow. The comparison is a
  // constant-time compare of a few bytes: holding the lock for it is cheap.
  Verdict Check(const std::string& ip, std::string_view got, std::string_view want) {
    std::string warn;
    Verdict v;
    {
      MutexLock l(mu_);
      auto now = o_.Time->Steady();
      auto it = addrs_.find(ip);
      if (now < globalUntil_ || (it != addrs_.end() && now < it->second.lockedUntil)) return Verdict::Locked;
      if (ConstantTimeEqual(got, want)) return Verdict::Passed;
      v = Verdict::Failed;
      warn = failed(ip, now);
    }
    if (!warn.empty()) nw::log::Warnf("%s", warn);
    return v;
  }

 private:
  struct Address {
    std::deque<std::chrono::steady_clock::time_point> failures;
    std::chrono::steady_clock::time_point lockedUntil{};
  };

  // Counts a failed check; the warning of a lock-out it starts, or "".
  std::string failed(const std::string& ip, std::chrono::steady_clock::time_point now) NW_REQUIRES(mu_) {
    std::string warn;
    prune(now);
    auto& a = addrs_[ip];
    a.failures.push_back(now);
    if (static_cast<int>(a.failures.size()) >= o_.PerAddressLimit) {
      a.failures.clear();
      a.lockedUntil = now + o_.Window;
      warn = Sprintf("too many failed PIN checks from %s: its checks are refused for %v", ip, Nanos(o_.Window));
    }
    global_.push_back(now);
    if (static_cast<int>(global_.size()) >= o_.GlobalLimit) {
      global_.clear();
      globalUntil_ = now + o_.Window;
      warn = Sprintf("too many failed PIN checks from all addresses: every check is refused for %v", Nanos(o_.Window));
    }
    return warn;
  }

  // Forgets failures older than the window and addresses with nothing left,
  // so the table holds at most the addresses that failed recently: a flood
  // of addresses ends in the global lock-out long before it grows.
  void prune(std::chrono::steady_clock::time_point now) NW_REQUIRES(mu_) {
    auto old = [&](auto t) { return now - t >= o_.Window; };
    while (!global_.empty() && old(global_.front())) global_.pop_front();
    for (auto it = addrs_.begin(); it != addrs_.end();) {
      auto& f = it->second.failures;
      while (!f.empty() && old(f.front())) f.pop_front();
      if (f.empty() && now >= it->second.lockedUntil)
        it = addrs_.erase(it);
      else
        ++it;
    }
  }

  const PinCodeOptions o_;
  Mutex mu_;
  std::map<std::string, Address> addrs_ NW_GUARDED_BY(mu_);
  std::deque<std::chrono::steady_clock::time_point> global_ NW_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point globalUntil_ NW_GUARDED_BY(mu_){};
};

}  // namespace

http::Middleware NewPinCodeHandler(std::string pin, PinCodeOptions o) {
  auto guesses = std::make_shared<Guesses>(std::move(o));
  auto expected = std::make_shared<const std::string>("root:" + pin);
  return [guesses, expected](http::Handler next) -> http::Handler {
    return [guesses, expected, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto creds = r.BasicAuth();
      if (!creds) {
        // Without credentials nothing was guessed: the plain refusal.
        http::WriteError(w, http::StatusUnauthorized, "Unauthorized");
        return;
      }
      std::string ip = r.RemoteIP();
      // A user name holding ":" cannot pass: Basic credentials split at the
      // first one, so "root" is the whole name whenever this matches.
      std::string got = creds->first == "root" ? creds->first + ":" + creds->second : std::string();
      switch (guesses->Check(ip, got, *expected)) {
        case Guesses::Verdict::Locked:
          http::WriteError(w, http::StatusTooManyRequests, "too many failed attempts");
          return;
        case Guesses::Verdict::Passed:
          next(w, r);
          return;
        case Guesses::Verdict::Failed:
          http::WriteError(w, http::StatusUnauthorized, "Unauthorized");
          return;
      }
    };
  };
}

}  // namespace nw::apimiddleware
