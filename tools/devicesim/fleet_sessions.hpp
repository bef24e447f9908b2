// The sessions of the fleet's servers, for either kind of stream. Each
// kind of session is compiled apart for each kind of stream (the TLS ones
// together took over two minutes): the requests and the event stream in
// fleet_plain.cpp and fleet_tls.cpp, the websockets in
// fleet_plain_websocket.cpp and fleet_tls_websocket.cpp, the core-dump
// polls in fleet_plain_corepoll.cpp and fleet_tls_corepoll.cpp; the end of
// this file keeps the other files from compiling them again.
#pragma once

#include "devicesim/fleet_internal.hpp"

// A session's coroutine compiled out of line makes GCC 12 pair the global
// operator new (inside Asio's frame allocator) with the frame's own
// operator delete and warn of a mismatch (-Wmismatched-new-delete): a false
// alarm, silenced for the sessions only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nw::devicesim::fleet_internal {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using RequestParser = http::request_parser<http::buffer_body>;

// Records a request with the status of its answer (0: none), as the
// request stands when it is called. A type of its own, not a lambda, so
// that the sessions compiled in other files can take it.
struct RecordRequest {
  Device& dev;
  // Held by reference, so the call sees whatever the session has put into the request by then:
  // recorded before the body is read, it shows a body_size of 0.
  const Request& req;
  void operator()(int status) const {
    RecordedRequest r;
    r.time = SystemClock::now();
    r.scheme = req.scheme;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.query = req.query;
    r.headers = req.headers;
    r.body_size = req.body_size;
    // The kept body is cut at kRecordedBodyBytes, while body_size above still gives the full
    // count. An upload leaves its bytes in the parser, so its parts are recorded by name, size and
    // hash instead.
    r.body = req.body.substr(0, kRecordedBodyBytes);
    if (req.upload)
      for (const auto& p : req.upload->Parts()) r.parts.push_back({p.name, p.filename, p.content_type, p.size, p.sha256});
    r.status = status;
    // The copy is built before the lock is taken, so a large request does not hold up other users
    // of the device.
    std::lock_guard lock(dev.mu);
    dev.Record(std::move(r));
  }
};

// ---- the event stream (RTSP over HTTP) -------------------------------------


template <class Stream>
awaitable<bool> WriteText(Stream& stream, beast::tcp_stream& lowest, const std::string& text) {
  // Empty text counts as written. The GET leg relies on this when a one-byte round is split into
  // halves of 0 and 1 bytes.
  if (text.empty()) co_return true;
  // The deadline belongs to the TCP layer even when stream is TLS. A peer that stops reading makes
  // the write fail after kIoTimeout, and the caller gets false.
  lowest.expires_after(kIoTimeout);
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// True when the peer has closed the connection (a plain socket reads 0).
inline bool PeerClosed(beast::tcp_stream& lowest) {
  if (!lowest.socket().is_open()) return true;
  char c;
  // MSG_PEEK leaves the byte in the socket for a later read, and MSG_DONTWAIT keeps the
  // coroutine's thread from blocking. Waiting data means the peer is still there; EAGAIN means it
  // is merely quiet.
  ssize_t n = ::recv(lowest.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

// Serves one leg of a tunnel. The two legs are separate connections joined by their cookie: the
// POST leg feeds the client's bytes to the session, and the GET leg polls the session and writes
// what it finds. The leg that finishes second removes the session, which is why both flip their
// open flag and read the other's under s->mu. The caller closes the connection afterwards in
// either case.
template <class Stream>
awaitable<void> ServeTunnel(SessionEnv env, Stream& stream, beast::tcp_stream& lowest, beast::flat_buffer& buf,
                            RequestParser& parser, const Request& req, const RecordRequest& record) {
  Device& dev = env.dev;
  const std::string* cookie = req.Header("x-sessioncookie");
  std::string fault;
  int64_t interval = 0;
  bool httpAuth = false;
  int64_t nonceLifetime = 300;
  {
    // The settings are copied out so that the lock is gone before the first co_await. A mutex held
    // over a suspension could block other sessions or be released on another thread.
    std::lock_guard lock(dev.mu);
    fault = dev.variants.stream_fault;
    interval = dev.variants.stream_event_interval_ms;
    nonceLifetime = dev.variants.nonce_lifetime_s;
    const Param* a = dev.params.Find("System.HTTPAuthRTSPOverHTTP");
    const Param* b = dev.params.Find("Network.RTSP.AuthenticateRTSPOverHTTP");
    // Both parameters must exist and hold exactly these values; a missing one turns the check off.
    // The result also goes, negated, to FeedTunnelPost.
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
    // The lookup locks dev.mu itself, so Authenticate has to run with that mutex free.
    auto lookup = [&dev](std::string_view user) {
      std::lock_guard lock(dev.mu);
      return dev.PasswordOf(user);
    };
    auto now = SystemClock::now();
    AuthOutcome out = Authenticate(in, dev.Realm(), {AuthScheme::kDigest}, lookup, env.impl.nonces, now,
                                   std::chrono::seconds(nonceLifetime));
    // The "unauthorized" fault refuses even correct credentials. Otherwise a stale nonce is passed
    // on to the challenge, so that the client can tell it from a wrong password.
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
    // A POST leg can only join a session, not start one: with no GET leg's session under this
    // cookie it gets a 400.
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
      // buffer_body writes into memory lent to it, so pointer and size are set again before each
      // read. Afterwards size holds the room left over: with 16384 lent and 16284 left, 100 bytes
      // came.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      // A client may send nothing on this leg for a long time between requests, so the read has no
      // deadline.
      lowest.expires_never();
      // Whatever has come: each request must reach the device at once.
      co_await http::async_read_some(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      // need_buffer only says that the lent chunk is full; the next round lends it again.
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
      // This tells the GET leg's loop to write what is left and stop. The other leg's flag is read
      // under the same lock, so two legs ending together cannot both miss that they are the last.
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
      // The client went away before the stream began. stream.open has not been raised yet, so only
      // the session's flag has to be undone here.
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
  // This deadline is set once and looked at only in rounds that are not playing, so a session that
  // never plays ends after five minutes while a playing one runs on.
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
      // The replies are moved out under the lock and written after it is released, because the
      // POST leg needs s->mu to queue more. They go ahead of this round's events.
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
        // The queue belongs to the device, not to the session: documents wait here until some
        // stream plays, and the first playing stream to look takes them.
        while (!dev.stream.injected.empty()) {
          docs.push_back(std::move(dev.stream.injected.front()));
          dev.stream.injected.pop_front();
        }
      }
      auto now = Steady::now();
      if (interval > 0 && now >= nextEvent) {
        // The next event counts from now, not from the missed deadline, so a late round causes no
        // burst. With rounds of about 20 ms, an interval of 50 ms gives an event roughly every 60
        // ms. An interval of 0 sends none.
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
      // Frames are built under s->mu because MetadataFrame works on the session. dev.mu is then
      // taken while s->mu is held; code that took the two in the opposite order could deadlock
      // with this.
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
    // The whole round is joined and cut in the middle, wherever that falls in a frame: of 101
    // bytes, 50 go out now and 51 in the next round.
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
    // The half kept from the last round goes first, so the byte order on the wire stays right even
    // if the fault was switched off in between.
    if (!pendingHalf.empty()) out.insert(out.begin(), std::move(pendingHalf));
    bool ok = true;
    for (auto& o : out)
      if (!(ok = co_await WriteText(stream, lowest, o))) break;
    if (!ok) break;
    // wasPlaying is updated after this test, so the first playing round is written and the stream
    // goes on; the close comes at the end of the next round. The client thus sees its stream start
    // before it is cut.
    if (fault == "closeGet" && wasPlaying) break;
    wasPlaying = wasPlaying || playing;
    // A held-back half delays the end by a round, so that the last frame is not left cut off.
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
inline bool ClientLeft(beast::tcp_stream& lowest) {
  char c;
  ssize_t n = ::recv(lowest.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only EAGAIN or EWOULDBLOCK means a client still waiting. On TLS the peek sees raw records, so
  // a close alert counts as leaving too.
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// The core-dump long poll: held until a dump is injected (then the archive,
// chunked, made as it goes out), until the set 504 hold has passed, or
// until the client leaves.
template <class Stream>
awaitable<void> ServeCorePoll(SessionEnv env, Stream& stream, beast::tcp_stream& lowest, unsigned version,
                              const RecordRequest& record) {
  auto start = std::chrono::steady_clock::now();
  std::optional<InjectedDump> dump;
  // 0 stands for still waiting, and stays if the client leaves first; it is also the status
  // recorded then.
  int status = 0;
  {
    std::lock_guard lock(env.dev.mu);
    // open is raised here, so each way out below has to lower it again: through closed(), or in
    // the last block, together with the result.
    ++env.dev.coredump.open;
    ++env.dev.coredump.polls;
  }
  lowest.expires_never();
  for (;;) {
    {
      std::lock_guard lock(env.dev.mu);
      auto& cd = env.dev.coredump;
      // A pending dump wins over an expired hold, and is taken off the queue, so one poll gets it.
      // A negative answer504_ms means no 504 at all; 0 gives one at once when no dump waits.
      if (!cd.pending.empty()) {
        dump = cd.pending.front();
        cd.pending.pop_front();
        status = 200;
      } else if (cd.answer504_ms >= 0 &&
                 std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(cd.answer504_ms)) {
        status = 504;
      }
    }
    // The status is tested first: once a dump has been taken from the queue the poll goes on to
    // send it, without asking whether the client left.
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
  // The serializer sends just the header. The body type is empty because the chunks are framed by
  // hand below, which lets the archive be made piece by piece.
  http::response_serializer<http::empty_body> sr(res);
  lowest.expires_after(kIoTimeout);
  co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
  // The name inside the archive follows from the file name: "a.tgz" gives "a", and "a" gives
  // "a.core".
  TarGzStream archive(dump->filename.ends_with(".tgz") ? dump->filename.substr(0, dump->filename.size() - 4)
                                                       : dump->filename + ".core",
                      dump->size);
  size_t slot = 0;
  {
    std::lock_guard lock(env.dev.mu);
    // The entry is added before the body goes out, so an aborted download stays visible as
    // incomplete. An index is kept, not a reference, since other polls may append to sent while
    // this one is suspended.
    env.dev.coredump.sent.push_back({dump->filename, 0, "", false});
    slot = env.dev.coredump.sent.size() - 1;
  }
  bool complete = false;
  while (!ec) {
    std::string piece = archive.Next();
    // An empty piece is the end of the archive. It must not be framed as a chunk, as a chunk of
    // size 0 would end the body.
    if (piece.empty()) {
      complete = true;
      break;
    }
    char size[24];
    // Chunk sizes are hexadecimal: a piece of 300 bytes is announced as "12c".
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
    // Complete means that the archive ran to its end and the closing zero chunk was written as
    // well.
    s.complete = complete && !ec;
    --env.dev.coredump.open;
  }
}

// ---- the websocket endpoint -------------------------------------------------

inline bool IsWebSocketPath(Device& dev, const Request& req) {
  const std::string* upgrade = req.Header("Upgrade");
  if (req.method != "GET" || upgrade == nullptr || !EqualFold(*upgrade, "websocket")) return false;
  // The lock is taken only once the headers show an upgrade. A path not in ws_paths gives false,
  // and Serve then handles the request as an ordinary one.
  std::lock_guard lock(dev.mu);
  const auto& paths = dev.variants.ws_paths;
  return std::find(paths.begin(), paths.end(), req.path) != paths.end();
}

// An upgrade on one of the websocket paths: the CGIs' authentication, then
// an echo of text frames; "binary" gets one binary frame, "close" a close
// 1000 (a JSON string's quotes around a command are fine). One writer per
// socket sends the echoes and the frames the control endpoint pushes.
template <class Stream>
awaitable<void> ServeWebSocket(SessionEnv env, Stream& stream, beast::tcp_stream& lowest, RequestParser& parser,
                               Request& req, const RecordRequest& record) {
  Device& dev = env.dev;
  std::optional<Response> refused = env.impl.router.AdmitWebSocket(dev, req, SystemClock::now());
  {
    std::lock_guard lock(dev.mu);
    // A set refusal is used up by one upgrade, and only by one that passed authentication; the
    // status goes back to 0 and the next upgrade is accepted.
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
  // Recorded before the handshake, so the 101 is on record even if the accept then fails.
  record(101);
  namespace bws = beast::websocket;
  bws::stream<Stream&> ws(stream);
  // The websocket stream keeps its own timeouts, set on the next line; a deadline left on the TCP
  // layer would cut an open socket.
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
  // Queue and timer are shared, because the push function in dev.ws_sockets and the handlers it
  // posts hold them too and may outlive a step of this session.
  auto out = std::make_shared<Out>();
  auto ex = co_await asio::this_coro::executor;
  // The timer serves as a signal, not a clock: it is set never to expire, and cancel() wakes the
  // writer.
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
      // The queue and the timer have no lock, so frames from outside are posted to the session's
      // executor, where the writer and the reader run.
      asio::post(ex, [send, frames = std::move(frames)]() mutable {
        for (auto& f : frames) send(0, std::move(f));
      });
    };
  }
  // The writer: everything that goes out, one frame at a time.
  auto writer = [](bws::stream<Stream&>& ws, std::shared_ptr<Out> out,
                   std::shared_ptr<asio::steady_timer> wake) -> awaitable<void> {
    while (!out->done) {
      // The queue is looked at again after each write, because a cancel() during a write finds no
      // wait to wake. There is no suspension between finding it empty and starting the wait below.
      while (!out->queue.empty()) {
        // The frame is moved into the coroutine before it is popped, so its text stays alive while
        // the write is pending.
        auto [kind, text] = std::move(out->queue.front());
        out->queue.pop_front();
        error_code e;
        if (kind == 2) {
          co_await ws.async_close(bws::close_code::normal, asio::redirect_error(use_awaitable, e));
          // Whatever was queued behind the close is dropped, as no data frame may follow it.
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
    // The quotes are stripped for the comparison only; an echo returns the text as it came, so
    // "hi" in quotes comes back in quotes.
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
    // Taken out first, so that no more frames are pushed while the session winds down.
    dev.ws_sockets.erase(id);
  }
  // The writer ends before the stream it writes on goes away.
  out->done = true;
  wake->cancel();
  // The writer refers to ws, which lives in this coroutine's frame, and sees done only when its
  // current write or wait returns. Its completion handler clears the flag.
  while (*writing) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

// Runs one connection, a request per round: read the header, pick a handler, read the body, route
// it, record it, answer. Tunnels, websockets, core polls and hanging devices take the connection
// over and end it. buf lives outside the loop because it may already hold the start of the next
// request; the parser is new each time, as it can read one message only.
template <class Stream>
awaitable<void> Serve(SessionEnv env, Conn& conn, Stream& stream, beast::tcp_stream& lowest, int scheme) {
  beast::flat_buffer buf;
  std::vector<char> chunk;
  for (;;) {
    RequestParser parser;
    parser.header_limit(16 * 1024);
    // Beast's own limit would break off large uploads. Bodies kept in memory are held to kMaxBody
    // further down.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest.expires_after(kIdleTimeout);
    error_code ec;
    co_await http::async_read_header(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    // This picks out Beast's HTTP errors, meaning malformed input. Timeouts and socket errors have
    // other categories, and a client that closed between requests or within a header gets no
    // answer.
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
    // It refers to req, so a later call includes the body and the upload read in the meantime.
    const RecordRequest record{env.dev, req};
    if (IsTunnelRequest(req) && !hang) {
      co_await ServeTunnel(env, stream, lowest, buf, parser, req, record);
      co_return;
    }
    // Hanging comes before the remaining handlers, and the test above leaves tunnels to it as
    // well.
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
      // An upload is admitted on its headers alone, before a 100 Continue is sent, so a client
      // that waits for one can be refused without sending its body.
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
        // A failed drain does not keep the refusal from being tried.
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
        // Both dereferences depend on StreamsBody being true only for a request whose Content-Type
        // names a boundary.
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
        // The unread rest of the body is still on its way, and on a kept connection it would be
        // parsed as the next request.
        answer->close = true;
      } else {
        answer = env.impl.router.Handle(env.dev, req, SystemClock::now());
      }
    }

    if (answer->core_poll) {
      co_await ServeCorePoll(env, stream, lowest, version, record);
      co_return;
    }
    // The longer delay applies, not the sum: 200 ms for the device and 500 ms for the answer make
    // 500 ms.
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
    // short_by announces more than is sent: a body of 100 bytes with short_by 10 promises 110, and
    // the client is left 10 short. For HEAD the length is that of the body left out.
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
      // The digits start over with each piece, since 65536 is not a multiple of 10: offset 65535
      // holds '5' and offset 65536 holds '0'.
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('0' + i % 10);
      for (size_t off = 0; !ec && off < length; off += piece.size()) {
        lowest.expires_after(kIoTimeout);
        // The last piece is cut to fit: 100000 bytes go out as 65536 and 34464.
        co_await asio::async_write(stream, asio::buffer(piece.data(), std::min(piece.size(), length - off)),
                                   asio::redirect_error(use_awaitable, ec));
      }
    } else if (answer->trickle_ms > 0) {
      // A slow device: the body in small pieces, far apart.
      sr.split(true);
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      const std::string& body = res.body();
      constexpr size_t kPiece = 64;
      // A body of 150 bytes goes out as 64, 64 and 22, with a pause before the second and third
      // piece.
      for (size_t off = 0; !ec && off < body.size(); off += kPiece) {
        if (off > 0) co_await Delay(conn, std::chrono::milliseconds(answer->trickle_ms));
        lowest.expires_after(kIoTimeout);
        co_await asio::async_write(stream, asio::buffer(body.data() + off, std::min(kPiece, body.size() - off)),
                                   asio::redirect_error(use_awaitable, ec));
      }
    } else {
      co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
    }
    // The restart waits until the answer has been written, so the client hears of it before the
    // device goes away.
    if (answer->reboot) env.fleet.Restart(env.node, std::move(*answer->reboot));
    if (ec || !res.keep_alive()) co_return;
  }
}

// Compiled in files of their own (see the top of this file).
extern template awaitable<void> ServeWebSocket(SessionEnv, beast::tcp_stream&, beast::tcp_stream&, RequestParser&,
                                               Request&, const RecordRequest&);
// These declarations must match the explicit instantiations in the other files. A parameter
// changed in one place only leaves the linker without a definition.
extern template awaitable<void> ServeWebSocket(SessionEnv, TlsStream&, beast::tcp_stream&, RequestParser&, Request&,
                                               const RecordRequest&);
extern template awaitable<void> ServeCorePoll(SessionEnv, beast::tcp_stream&, beast::tcp_stream&, unsigned,
                                              const RecordRequest&);
extern template awaitable<void> ServeCorePoll(SessionEnv, TlsStream&, beast::tcp_stream&, unsigned,
                                              const RecordRequest&);

}  // namespace nw::devicesim::fleet_internal

#pragma GCC diagnostic pop
