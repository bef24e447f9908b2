#include "deviceevents/metadataevents/tunnel.hpp"

#include <vector>

#include "http/url.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {

namespace {

constexpr size_t kHeadBuffer = 16;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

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
      if (line.size() > kMaxAnswerHeadLine || total > kMaxAnswerHead)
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

}  // namespace nw::metadataevents
