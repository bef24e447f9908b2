#pragma once
// A device behind a fetch client's transport, in memory: it asks for Digest
// (MD5, qop as configured) or Basic credentials, checks every answer to its
// challenge, and records what reached it (method, URL, Authorization, body).
// Its challenges and answers can be scripted per test.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/deviceauth/digest.hpp"
#include "httpclient/http.hpp"
#include "util/context.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace deviceopstest {

namespace hc = nw::httpclient;

// The context of the calls that no test cancels.
inline const nw::Context ctx = nw::Context::Background();

struct Seen {
  std::string Method, URL, Authorization, Body;
  int64_t ContentLength = -1;
  hc::Header Header;
  bool Accepted = false;  // the credentials were right
};

class FakeDevice {
 public:
  enum class Scheme { Digest, Basic, None };
  Scheme scheme = Scheme::Digest;
  std::string user = "root", password = "pass", realm = "VEXO_ACCC8E000001";
  std::string qop = "auth";
  std::string opaque;
  // Every WWW-Authenticate value of a 401, instead of the one made from the
  // settings above.
  std::vector<std::string> challenges;
  // Every nonce is stale as soon as it was used once: each 401 brings a new
  // one.
  bool alwaysStale = false;
  // The answer to an accepted request (default: 200 "ok").
  std::function<hc::Response(const Seen&)> answer;

  // A fresh nonce: requests with the old one are refused as stale.
  void NewNonce() {
    std::lock_guard l(mu_);
    nonce_ = "nonce-" + std::to_string(++nonces_);
  }

  std::shared_ptr<hc::RoundTripper> Transport() {
    return hc::RoundTripperFunc([this](hc::Request& r) { return Handle(r); });
  }

  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

  // The nc directive of a Digest Authorization value ("" when none).
  static std::string NC(const std::string& authorization) { return Param(authorization, "nc"); }
  static std::string Param(const std::string& authorization, const std::string& name) {
    auto ch = nw::deviceauth::ParseChallenges(authorization);
    if (!ch || ch->empty()) return "";
    const std::string* v = ch->front().Param(name);
    return v ? *v : "";
  }

 private:
  nw::Result<hc::Response> Handle(hc::Request& r) {
    Seen s;
    s.Method = r.Method;
    s.URL = r.URL;
    s.Header = r.Header;
    s.Authorization = std::string(r.Header.Get("Authorization"));
    s.ContentLength = r.ContentLength;
    if (r.Body) {
      char buf[4096];
      for (;;) {
        auto n = r.Body->Read(buf, sizeof buf);
        if (!n) return nw::Unexpected(n.error());
        if (*n == 0) break;
        s.Body.append(buf, *n);
      }
    }
    std::unique_lock l(mu_);
    bool stale = false;
    s.Accepted = scheme == Scheme::None || Check(s, r, stale);
    seen_.push_back(s);
    if (!s.Accepted) {
      hc::Header h;
      if (!challenges.empty()) {
        for (auto& c : challenges) h.Add("WWW-Authenticate", c);
      } else if (scheme == Scheme::Basic) {
        h.Add("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
      } else {
        std::string c = "Digest realm=\"" + realm + "\", nonce=\"" + nonce_ + "\"";
        if (!qop.empty()) c += ", qop=\"" + qop + "\"";
        if (!opaque.empty()) c += ", opaque=\"" + opaque + "\"";
        if (stale) c += ", stale=TRUE";
        h.Add("WWW-Authenticate", c);
      }
      return hc::MakeResponse(401, "no", std::move(h));
    }
    auto f = answer;
    l.unlock();
    return f ? f(s) : hc::MakeResponse(200, "ok");
  }

  bool Check(const Seen& s, const hc::Request& r, bool& stale) {
    if (scheme == Scheme::Basic) return s.Authorization == nw::deviceauth::BasicAuthorization(user, password);
    if (!s.Authorization.starts_with("Digest ")) return false;
    auto p = [&](const char* n) { return Param(s.Authorization, n); };
    nw::deviceauth::DigestComponents c{{"username", p("username")}, {"password", password}, {"realm", p("realm")},
                                       {"nonce", p("nonce")},       {"method", r.Method},  {"uri", p("uri")}};
    if (!p("qop").empty()) c["qop"] = p("qop");
    if (p("username") != user || p("realm") != realm || p("uri") != r.RequestURI()) return false;
    if (nw::deviceauth::DigestResponse(c, p("nc"), p("cnonce")) != p("response")) return false;
    if (p("nonce") != nonce_ || alwaysStale) {
      stale = true;
      if (alwaysStale) nonce_ = "nonce-" + std::to_string(++nonces_);
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::string nonce_ = "nonce-0";
  int nonces_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace deviceopstest
