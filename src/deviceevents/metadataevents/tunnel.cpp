#include "deviceevents/metadataevents/tunnel.hpp"

#include <map>
#include <vector>

#include "deviceevents/metadataevents/conn.hpp"
#include "deviceevents/metadataevents/pipe.hpp"
#include "deviceevents/metadataevents/rewriter.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {

namespace {

constexpr auto kSessionMaxAge = std::chrono::seconds(900);
constexpr size_t kHeadBuffer = 16;
constexpr size_t kMaxHeadLine = 16384;
constexpr size_t kMaxHead = 65536;
constexpr size_t kBodyChunk = 65535;

struct Registry {
  Mutex mu;
  std::map<std::string, std::shared_ptr<rtspSession>> sessions NW_GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The answer body of a tunnelled GET: bytes read past the head, then the
// connection, watched for challenge lines when asked.
class TunnelBody : public httpclient::ResponseBody {
 public:
  TunnelBody(std::string rest, std::shared_ptr<Conn> conn, std::unique_ptr<lineTransformer> watch,
             DoneRegistration watcher, std::shared_ptr<rtspSession> session)
      : rest_(std::move(rest)),
        conn_(std::move(conn)),
        watch_(std::move(watch)),
        watcher_(std::move(watcher)),
        session_(std::move(session)) {}
  ~TunnelBody() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    size_t k = 0;
    if (off_ < rest_.size()) {
      k = std::min(n, rest_.size() - off_);
      std::copy_n(rest_.data() + off_, k, buf);
      off_ += k;
      if (watch_) watch_->feedParser(std::string_view(buf, k), false);
      return k;
    }
    auto r = conn_->Read(buf, n);
    if (!r) {
      if (watch_) watch_->feedParser({}, true);
      return r;
    }
    if (watch_) watch_->feedParser(std::string_view(buf, *r), *r == 0);
    return r;
  }
  void Close() override { conn_->Close(); }

 private:
  std::string rest_;
  size_t off_ = 0;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<lineTransformer> watch_;
  DoneRegistration watcher_;
  std::shared_ptr<rtspSession> session_;
};

class EmptyBody : public httpclient::ResponseBody {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  void Close() override {}
};

httpclient::Response MakeAnswer(int status, httpclient::Header h, std::unique_ptr<httpclient::ResponseBody> body) {
  httpclient::Response r;
  r.StatusCode = status;
  r.Status = Sprintf("%d %s", status, http::StatusText(status));
  r.Header = std::move(h);
  r.Body = body ? std::move(body) : std::make_unique<EmptyBody>();
  return r;
}

Result<void> sendRequestLineByLine(Conn& conn, httpclient::Request& req, const http::Url& url,
                                   std::optional<DigestParams> digest, const std::string& username,
                                   const std::string& password) {
  auto lines = requestHeadLines(req, url, std::move(digest), username, password);
  if (!lines) return Unexpected(lines.error());
  for (size_t i = 0; i + 1 < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    if (auto w = conn.Write(line); !w) {
      if (i == 0) return Unexpected(errFmt("could not send connection string", w.error()));
      return Unexpected(errFmt("could not send header line: " + line, w.error()));
    }
  }
  (void)conn.Write(lines->back());
  return {};
}

Result<void> sendBody(httpclient::Request& req, const std::function<Result<void>(std::string_view)>& dest) {
  std::string buf(kBodyChunk, '\0');
  while (true) {
    auto n = req.Body->Read(buf.data(), buf.size());
    if (!n) {
      if (n.error().Is(ErrClosedPipe)) break;  // closed by the request's end
      return Unexpected(errFmt("unexpected error when reading request body", n.error()));
    }
    if (*n == 0) break;
    if (auto w = dest(std::string_view(buf.data(), *n)); !w) {
      // A cancel closes the connection under the write: the cancel is
      // what happened.
      if (req.Ctx.Done()) return Unexpected(errFmt("request canceled by the client"));
      return Unexpected(errFmt("could not send body chunk", w.error()));
    }
  }
  if (auto* c = dynamic_cast<ClosableReader*>(req.Body.get())) c->Close();
  req.Body.reset();
  return {};
}

}  // namespace

bool takeSignal(httpclient::Header& h, std::string_view name) {
  if (h.Get(name) != "true") return false;
  h.Del(name);
  return true;
}

Result<std::vector<std::string>> requestHeadLines(httpclient::Request& req, const http::Url& url,
                                                  std::optional<DigestParams> digest, const std::string& username,
                                                  const std::string& password) {
  std::vector<std::string> lines;
  std::string uri = url.RequestURI();
  lines.push_back(Sprintf("%s %s HTTP/1.0\r\n", req.Method, uri));
  req.Header.Set("Host", url.Hostname());
  if (digest) {
    (*digest)["uri"] = uri;
    (*digest)["method"] = req.Method;
    (*digest)["username"] = username;
    (*digest)["password"] = password;
    auto v = buildAuthHeader(*digest);
    if (!v) return Unexpected(errFmt("could not build auth header", v.error()));
    req.Header.Set("Authorization", *v);
  }
  for (const auto& f : req.Header) {
    std::string line = Sprintf("%s: %s\r\n", f.Name, f.Value);
    if (HasLineBreak(f.Name) || HasLineBreak(f.Value))
      return Unexpected(errFmt("could not send header line: " + line, Error("header field holds a line break")));
    lines.push_back(std::move(line));
  }
  lines.push_back("\r\n");
  return lines;
}

Error errFmt(std::string_view text, std::optional<Error> cause) {
  if (!cause) return Error(std::string(text));
  return Errorf("in doRTSP, %s, %w", text, *cause);
}

// --- sessions ---

std::optional<std::string> rtspSession::getChallenge(const Context& waiter) {
  auto changes = challengeState.Observe();
  observable::LagReports reports;
  {
    MutexLock l(mu_);
    std::optional<ChallengeState> s = challengeState.Value();
    ChallengeState cur = s ? *s : ChallengeState::challengeNone;
    if (cur == ChallengeState::challengeReceived) return challenge_;
    if (cur == ChallengeState::challengeNone) {
      reports = challengeState.Publish(ChallengeState::challengeAwaited);
      l.Unlock();
      reports.Report();
      return std::nullopt;
    }
  }
  auto [ctx, cancel] = WithCancel(waiter);
  auto reg = context.OnDone(cancel);
  while (auto v = changes.WaitNext(ctx)) {
    if (*v == ChallengeState::challengeReceived) {
      MutexLock l(mu_);
      return challenge_;
    }
  }
  return std::nullopt;
}

void rtspSession::setChallenge(std::string line) {
  observable::LagReports reports;
  {
    MutexLock l(mu_);
    challenge_ = std::move(line);
    reports = challengeState.Publish(ChallengeState::challengeReceived);
  }
  reports.Report();
}

ChallengeState rtspSession::State() const {
  std::optional<ChallengeState> s = challengeState.Value();
  return s ? *s : ChallengeState::challengeNone;
}

std::optional<DigestParams> rtspSession::Digest() const {
  MutexLock l(mu_);
  return digestComponents_;
}

void rtspSession::SetDigest(DigestParams p) {
  MutexLock l(mu_);
  digestComponents_ = std::move(p);
}

std::shared_ptr<rtspSession> getSession(const Context& ctx, const std::string& cookie, const std::string& method,
                                        TimeSource& time) {
  std::vector<std::shared_ptr<rtspSession>> swept;  // dropped after the lock
  auto& r = registry();
  MutexLock l(r.mu);
  auto& s = r.sessions[cookie];
  if (!s) s = std::make_shared<rtspSession>(ctx, time.Steady());
  auto found = s;
  if (method == "POST") {
    found->hasSentPost = true;
  } else {
    SteadyTime now = time.Steady();
    for (auto it = r.sessions.begin(); it != r.sessions.end();) {
      if (!it->second->hasSentPost && now - it->second->created > kSessionMaxAge) {
        swept.push_back(std::move(it->second));
        it = r.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  return found;
}

void removeSession(const std::shared_ptr<rtspSession>& s) {
  std::shared_ptr<rtspSession> gone;
  auto& r = registry();
  MutexLock l(r.mu);
  for (auto it = r.sessions.begin(); it != r.sessions.end(); ++it) {
    if (it->second == s) {
      gone = std::move(it->second);
      r.sessions.erase(it);
      break;
    }
  }
}

bool HasSession(const std::string& cookie) {
  auto& r = registry();
  MutexLock l(r.mu);
  return r.sessions.count(cookie) != 0;
}

// --- the answer head ---

Result<AnswerHead> readResponse(httpclient::BodyReader& r, const Context& ctx) {
  AnswerHead head;
  char buf[kHeadBuffer];
  size_t pos = 0, len = 0;
  size_t total = 0;
  bool first = true;
  while (true) {
    // One line, its fragments joined.
    std::string line;
    line.reserve(1024);
    bool complete = false;
    while (!complete) {
      if (pos == len) {
        auto n = r.Read(buf, sizeof buf);
        if (!n || *n == 0) {
          if (ctx.Done()) return Unexpected(errFmt("request canceled by the client"));
          return Unexpected(errFmt("could not read line fragment in header", n ? Error("EOF") : n.error()));
        }
        pos = 0;
        len = *n;
      }
      while (pos < len) {
        char c = buf[pos++];
        ++total;
        if (c == '\n') {
          complete = true;
          break;
        }
        line += c;
      }
      if (line.size() > kMaxHeadLine || total > kMaxHead)
        return Unexpected(errFmt("could not read line fragment in header", Error("answer head too long")));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      head.Rest.assign(buf + pos, len - pos);
      return head;
    }
    if (first) {
      first = false;
      auto parts = Split(line, " ");
      if (parts.size() < 2)
        return Unexpected(errFmt("invalid response line: " + line, Error("expected at least two parts in the response")));
      auto code = ParseDecimal(parts[1]);
      if (!code || *code < 0 || *code > 999)
        return Unexpected(errFmt("status code is not an int: " + parts[1], Errorf("parsing %q: invalid syntax", parts[1])));
      head.StatusCode = static_cast<int>(*code);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos)
      return Unexpected(errFmt("invalid incoming header line: " + line, Error("invalid response")));
    std::string name = line.substr(0, colon);
    std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (name == "WWW-Authenticate") {
      if (value.find("Basic") != std::string::npos) continue;
      if (value.find("Digest") != std::string::npos) head.DigestChallenge = true;
    }
    head.Header.Set(httpclient::CanonicalHeaderKey(name), value);
  }
}

// --- the line watcher ---

void lineTransformer::check(std::string_view line) {
  if (line.size() >= kPrefix.size() && EqualFold(line.substr(0, kPrefix.size()), kPrefix)) f_(line);
}

void lineTransformer::feedParser(std::string_view bytes, bool eof) {
  constexpr size_t kMaxLine = 16384;
  // Lines end at CR LF only, and the pair may be split between two reads:
  // a CR that ended the last read waits in the line until the next byte
  // says whether it ends it.
  for (char c : bytes) {
    if (c == '\n' && !incompleteLine_.empty() && incompleteLine_.back() == '\r') {
      incompleteLine_.pop_back();
      if (!skipping_) check(incompleteLine_);
      incompleteLine_.clear();
      skipping_ = false;
      continue;
    }
    if (skipping_) {
      // Only whether the line ends matters now.
      incompleteLine_.assign(1, c);
      continue;
    }
    incompleteLine_ += c;
    // A line that cannot be a challenge, or is too long for one, is only
    // watched for its end.
    const size_t n = std::min(incompleteLine_.size(), kPrefix.size());
    if (!EqualFold(std::string_view(incompleteLine_).substr(0, n), kPrefix.substr(0, n)) ||
        incompleteLine_.size() > kMaxLine) {
      skipping_ = true;
      incompleteLine_.assign(1, c);
    }
  }
  if (eof) {
    if (!skipping_) check(incompleteLine_);
    incompleteLine_.clear();
    skipping_ = false;
  }
}

// --- one request ---

Result<httpclient::Response> doRTSP(httpclient::Request req, const std::string& username, PasswordFunc password,
                                    std::optional<DigestParams> digest, const TunnelOptions& options) {
  TimeSourcePtr time = options.Time ? options.Time : SystemTime();
  bool lineWatch = takeSignal(req.Header, kUseLineTransformerHeader);
  bool authFlag = takeSignal(req.Header, kAuthRtspOverHTTPHeader);

  auto url = http::ParseURL(req.URL);
  if (!url) return Unexpected(errFmt("could not dial device", url.error()));
  if (!req.Header.Has("Host")) req.Header.Set("Host", url->Host);
  std::string cookie(req.Header.Get("X-Sessioncookie"));
  if (cookie.empty()) return Unexpected(errFmt("no X-Sessioncookie header"));
  bool post = req.Method == "POST";
  if (post && !req.Header.Has("Content-Length")) req.Header.Set("Content-Length", "40000");

  auto session = getSession(req.Ctx, cookie, req.Method, *time);
  if (!digest) digest = session->Digest();

  // The session goes when the request is a POST, fails, or ends with a
  // status other than 200.
  bool keep = false;
  struct Remove {
    std::shared_ptr<rtspSession>& s;
    bool& keep;
    ~Remove() {
      if (!keep) removeSession(s);
    }
  } remove{session, keep};

  // https means TLS at the URL's port, 443 without one.
  bool tls = EqualFold(url->Scheme, "https");
  std::string port = url->Port().empty() ? (tls ? "443" : "80") : url->Port();
  auto conn = Conn::Dial(req.Ctx, url->Hostname(), port, tls);
  if (!conn) return Unexpected(errFmt("could not dial device", conn.error()));

  std::shared_ptr<httpclient::BodyReader> body = req.Body;
  auto watcher = req.Ctx.OnDone([c = *conn, body] {
    try {
      if (auto* closable = dynamic_cast<ClosableReader*>(body.get())) closable->Close();
      c->Close();
    } catch (const std::exception& e) {
      nw::log::Errorf("Recovered panic in doRTSP: %v", e.what());
    } catch (...) {
      nw::log::Errorf("Recovered panic in doRTSP: %v", "unknown failure");
    }
  });

  std::string pw = password ? password() : "";
  httpclient::Request sent = req;  // for a Digest retry
  if (auto w = sendRequestLineByLine(**conn, req, *url, digest, username, pw); !w) return Unexpected(w.error());

  std::function<Result<void>(std::string_view)> dest = [c = *conn](std::string_view chunk) { return c->Write(chunk); };
  std::shared_ptr<rtspPostRewriter> rewriter;
  if (post && !authFlag) {
    if (options.DeviceID.empty()) return Unexpected(Error("expected deviceId to be added to the context"));
    rewriter = std::make_shared<rtspPostRewriter>(rtspPostRewriter::Params{
        .destinationWriter = dest,
        .username = username,
        .getPassword = [pw] { return pw; },
        .session = session,
        .realm = "VEXO_" + options.DeviceID,
        .useLineTransformer = lineWatch,
        .fallbackNonce = options.FallbackNonce.empty() ? kDefaultFallbackNonce : options.FallbackNonce,
        .ctx = req.Ctx,
    });
    dest = [rewriter](std::string_view chunk) { return rewriter->Write(chunk); };
  }
  if (post && req.Body)
    if (auto s = sendBody(req, dest); !s) return Unexpected(s.error());

  auto head = readResponse(**conn, req.Ctx);
  if (!head) return Unexpected(head.error());

  if (post) {
    keep = false;
    return MakeAnswer(head->StatusCode, std::move(head->Header), nullptr);
  }
  if (!head->DigestChallenge) {
    std::unique_ptr<lineTransformer> watch;
    if (lineWatch && !authFlag && req.Method == "GET") {
      watch = std::make_unique<lineTransformer>([s = session.get()](std::string_view line) {
        s->setChallenge(std::string(line));
      });
    }
    keep = head->StatusCode == 200;
    int status = head->StatusCode;
    auto answer = MakeAnswer(status, std::move(head->Header),
                             std::make_unique<TunnelBody>(std::move(head->Rest), *conn, std::move(watch),
                                                          std::move(watcher), session));
    return answer;
  }
  (*conn)->Close();

  // The Digest retry.
  if (digest) {
    return MakeAnswer(401, {}, nullptr);
  }
  auto params = getResponseDigestComponents(head->Header);
  if (!params) return Unexpected(params.error());
  session->SetDigest(*params);
  if (lineWatch) sent.Header.Set(kUseLineTransformerHeader, "true");
  if (authFlag) sent.Header.Set(kAuthRtspOverHTTPHeader, "true");
  auto again = doRTSP(std::move(sent), username, [pw] { return pw; }, *params, options);
  keep = again && again->StatusCode == 200 && !post;
  return again;
}

}  // namespace nw::metadataevents
