#include "devicesim/fleet.hpp"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>

#include "devicesim/control.hpp"
#include "devicesim/lan_identity.hpp"
#include "devicesim/tls.hpp"
#include "devicesim/tunnel.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;

namespace {

constexpr size_t kMaxBody = 8u << 20;          // bodies that are not streamed
constexpr size_t kUploadKeep = 64u << 10;      // bytes kept of each uploaded part
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kIoTimeout = std::chrono::seconds(120);
constexpr size_t kRefusedBodyDrain = 4 * 1024 * 1024;
constexpr int kHttp = 0, kHttps = 1;
const char* const kSchemes[] = {"http", "https"};

// One open connection, so that a device going off the network can close it.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex, int scheme) : ex(std::move(ex)), scheme(scheme) {}
  asio::any_io_executor ex;  // the connection's strand
  int scheme;
  tcp::socket* sock = nullptr;          // set and cleared on the strand
  asio::steady_timer* delay = nullptr;   // while an answer waits
  void Close() {
    asio::post(ex, [self = shared_from_this()] {
      if (self->sock != nullptr) {
        error_code ec;
        self->sock->shutdown(tcp::socket::shutdown_both, ec);
        self->sock->close(ec);
      }
      if (self->delay != nullptr) self->delay->cancel();
    });
  }
};

}  // namespace

struct Fleet::Node {
  Node(size_t index, std::unique_ptr<Device> d, asio::io_context& io)
      : index(index), dev(std::move(d)), strand(asio::make_strand(io)), timer(strand) {}
  size_t index;
  std::unique_ptr<Device> dev;
  KeyPtr key;
  CertPtr cert;
  Strand strand;
  std::shared_ptr<tcp::acceptor> acceptors[2];
  uint16_t ports[2] = {0, 0};
  std::atomic<bool> rebooting{false};  // written on the strand
  std::vector<std::function<void(Device&)>> on_boot;
  asio::steady_timer timer;
  std::mutex conns_mu;
  std::vector<std::weak_ptr<Conn>> conns;
};

struct Fleet::Impl {
  explicit Impl(FleetOptions o) : options(std::move(o)), ssl_ctx(ssl::context::tls_server), router(nonces, jpegs) {}
  FleetOptions options;
  ssl::context ssl_ctx;
  NonceSource nonces;
  JpegMaker jpegs;
  Router router;
  std::vector<std::thread> threads;
  std::shared_ptr<tcp::acceptor> control;
  uint16_t control_port = 0;
  std::unique_ptr<asio::steady_timer> housekeeping;
  std::atomic<int> running{0};  // sessions and accept loops still alive
  std::atomic<bool> stopping{false};
  bool started = false;
  // Last, so that it goes first: destroying it destroys the frames of
  // sessions that never ended, which still count themselves in `running`.
  asio::io_context io;
};

namespace {

struct Running {
  explicit Running(std::atomic<int>& c) : c(c) { ++c; }
  ~Running() { --c; }
  std::atomic<int>& c;
};

void Log(const std::string& s) { std::fprintf(stderr, "devicesim: %s\n", s.c_str()); }

template <class Stream>
awaitable<void> WaitClosed(Stream& stream, beast::tcp_stream& lowest) {
  lowest.expires_never();
  char sink[512];
  for (;;) {
    error_code ec;
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

awaitable<void> Sleep(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Waits before an answer; ends early when the connection is closed.
awaitable<void> Delay(Conn& conn, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  conn.delay = &t;
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  conn.delay = nullptr;
}

}  // namespace

// ---- device sessions --------------------------------------------------------

namespace {

struct SessionEnv {
  Fleet& fleet;
  Fleet::Impl& impl;
  Fleet::Node& node;
  Device& dev;
};

// ---- the event stream (RTSP over HTTP) -------------------------------------


template <class Stream>
awaitable<bool> WriteText(Stream& stream, beast::tcp_stream& lowest, const std::string& text) {
  if (text.empty()) co_return true;
  lowest.expires_after(kIoTimeout);
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// True when the peer has closed the connection (a plain socket reads 0).
bool PeerClosed(beast::tcp_stream& lowest) {
  if (!lowest.socket().is_open()) return true;
  char c;
  ssize_t n = ::recv(lowest.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

template <class Stream, class Parser, class RecordFn>
awaitable<void> ServeTunnel(SessionEnv env, Stream& stream, beast::tcp_stream& lowest, beast::flat_buffer& buf,
                            Parser& parser, const Request& req, RecordFn& record) {
  Device& dev = env.dev;
  const std::string* cookie = req.Header("x-sessioncookie");
  std::string fault;
  int64_t interval = 0;
  bool httpAuth = false;
  int64_t nonceLifetime = 300;
  {
    std::lock_guard lock(dev.mu);
    fault = dev.variants.stream_fault;
    interval = dev.variants.stream_event_interval_ms;
    nonceLifetime = dev.variants.nonce_lifetime_s;
    const Param* a = dev.params.Find("System.HTTPAuthRTSPOverHTTP");
    const Param* b = dev.params.Find("Network.RTSP.AuthenticateRTSPOverHTTP");
    httpAuth = a && a->value == "yes" && b && b->value == "on";
  }
  bool get = req.method == "GET";
  if (cookie == nullptr || cookie->empty() || (req.method != "GET" && req.method != "POST")) {
    record(400);
    co_await WriteText(stream, lowest, "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  if (get && fault == "get404") {
    record(404);
    co_await WriteText(stream, lowest, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  if (httpAuth || fault == "unauthorized") {
    AuthInput in{req.method, req.target, req.Header("Authorization")};
    auto lookup = [&dev](std::string_view user) {
      std::lock_guard lock(dev.mu);
      return dev.PasswordOf(user);
    };
    auto now = SystemClock::now();
    AuthOutcome out = Authenticate(in, dev.Realm(), {AuthScheme::kDigest}, lookup, env.impl.nonces, now,
                                   std::chrono::seconds(nonceLifetime));
    if (fault == "unauthorized" || out.kind != AuthOutcome::Kind::kOk) {
      record(401);
      std::string head = "HTTP/1.0 401 Unauthorized\r\n";
      for (auto& c : Challenges(dev.Realm(), {AuthScheme::kDigest}, env.impl.nonces, now,
                                out.kind == AuthOutcome::Kind::kStale))
        head += "WWW-Authenticate: " + c + "\r\n";
      co_await WriteText(stream, lowest, head + "Content-Length: 0\r\n\r\n");
      co_return;
    }
  }

  if (!get) {
    auto s = TunnelSessionFor(*cookie, false);
    if (!s) {
      record(400);
      co_await WriteText(stream, lowest, "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    record(0);  // a POST leg is never answered
    {
      std::lock_guard l(s->mu);
      s->postOpen = true;
    }
    std::vector<char> chunk(16 * 1024);
    error_code ec;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      lowest.expires_never();
      // Whatever has come: each request must reach the device at once.
      co_await http::async_read_some(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      size_t got = chunk.size() - parser.get().body().size;
      FeedTunnelPost(dev, *s, std::string_view(chunk.data(), got), !httpAuth);
      std::lock_guard l(s->mu);
      if (s->ended) break;
    }
    bool getOpen;
    {
      std::lock_guard l(s->mu);
      s->postOpen = false;
      s->ended = true;
      getOpen = s->getOpen;
    }
    if (!getOpen) EndTunnelSession(*cookie);
    co_return;
  }

  // The GET leg: the answer's head, then whatever the session has for it.
  record(200);
  // The session exists before the answer: a client may send its POST leg
  // the moment it reads the 200.
  auto s = TunnelSessionFor(*cookie, true);
  {
    std::lock_guard l(s->mu);
    s->getOpen = true;
  }
  if (!co_await WriteText(stream, lowest,
                          "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunneled\r\nCache-Control: no-cache\r\n"
                          "Pragma: no-cache\r\n\r\n")) {
    bool postOpen;
    {
      std::lock_guard l(s->mu);
      s->getOpen = false;
      postOpen = s->postOpen;
    }
    if (!postOpen) EndTunnelSession(*cookie);
    co_return;
  }
  {
    std::lock_guard lock(dev.mu);
    ++dev.stream.open;
  }
  using Steady = std::chrono::steady_clock;
  auto nextEvent = Steady::now() + std::chrono::milliseconds(interval);
  auto nextReport = Steady::now() + std::chrono::seconds(1);
  auto idleUntil = Steady::now() + std::chrono::minutes(5);
  std::string heldBack;  // the second half of a split frame
  bool wasPlaying = false;
  for (;;) {
    co_await Sleep(std::chrono::milliseconds(20));
    if (PeerClosed(lowest)) break;
    {
      // Variants switched while the stream runs apply to it (all devices'
      // GET legs can be closed at once, or made silent).
      std::lock_guard lock(dev.mu);
      fault = dev.variants.stream_fault;
      interval = dev.variants.stream_event_interval_ms;
    }
    std::vector<std::string> out;
    bool playing = false, ended = false;
    {
      std::lock_guard l(s->mu);
      for (auto& o : s->out) out.push_back(std::move(o));
      s->out.clear();
      playing = s->playing;
      ended = s->ended;
    }
    std::string pendingHalf = std::move(heldBack);  // written whole, ahead of this round's
    heldBack.clear();
    if (playing) {
      std::vector<std::string> docs;
      {
        std::lock_guard lock(dev.mu);
        while (!dev.stream.injected.empty()) {
          docs.push_back(std::move(dev.stream.injected.front()));
          dev.stream.injected.pop_front();
        }
      }
      auto now = Steady::now();
      if (interval > 0 && now >= nextEvent) {
        nextEvent = now + std::chrono::milliseconds(interval);
        std::time_t t = SystemClock::to_time_t(SystemClock::now());
        std::tm tm{};
        gmtime_r(&t, &tm);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        nlohmann::json e = nlohmann::json::object();
        e["topic"] = "tns1:Device/Trigger/Relay";
        e["utcTime"] = when;
        e["propertyOperation"] = "Changed";
        e["source"] = {{"RelayToken", "0"}};
        e["data"] = {{"LogicalState", "active"}};
        docs.push_back(EventDocument(e));
      }
      std::lock_guard l(s->mu);
      for (auto& d : docs) out.push_back(MetadataFrame(*s, d));
      if (now >= nextReport) {
        nextReport = now + std::chrono::seconds(1);
        out.push_back(RtcpFrame(fault == "rtcpFalseStart"));
      }
      std::lock_guard lock(dev.mu);
      dev.stream.sent += docs.size();
    }
    if (fault == "silent") out.clear();
    if (fault == "splitFrames") {
      std::string all;
      for (auto& o : out) all += o;
      out.clear();
      if (!all.empty()) {
        size_t half = all.size() / 2;
        out.push_back(all.substr(0, half));
        heldBack = all.substr(half);
      }
    }
    if (!pendingHalf.empty()) out.insert(out.begin(), std::move(pendingHalf));
    bool ok = true;
    for (auto& o : out)
      if (!(ok = co_await WriteText(stream, lowest, o))) break;
    if (!ok) break;
    if (fault == "closeGet" && wasPlaying) break;
    wasPlaying = wasPlaying || playing;
    if (ended && heldBack.empty()) break;
    if (!playing && Steady::now() > idleUntil) break;
  }
  bool postOpen;
  {
    std::lock_guard l(s->mu);
    s->getOpen = false;
    postOpen = s->postOpen;
  }
  if (!postOpen) EndTunnelSession(*cookie);
  std::lock_guard lock(dev.mu);
  --dev.stream.open;
}


// True once the client has closed its side or sent anything (a client that
// waits for the answer sends nothing more).
bool ClientLeft(beast::tcp_stream& lowest) {
  char c;
  ssize_t n = ::recv(lowest.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// The core-dump long poll: held until a dump is injected (then the archive,
// chunked, made as it goes out), until the set 504 hold has passed, or
// until the client leaves.
template <class Stream, class Record>
awaitable<void> ServeCorePoll(SessionEnv env, Stream& stream, beast::tcp_stream& lowest, unsigned version,
                              Record& record) {
  auto start = std::chrono::steady_clock::now();
  std::optional<InjectedDump> dump;
  int status = 0;
  {
    std::lock_guard lock(env.dev.mu);
    ++env.dev.coredump.open;
    ++env.dev.coredump.polls;
  }
  lowest.expires_never();
  for (;;) {
    {
      std::lock_guard lock(env.dev.mu);
      auto& cd = env.dev.coredump;
      if (!cd.pending.empty()) {
        dump = cd.pending.front();
        cd.pending.pop_front();
        status = 200;
      } else if (cd.answer504_ms >= 0 &&
                 std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(cd.answer504_ms)) {
        status = 504;
      }
    }
    if (status != 0 || ClientLeft(lowest)) break;
    co_await Sleep(std::chrono::milliseconds(20));
  }
  auto closed = [&] {
    std::lock_guard lock(env.dev.mu);
    --env.dev.coredump.open;
  };
  record(status);
  if (status == 0) {
    closed();
    co_return;
  }
  error_code ec;
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.keep_alive(false);
  if (status == 504) {
    res.content_length(0);
    lowest.expires_after(kIoTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    closed();
    co_return;
  }
  res.set(http::field::content_type, "application/x-gzip");
  res.set(http::field::content_disposition, "attachment; filename=\"" + dump->filename + "\"");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr(res);
  lowest.expires_after(kIoTimeout);
  co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
  TarGzStream archive(dump->filename.ends_with(".tgz") ? dump->filename.substr(0, dump->filename.size() - 4)
                                                       : dump->filename + ".core",
                      dump->size);
  size_t slot = 0;
  {
    std::lock_guard lock(env.dev.mu);
    env.dev.coredump.sent.push_back({dump->filename, 0, "", false});
    slot = env.dev.coredump.sent.size() - 1;
  }
  bool complete = false;
  while (!ec) {
    std::string piece = archive.Next();
    if (piece.empty()) {
      complete = true;
      break;
    }
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(size, static_cast<size_t>(n)), asio::buffer(piece),
                                           asio::buffer("\r\n", 2)};
    lowest.expires_after(kIoTimeout);
    co_await asio::async_write(stream, bufs, asio::redirect_error(use_awaitable, ec));
  }
  if (!ec) {
    lowest.expires_after(kIoTimeout);
    co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(use_awaitable, ec));
  }
  {
    std::lock_guard lock(env.dev.mu);
    auto& s = env.dev.coredump.sent[slot];
    s.bytes = archive.Bytes();
    s.sha256 = archive.Sha256Hex();
    s.complete = complete && !ec;
    --env.dev.coredump.open;
  }
}

// ---- the websocket endpoint -------------------------------------------------

bool IsWebSocketPath(Device& dev, const Request& req) {
  const std::string* upgrade = req.Header("Upgrade");
  if (req.method != "GET" || upgrade == nullptr || !EqualFold(*upgrade, "websocket")) return false;
  std::lock_guard lock(dev.mu);
  const auto& paths = dev.variants.ws_paths;
  return std::find(paths.begin(), paths.end(), req.path) != paths.end();
}

// An upgrade on one of the websocket paths: the CGIs' authentication, then
// an echo of text frames; "binary" gets one binary frame, "close" a close
// 1000 (a JSON string's quotes around a command are fine). One writer per
// socket sends the echoes and the frames the control endpoint pushes.
template <class Stream, class Parser, class RecordFn>
awaitable<void> ServeWebSocket(SessionEnv env, Stream& stream, beast::tcp_stream& lowest, Parser& parser,
                               Request& req, RecordFn& record) {
  Device& dev = env.dev;
  std::optional<Response> refused = env.impl.router.AdmitWebSocket(dev, req, SystemClock::now());
  {
    std::lock_guard lock(dev.mu);
    if (!refused && dev.ws_refuse_status) {
      refused = Response::Text(dev.ws_refuse_status, dev.ws_refuse_body);
      dev.ws_refuse_status = 0;
    }
  }
  if (refused) {
    record(refused->status);
    std::string head = Sprintf("HTTP/1.1 %d Refused\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n",
                               refused->status, refused->content_type, refused->body.size());
    for (const auto& [k, v] : refused->headers) head += k + ": " + v + "\r\n";
    co_await WriteText(stream, lowest, head + "\r\n" + refused->body);
    co_return;
  }
  record(101);
  namespace bws = beast::websocket;
  bws::stream<Stream&> ws(stream);
  lowest.expires_never();
  ws.set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(16u << 20);
  error_code ec;
  co_await ws.async_accept(parser.get(), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;

  struct Out {
    std::deque<std::pair<int, std::string>> queue;  // 0 text, 1 binary, 2 close
    bool done = false;
  };
  auto out = std::make_shared<Out>();
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto send = [out, wake](int kind, std::string text) {
    out->queue.emplace_back(kind, std::move(text));
    wake->cancel();
  };
  uint64_t id;
  {
    std::lock_guard lock(dev.mu);
    id = dev.ws_next++;
    dev.ws_sockets[id] = [ex, send](std::vector<std::string> frames) {
      asio::post(ex, [send, frames = std::move(frames)]() mutable {
        for (auto& f : frames) send(0, std::move(f));
      });
    };
  }
  // The writer: everything that goes out, one frame at a time.
  auto writer = [](bws::stream<Stream&>& ws, std::shared_ptr<Out> out,
                   std::shared_ptr<asio::steady_timer> wake) -> awaitable<void> {
    while (!out->done) {
      while (!out->queue.empty()) {
        auto [kind, text] = std::move(out->queue.front());
        out->queue.pop_front();
        error_code e;
        if (kind == 2) {
          co_await ws.async_close(bws::close_code::normal, asio::redirect_error(use_awaitable, e));
          out->done = true;
          break;
        }
        ws.binary(kind == 1);
        co_await ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, e));
        if (e) {
          out->done = true;
          break;
        }
      }
      if (out->done) break;
      error_code e;
      co_await wake->async_wait(asio::redirect_error(use_awaitable, e));
      wake->expires_at(asio::steady_timer::time_point::max());
    }
  };
  auto writing = std::make_shared<bool>(true);
  asio::co_spawn(ex, writer(ws, out, wake), [writing](std::exception_ptr) { *writing = false; });
  beast::flat_buffer rb;
  for (;;) {
    co_await ws.async_read(rb, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (!ws.got_text()) {
      rb.consume(rb.size());
      continue;
    }
    std::string text = beast::buffers_to_string(rb.data());
    rb.consume(rb.size());
    std::string cmd = text.size() >= 2 && text.front() == '"' && text.back() == '"' ? text.substr(1, text.size() - 2) : text;
    if (cmd == "binary") {
      send(1, std::string("\x01\x02", 2));
    } else if (cmd == "close") {
      send(2, "");
    } else {
      send(0, std::move(text));
    }
  }
  {
    std::lock_guard lock(dev.mu);
    dev.ws_sockets.erase(id);
  }
  // The writer ends before the stream it writes on goes away.
  out->done = true;
  wake->cancel();
  while (*writing) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

template <class Stream>
awaitable<void> Serve(SessionEnv env, Conn& conn, Stream& stream, beast::tcp_stream& lowest, int scheme) {
  beast::flat_buffer buf;
  std::vector<char> chunk;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest.expires_after(kIdleTimeout);
    error_code ec;
    co_await http::async_read_header(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      // A request the server cannot read: say so, as a web server does.
      static const char kBad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      lowest.expires_after(std::chrono::seconds(5));
      co_await asio::async_write(stream, asio::buffer(kBad, sizeof kBad - 1), asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    if (ec) co_return;
    auto& hdr = parser.get();
    Request req;
    req.scheme = kSchemes[scheme];
    req.method = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    for (const auto& f : hdr) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.SplitTarget();
    bool keep_alive = hdr.keep_alive();
    unsigned version = hdr.version();

    bool hang = false;
    int64_t delay_ms = 0;
    {
      std::lock_guard lock(env.dev.mu);
      hang = env.dev.variants.hang;
      delay_ms = env.dev.variants.delay_ms;
    }
    auto record = [&](int status) {
      RecordedRequest r;
      r.time = SystemClock::now();
      r.scheme = req.scheme;
      r.method = req.method;
      r.target = req.target;
      r.path = req.path;
      r.query = req.query;
      r.headers = req.headers;
      r.body_size = req.body_size;
      r.body = req.body.substr(0, kRecordedBodyBytes);
      if (req.upload)
        for (const auto& p : req.upload->Parts()) r.parts.push_back({p.name, p.filename, p.content_type, p.size, p.sha256});
      r.status = status;
      std::lock_guard lock(env.dev.mu);
      env.dev.Record(std::move(r));
    };
    if (IsTunnelRequest(req) && !hang) {
      co_await ServeTunnel(env, stream, lowest, buf, parser, req, record);
      co_return;
    }
    if (hang) {
      record(0);
      co_await WaitClosed(stream, lowest);
      co_return;
    }
    if (IsWebSocketPath(env.dev, req)) {
      co_await ServeWebSocket(env, stream, lowest, parser, req, record);
      co_return;
    }

    const std::string* expect = req.Header("Expect");
    bool want_continue = expect != nullptr && EqualFold(TrimSpace(*expect), "100-continue");
    std::optional<Response> answer;
    if (Router::StreamsBody(req)) {
      answer = env.impl.router.Admit(env.dev, req, SystemClock::now());
      if (answer && !parser.is_done()) {
        // A refused upload is read and dropped (up to a bound), as a web
        // server does, so that a client still sending its body gets the
        // answer instead of a reset; the connection closes after it.
        answer->close = true;
        size_t dropped = 0;
        while (!parser.is_done() && dropped < kRefusedBodyDrain) {
          if (chunk.empty()) chunk.resize(16 * 1024);
          parser.get().body().data = chunk.data();
          parser.get().body().size = chunk.size();
          lowest.expires_after(kIoTimeout);
          co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
          if (ec == http::error::need_buffer) ec = {};
          if (ec) break;
          dropped += chunk.size() - parser.get().body().size;
        }
        ec = {};
      }
    }
    if (!answer) {
      if (want_continue && !parser.is_done()) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
      std::optional<MultipartParser> form;
      if (Router::StreamsBody(req)) {
        form.emplace(*MultipartParser::BoundaryOf(*req.Header("Content-Type")), kUploadKeep);
      }
      bool too_large = false;
      while (!parser.is_done()) {
        if (chunk.empty()) chunk.resize(16 * 1024);
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        lowest.expires_after(kIoTimeout);
        co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          Log("body read: " + ec.message());
          record(0);
          co_return;
        }
        size_t got = chunk.size() - parser.get().body().size;
        req.body_size += got;
        if (form) {
          form->Feed(std::string_view(chunk.data(), got));
        } else if (req.body.size() + got > kMaxBody) {
          too_large = true;
          break;
        } else {
          req.body.append(chunk.data(), got);
        }
      }
      if (form) req.upload = std::move(form);
      if (too_large) {
        answer = Response::Text(413, "Request Entity Too Large\n");
        answer->close = true;
      } else {
        answer = env.impl.router.Handle(env.dev, req, SystemClock::now());
      }
    }

    if (answer->core_poll) {
      co_await ServeCorePoll(env, stream, lowest, version, record);
      co_return;
    }
    co_await Delay(conn, std::chrono::milliseconds(std::max(delay_ms, answer->delay_ms)));
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(answer->status));
    res.set(http::field::content_type, answer->content_type);
    for (const auto& [k, v] : answer->headers) res.insert(k, v);
    bool head = req.method == "HEAD";
    size_t length = answer->generated_bytes > 0 ? static_cast<size_t>(answer->generated_bytes) : answer->body.size();
    if (!head && answer->generated_bytes == 0) res.body() = std::move(answer->body);
    res.keep_alive(keep_alive && !answer->close);
    if (!answer->no_content_length) res.content_length(length + static_cast<size_t>(answer->short_by));
    // Recorded before the answer goes out: a client that has its answer
    // finds the request among the recorded ones at once.
    record(answer->status);
    lowest.expires_after(kIoTimeout);
    http::response_serializer<http::string_body> sr(res);
    if (head) sr.split(true);
    if (head) {
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    } else if (answer->generated_bytes > 0) {
      // A large body made on the fly ("0123...9" repeated), never held whole.
      sr.split(true);
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      std::string piece(64 * 1024, '\0');
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('0' + i % 10);
      for (size_t off = 0; !ec && off < length; off += piece.size()) {
        lowest.expires_after(kIoTimeout);
        co_await asio::async_write(stream, asio::buffer(piece.data(), std::min(piece.size(), length - off)),
                                   asio::redirect_error(use_awaitable, ec));
      }
    } else if (answer->trickle_ms > 0) {
      // A slow device: the body in small pieces, far apart.
      sr.split(true);
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      const std::string& body = res.body();
      constexpr size_t kPiece = 64;
      for (size_t off = 0; !ec && off < body.size(); off += kPiece) {
        if (off > 0) co_await Delay(conn, std::chrono::milliseconds(answer->trickle_ms));
        lowest.expires_after(kIoTimeout);
        co_await asio::async_write(stream, asio::buffer(body.data() + off, std::min(kPiece, body.size() - off)),
                                   asio::redirect_error(use_awaitable, ec));
      }
    } else {
      co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
    }
    if (answer->reboot) env.fleet.Restart(env.node, std::move(*answer->reboot));
    if (ec || !res.keep_alive()) co_return;
  }
}

awaitable<void> Session(SessionEnv env, tcp::socket sock, int scheme) {
  Running running(env.impl.running);
  auto conn = std::make_shared<Conn>(sock.get_executor(), scheme);
  {
    std::lock_guard lock(env.node.conns_mu);
    env.node.conns.push_back(conn);
  }
  if (scheme == kHttp) {
    beast::tcp_stream stream(std::move(sock));
    conn->sock = &stream.socket();
    co_await Serve(env, *conn, stream, stream, scheme);
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), env.impl.ssl_ctx);
    conn->sock = &beast::get_lowest_layer(stream).socket();
    SSL_use_certificate(stream.native_handle(), env.node.cert.get());
    SSL_use_PrivateKey(stream.native_handle(), env.node.key.get());
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      co_await Serve(env, *conn, stream, beast::get_lowest_layer(stream), scheme);
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }
  }
  conn->sock = nullptr;
}

awaitable<void> AcceptLoop(SessionEnv env, std::shared_ptr<tcp::acceptor> acc, int scheme) {
  Running running(env.impl.running);
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(env.impl.io), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acc->is_open() || env.impl.stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      co_await Sleep(std::chrono::milliseconds(50));
      continue;
    }
    bool drop = false;
    {
      std::lock_guard lock(env.dev.mu);
      drop = env.dev.variants.drop;
    }
    if (drop) {
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Session(env, std::move(sock), scheme), [serial = env.dev.Serial()](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Log(serial + ": a request failed: " + x.what());
      }
    });
  }
}

}  // namespace

// ---- fleet ------------------------------------------------------------------

Fleet::Fleet(FleetPlan plan, FleetOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  bool shared = plan.shared_key;
  for (auto& spec : plan.devices) {
    auto dev = std::make_unique<Device>(spec);
    // The plan was checked when it was read.
    (void)dev->SetVariants(spec.variants);
    (void)dev->ApplyState(spec.state);
    auto node = std::make_unique<Node>(nodes_.size(), std::move(dev), impl_->io);
    node->ports[kHttp] = spec.http_port;
    node->ports[kHttps] = spec.https_port;
    nodes_.push_back(std::move(node));
  }
  (void)shared;
  impl_->ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  SSL_CTX_set_min_proto_version(impl_->ssl_ctx.native_handle(), TLS1_2_VERSION);
  shared_key_ = shared;
}

Fleet::~Fleet() {
  Stop();
  // I/O objects go before the I/O context they belong to.
  impl_->control.reset();
  impl_->housekeeping.reset();
  lan_.reset();
  nodes_.clear();
  impl_.reset();
}

namespace {

Result<void> OpenListener(Fleet::Impl& impl, Fleet& fleet, Fleet::Node& n, int scheme) {
  auto acc = std::make_shared<tcp::acceptor>(n.strand);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4(n.dev->Address(), ec), n.ports[scheme]);
  if (ec) return Err("bad address %s", n.dev->Address());
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("cannot listen on %s:%d: %s", n.dev->Address(), n.ports[scheme], ec.message());
  // A plan port of 0 is fixed to the one the system chose, so the device
  // keeps its ports across restarts.
  n.ports[scheme] = acc->local_endpoint().port();
  {
    std::lock_guard lock(n.dev->mu);
    (scheme == kHttp ? n.dev->http_port : n.dev->https_port) = n.ports[scheme];
  }
  n.acceptors[scheme] = acc;
  asio::co_spawn(n.strand, AcceptLoop(SessionEnv{fleet, impl, n, *n.dev}, acc, scheme), asio::detached);
  return {};
}

// Opens and closes the listeners of a device to match what it should be
// doing, and closes the connections of a listener that closed. Runs on the
// device's strand (or before the threads start).
void Reconcile(Fleet::Impl& impl, Fleet& fleet, Fleet::Node& n) {
  bool want[2];
  {
    std::lock_guard lock(n.dev->mu);
    const Variants& v = n.dev->variants;
    bool up = !v.offline && !n.rebooting && !impl.stopping;
    want[kHttp] = up && v.http;
    want[kHttps] = up && v.https;
  }
  for (int s : {kHttp, kHttps}) {
    if (want[s] && !n.acceptors[s]) {
      if (auto r = OpenListener(impl, fleet, n, s); !r) {
        Log(Sprintf("%s: %s; trying again", n.dev->Serial(), r.error().Message()));
        auto t = std::make_shared<asio::steady_timer>(n.strand, std::chrono::milliseconds(200));
        t->async_wait([t, &impl, &fleet, &n](error_code ec) {
          if (!ec) Reconcile(impl, fleet, n);
        });
      }
    } else if (!want[s] && n.acceptors[s]) {
      error_code ec;
      n.acceptors[s]->close(ec);
      n.acceptors[s].reset();
    }
  }
  std::lock_guard lock(n.conns_mu);
  std::erase_if(n.conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  for (auto& w : n.conns) {
    if (auto c = w.lock(); c && !want[c->scheme]) c->Close();
  }
}

void Housekeeping(Fleet::Impl& impl, Fleet& fleet) {
  auto now = std::chrono::steady_clock::now();
  for (auto& n : fleet.Nodes()) {
    bool due = false;
    int64_t downtime = 0;
    {
      std::lock_guard lock(n->dev->mu);
      auto& fw = n->dev->firmware;
      if (fw.rollback_at && now >= *fw.rollback_at) {
        fw.rollback_at.reset();
        due = !fw.committed;
        downtime = n->dev->variants.upgrade_ms;
      }
    }
    if (due) {
      fleet.Restart(*n, Reboot{std::chrono::milliseconds(downtime), [](Device& d) {
                                 if (!d.firmware.committed) RollBack(d);
                               }});
    }
  }
  impl.housekeeping->expires_after(std::chrono::milliseconds(250));
  impl.housekeeping->async_wait([&impl, &fleet](error_code ec) {
    if (!ec && !impl.stopping) Housekeeping(impl, fleet);
  });
}

// ---- control endpoint ------------------------------------------------------

awaitable<void> ControlSession(Fleet& fleet, Fleet::Impl& impl, tcp::socket sock) {
  Running running(impl.running);
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1u << 20);
    stream.expires_after(kIdleTimeout);
    error_code ec;
    co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    auto& req = parser.get();
    ControlAnswer a = HandleControl(fleet, std::string(req.method_string()), std::string(req.target()), req.body());
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> ControlAccept(Fleet& fleet, Fleet::Impl& impl, std::shared_ptr<tcp::acceptor> acc) {
  Running running(impl.running);
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(impl.io), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acc->is_open() || impl.stopping) co_return;
    if (ec) {
      co_await Sleep(std::chrono::milliseconds(50));
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, ControlSession(fleet, impl, std::move(sock)), asio::detached);
  }
}

}  // namespace

Result<void> Fleet::Start() {
  Impl& impl = *impl_;
  KeyPtr shared;
  for (auto& n : nodes_) {
    if (!shared_key_ || !shared) {
      auto k = NewP256Key();
      if (!k) return Unexpected(k.error());
      n->key = *k;
      if (shared_key_) shared = *k;
    } else {
      n->key = shared;
    }
    auto c = NewDeviceCertificate(n->key.get(), n->dev->Serial(), n->dev->Address());
    if (!c) return Err("device %s: %w", n->dev->Serial(), c.error());
    n->cert = std::move(*c);
  }
  for (auto& n : nodes_) {
    bool want[2];
    {
      std::lock_guard lock(n->dev->mu);
      want[kHttp] = !n->dev->variants.offline && n->dev->variants.http;
      want[kHttps] = !n->dev->variants.offline && n->dev->variants.https;
    }
    for (int s : {kHttp, kHttps}) {
      if (!want[s]) continue;
      if (auto r = OpenListener(impl, *this, *n, s); !r) {
        impl.stopping = true;
        return Err("device %s: %w", n->dev->Serial(), r.error());
      }
    }
  }
  if (impl.options.control_port >= 0) {
    auto acc = std::make_shared<tcp::acceptor>(impl.io);
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address(impl.options.control_address, ec),
                     static_cast<uint16_t>(impl.options.control_port));
    if (ec) return Err("bad control address %s", impl.options.control_address);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      impl.stopping = true;
      return Err("cannot listen on the control endpoint %s:%d: %s", impl.options.control_address,
                 impl.options.control_port, ec.message());
    }
    impl.control_port = acc->local_endpoint().port();
    impl.control = acc;
    asio::co_spawn(impl.io, ControlAccept(*this, impl, acc), asio::detached);
  }
  lan_ = std::make_unique<Lan>(impl.io, Lan::Options{.multicast = impl.options.multicast});
  for (auto& n : nodes_) {
    Node* node = n.get();
    lan_->AddDevice(n->dev->Address(), n->strand, [node]() -> std::optional<LanIdentity> {
      if (node->rebooting) return std::nullopt;
      std::lock_guard lock(node->dev->mu);
      if (node->dev->variants.offline) return std::nullopt;
      return IdentityOf(*node->dev);
    });
  }
  if (auto r = lan_->Start(); !r) {
    impl.stopping = true;
    return r;
  }
  impl.housekeeping = std::make_unique<asio::steady_timer>(impl.io, std::chrono::milliseconds(250));
  impl.housekeeping->async_wait([this](error_code ec) {
    if (!ec && !impl_->stopping) Housekeeping(*impl_, *this);
  });
  int threads = std::max(1, impl.options.threads);
  for (int i = 0; i < threads; ++i) impl.threads.emplace_back([&impl] { impl.io.run(); });
  impl.started = true;
  return {};
}

void Fleet::Stop() {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true) && impl.threads.empty()) return;
  if (impl.started) {
    for (auto& n : nodes_) {
      Node* node = n.get();
      asio::post(node->strand, [this, node] { Reconcile(*impl_, *this, *node); });
    }
    asio::post(impl.io, [&impl] {
      if (impl.control) {
        error_code ec;
        impl.control->close(ec);
      }
      if (impl.housekeeping) impl.housekeeping->cancel();
    });
    // Give sessions a moment to see their sockets close.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (impl.running > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  impl.io.stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
}

uint16_t Fleet::ControlPort() const { return impl_->control_port; }

Fleet::Node* Fleet::Find(const std::string& id) {
  std::string upper = ToUpper(id);
  for (auto& n : nodes_) {
    if (n->dev->Serial() == upper || n->dev->Address() == id) return n.get();
  }
  return nullptr;
}

Device& Fleet::DeviceOf(Node& n) { return *n.dev; }

size_t Fleet::IndexOf(const Node& n) const { return n.index; }

std::string Fleet::CertificateOf(const Node& n) const { return n.cert ? CertificatePEM(n.cert.get()) : ""; }

nlohmann::ordered_json Fleet::NodeSummary(const Node& n) const {
  std::lock_guard lock(n.dev->mu);
  const Device& d = *n.dev;
  return {{"serial", d.Serial()},
          {"address", d.Address()},
          {"httpPort", n.ports[kHttp]},
          {"httpsPort", n.ports[kHttps]},
          {"model", d.GetModel().prod_nbr},
          {"firmwareVersion", d.firmware.active},
          {"setup", d.setup},
          {"online", !d.variants.offline && !n.rebooting}};
}

nlohmann::ordered_json Fleet::DeviceList() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& n : nodes_) list.push_back(NodeSummary(*n));
  return list;
}

Result<void> Fleet::PatchVariants(Node& n, const nlohmann::json& patch) {
  {
    std::lock_guard lock(n.dev->mu);
    nlohmann::json merged = n.dev->variants_json;
    merged.merge_patch(patch);
    if (auto r = n.dev->SetVariants(std::move(merged)); !r) return r;
  }
  Node* node = &n;
  asio::post(n.strand, [this, node] { Reconcile(*impl_, *this, *node); });
  return {};
}

void Fleet::Restart(Node& n, Reboot r) {
  Node* node = &n;
  asio::post(n.strand, [this, node, r = std::move(r)]() mutable {
    node->rebooting = true;
    if (r.on_boot) node->on_boot.push_back(std::move(r.on_boot));
    Reconcile(*impl_, *this, *node);
    node->timer.expires_after(r.downtime);
    node->timer.async_wait([this, node](error_code ec) {
      if (ec) return;  // a later restart took over the timer
      {
        std::lock_guard lock(node->dev->mu);
        for (auto& f : node->on_boot) f(*node->dev);
      }
      node->on_boot.clear();
      node->rebooting = false;
      Reconcile(*impl_, *this, *node);
      // Back on the network, a device announces itself.
      if (lan_) lan_->Announce(node->index, true);
    });
  });
}

}  // namespace nw::devicesim
