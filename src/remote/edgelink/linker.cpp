#include "remote/edgelink/linker.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "httpclient/http.hpp"
#include "remote/signaling/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::edgelink {

namespace log = signaling::log;

namespace {
constexpr std::string_view kSuccessHeader = "X-Vexo-Remote-Access-Success";
constexpr std::string_view kErrorHeader = "X-Vexo-Remote-Access-Error";

const Error ErrTooManyEarlyPieces = Error::Sentinel("too many pieces of the chunked request held ahead of their turn");
}  // namespace

std::string ErrorKind(const Error& err) {
  if (err.Is(httpclient::ErrConnectionRefused)) return "connection-refused";
  if (err.Is(ErrDeadlineExceeded) || err.Is(httpclient::ErrTimeout)) return "request-timeout";
  if (err.Is(ErrCanceled)) return "request-cancelled";
  return "unexpected";
}

// One chunked request. Pieces are held by index until the local request's
// body reader takes them in order; the reader waits for the next index,
// and a piece in turn waits for room while the reader is behind. All
// state is under `mu`; the context's end closes the session.
class ChunkingSession : public std::enable_shared_from_this<ChunkingSession> {
 public:
  struct Piece {
    std::string Payload;
    bool Final = false;
  };

  explicit ChunkingSession(SteadyTime created) : created_(created) {}

  SteadyTime Created() const { return created_; }

  // The pieces in turn that wait for room, and all that reached the
  // session: read, held or waiting.
  std::pair<size_t, size_t> Counts() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return {waiting_.size(), static_cast<size_t>(next_) + held_.size() + waiting_.size()};
  }

  bool Forgettable(SteadyTime now) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (closed_ || finished_) return true;
    return !started_ && now - created_ > kChunkedRequestTimeout;
  }

  // What the caller must do after handing a piece over.
  enum class After { Nothing, Start, Overflow };

  // Takes the piece or drops it. Start: the piece was piece 0 and the
  // caller starts the request; Overflow: too much was held early, the
  // session is closed and the caller answers the request (once).
  After Pipe(DownlinkRequest& piece) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (!answerTo_) answerTo_ = Meta(piece);
    if (closed_ || finished_ || piece.SeqNumber < next_) return After::Nothing;
    int64_t s = piece.SeqNumber;
    size_t bytes = piece.Payload ? piece.Payload->size() : 0;
    if (auto it = held_.find(s); it != held_.end()) {
      // A later piece with the same index takes the place of the first.
            it->second = {std::move(piece.Payload).value_or(""), piece.Final};
      Recount();
      cv_.NotifyAll();
      return After::Nothing;
    }
    if (auto it = waiting_.find(s); it != waiting_.end()) {
      it->second = {std::move(piece.Payload).value_or(""), piece.Final};
      return After::Nothing;
    }
    // The index in turn: the first one neither held nor waiting for room.
    // Pieces of one request arrive on several of the link's workers at
    // once, so while the reader is behind, the pieces after a waiting one
    // are in turn too: they wait in order instead of counting as early.
    int64_t inTurn = FirstGap();
    if (s > inTurn) {
      if (earlyN_ + 1 > kMaxEarlyPieces || earlyB_ + bytes > kMaxEarlyBytes) {
        CloseLocked();
        return answered_.exchange(true) ? After::Nothing : After::Overflow;
      }
      held_[s] = {std::move(piece.Payload).value_or(""), piece.Final};
    } else {
      // The piece in turn waits, in index order, while the reader is behind.
      waiting_[s] = {std::move(piece.Payload).value_or(""), piece.Final};
      Recount();
      cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) {
        if (closed_ || finished_) return true;
        auto [n, b] = Ready();
        return s == next_ + static_cast<int64_t>(n) && n < kSessionQueuePieces && b < kSessionQueueBytes;
      });
      auto node = waiting_.extract(s);
      if (closed_ || finished_ || held_.count(s) || s < next_) {
        Recount();
        cv_.NotifyAll();
        return After::Nothing;
      }
      held_[s] = std::move(node.mapped());
    }
    Recount();
    cv_.NotifyAll();
    if (s == 0 && !started_) {
      started_ = true;
      first_ = Meta(piece);
      return After::Start;
    }
    return After::Nothing;
  }

  // Piece 0 without its body: what the request is made of.
  const DownlinkRequest& First() const { return first_; }
  // The request that an overflow answers.
  DownlinkRequest AnswerTo() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return answerTo_.value_or(first_);
  }

  void Bind(Context ctx, CancelFunc cancel, RequestContext rc) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    ctx_ = ctx;
    cancel_ = cancel;
    rc_ = std::move(rc);
  }
  void WatchContext() {
    std::weak_ptr<ChunkingSession> weak = weak_from_this();
    Context ctx = Ctx();
    auto reg = ctx.OnDone([weak] {
      if (auto s = weak.lock()) s->Close();
    });
    MutexLock l(mu_);
    done_ = std::move(reg);
  }
  Context Ctx() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return ctx_;
  }
  RequestContext RC() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return rc_;
  }
  void Cancel() NW_EXCLUDES(mu_) {
    CancelFunc c;
    {
      MutexLock l(mu_);
      c = cancel_;
    }
    c();
  }
  // The request has ended: later pieces are dropped.
  void Close() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    CloseLocked();
  }
  // True for the first caller: that one answers a failure.
  bool TakeAnswer() { return !answered_.exchange(true); }

  // The body: the pieces' payloads in index order until the final one.
  Result<size_t> Read(char* buf, size_t n) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (;;) {
      if (off_ < cur_.size()) {
        size_t k = std::min(n, cur_.size() - off_);
        std::memcpy(buf, cur_.data() + off_, k);
        off_ += k;
        return k;
      }
      if (curFinal_) {
        finished_ = true;
        held_.clear();
        cv_.NotifyAll();
        return size_t{0};
      }
      if (closed_) {
        auto e = ctx_.Err();
        return Unexpected(e ? *e : Error("io: read/write on closed pipe"));
      }
      if (auto it = held_.find(next_); it != held_.end()) {
                cur_ = std::move(it->second.Payload);
        curFinal_ = it->second.Final;
        off_ = 0;
        held_.erase(it);
        ++next_;
        Recount();
        cv_.NotifyAll();
        continue;
      }
      cv_.Wait(mu_);
    }
  }

 private:
  static DownlinkRequest Meta(const DownlinkRequest& p) {
    DownlinkRequest m;
    m.APIVersion = p.APIVersion;
    m.Type = p.Type;
    m.URL = p.URL;
    m.Headers = p.Headers;
    m.Method = p.Method;
    m.SeqNumber = p.SeqNumber;
    m.Final = p.Final;
    m.Session = p.Session;
    m.CorrelationID = p.CorrelationID;
    m.SkipResponse = p.SkipResponse;
    return m;
  }

  // The pieces ready for the reader: the run of indices from the next one.
  std::pair<size_t, size_t> Ready() const NW_REQUIRES(mu_) {
    size_t n = 0, b = 0;
    for (auto it = held_.find(next_); it != held_.end() && it->first == next_ + static_cast<int64_t>(n); ++it) {
      ++n;
      b += it->second.Payload.size();
    }
    return {n, b};
  }

  // The first index that no piece has reached yet: neither held nor waiting
  // for room.
  int64_t FirstGap() const NW_REQUIRES(mu_) {
    int64_t i = next_;
    while (held_.count(i) || waiting_.count(i)) ++i;
    return i;
  }

  // Counts the early pieces: those held after the first index no piece has
  // reached (pieces after one that waits for room are in turn, not early).
  void Recount() NW_REQUIRES(mu_) {
    earlyN_ = earlyB_ = 0;
    for (auto it = held_.upper_bound(FirstGap()); it != held_.end(); ++it) {
      ++earlyN_;
      earlyB_ += it->second.Payload.size();
    }
  }

  void CloseLocked() NW_REQUIRES(mu_) {
    closed_ = true;
    held_.clear();
    waiting_.clear();
    earlyN_ = earlyB_ = 0;
    cv_.NotifyAll();
  }

  const SteadyTime created_;
  Mutex mu_;
  CondVar cv_;
  std::map<int64_t, Piece> held_ NW_GUARDED_BY(mu_);
  // Pieces in turn that wait for room, by index (a later piece with the
  // same index takes the place of the first here too).
  std::map<int64_t, Piece> waiting_ NW_GUARDED_BY(mu_);
  size_t earlyN_ NW_GUARDED_BY(mu_) = 0;
  size_t earlyB_ NW_GUARDED_BY(mu_) = 0;
  int64_t next_ NW_GUARDED_BY(mu_) = 0;
  bool started_ NW_GUARDED_BY(mu_) = false;
  bool closed_ NW_GUARDED_BY(mu_) = false;
  bool finished_ NW_GUARDED_BY(mu_) = false;
  std::string cur_ NW_GUARDED_BY(mu_);
  size_t off_ NW_GUARDED_BY(mu_) = 0;
  bool curFinal_ NW_GUARDED_BY(mu_) = false;
  DownlinkRequest first_;  // set once, before the request routine starts
  std::optional<DownlinkRequest> answerTo_ NW_GUARDED_BY(mu_);
  Context ctx_ NW_GUARDED_BY(mu_) = Context::Background();
  CancelFunc cancel_ NW_GUARDED_BY(mu_);
  RequestContext rc_ NW_GUARDED_BY(mu_);
  DoneRegistration done_ NW_GUARDED_BY(mu_);
  std::atomic<bool> answered_{false};
};

namespace {
class SessionBody : public httpclient::BodyReader {
 public:
  explicit SessionBody(std::shared_ptr<ChunkingSession> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }

 private:
  std::shared_ptr<ChunkingSession> s_;
};
}  // namespace

EdgeLinker::EdgeLinker(const Context& linkCtx, std::shared_ptr<signaling::SignalingServiceWriter> writer, Routes routes,
                       TimeSourcePtr clock, Context fresh, WorkerPool* pool)
    : linkCtx_(linkCtx),
      writer_(std::move(writer)),
      routes_(std::move(routes)),
      clock_(clock ? std::move(clock) : SystemTime()),
      fresh_(std::move(fresh)),
      pool_(pool) {}

EdgeLinker::~EdgeLinker() { cleanUp_.Stop(); }

void EdgeLinker::Start() {
  std::weak_ptr<EdgeLinker> weak = weak_from_this();
  cleanUp_ = Ticker(*clock_, kSessionCleanUpInterval, [weak] {
    if (auto self = weak.lock()) self->CleanUp();
  });
  cleanUp_.StopWhenDone(linkCtx_);
}

size_t EdgeLinker::Sessions() const {
  MutexLock l(mu_);
  return sessions_.size();
}

std::pair<size_t, size_t> EdgeLinker::Pieces() const {
  std::vector<std::shared_ptr<ChunkingSession>> all;
  {
    MutexLock l(mu_);
    for (const auto& [_, s] : sessions_) all.push_back(s);
  }
  std::pair<size_t, size_t> n{0, 0};
  for (const auto& s : all) {
    auto [waiting, reached] = s->Counts();
    n.first += waiting;
    n.second += reached;
  }
  return n;
}

void EdgeLinker::CleanUp() {
  std::vector<std::shared_ptr<ChunkingSession>> all;
  {
    MutexLock l(mu_);
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  SteadyTime now = clock_->Steady();
  std::vector<std::shared_ptr<ChunkingSession>> gone;
  for (auto& s : all)
    if (s->Forgettable(now)) gone.push_back(s);
  MutexLock l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (std::find(gone.begin(), gone.end(), it->second) != gone.end()) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // The sessions' last references go after the lock.
  l.Unlock();
  gone.clear();
  all.clear();
}

std::shared_ptr<ChunkingSession> EdgeLinker::GetOrCreateSession(const std::string& requestID) {
  MutexLock l(mu_);
  auto& s = sessions_[requestID];
  if (!s) s = std::make_shared<ChunkingSession>(clock_->Steady());
  return s;
}

void EdgeLinker::Write(const DownlinkResponse& r, bool errorResponse) {
  auto w = writer_->WriteJSONText(r.ToJSONText());
  if (w) return;
  if (errorResponse)
    log::Warnf("Unable to send downlink request error message from respondWithError, err: %s, downlinkResponse is: %+v",
               w.error(), r.Describe());
  else
    log::Infof("Failed to send downlinkResponse message, err: %s", w.error());
}

void EdgeLinker::RespondWithError(const Error& err, int status, const DownlinkRequest& req) {
  DownlinkResponse r;
  r.Device.StatusCode = status ? status : 502;
  r.Device.Payload = status ? err.Message() : std::string("request failed");
  r.Device.Headers = status ? HeaderList{} : HeaderList{{std::string(kErrorHeader), {ErrorKind(err)}}};
  r.Session = req.Session;
  r.CorrelationID = req.CorrelationID;
  r.SeqNumber = 0;
  r.Final = true;
  Write(r, true);
}

std::pair<int, std::optional<Error>> EdgeLinker::HandleResponse(httpclient::Response& resp, const DownlinkRequest& req,
                                                                bool hasBody) {
  if (req.SkipResponse) return {0, std::nullopt};
  auto fail = [](Error e) { return std::make_pair(0, std::optional<Error>(std::move(e))); };
  if (resp.StatusCode == 0) return fail(Error("received statuscode 0 from response"));
  if (resp.ContentLength > static_cast<int64_t>(kMaxResponseBytes))
    return fail(Errorf("response body was too large, size: %d bytes", resp.ContentLength));
  std::optional<std::string> body;
  if (hasBody && resp.Body) {
    std::string b;
    if (resp.ContentLength > 0) b.reserve(static_cast<size_t>(resp.ContentLength));
    std::string buf(64 << 10, '\0');
    while (b.size() <= kMaxResponseBytes) {
      auto n = resp.Body->Read(buf.data(), std::min(buf.size(), kMaxResponseBytes + 1 - b.size()));
      if (!n) return fail(Errorf("failed to read response body, err: %w", n.error()));
      if (*n == 0) break;
      b.append(buf.data(), *n);
    }
    if (b.size() > kMaxResponseBytes) return fail(Errorf("response body was too large, size: %d bytes", b.size()));
    body = std::move(b);
  }
  HeaderList headers = ToHeaderList(resp.Header);
  auto it = std::find_if(headers.begin(), headers.end(), [](const auto& e) { return EqualFold(e.first, kSuccessHeader); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(kSuccessHeader), std::vector<std::string>{});
    it = std::prev(headers.end());
  }
  it->second.push_back(std::to_string(resp.StatusCode));

  DownlinkResponse r;
  r.Session = req.Session;
  r.CorrelationID = req.CorrelationID;
  if (body && body->size() >= kResponsePieceBytes) {
    // In pieces: the status and fields go with the first; every piece but
    // the last is full, the last carries no payload.
    for (size_t off = 0, n = 0;; ++n) {
      r.SeqNumber = static_cast<int64_t>(n);
      r.Device.StatusCode = n == 0 ? resp.StatusCode : 0;
      r.Device.Headers = n == 0 ? std::optional<HeaderList>(headers) : std::nullopt;
      size_t len = std::min(kResponsePieceBytes, body->size() - off);
      r.Device.Payload = len ? std::optional<std::string>(body->substr(off, len)) : std::nullopt;
      off += len;
      r.Final = len == 0;
      Write(r, false);
      if (r.Final) break;
    }
    return {resp.StatusCode, std::nullopt};
  }
  r.Device.StatusCode = resp.StatusCode;
  r.Device.Headers = std::move(headers);
  r.Device.Payload = std::move(body);
  r.SeqNumber = 0;
  r.Final = true;
  if (auto w = writer_->WriteJSONText(r.ToJSONText()); !w) return fail(w.error());
  return {resp.StatusCode, std::nullopt};
}

std::pair<int, std::optional<Error>> EdgeLinker::HandleOnlyMessage(const RequestContext& rc, const DownlinkRequest& req) {
  RouteAnswer a;
  bool hasBody = true;
  auto body = [&](LocalRequest& lr) {
    if (req.Payload && !req.Payload->empty()) {
      lr.Body = httpclient::StringBody(*req.Payload);
      lr.Length = static_cast<int64_t>(req.Payload->size());
    }
  };
  if (IsMetadataEventsReload(req.URL)) {
    auto [status, err] = routes_.Reload.Reload(req);
    if (err) return {500, err};
    a.Status = 204;
    a.Response = httpclient::Response{};
    a.Response->StatusCode = 204;
    hasBody = false;
  } else {
    LocalRequest lr{.Ctx = rc, .URL = req.URL, .Method = req.Method, .Headers = req.Headers, .Body = nullptr};
    body(lr);
    if (IsVMSRequest(req.URL)) {
      a = routes_.VMS.Do(std::move(lr));
    } else if (IsQuiraRequest(req.URL)) {
      a = routes_.Quira.Do(std::move(lr));
    } else {
      // Not the request's own context: no trace parent, no deadline but
      // the client's.
      lr.Ctx = RequestContext{fresh_, {}};
      a = routes_.GraphQL.Do(std::move(lr));
    }
    if (a.Err) return {a.Status, a.Err};
  }
  auto out = HandleResponse(*a.Response, req, hasBody);
  if (a.Response->Body) a.Response->Body->Close();
  return out;
}

void EdgeLinker::HandleChunkedMessage(const RequestContext& rc, DownlinkRequest piece) {
  auto s = GetOrCreateSession(piece.Session.RequestID);
  switch (s->Pipe(piece)) {
    case ChunkingSession::After::Nothing:
      return;
    case ChunkingSession::After::Overflow:
      log::Warnf("Failed to do chunked request, err: %s", ErrTooManyEarlyPieces);
      s->Cancel();
      RespondWithError(ErrTooManyEarlyPieces, 0, s->AnswerTo());
      return;
    case ChunkingSession::After::Start:
      break;
  }
  auto [ctx, cancel] = WithTimeoutOn(rc.Ctx, kChunkedRequestTimeout, *clock_);
  s->Bind(ctx, cancel, rc);
  s->WatchContext();
  std::shared_ptr<EdgeLinker> self = shared_from_this();
  auto submitted = pool_->Submit(linkCtx_, [self, s](const Context&) { self->RunChunked(s); });
  if (!submitted) {
    s->Cancel();
    if (s->TakeAnswer()) RespondWithError(submitted.error(), 0, s->First());
  }
}

void EdgeLinker::RunChunked(const std::shared_ptr<ChunkingSession>& s) {
  const DownlinkRequest& first = s->First();
  LocalRequest lr{.Ctx = s->RC(),
                  .URL = first.URL,
                  .Method = first.Method,
                  .Headers = first.Headers,
                  .Body = std::make_shared<SessionBody>(s),
                  .Length = -1};
  lr.Ctx.Ctx = s->Ctx();
  RouteAnswer a;
  const char* what;
  if (IsVMSRequest(first.URL)) {
    a = routes_.VMS.Do(std::move(lr));
    what = "Failed to do chunked vms request, err: %s";
  } else if (IsQuiraRequest(first.URL)) {
    a = routes_.Quira.Do(std::move(lr));
    what = "Failed to do chunked quira request, err: %s";
  } else {
    a = routes_.GraphQL.Do(std::move(lr));
    what = "Failed to do chunked downlink request, err: %s";
  }
  if (a.Err) {
    if (s->TakeAnswer()) RespondWithError(*a.Err, a.Status, first);
    log::Warnf(nw::log::RuntimeFmt(what), *a.Err);
    s->Cancel();
    s->Close();
    return;
  }
  auto [status, err] = HandleResponse(*a.Response, first);
  if (err) {
    if (s->TakeAnswer()) RespondWithError(*err, status, first);
    log::Warnf("error when handling response for chunked request: %s", *err);
    s->Cancel();
  }
  if (a.Response->Body) a.Response->Body->Close();
  // The answer has gone: pieces that still come are dropped.
  s->Close();
}

}  // namespace nw::edgelink
