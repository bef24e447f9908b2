#include "deviceevents/metadataevents/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "crypto/random.hpp"
#include "deviceevents/metadataevents/conn.hpp"
#include "deviceevents/metadataevents/frames.hpp"
#include "deviceevents/metadataevents/pipe.hpp"
#include "deviceevents/metadataevents/rewriter.hpp"
#include "deviceevents/metadataevents/tunnel.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::metadataevents {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
template <class T>
using awaitable = asio::awaitable<T>;

// --- the I/O threads ---

struct StreamIO::Impl {
  struct IoContext : asio::io_context {
    // What still waits in the context when its threads are gone is
    // destroyed now: a suspended stream holds the owner of this context, so
    // left in the queue it would keep itself, its connection and the owner
    // alive for good. Work posted later is never run and goes with the
    // context.
    void DropWaitingWork() { shutdown(); }
  };
  IoContext ioc;
  bool dropped = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

StreamIO::StreamIO(StreamIOOptions options)
    : impl_(std::make_unique<Impl>()),
      checks_(WorkerPoolOptions{.Name = "metadata-checks", .Workers = options.CheckWorkers,
                                .QueueCapacity = options.CheckQueue}),
      threads_(options.Threads) {}

StreamIO::~StreamIO() { (void)Stop(); }

Result<void> StreamIO::Start(const Context& ctx) {
  if (impl_->guard) return {};
  if (impl_->dropped) return Err("the streams' I/O was stopped");
  impl_->guard.emplace(impl_->ioc.get_executor());
  if (auto r = checks_.Start(ctx); !r) return r;
  for (size_t i = 0; i < threads_; ++i) {
    auto r = group_.Go(ctx, "metadata-io", [this](const Context& c) {
      auto reg = c.OnDone([this] { impl_->ioc.stop(); });
      impl_->ioc.run();
    });
    if (!r) return r;
  }
  return {};
}

Result<void> StreamIO::Stop(Nanos bound) {
  if (impl_->guard) impl_->guard.reset();
  impl_->ioc.stop();
  auto r = group_.Stop(bound);
  if (r && !impl_->dropped) {
    impl_->ioc.DropWaitingWork();
    impl_->dropped = true;
  }
  (void)checks_.Stop(bound);
  return r;
}

asio::io_context& StreamIO::IOContext() { return impl_->ioc; }

// --- texts of the stream ---

std::optional<std::string> sessionIDOfLine(std::string_view line) {
  if (line.size() < 7 || !line.starts_with("Session")) return std::nullopt;
  auto fields = Split(line, " ");
  // A line without an identifier is not the session line.
  if (fields.size() < 2 || fields[1].size() < 2) return std::nullopt;
  return fields[1].substr(0, fields[1].size() - 1);
}

std::string describeRequest(std::string_view host) {
  return Sprintf(
      "DESCRIBE rtsp://%s/vexo-media/media.amp?video=0&audio=0&event=on&Vexo-Orig-Sw=true RTSP/1.0\r\n"
      "CSeq: 194\r\nUser-Agent: HttpClient\r\nAccept: application/sd\r\nAuthorization: Digest\r\n\r\n",
      host);
}

std::string setupRequest(std::string_view host) {
  return Sprintf(
      "SETUP rtsp://%s/vexo-media/media.amp/stream=0?video=0&audio=0&event=on&Vexo-Orig-Sw=true RTSP/1.0\r\n"
      "CSeq: 195\r\nUser-Agent: HttpClient\r\nBlocksize: 65535\r\nTransport: RTP/AVP/TCP;unicast\r\n"
      "Authorization: Digest\r\n\r\n",
      host);
}

std::string playRequest(std::string_view host, std::string_view session) {
  return Sprintf(
      "PLAY rtsp://%s/vexo-media/media.amp?video=0&audio=0&event=on&Vexo-Orig-Sw=true RTSP/1.0\r\n"
      "CSeq: 200\r\nUser-Agent: HttpClient\r\nSession: %s\r\nAuthorization: Digest\r\n\r\n",
      host, session);
}

namespace {

constexpr size_t kGetBuffer = 4096;

// A one-shot signal of the strand: Wait returns once Fire was called (also
// when it was called before the wait).
class Signal {
 public:
  explicit Signal(const Strand& ex) : t_(ex) { t_.expires_at(asio::steady_timer::time_point::max()); }
  void Fire() {
    fired_ = true;
    t_.cancel();
  }
  bool Fired() const { return fired_; }
  awaitable<void> Wait() {
    while (!fired_) {
      boost::system::error_code ec;
      co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer t_;
  bool fired_ = false;
};

// A device that is switched off or unplugged sends no reset: the kernel's
// probes find it gone.
void KeepAlive(int fd) {
  int on = 1, idle = kStreamKeepAliveIdleSeconds, interval = kStreamKeepAliveIntervalSeconds,
      probes = kStreamKeepAliveProbes;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
    nw::log::Debugf("could not set TCP keep-alive on a stream leg: %s", std::strerror(errno));
}

// One connection of a leg, on the attempt's strand.
class AsyncConn {
 public:
  explicit AsyncConn(const Strand& ex) : ex_(ex), s_(ex, DeviceTLSContext()), resolver_(ex) {}

  awaitable<Result<void>> Dial(std::string host, std::string port, bool tls) {
    boost::system::error_code ec;
    tcp::endpoint ep;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      auto p = ParseDecimal(port);
      if (!p || *p < 0 || *p > 65535) co_return Err("dial tcp %s: invalid port", host + ":" + port);
      ep = tcp::endpoint(addr, static_cast<uint16_t>(*p));
      co_await s_.next_layer().async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = {};
      auto rs = co_await resolver_.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !closed_) co_await asio::async_connect(s_.next_layer(), rs, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (closed_) co_return Unexpected(ErrConnClosed);
    if (ec) co_return Err("dial tcp %s: %s", host + ":" + port, ec.message());
    KeepAlive(s_.next_layer().native_handle());
    tls_ = tls;
    if (tls) {
      boost::system::error_code lit;
      asio::ip::make_address(host, lit);
      if (lit) SSL_set_tlsext_host_name(s_.native_handle(), host.c_str());
      co_await s_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return Unexpected(ErrConnClosed);
      if (ec) co_return Err("tls handshake with %s: %s", host + ":" + port, ec.message());
    }
    co_return Result<void>{};
  }

  awaitable<Result<void>> Write(std::string data) {
    if (closed_) co_return Unexpected(ErrConnClosed);
    boost::system::error_code ec;
    if (tls_)
      co_await asio::async_write(s_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await asio::async_write(s_.next_layer(), asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return Unexpected(ErrConnClosed);
    if (ec) co_return Err("write: %s", ec.message());
    co_return Result<void>{};
  }

  // 0 at the end of the stream.
  awaitable<Result<size_t>> ReadSome(char* buf, size_t n) {
    if (closed_) co_return Unexpected(ErrConnClosed);
    boost::system::error_code ec;
    size_t got = 0;
    if (tls_)
      got = co_await s_.async_read_some(asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    else
      got = co_await s_.next_layer().async_read_some(asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (got > 0) co_return got;
    if (closed_) co_return Unexpected(ErrConnClosed);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return Err("read: %s", ec.message());
    co_return got;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    resolver_.cancel();
    boost::system::error_code ec;
    s_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    s_.next_layer().close(ec);
  }

 private:
  Strand ex_;
  ssl::stream<tcp::socket> s_;
  tcp::resolver resolver_;
  bool tls_ = false;
  bool closed_ = false;
};

// The position after the empty line that ends an answer head, or npos.
size_t HeadEnd(std::string_view buf) {
  size_t pos = 0;
  while (true) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) return nl;
    std::string_view line = buf.substr(pos, nl - pos);
    if (line.empty() || line == "\r") return nl + 1;
    pos = nl + 1;
  }
}

class StringReader : public httpclient::BodyReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size());
    std::copy_n(s_.data(), k, buf);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
};

std::string NewCookie() {
  uint64_t v = 0;
  if (auto b = crypto::RandomBytes(8)) std::memcpy(&v, b->data(), sizeof v);
  return std::to_string(v >> 1);
}

}  // namespace

// One call of StartMetadataStreamRoutineWithRetry.
struct streamDevice::Run {
  explicit Run(const Strand& s) : strand(s) {}
  Strand strand;
  Context ctx = Context::Background();
  DoneRegistration reg;
  Backoff backoff = StreamBackoff();
  std::shared_ptr<Signal> pause;  // the pause in progress
  TimerHandle pauseTimer;
};

// One attempt: its two legs and what passes between them.
struct streamDevice::Attempt {
  explicit Attempt(const Strand& s) : strand(s), started(s), sessionReady(s), challenge(s), done(s) {}
  Strand strand;
  Context ctx = Context::Background();
  CancelFunc cancel;
  DoneRegistration reg;
  std::string cookie;
  std::string deviceID;
  bool auth = false;
  std::shared_ptr<rtspSession> session;
  std::unique_ptr<AsyncConn> get, post;
  Signal started, sessionReady, challenge, done;
  std::vector<std::weak_ptr<Signal>> waits;  // other waits that end with the attempt
  std::string sessionID;
  std::string postOut;  // the rewriter's output of one request
  bool closed = false;
  // The read deadline: the last time either leg read a byte (or the
  // attempt began), and the timer that checks it.
  TimeSourcePtr time;
  Nanos deadline{};
  SteadyTime lastRead{};
  TimerHandle watchdog;

  // On the strand.
  void Close() {
    if (closed) return;
    closed = true;
    watchdog.Stop();
    if (get) get->Close();
    if (post) post->Close();
    started.Fire();
    sessionReady.Fire();
    challenge.Fire();
    done.Fire();
    for (auto& w : waits)
      if (auto s = w.lock()) s->Fire();
  }
};

struct StreamTasks {
  using Run = streamDevice::Run;
  using Attempt = streamDevice::Attempt;

  static void handleErr(Attempt& a, std::string_view context, const Error& err) {
    if (a.ctx.Done()) return;
    if (!err.Is(ErrEOF)) nw::log::Warnf("%s: %s", context, err);
    a.cancel();
  }

  // The request of one leg with the headers both legs carry.
  static httpclient::Request prepareRequest(const std::string& method, const std::string& url, const Attempt& a) {
    httpclient::Request r{.Method = method, .URL = url};
    r.Header.Set("Pragma", "no-cache");
    r.Header.Set("Accept", kTunnelContentType);
    r.Header.Set("X-Sessioncookie", a.cookie);
    r.Header.Set("User-Agent", "VexoOrbitCommunicationAgent");
    r.Header.Set("Connection", "Keep-Alive");
    r.Header.Set("Cache-Control", "no-cache");
    r.Header.Set("Vexo-Orig-Sw", "true");
    r.Header.Set("X-Vexo-Use-Line-Transformer", "true");
    r.Header.Set("X-Vexo-Auth-Rtsp-Over-Http", a.auth ? "true" : "false");
    return r;
  }

  // Dials the leg's device and writes the head of `req`.
  static awaitable<Result<void>> openLeg(AsyncConn& conn, httpclient::Request& req,
                                         const http::Url& url, std::optional<DigestParams> digest,
                                         const std::string& username, const std::string& password) {
    bool tls = EqualFold(url.Scheme, "https");
    std::string port = url.Port().empty() ? (tls ? "443" : "80") : url.Port();
    auto dialled = co_await conn.Dial(url.Hostname(), port, tls);
    if (!dialled) co_return Unexpected(errFmt("could not dial device", dialled.error()));
    auto lines = requestHeadLines(req, url, std::move(digest), username, password);
    if (!lines) co_return Unexpected(lines.error());
    for (size_t i = 0; i < lines->size(); ++i) {
      auto w = co_await conn.Write((*lines)[i]);
      if (!w && i + 1 < lines->size()) {
        if (i == 0) co_return Unexpected(errFmt("could not send connection string", w.error()));
        co_return Unexpected(errFmt("could not send header line: " + (*lines)[i], w.error()));
      }
    }
    co_return Result<void>{};
  }

  // A read of a leg, which moves the attempt's read deadline.
  static awaitable<Result<size_t>> readSome(Attempt& a, AsyncConn& conn, char* buf, size_t n) {
    auto got = co_await conn.ReadSome(buf, n);
    if (got && *got > 0) a.lastRead = a.time->Steady();
    co_return got;
  }

  static void armWatchdog(const std::shared_ptr<Attempt>& a, Nanos wait) {
    // Holds nothing of the attempt's I/O: a timer may outlive the
    // attempt and its I/O context.
    a->watchdog = a->time->AfterFunc(wait, [w = std::weak_ptr<Attempt>(a)] {
      auto live = w.lock();
      if (!live) return;
      asio::post(live->strand, [w] {
        if (auto a = w.lock()) checkDeadline(a);
      });
    });
  }

  // On the strand: gives up an attempt whose device stayed silent for the
  // whole deadline, or waits for the rest of it.
  static void checkDeadline(const std::shared_ptr<Attempt>& a) {
    if (a->closed || a->ctx.Done()) return;
    const Nanos silent = a->time->Since(a->lastRead);
    if (silent < a->deadline) return armWatchdog(a, a->deadline - silent);
    nw::log::Warnf("[%s] nothing read from the device in %s: the stream starts again", a->deviceID,
                   FormatDuration(a->deadline));
    a->cancel();
  }

  static awaitable<Result<AnswerHead>> readHead(std::shared_ptr<Attempt> a, AsyncConn& conn) {
    std::string buf;
    char tmp[1024];
    while (true) {
      auto n = co_await readSome(*a, conn, tmp, sizeof tmp);
      if (!n || *n == 0) {
        if (a->ctx.Done()) co_return Unexpected(errFmt("request canceled by the client"));
        co_return Unexpected(errFmt("could not read line fragment in header", n ? Error("EOF") : n.error()));
      }
      buf.append(tmp, *n);
      if (size_t end = HeadEnd(buf); end != std::string::npos) {
        // The head is parsed on its own; every byte after it, however much
        // came with the same read, is the start of the body.
        StringReader r(std::string_view(buf).substr(0, end));
        auto head = readResponse(r, a->ctx);
        if (head) head->Rest = buf.substr(end);
        co_return head;
      }
      size_t lastLine = buf.rfind('\n');
      size_t open = lastLine == std::string::npos ? buf.size() : buf.size() - lastLine - 1;
      if (buf.size() > kMaxAnswerHead || open > kMaxAnswerHeadLine)
        co_return Unexpected(errFmt("could not read line fragment in header", Error("answer head too long")));
    }
  }

  static awaitable<void> waitCheck(std::shared_ptr<Attempt> a, std::shared_ptr<Signal> s) {
    a->waits.push_back(s);
    co_await s->Wait();
  }

  // Asks (on the check pool) whether the device wants authenticated legs.
  static awaitable<bool> askAuth(std::shared_ptr<streamDevice> d, std::shared_ptr<Attempt> a) {
    if (!d->p_.authRtspOverHTTPFunc) co_return false;
    auto answer = std::make_shared<std::atomic<bool>>(false);
    auto ready = std::make_shared<Signal>(a->strand);
    auto ok = d->p_.io->Checks().TrySubmit(
        [f = d->p_.authRtspOverHTTPFunc, id = d->p_.device->ID(), answer, ready, strand = a->strand](const Context&) {
          answer->store(f(id));
          asio::post(strand, [ready] { ready->Fire(); });
        });
    if (!ok) co_return false;
    co_await waitCheck(a, ready);
    co_return answer->load();
  }

  static awaitable<void> getRoutine(std::shared_ptr<streamDevice> d, std::shared_ptr<Run> run,
                                    std::shared_ptr<Attempt> a) {
    co_await getLeg(d, run, a);
    nw::log::Debug("Left GET routine");
    a->started.Fire();
  }

  static awaitable<void> getLeg(std::shared_ptr<streamDevice> d, std::shared_ptr<Run> run, std::shared_ptr<Attempt> a) {
    const Device& dev = *d->p_.device;
    auto url = dev.getMetadataMediaAmpURL();
    if (!url) co_return handleErr(*a, "Error when getting metadata GET url", url.error());
    auto parsed = http::ParseURL(*url);
    if (!parsed) co_return handleErr(*a, "Error when creating metadata GET request", parsed.error());
    httpclient::Request req = prepareRequest("GET", *url, *a);
    bool lineWatch = takeSignal(req.Header, kUseLineTransformerHeader);
    bool authFlag = takeSignal(req.Header, kAuthRtspOverHTTPHeader);
    std::string username = dev.Info().GetUsername(dev.ID());

    std::optional<DigestParams> digest;
    Result<AnswerHead> head = Unexpected(Error("no answer"));
    while (true) {
      a->get = std::make_unique<AsyncConn>(a->strand);
      if (a->closed) co_return;
      httpclient::Request sent = req;
      auto opened = co_await openLeg(*a->get, sent, *parsed, digest, username, dev.Info().GetPassword(dev.ID()));
      if (!opened) co_return handleErr(*a, "Error when starting GET RTSP metadata stream", opened.error());
      head = co_await readHead(a, *a->get);
      if (!head) co_return handleErr(*a, "Error when starting GET RTSP metadata stream", head.error());
      if (!head->DigestChallenge) break;
      a->get->Close();
      if (digest) {
        head->StatusCode = 401;  // the credentials were refused
        break;
      }
      auto params = getResponseDigestComponents(head->Header);
      if (!params) co_return handleErr(*a, "Error when starting GET RTSP metadata stream", params.error());
      a->session->SetDigest(*params);
      digest = std::move(*params);
    }
    if (head->StatusCode != 200) {
      nw::log::Infof("Invalid status code: %d when starting GET RTSP metadata stream", head->StatusCode);
      a->cancel();
      co_return;
    }
    a->started.Fire();

    std::unique_ptr<lineTransformer> watch;
    if (lineWatch && !authFlag) {
      watch = std::make_unique<lineTransformer>([a](std::string_view line) {
        a->session->setChallenge(std::string(line));
        a->challenge.Fire();
      });
    }
    EventPoster poster{
        .DeviceID = dev.ID(),
        .GetSchedules = [dd = d->p_.device] { return dd->GetSchedules(); },
        .Names = d->p_.names.get(),
        .Sender = d->p_.sender.get(),
        .Time = d->p_.time,
    };
    std::string host = dev.getHost();
    std::optional<Error> handled;
    PayloadFunc onPayload = [&](std::string_view payload) -> Result<void> {
      auto r = poster.handleEvent(a->ctx, payload, host);
      if (!r && !r.error().Is(XMLUnmarshalError)) {
        handled = r.error();
        return Unexpected(r.error());
      }
      return {};
    };

    // The session reader, then the event reader, on the same bytes.
    bool playing = false;
    std::string line;
    frameCutter cutter;
    std::string fresh = std::move(head->Rest);
    std::vector<char> buf(kGetBuffer);
    while (true) {
      if (watch) watch->feedParser(fresh, false);
      std::string_view rest = fresh;
      while (!playing && !rest.empty()) {
        size_t nl = rest.find('\n');
        size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
        line.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (nl == std::string_view::npos && line.size() < kGetBuffer) break;
        // A complete line, or a piece as long as the buffer.
        std::string_view l = line;
        if (l.ends_with("\n")) l.remove_suffix(1);
        if (l.ends_with("\r")) l.remove_suffix(1);
        auto id = sessionIDOfLine(l);
        line.clear();
        if (!id) continue;
        a->sessionID = *id;
        a->sessionReady.Fire();
        nw::log::Debug("Left readsession routine");
        playing = true;
        run->backoff.Reset();
      }
      if (playing && !rest.empty()) {
        auto r = cutter.Feed(rest, onPayload);
        if (!r) {
          if (handled) co_return handleErr(*a, "Error when handling event", *handled);
          co_return handleErr(*a, "Failed reading metadata event", r.error());
        }
      }
      if (a->closed) break;
      auto n = co_await readSome(*a, *a->get, buf.data(), buf.size());
      if (!n || *n == 0) {
        if (watch) watch->feedParser({}, true);
        if (a->closed) break;
        Error e = n ? (playing ? cutter.End() : ErrEOF) : n.error();
        if (!playing) {
          nw::log::Debug("Left readsession routine");
          co_return handleErr(*a, "Error in readSessionLoop when reading", e);
        }
        if (!n && cutter.Pending() > 0) e = Errorf("failed to read bytes to append existing read: %w", n.error());
        co_return handleErr(*a, "Failed reading metadata event", e);
      }
      fresh.assign(buf.data(), *n);
    }
    if (!playing) {
      nw::log::Infof("Canceled GET RTSP stream before read session is done for device: %s", dev.ID());
    } else {
      nw::log::Infof("Canceled GET RTSP stream for device: %s", dev.ID());
    }
  }

  // Writes one request to the POST leg, rewritten when the tunnel computes
  // its credentials.
  static awaitable<Result<void>> sendPayload(std::shared_ptr<Attempt> a, rtspPostRewriter* rewriter,
                                             const std::string& text) {
    nw::log::Debugf("About to write payload: %s", text);
    std::string encoded = Base64Encode(text);
    std::string out = encoded;
    if (rewriter) {
      // The rewriter waits for the device's challenge once it asked for
      // one: here that wait is the attempt's, not a thread's.
      while (a->session->State() == ChallengeState::challengeAwaited && !a->closed) co_await a->challenge.Wait();
      if (a->closed) co_return Unexpected(Errorf("err when writing: %w", ErrClosedPipe));
      a->postOut.clear();
      if (auto r = rewriter->Write(encoded); !r)
        co_return Unexpected(Errorf("err when writing: %w", errFmt("could not send body chunk", r.error())));
      out = std::move(a->postOut);
      a->postOut.clear();
    }
    auto w = co_await a->post->Write(out);
    if (!w) co_return Unexpected(Errorf("err when writing: %w", w.error()));
    nw::log::Debugf("Wrote %d bytes", encoded.size());
    co_return Result<void>{};
  }

  static awaitable<void> postRoutine(std::shared_ptr<streamDevice> d, std::shared_ptr<Attempt> a) {
    co_await postLeg(d, a);
    nw::log::Debug("Left POST routine");
  }

  static awaitable<void> postLeg(std::shared_ptr<streamDevice> d, std::shared_ptr<Attempt> a) {
    if (a->ctx.Done()) co_return;
    const Device& dev = *d->p_.device;
    auto url = dev.getMetadataMediaAmpURL();
    if (!url) co_return handleErr(*a, "Error when getting POST rtsp url", url.error());
    auto parsed = http::ParseURL(*url);
    if (!parsed) co_return handleErr(*a, "Error when creating POST rtsp request", parsed.error());
    httpclient::Request req = prepareRequest("POST", *url, *a);
    req.Header.Set("Content-Length", "40000");
    bool lineWatch = takeSignal(req.Header, kUseLineTransformerHeader);
    bool authFlag = takeSignal(req.Header, kAuthRtspOverHTTPHeader);
    std::string username = dev.Info().GetUsername(dev.ID());
    std::string password = dev.Info().GetPassword(dev.ID());

    a->post = std::make_unique<AsyncConn>(a->strand);
    if (a->closed) co_return;
    auto opened = co_await openLeg(*a->post, req, *parsed, a->session->Digest(), username, password);
    if (!opened) co_return handleErr(*a, "Error POST RTSP metadata stream", opened.error());

    std::unique_ptr<rtspPostRewriter> rewriter;
    if (!authFlag) {
      rewriter = std::make_unique<rtspPostRewriter>(rtspPostRewriter::Params{
          .destinationWriter = [out = &a->postOut](std::string_view chunk) -> Result<void> {
            out->append(chunk);
            return {};
          },
          .username = username,
          .getPassword = [dd = d->p_.device] { return dd->Info().GetPassword(dd->ID()); },
          .session = a->session,
          .realm = "VEXO_" + dev.ID(),
          .useLineTransformer = lineWatch,
          .fallbackNonce = d->p_.fallbackNonce.empty() ? kDefaultFallbackNonce : d->p_.fallbackNonce,
          .ctx = a->ctx,
      });
    }
    std::string host = dev.getHost();
    // DESCRIBE and SETUP, without waiting for their answers.
    {
      auto r = co_await sendPayload(a, rewriter.get(), describeRequest(host));
      if (!r) {
        handleErr(*a, "Error when sending metadata describe", r.error());
      } else {
        auto s = co_await sendPayload(a, rewriter.get(), setupRequest(host));
        if (!s) handleErr(*a, "Error when sending metadata setup", s.error());
      }
      nw::log::Debug("Left send describe + setup");
    }
    // PLAY, once the GET leg read the session identifier.
    co_await a->sessionReady.Wait();
    if (!a->closed) {
      auto r = co_await sendPayload(a, rewriter.get(), playRequest(host, a->sessionID));
      if (!r) handleErr(*a, "Error when sending metadata play", r.error());
    }
    nw::log::Debug("Left send play");
    co_await a->done.Wait();
    nw::log::Debugf("Canceled POST RTSP stream for device: %s", dev.ID());
  }

  static awaitable<void> attempt(std::shared_ptr<streamDevice> d, std::shared_ptr<Run> run) {
    auto a = std::make_shared<Attempt>(run->strand);
    auto [ctx, cancel] = WithCancel(run->ctx);
    a->ctx = ctx;
    a->cancel = cancel;
    a->reg = ctx.OnDone([w = std::weak_ptr<Attempt>(a), strand = a->strand] {
      asio::post(strand, [w] {
        if (auto a = w.lock()) a->Close();
      });
    });
    d->attempts_.fetch_add(1);
    const Device& dev = *d->p_.device;
    a->deviceID = dev.ID();
    a->time = d->p_.time;
    a->deadline = d->p_.readDeadline > Nanos::zero() ? d->p_.readDeadline : kDefaultStreamReadDeadline;
    a->lastRead = a->time->Steady();
    armWatchdog(a, a->deadline);
    nw::log::Debugf("Start metadata stream for %s", dev.ID());
    a->cookie = NewCookie();
    a->session = std::make_shared<rtspSession>(a->ctx);
    nw::log::Infof("Starting metadata streams for %s", dev.getHost());
    a->auth = co_await askAuth(d, a);
    asio::co_spawn(a->strand, getRoutine(d, run, a), Report);
    co_await a->started.Wait();
    asio::co_spawn(a->strand, postRoutine(d, a), Report);
    co_await a->done.Wait();
    a->watchdog.Stop();
  }

  static awaitable<void> retryLoop(std::shared_ptr<streamDevice> d, std::shared_ptr<Run> run) {
    while (!run->ctx.Done()) {
      co_await attempt(d, run);
      if (run->ctx.Done()) break;
      Nanos pause = run->backoff.Duration();
      auto sig = std::make_shared<Signal>(run->strand);
      run->pause = sig;
      // The timer holds the run weakly, not its strand: a pause that the
      // stop leaves pending (the I/O threads gone before the pause's end
      // ran) must not post to, or outlive, the strand's I/O context.
      run->pauseTimer = d->p_.time->AfterFunc(pause, [w = std::weak_ptr<Signal>(sig), r = std::weak_ptr<Run>(run)] {
        if (auto alive = r.lock())
          asio::post(alive->strand, [w] {
            if (auto s = w.lock()) s->Fire();
          });
      });
      // The end of the stream ends the pause too (see Start...WithRetry).
      if (run->ctx.Done()) sig->Fire();
      co_await sig->Wait();
      run->pause.reset();
      run->pauseTimer.Stop();
    }
  }

  static void Report(std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      nw::log::Errorf("Recovered panic in the metadata stream: %v", ex.what());
    } catch (...) {
      nw::log::Errorf("Recovered panic in the metadata stream: %v", "unknown failure");
    }
  }
};

std::shared_ptr<streamDevice> streamDevice::New(StreamDeviceParams p) {
  if (!p.time) p.time = SystemTime();
  return std::shared_ptr<streamDevice>(new streamDevice(std::move(p)));
}

void streamDevice::StartMetadataStreamRoutineWithRetry(const Context& ctx) {
  auto run = std::make_shared<Run>(asio::make_strand(p_.io->IOContext()));
  run->ctx = ctx;
  run->reg = ctx.OnDone([w = std::weak_ptr<Run>(run), strand = run->strand] {
    asio::post(strand, [w] {
      if (auto r = w.lock())
        if (r->pause) r->pause->Fire();
    });
  });
  asio::co_spawn(run->strand, StreamTasks::retryLoop(shared_from_this(), run), StreamTasks::Report);
}

}  // namespace nw::metadataevents
