#include "http/detail/conn.hpp"

#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <ctime>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/detail/pools.hpp"
#include "http/detail/server_impl.hpp"
#include "http/status.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::http::detail {

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kResponseBuffer = 32 * 1024;
constexpr uint64_t kMaxDrain = 256 * 1024;

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// "Date" text, made once per second per thread.
const std::string& DateText() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    tm t{};
    ::gmtime_r(&now, &t);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    text.assign(buf, n);
  }
  return text;
}

void AppendHex(std::string& out, size_t v) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) out += buf[--n];
}

Error WriteFailure(const error_code& ec) {
  if (ec == asio::error::timed_out) return Error("http: response write timed out");
  return Errorf("http: write response: %s", ec.message());
}

}  // namespace

// ---- Response writer ------------------------------------------------------

class Writer : public ResponseWriter {
 public:
  Writer(Conn& c, Request& r) : c_(c), r_(r) {}
  nw::http::Header& Header() override { return h_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  int StatusCode() const override { return status_; }
  Result<std::shared_ptr<HijackedConn>> Hijack() override;

  void Finish();
  bool HeadSent() const { return head_sent_; }
  bool Hijacked() const { return hijacked_; }
  bool Failed() const { return failed_.has_value(); }
  // Drops what was chosen so far (before the head went out).
  void Reset() {
    h_ = nw::http::Header();
    status_ = 0;
    pend_.clear();
    written_ = 0;
    declared_ = -1;
  }

 private:
  void BuildHead(std::string& out, bool final);
  Result<void> Send(std::string& out);
  void AppendChunk(std::string& out, std::string_view data) {
    if (data.empty()) return;
    AppendHex(out, data.size());
    out += "\r\n";
    out.append(data);
    out += "\r\n";
  }

  Conn& c_;
  Request& r_;
  nw::http::Header h_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool no_body_ = false;     // HEAD, 1xx, 204, 304
  bool discard_ = false;     // HEAD: counted, not sent
  int64_t declared_ = -1;    // the handler's Content-Length
  uint64_t written_ = 0;
  std::string pend_;
  std::optional<Error> failed_;
};

void Writer::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = StatusInternalServerError;
  status_ = status;
  discard_ = r_.Method == "HEAD";
  no_body_ = discard_ || StatusForbidsBody(status);
  auto cl = h_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    bool ok = cl.size() <= 18;
    for (char ch : cl) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (ch - '0');
    }
    if (ok) declared_ = v;
    else h_.Del("Content-Length");
  }
}

Result<void> Writer::Write(std::string_view data) {
  if (hijacked_) return Unexpected(ErrHijacked);
  if (failed_) return Unexpected(*failed_);
  if (status_ == 0) WriteHeader(StatusOK);
  if (no_body_ && !discard_) return Unexpected(ErrBodyNotAllowed);
  if (declared_ >= 0 && written_ + data.size() > static_cast<uint64_t>(declared_)) return Unexpected(ErrContentLength);
  written_ += data.size();
  if (discard_) return {};
  if (!head_sent_ && pend_.size() + data.size() <= kResponseBuffer) {
    pend_.append(data);
    return {};
  }
  std::string out;
  if (!head_sent_) BuildHead(out, false);
  if (chunked_) {
    if (!pend_.empty()) {
      AppendChunk(out, pend_);
      pend_.clear();
    }
    AppendChunk(out, data);
  } else {
    out += pend_;
    pend_.clear();
    out.append(data);
  }
  return Send(out);
}

Result<void> Writer::Flush() {
  if (hijacked_) return {};
  if (failed_) return Unexpected(*failed_);
  if (status_ == 0) WriteHeader(StatusOK);
  std::string out;
  if (!head_sent_) BuildHead(out, false);
  if (chunked_)
    AppendChunk(out, pend_);
  else
    out += pend_;
  pend_.clear();
  if (out.empty()) return {};
  return Send(out);
}

void Writer::Finish() {
  if (hijacked_ || failed_) return;
  if (status_ == 0) WriteHeader(StatusOK);
  std::string out;
  if (!head_sent_) {
    BuildHead(out, true);
    out += pend_;
  } else if (chunked_) {
    AppendChunk(out, pend_);
    out += "0\r\n\r\n";
  } else {
    out += pend_;
  }
  pend_.clear();
  if (declared_ >= 0 && written_ < static_cast<uint64_t>(declared_) && !no_body_) c_.close_after_ = true;
  if (!out.empty()) (void)Send(out);
}

void Writer::BuildHead(std::string& out, bool final) {
  head_sent_ = true;
  bool closing = c_.close_after_ || r_.WantsClose() || c_.srv_.closing.load() || HasToken(h_, "Connection", "close");
  // A client that waits for "100 Continue" has not sent its body: the
  // connection cannot be reused after an answer that did not ask for it.
  if (c_.expect_continue_ && !c_.continue_sent_ && !c_.body_done_) closing = true;
  bool http10 = r_.ProtoMinor == 0;

  std::string framing;
  bool forbids = StatusForbidsBody(status_);
  if (forbids) {
    h_.Del("Content-Length");
  } else if (declared_ >= 0) {
    // kept as the handler set it
  } else if (discard_) {
    if (final && written_ > 0) framing = "Content-Length: " + std::to_string(written_) + "\r\n";
  } else if (final) {
    framing = "Content-Length: " + std::to_string(pend_.size()) + "\r\n";
  } else if (!http10) {
    chunked_ = true;
    framing = "Transfer-Encoding: chunked\r\n";
  } else {
    closing = true;  // HTTP/1.0 without a length: the close ends the body
  }
  if (closing) c_.close_after_ = true;

  out.reserve(out.size() + 256 + pend_.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  std::string_view text = StatusText(status_);
  out += text.empty() ? std::string_view("status code") : text;
  out += "\r\n";
  bool has_date = false;
  for (const auto& f : h_) {
    if (!IsToken(f.Name)) continue;
    if (EqualFold(f.Name, "Transfer-Encoding")) continue;
    if (EqualFold(f.Name, "Connection") && closing) continue;
    if (EqualFold(f.Name, "Date")) has_date = true;
    out += f.Name;
    out += ": ";
    if (IsValidFieldValue(f.Value)) {
      out += f.Value;
    } else {
      for (char ch : f.Value) out += (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
    }
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateText();
    out += "\r\n";
  }
  out += framing;
  if (closing)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

Result<void> Writer::Send(std::string& out) {
  auto r = c_.WriteSync(out);
  if (!r) {
    failed_ = r.error();
    c_.close_after_ = true;
    c_.CancelRequest();
  }
  return r;
}

Result<std::shared_ptr<HijackedConn>> Writer::Hijack() {
  if (hijacked_) return Unexpected(ErrHijacked);
  if (head_sent_) return Err("http: hijack after the response was sent");
  hijacked_ = true;
  c_.phase_ = Conn::Phase::Hijacked;
  if (c_.buf_.size() > 0) {
    auto d = c_.buf_.data();
    c_.stream_.SetPreread(std::string(static_cast<const char*>(d.data()), d.size()));
    c_.buf_.consume(c_.buf_.size());
  }
  return std::static_pointer_cast<HijackedConn>(std::make_shared<HijackedStream>(c_.shared_from_this()));
}

// ---- Connection -----------------------------------------------------------

Conn::Conn(Server::Impl& srv, tcp::socket sock, std::shared_ptr<ssl::context> tls, asio::any_io_executor io_ex)
    : srv_(srv),
      ex_(sock.get_executor()),
      io_ex_(std::move(io_ex)),
      stream_(tls ? NetStream(std::move(sock), std::move(tls)) : NetStream(std::move(sock))),
      timer_(ex_),
      buf_(srv.opts.MaxHeaderBytes + kReadChunk) {
  srv_.AddConn(this);
}

Conn::~Conn() {
  srv_.RemoveConn(this);
  EndRequestContext();
  stream_.Close();
}

void Conn::Start() {
  error_code ec;
  auto& s = stream_.socket();
  s.set_option(tcp::no_delay(true), ec);
  s.non_blocking(true, ec);
  auto rep = s.remote_endpoint(ec);
  if (ec) {
    CloseNow();
    return;
  }
  remote_ = EndpointText(rep);
  local_ = EndpointText(s.local_endpoint(ec));
  if (!stream_.is_tls()) {
    WaitRequest();
    return;
  }
  phase_ = Phase::Handshake;
  SetDeadlineIn(srv_.opts.ReadHeaderTimeout);
  stream_.tls().async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code& hec) {
    if (hec) {
      self->CloseNow();
      return;
    }
    SSL* ssl = self->stream_.native_ssl();
    TLSState st;
    st.Version = SSL_get_version(ssl);
    if (const char* c = SSL_get_cipher_name(ssl)) st.CipherSuite = c;
    if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.ServerName = sn;
    self->tls_state_ = std::move(st);
    self->WaitRequest();
  });
}

// Deadlines of the event-loop phases. The timer is only moved when a
// deadline comes earlier than the one it waits for: a later deadline is
// picked up when the timer fires early, so that keep-alive requests cost no
// timer calls.
void Conn::SetDeadlineIn(std::chrono::milliseconds d) {
  SetDeadlineAt(d.count() > 0 ? Clock::now() + d : Clock::time_point::max());
}

void Conn::SetDeadlineAt(Clock::time_point t) {
  deadline_ = t;
  if (t == Clock::time_point::max()) return;
  if (timer_armed_ && timer_at_ <= t) return;
  timer_armed_ = true;
  timer_at_ = t;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
}

void Conn::OnTimer(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // moved to an earlier deadline, or closed
  timer_armed_ = false;
  if (deadline_ == Clock::time_point::max() || phase_ == Phase::Active || phase_ == Phase::Hijacked) return;
  if (Clock::now() >= deadline_) {
    if (phase_ == Phase::Body) {
      // The body stopped coming: the handler hears of it as a failed read.
      read_ahead_timed_out_ = true;
      deadline_ = Clock::time_point::max();
      error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    CloseNow();
    return;
  }
  SetDeadlineAt(deadline_);
}

void Conn::WaitRequest() {
  if (srv_.closing) {
    CloseNow();
    return;
  }
  NewRequest();
  if (buf_.size() > 0) {
    phase_ = Phase::Head;
    head_start_ = Clock::now();
    TryParse();
    return;
  }
  phase_ = Phase::Idle;
  SetDeadlineIn(srv_.opts.IdleTimeout);
  DoRead();
}

void Conn::DoRead() {
  if (buf_.size() >= buf_.max_size()) {
    Reject(RejectionFor(bhttp::error::header_limit));
    return;
  }
  size_t room = std::min(kReadChunk, buf_.max_size() - buf_.size());
  stream_.async_read_some(buf_.prepare(room),
                          [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Conn::OnRead(const error_code& ec, size_t n) {
  if (ec) {
    CloseNow();
    return;
  }
  buf_.commit(n);
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Head;
    head_start_ = Clock::now();
  }
  TryParse();
}

void Conn::TryParse() {
  error_code ec;
  bool done = ParseHead(*parser_, buf_, ec);
  if (ec) {
    Reject(RejectionFor(ec));
    return;
  }
  if (!done) {
    // The head is incomplete: from its first byte it has ReadHeaderTimeout.
    auto d = srv_.opts.ReadHeaderTimeout;
    SetDeadlineAt(d.count() > 0 ? head_start_ + d : Clock::time_point::max());
    DoRead();
    return;
  }
  deadline_ = Clock::time_point::max();
  Dispatch();
}

std::string Conn::RejectionText(const Rejection& r) {
  std::string body = std::to_string(r.Status) + " " + std::string(StatusText(r.Status)) + ": " + r.Reason + "\n";
  return "HTTP/1.1 " + std::to_string(r.Status) + " " + std::string(StatusText(r.Status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void Conn::Reject(const Rejection& r) {
  phase_ = Phase::Closed;
  auto out = std::make_shared<std::string>(RejectionText(r));
  SetDeadlineIn(srv_.opts.WriteTimeout.count() > 0 ? srv_.opts.WriteTimeout : std::chrono::milliseconds(10000));
  asio::async_write(stream_, asio::buffer(*out), [self = shared_from_this(), out](const error_code& ec, size_t) {
    if (ec) {
      self->CloseNow();
      return;
    }
    self->LingerClose();
  });
}

std::optional<Rejection> Conn::PrepareRequest() {
  if (auto rej = FinishHead(*req_, *parser_)) return rej;
  // A declared length beyond the limit is refused from the head, before a
  // byte of the body is read (or asked for with "100 Continue").
  if (srv_.opts.MaxBodyBytes && req_->ContentLength > 0 &&
      static_cast<uint64_t>(req_->ContentLength) > srv_.opts.MaxBodyBytes)
    return Rejection{StatusRequestEntityTooLarge, "request body too large"};
  auto expect = req_->Header.Get("Expect");
  if (!expect.empty()) {
    if (!EqualFold(expect, "100-continue")) return Rejection{StatusExpectationFailed, "unsupported expectation"};
    expect_continue_ = req_->ProtoMinor >= 1 && (req_->ContentLength != 0);
  }
  req_->RemoteAddr = remote_;
  req_->LocalAddr = local_;
  req_->TLS = tls_state_;
  req_->SetSource(this);
  body_done_ = parser_->is_done();
  return std::nullopt;
}

void Conn::Dispatch() {
  phase_ = Phase::Active;
  if (auto rej = PrepareRequest()) {
    Reject(*rej);
    return;
  }
  if (ShouldReadAhead()) {
    phase_ = Phase::Body;
    ReadAhead();
    return;
  }
  StartHandler();
}

bool Conn::ShouldReadAhead() const {
  // A body of known length that fits the connection's buffer is read here,
  // on the loop, so that the handler finds it whole: a client that sends it
  // slowly then holds no thread. Larger and chunked bodies are streamed to
  // the handler, and a client that waits for "100 Continue" sends nothing yet.
  return !parser_->is_done() && !req_->Chunked && req_->ContentLength > 0 && !expect_continue_ &&
         static_cast<uint64_t>(req_->ContentLength) <= buf_.max_size();
}

void Conn::ReadAhead() {
  uint64_t want = static_cast<uint64_t>(req_->ContentLength);
  if (buf_.size() >= want) {
    deadline_ = Clock::time_point::max();
    StartHandler();
    return;
  }
  SetDeadlineIn(srv_.opts.BodyReadTimeout);
  size_t room = static_cast<size_t>(std::min<uint64_t>(kReadChunk, want - buf_.size()));
  stream_.async_read_some(buf_.prepare(room),
                          [self = shared_from_this()](const error_code& ec, size_t n) { self->OnReadAhead(ec, n); });
}

void Conn::OnReadAhead(const error_code& ec, size_t n) {
  if (force_closed_ || phase_ != Phase::Body) {
    CloseNow();
    return;
  }
  if (ec) {
    // As a streamed read would have failed: the handler answers it.
    close_after_ = true;
    if (read_ahead_timed_out_)
      body_error_ = Error("http: request body read timed out");
    else if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      body_error_ = ErrUnexpectedEOF;
    else
      body_error_ = Errorf("http: read request body: %s", ec.message());
    deadline_ = Clock::time_point::max();
    StartHandler();
    return;
  }
  buf_.commit(n);
  ReadAhead();
}

void Conn::StartHandler() {
  phase_ = Phase::Active;
  // The handler runs outside the connection's strand: what it waits for
  // (websocket frames, an upgraded stream) completes on that strand. Nothing
  // else of the connection runs meanwhile: no operation is pending and the
  // timer is idle. Deferred, not posted: the thread that parsed the head
  // goes on to run the handler once it leaves the strand, instead of waking
  // another thread of the loop for it (a thread hand-off per request).
  asio::defer(io_ex_, [self = shared_from_this()] { self->Serve(); });
}

void Conn::NewRequest() {
  ResetRequestContext();
  req_ = std::make_unique<Request>();
  parser_.emplace(*req_, srv_.limits);
  body_limit_ = srv_.opts.MaxBodyBytes ? srv_.opts.MaxBodyBytes : UINT64_MAX;
  body_read_ = 0;
  body_done_ = close_after_ = expect_continue_ = continue_sent_ = read_ahead_timed_out_ = false;
  body_error_.reset();
}

void Conn::RunHandler(Writer& w) {
  // A handler that throws: answer 500 when nothing has gone out yet, else
  // cut the connection, so the client never takes a half answer for a whole.
  auto failed = [&](std::string_view what) {
    srv_.Log(Sprintf("http: panic serving %s: %s", remote_, what));
    close_after_ = true;
    if (w.Hijacked()) return;
    if (w.HeadSent()) {
      force_closed_ = true;
      return;
    }
    w.Reset();
    WriteError(w, StatusInternalServerError, "Internal Server Error");
  };
  try {
    srv_.handler(w, *req_);
  } catch (const AbortHandler&) {
    force_closed_ = true;  // cut the connection without (finishing) an answer
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
}

Conn::Next Conn::ServeOne() {
  Writer w(*this, *req_);
  writer_ = &w;
  {
    BusyScope busy;
    RunHandler(w);
  }
  EndRequestContext();
  if (w.Hijacked()) {
    writer_ = nullptr;
    return Next::Hijacked;  // the hijacked stream owns the connection now
  }
  bool cut = force_closed_;
  if (!cut) w.Finish();
  writer_ = nullptr;
  if (cut || w.Failed()) return Next::Cut;
  bool keep = !close_after_ && !req_->WantsClose() && !srv_.closing;
  if (keep && !parser_->is_done()) keep = DrainBody();
  return keep ? Next::Keep : Next::Close;
}

void Conn::Serve() {
  Next n = ServeOne();
  if (n == Next::Hijacked) return;
  asio::dispatch(ex_, [self = shared_from_this(), n] { self->AfterServe(n); });
}

void Conn::AfterServe(Next n) {
  switch (n) {
    case Next::Hijacked:
      return;
    case Next::Cut:
      CloseNow();
      return;
    case Next::Close: {
      // Unread bytes from the client would turn our close into a reset that
      // can destroy the answer in flight: wait for the client's close then.
      char c;
      bool unread = !parser_->is_done() || buf_.size() > 0 ||
                    ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
      if (unread)
        LingerClose();
      else
        CloseNow();
      return;
    }
    case Next::Keep:
      WaitRequest();
      return;
  }
}

bool Conn::DrainBody() {
  if (body_error_ || (expect_continue_ && !continue_sent_)) return false;
  if (req_->ContentLength > 0 && static_cast<uint64_t>(req_->ContentLength) - body_read_ > kMaxDrain) return false;
  char scratch[kReadChunk];
  uint64_t drained = 0;
  while (!parser_->is_done()) {
    auto n = Pull(scratch, sizeof scratch);
    if (!n || *n == 0) return n && parser_->is_done();
    drained += *n;
    if (drained > kMaxDrain) return false;
  }
  return true;
}

void Conn::CloseIfIdle() {
  Phase p = phase_.load();
  if (p == Phase::Idle || p == Phase::Handshake) CloseNow();
}

void Conn::CloseNow() {
  phase_ = Phase::Closed;
  timer_.cancel();
  stream_.Close();
}

void Conn::LingerClose() {
  // Half-close and read what the client still sends for a while, so that it
  // reads our answer instead of a reset. Many clients send their whole body
  // before they read at all, so the bound is a time and a generous size, not
  // a few buffers: a client that reads the answer closes at once anyway.
  phase_ = Phase::Closed;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    CloseNow();
    return;
  }
  SetDeadlineIn(std::chrono::seconds(2));
  struct Drain {
    std::shared_ptr<Conn> c;
    std::shared_ptr<std::array<char, 4096>> scratch;
    size_t total = 0;
    void operator()(const error_code& e = {}, size_t n = 0) {
      total += n;
      if (e || total > 16u * 1024 * 1024) {
        c->CloseNow();
        return;
      }
      c->stream_.socket().async_read_some(asio::buffer(*scratch), std::move(*this));
    }
  };
  Drain{shared_from_this(), std::make_shared<std::array<char, 4096>>()}();
}

void Conn::ForceClose() {
  force_closed_ = true;
  CancelRequest();
  stream_.Abort();
}

void Conn::CancelRequest() {
  CancelFunc c;
  {
    MutexLock l(ctx_mu_);
    c = cancel_;
  }
  c();
}

void Conn::SetShutdownHook(std::function<void()> f) {
  std::function<void()> old;  // dropped outside the lock
  MutexLock l(ctx_mu_);
  old = std::move(shutdown_hook_);
  shutdown_hook_ = std::move(f);
  l.Unlock();
}

void Conn::RunShutdownHook() {
  std::function<void()> f;
  {
    MutexLock l(ctx_mu_);
    f = shutdown_hook_;
  }
  if (f) f();
}

// ---- Request context ------------------------------------------------------

const Context& Conn::Ctx() {
  bool cancel_now = false;
  CancelFunc cancel;
  const Context* out;
  {
    MutexLock l(ctx_mu_);
    if (!ctx_) {
      auto made = WithCancel(srv_.opts.BaseContext);
      ctx_ = std::move(made.first);
      cancel_ = cancel = made.second;
      cancel_now = ctx_ended_ || force_closed_;
      if (!cancel_now && phase_ == Phase::Active) {
        // Through the stream's lock: the connection's strand may be
        // closing the socket meanwhile.
        uint64_t id = 0;
        bool open = stream_.WithDescriptor([&](int fd) { id = srv_.watcher->Watch(fd, [cancel] { cancel(); }); });
        watch_id_ = id;
        if (!open) cancel_now = true;
      }
    }
    out = &*ctx_;
  }
  if (cancel_now) cancel();
  return *out;
}

void Conn::EndRequestContext() {
  CancelFunc c;
  {
    MutexLock l(ctx_mu_);
    if (watch_id_) {
      // A closed socket has left the epoll set by itself; its number may
      // be another connection's by now, so it is only named while open.
      uint64_t id = watch_id_;
      if (!stream_.WithDescriptor([&](int fd) { srv_.watcher->Unwatch(fd, id); })) srv_.watcher->Unwatch(-1, id);
      watch_id_ = 0;
    }
    ctx_ended_ = true;
    c = cancel_;
  }
  c();
}

void Conn::ResetRequestContext() {
  // The old context and its cancel function go outside the lock: callbacks
  // registered on the context may hold the last references to anything.
  std::optional<Context> old;
  CancelFunc old_cancel;
  MutexLock l(ctx_mu_);
  old = std::move(ctx_);
  ctx_.reset();
  old_cancel = std::move(cancel_);
  cancel_ = CancelFunc();
  ctx_ended_ = false;
  l.Unlock();
}

// ---- Request body ---------------------------------------------------------

void Conn::SetBodyLimit(uint64_t n) {
  body_limit_ = std::min(body_limit_, n);
  // A declared length beyond the limit fails the first read at once: no
  // "100 Continue" goes out and nothing of the body is read.
  if (!body_error_ && !body_done_ && req_->ContentLength > 0 && static_cast<uint64_t>(req_->ContentLength) > body_limit_) {
    body_error_ = ErrBodyTooLarge;
    close_after_ = true;
  }
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (phase_ == Phase::Hijacked) return Unexpected(ErrHijacked);
  if (body_error_) return Unexpected(*body_error_);
  if (body_done_ || n == 0) return 0;
  if (body_read_ >= body_limit_) {
    // At the limit: the body may end right here, or go on.
    char one;
    auto r = Pull(&one, 1);
    if (!r) return r;
    if (*r == 0) return 0;
    body_error_ = ErrBodyTooLarge;
    close_after_ = true;
    return Unexpected(ErrBodyTooLarge);
  }
  n = static_cast<size_t>(std::min<uint64_t>(n, body_limit_ - body_read_));
  auto r = Pull(buf, n);
  if (r) body_read_ += *r;
  return r;
}

Result<void> Conn::WriteSync(std::string_view data) {
  stream_.SetTimeout(srv_.opts.WriteTimeout);
  error_code ec;
  asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
  if (ec) return Unexpected(WriteFailure(ec));
  return {};
}

Result<size_t> Conn::Pull(char* p, size_t n) {
  if (expect_continue_ && !continue_sent_ && (!writer_ || !writer_->HeadSent())) {
    continue_sent_ = true;
    if (auto r = WriteSync("HTTP/1.1 100 Continue\r\n\r\n"); !r) {
      body_error_ = r.error();
      close_after_ = true;
      return Unexpected(r.error());
    }
  }
  for (;;) {
    if (parser_->is_done()) {
      body_done_ = true;
      return 0;
    }
    if (buf_.size() > 0) {
      parser_->SetBodyTarget(p, n);
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      size_t got = parser_->BodyGot();
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        body_error_ = Errorf("http: malformed request body: %s", ec.message());
        close_after_ = true;
        return Unexpected(*body_error_);
      }
      if (got > 0) return got;
      if (parser_->is_done()) {
        body_done_ = true;
        return 0;
      }
      if (used > 0) continue;
    }
    stream_.SetTimeout(srv_.opts.BodyReadTimeout);
    error_code ec;
    if (buf_.size() >= buf_.max_size()) {
      // A chunk header or trailer that does not fit: no honest client sends one.
      body_error_ = Error("http: malformed request body: chunk header too long");
      close_after_ = true;
      return Unexpected(*body_error_);
    }
    size_t k = stream_.read_some(buf_.prepare(std::min(kReadChunk, buf_.max_size() - buf_.size())), ec);
    if (ec) {
      close_after_ = true;
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        body_error_ = ErrUnexpectedEOF;
      else if (ec == asio::error::timed_out)
        body_error_ = Error("http: request body read timed out");
      else
        body_error_ = Errorf("http: read request body: %s", ec.message());
      return Unexpected(*body_error_);
    }
    buf_.commit(k);
  }
}

// ---- Hijacked stream ------------------------------------------------------

Result<size_t> HijackedStream::Read(char* buf, size_t n) {
  if (closed_) return Unexpected(ErrBodyClosed);
  return io_.Read(buf, n);
}

Result<void> HijackedStream::Write(std::string_view data) {
  if (closed_) return Unexpected(ErrBodyClosed);
  return io_.Write(data);
}

void HijackedStream::Close() {
  if (closed_.exchange(true)) return;
  auto c = c_;
  c->Stream().Abort();
  asio::post(c->Executor(), [c] { c->CloseNow(); });
}

}  // namespace nw::http::detail
