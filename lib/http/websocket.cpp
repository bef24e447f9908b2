/*
 * Runs WebSocket connections, server and client, over Beast, with blocking and asynchronous calls
 * on top. Accept and Dial build an Impl, configure its stream and run the opening handshake. After
 * that a read loop moves messages from the network into a queue or to a waiting callback, and
 * outgoing frames pass through ops one at a time. State shared with callers is guarded by mu; the
 * stream, ops and write timer belong to the connection's strand, which callers reach by
 * asio::post. When a connection ends, EndLocked marks it once and posts CloseTransport, and
 * done_ctx is cancelled outside mu.
 */
#include "http/websocket.hpp"


#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "http/detail/conn.hpp"
#include "http/detail/dial.hpp"
#include "http/detail/pools.hpp"
#include "http/detail/tls_context.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/sync.hpp"

namespace nw::http {

const Error ErrWebSocketClosed = Error::Sentinel("websocket: connection closed");
const Error ErrWebSocketReadTimeout = Error::Sentinel("websocket: read deadline exceeded: i/o timeout");
const Error ErrHandshakeRefused = Error::Sentinel("websocket: handshake refused");

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace asio = boost::asio;
using detail::error_code;
using detail::RunStep;
using detail::Waiter;
using detail::tcp;

namespace {

// 64 KiB: the message of 120 KiB in the example in Configure then takes two writes instead of 30.
constexpr size_t kClientWriteBufferBytes = 64u << 10;

// The server's order decides, not the client's: with ours "v2", "v1" and an offer of "v1, v2" the
// choice is "v2". Without a common name no protocol field is sent.
std::optional<std::string> ChooseSubprotocol(const Request& r, const std::vector<std::string>& ours) {
  std::vector<std::string> offered;
  for (auto v : r.Header.Values("Sec-WebSocket-Protocol"))
    ForEachToken(v, [&](std::string_view t) { offered.emplace_back(t); });
  for (const auto& p : ours)
    if (HasString(offered, p)) return p;
  return std::nullopt;
}

}  // namespace

// The state behind a WebSocket. It is always held by shared_ptr: pending reads, writes and posted
// steps each keep a reference, so it can outlive the WebSocket until they have run. The callbacks
// kept for longer (pong, write timer, read deadline, shutdown hook) hold weak references, so they
// do not keep a dropped connection alive.
struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  using Stream = bws::stream<detail::NetStream&>;
  using ReadCallback = std::function<void(Result<Message>)>;
  using WriteCallback = std::function<void(Result<void>)>;

  WebSocketOptions opts;
  std::shared_ptr<detail::HijackedStream> hijacked;  // server: keeps the connection
  std::shared_ptr<detail::NetStream> own_stream;      // client
  detail::NetStream* ns = nullptr;
  asio::any_io_executor ex;
  // Refers to *ns without owning it. It is declared after hijacked and own_stream, so it is
  // destroyed before the one that holds the transport.
  std::optional<Stream> ws;
  std::string subprotocol, remote;

  Mutex mu;
  CondVar cv;
  std::deque<Message> queue NW_GUARDED_BY(mu);
  size_t queued_bytes NW_GUARDED_BY(mu) = 0;
  bool reading NW_GUARDED_BY(mu) = false;
  bool ended NW_GUARDED_BY(mu) = false;
  std::optional<uint16_t> close_code NW_GUARDED_BY(mu);
  std::string close_reason NW_GUARDED_BY(mu);
  std::optional<Error> failure NW_GUARDED_BY(mu);
  std::function<void(std::string_view)> on_pong NW_GUARDED_BY(mu);
  ReadCallback pending_read NW_GUARDED_BY(mu);  // ReadAsync waiting for a message
  TimerHandle read_deadline NW_GUARDED_BY(mu);
  uint64_t deadline_seq NW_GUARDED_BY(mu) = 0;  // which deadline the timer stands for
  uint64_t arrivals NW_GUARDED_BY(mu) = 0;      // messages read off the network so far

  // Strand only.
  beast::flat_buffer rbuf;
  struct Op {
    enum Kind { Data, PingFrame, CloseFrame } kind;
    MessageType type = MessageType::Text;
    std::string data;
    uint16_t code = 0;
    std::shared_ptr<Waiter> waiter;
    std::function<void(const error_code&)> on_done;
  };
  // The front element is the frame being sent while writing is true. Its data is the buffer Beast
  // reads from, so it must stay in place until that write has completed; push_back on a deque does
  // not move it.
  std::deque<Op> ops;
  bool writing = false;
  bool open = false;  // the opening handshake is done
  std::optional<asio::steady_timer> write_timer;
  uint64_t write_seq = 0;  // which write the timer watches

  Context done_ctx;
  CancelFunc done_cancel;

  Impl() : done_ctx(Context::Background()) {
    auto [c, cancel] = WithCancel(Context::Background());
    done_ctx = c;
    done_cancel = cancel;
  }

  // Needs ws and ex to be set, and an Impl already owned by a shared_ptr because of
  // shared_from_this. Called before the handshake starts, since compression is negotiated in it.
  void Configure(beast::role_type role) {
    ws->read_message_max(opts.MaxMessageBytes);
    ws->auto_fragment(false);
    // A client masks what it sends through this buffer, one network write
    // per buffer-full: at the default 4 KiB a message of 120 KiB takes 30
    // writes and TLS records.
    if (role == beast::role_type::client) ws->write_buffer_bytes(kClientWriteBufferBytes);
    bws::stream_base::timeout t{};
    t.handshake_timeout = opts.HandshakeTimeout.count() > 0 ? std::chrono::duration_cast<bws::stream_base::duration>(opts.HandshakeTimeout)
                                                            : bws::stream_base::none();
    t.idle_timeout = opts.IdleTimeout.count() > 0 ? std::chrono::duration_cast<bws::stream_base::duration>(opts.IdleTimeout)
                                                  : bws::stream_base::none();
    // With pings on, Beast probes a quiet peer before the idle time-out runs out, so a silent but
    // living connection stays open.
    t.keep_alive_pings = true;
    ws->set_option(t);
    if (opts.Compression) {
      bws::permessage_deflate pmd;
      pmd.server_enable = role == beast::role_type::server;
      pmd.client_enable = role == beast::role_type::client;
      ws->set_option(pmd);
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    // Beast calls this from inside a read. While a full queue holds reading back, pongs are not
    // noticed either.
    ws->control_callback([weak](bws::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (!self || kind != bws::frame_type::pong) return;
      std::function<void(std::string_view)> f;
      {
        MutexLock l(self->mu);
        // Copied under mu and called without it, so the handler may itself call SetPongHandler or
        // other methods that take mu.
        f = self->on_pong;
      }
      if (f) f(std::string_view(payload.data(), payload.size()));
    });
    write_timer.emplace(ex);
  }

  // Strand: the opening handshake of the server side has ended.
  void OnOpened(const error_code& ec) {
    if (ec) {
      Fail(Errorf("websocket: accept: %s", ec.message()));
      return;
    }
    open = true;
    StartRead();
    PumpOps();
  }

  // Any thread: the connection is over, for `why`.
  void Fail(const Error& why) NW_EXCLUDES(mu) {
    {
      MutexLock l(mu);
      // The first cause wins. Errors that follow from tearing the connection down do not overwrite
      // the code and failure already recorded.
      if (!close_code) close_code = CloseAbnormal;
      if (!failure) failure = why;
      EndLocked();
    }
    done_cancel();
  }

  // Strand: keep one read going while the queue has room (by count, and by
  // bytes: one message of the largest size fills it).
  void StartRead() NW_EXCLUDES(mu) {
    if (!open) return;
    {
      MutexLock l(mu);
      if (ended || reading) return;
      // This is the back pressure: with no read under way the peer's data stays in the socket.
      // With a ReadQueue of 2, two waiting messages stop the loop, and the next Read or ReadAsync
      // that takes one posts StartRead again.
      if (queue.size() >= opts.ReadQueue || (!queue.empty() && queued_bytes >= opts.MaxMessageBytes)) return;
      reading = true;
    }
    ws->async_read(rbuf, [self = shared_from_this()](const error_code& ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(const error_code& ec) NW_EXCLUDES(mu) {
    if (ec) {
      ReadCallback f;
      Error why = ErrWebSocketClosed;
      {
        MutexLock l(mu);
        reading = false;
        // EndLocked notifies nobody when the connection had ended before, but the destructor may
        // be waiting for reading to become false.
        cv.NotifyAll();
        if (ec == bws::error::closed) {
          auto reason = ws->reason();
          // A close frame may come without a code; that is recorded as CloseNoStatus.
          close_code = reason.code == bws::close_code::none ? uint16_t(CloseNoStatus) : uint16_t(reason.code);
          close_reason.assign(reason.reason.data(), reason.reason.size());
        } else if (ec == bws::error::message_too_big) {
          // Sets only the code and no failure, so unless one was recorded before, readers get
          // ErrWebSocketClosed and learn the cause from CloseCode.
          close_code = CloseMessageTooBig;
        } else if (!close_code) {
          close_code = CloseAbnormal;
          if (!failure) failure = Errorf("websocket: %s", ec.message());
        }
        EndLocked();
        f = std::move(pending_read);
        // A moved-from std::function may still test as set, so it is emptied explicitly.
        pending_read = nullptr;
        if (failure) why = *failure;
      }
      done_cancel();
      if (f) f(Unexpected(why));
      return;
    }
    Message m{ws->got_binary() ? MessageType::Binary : MessageType::Text, beast::buffers_to_string(rbuf.data())};
    rbuf.consume(rbuf.size());
    ReadCallback f;
    {
      MutexLock l(mu);
      reading = false;
      ++arrivals;
      // A callback waits only when ReadAsync found the queue empty, so handing it the message
      // directly keeps the order.
      if (pending_read) {
        f = std::move(pending_read);
        pending_read = nullptr;
      } else {
        queued_bytes += m.Data.size();
        queue.push_back(std::move(m));
        cv.NotifyAll();
      }
    }
    if (f) {
      // Called without mu and before the next read starts, so the callback may ask for the next
      // message with ReadAsync. No further message is read until it returns.
      f(std::move(m));
      f = nullptr;
    }
    StartRead();
  }

  // Under mu: the connection is over. The caller cancels done_ctx once it
  // has let go of mu, since whoever waits on that context may take mu in
  // its callback (a Read given the connection's own Ctx()).
  void EndLocked() NW_REQUIRES(mu) {
    if (ended) return;
    ended = true;
    cv.NotifyAll();
    // Posted rather than called: the caller may be on another thread, while the stream belongs to
    // the strand. CloseTransport also takes mu, which is held here.
    asio::post(ex, [self = shared_from_this()] { self->CloseTransport(); });
  }

  // Strand.
  void CloseTransport() NW_EXCLUDES(mu) {
    if (write_timer) write_timer->cancel();
    if (hijacked) {
      hijacked->Close();
    } else if (ns) {
      ns->Abort();
      ns->Close();
    }
    // Nothing more goes out: queued frames fail now, and a read that waits
    // hears of the end (no read may be under way to tell it).
    if (!writing) FailOps(asio::error::operation_aborted);
    ReadCallback f;
    Error why = ErrWebSocketClosed;
    {
      MutexLock l(mu);
      f = std::move(pending_read);
      pending_read = nullptr;
      if (failure) why = *failure;
    }
    done_cancel();  // (once) before the reader hears of the end
    if (f) f(Unexpected(why));
  }

  void FailOps(const error_code& ec) {
    // Taken out first, so ops is already empty when the callbacks run.
    auto failed = std::move(ops);
    ops.clear();
    for (auto& op : failed) Finish(op, ec);
  }

  static void Finish(Op& op, const error_code& ec) {
    if (op.waiter) op.waiter->Set(ec);
    if (op.on_done) op.on_done(ec);
  }

  bool Ended() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    return ended;
  }

  // Strand: send queued frames one at a time.
  void PumpOps() {
    if (writing || ops.empty() || !open) {
      // Frames queued before the handshake is done wait here for OnOpened. If the connection has
      // ended meanwhile, nothing would come to send them, so they fail now and their waiters wake
      // up.
      if (!writing && !ops.empty() && Ended()) FailOps(asio::error::operation_aborted);
      return;
    }
    writing = true;
    Op& op = ops.front();
    uint64_t seq = ++write_seq;
    // A close frame gets no timer here: Beast bounds the closing handshake with its own handshake
    // time-out.
    if (op.kind != Op::CloseFrame && opts.WriteTimeout.count() > 0) {
      // A peer that takes nothing for WriteTimeout ends the connection.
      write_timer->expires_after(opts.WriteTimeout);
      write_timer->async_wait([weak = weak_from_this(), seq](const error_code& ec) {
        auto self = weak.lock();
        // Cancelling does not recall a timer handler that is already queued. If write 7 completes
        // just then and write 8 starts, the late handler sees 8 instead of 7 and does nothing.
        if (ec || !self || self->write_seq != seq || !self->writing) return;
        // Recorded before the abort, so that the aborted write reports the time-out and not a bare
        // cancellation.
        self->Fail(Error("websocket: write timed out"));
        self->ns->Abort();
      });
    }
    auto done = [self = shared_from_this()](const error_code& ec, size_t = 0) {
      self->write_timer->cancel();
      // The op is moved out before the pop because its waiter and callback are still needed.
      // writing must be false again before PumpOps, or the next frame would not start.
      Op finished = std::move(self->ops.front());
      self->ops.pop_front();
      self->writing = false;
      if (finished.kind == Op::CloseFrame) {
        {
          MutexLock l(self->mu);
          if (!self->close_code) self->close_code = ec ? uint16_t(CloseAbnormal) : uint16_t(CloseNormal);
          // Once the closing handshake is over, with or without an error, the connection counts as
          // ended.
          self->EndLocked();
        }
        self->done_cancel();
      }
      Finish(finished, ec);
      self->PumpOps();
    };
    switch (op.kind) {
      case Op::Data:
        ws->binary(op.type == MessageType::Binary);
        ws->async_write(asio::buffer(op.data), done);
        break;
      case Op::PingFrame:
        // A control frame carries at most 125 bytes; longer payloads are cut. The close reason
        // below gets 123, as the code takes two bytes.
        ws->async_ping(bws::ping_data(op.data.substr(0, 125)), [done](const error_code& ec) mutable { done(ec); });
        break;
      case Op::CloseFrame:
        ws->async_close(bws::close_reason(bws::close_code(op.code), op.data.substr(0, 123)),
                        [done](const error_code& ec) mutable { done(ec); });
        break;
    }
  }

  // Queues a frame on the strand; false when the connection has ended.
  bool Queue(Op op) NW_EXCLUDES(mu) {
    {
      MutexLock l(mu);
      if (ended) return false;
    }
    // Frames posted by one thread go out in the order of its calls.
    asio::post(ex, [self = shared_from_this(), op = std::move(op)]() mutable {
      self->ops.push_back(std::move(op));
      self->PumpOps();
    });
    return true;
  }

  Error EndedError() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    return failure ? *failure : ErrWebSocketClosed;
  }

  // What a finished write says: the peer's close, or why the connection
  // ended (a write time-out aborts the write it waits for), or the error.
  Result<void> WriteResult(const error_code& ec) NW_EXCLUDES(mu) {
    if (!ec) return {};
    // The peer's close comes first, then the recorded failure. Only after that is an aborted
    // operation read as a local close.
    if (ec == bws::error::closed) return Unexpected(ErrWebSocketClosed);
    {
      MutexLock l(mu);
      if (failure) return Unexpected(*failure);
    }
    if (ec == asio::error::operation_aborted) return Unexpected(ErrWebSocketClosed);
    return Err("websocket: write: %s", ec.message());
  }

  // Blocks until the strand has finished the frame. Not for callbacks that run on the strand, such
  // as a pong handler: they would hold up the very strand that has to complete the write. The
  // waiter is shared, so a frame that finishes after the time-out still has something to set.
  Result<void> Submit(Op op, std::chrono::milliseconds timeout) {
    auto w = std::make_shared<Waiter>();
    op.waiter = w;
    if (!Queue(std::move(op))) return Unexpected(EndedError());
    if (!w->Wait(timeout)) {
      // A peer that does not take our data: give up on the connection.
      Fail(Error("websocket: write timed out"));
      ns->Abort();
      return Err("websocket: write timed out");
    }
    return WriteResult(w->Code());
  }

  void SubmitAsync(Op op, WriteCallback done) {
    if (done) {
      op.on_done = [self = shared_from_this(), done = std::move(done)](const error_code& ec) { done(self->WriteResult(ec)); };
    }
    // Kept as a copy because Queue takes the op and destroys it when the connection has ended. The
    // callback is then posted, so it is not called from inside SubmitAsync.
    auto on_done = op.on_done;
    if (!Queue(std::move(op)) && on_done) {
      asio::post(ex, [on_done] { on_done(asio::error::operation_aborted); });
    }
  }

  TimeSource& Time() { return opts.Clock ? *opts.Clock : *SystemTime(); }

  // Replaces the deadline, or just clears it when t is empty. A message that arrives after this
  // call satisfies the deadline even if nobody has read it yet; one that was queued before does
  // not. When it runs out, the whole connection fails with ErrWebSocketReadTimeout, not just one
  // read.
  void SetReadDeadline(std::optional<SteadyTime> t) NW_EXCLUDES(mu) {
    TimerHandle old;
    uint64_t seq, seen;
    {
      MutexLock l(mu);
      old = std::move(read_deadline);
      read_deadline = TimerHandle();
      // Raising the number disarms the old timer even if its callback is already running and
      // waiting for mu.
      seq = ++deadline_seq;
      seen = arrivals;
      if (ended) t.reset();
    }
    old.Stop();
    if (!t) return;
    // A time in the past becomes a delay of zero, so the deadline runs out at once.
    auto d = std::max(Nanos(0), std::chrono::duration_cast<Nanos>(*t - Time().Steady()));
    TimerHandle h = Time().AfterFunc(d, [weak = weak_from_this(), seq, seen] {
      auto self = weak.lock();
      if (!self) return;
      {
        MutexLock l(self->mu);
        // A newer deadline took over, or a message arrived in time (its
        // reader may not have got to it yet).
        if (self->deadline_seq != seq || self->arrivals != seen) return;
      }
      self->Fail(ErrWebSocketReadTimeout);
    });
    TimerHandle superseded;
    {
      MutexLock l(mu);
      // mu was free while the timer was made, so another call may have come in between. If this
      // call has number 4 and deadline_seq is now 5, the new timer is stopped instead of taking
      // the place of the later one.
      if (deadline_seq == seq) {
        read_deadline = std::move(h);
        return;
      }
      superseded = std::move(h);
    }
    superseded.Stop();
  }

  void OnServerShutdown() {
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::post(ex, [weak] {
      auto self = weak.lock();
      if (!self || self->Ended()) return;
      Op op{Op::CloseFrame, MessageType::Text, "server shutting down", CloseGoingAway, nullptr, nullptr};
      // Already on the strand, so it goes straight into ops, behind the frames queued before it.
      // Nobody waits for this close.
      self->ops.push_back(std::move(op));
      self->PumpOps();
    });
  }
};

// Refusals are written as ordinary HTTP answers, so those checks come before Hijack, which takes
// the connection from the response writer. Afterwards only an error can be returned. A returned
// WebSocket may still be in its handshake; if that fails, Read and Write report it.
Result<std::shared_ptr<WebSocket>> WebSocket::Accept(ResponseWriter& w, Request& r, const WebSocketOptions& o) {
  if (!r.IsWebSocketUpgrade() || r.Header.Get("Sec-WebSocket-Key").empty()) {
    WriteError(w, StatusBadRequest, "websocket: bad handshake");
    return Err("websocket: bad handshake");
  }
  if (r.Header.Get("Sec-WebSocket-Version") != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    WriteError(w, StatusUpgradeRequired, "websocket: unsupported version");
    return Err("websocket: unsupported version %q", std::string(r.Header.Get("Sec-WebSocket-Version")));
  }
  if (o.CheckOrigin && !o.CheckOrigin(r.Header.Get("Origin"))) {
    WriteError(w, StatusForbidden, "websocket: origin not allowed");
    return Err("websocket: origin %q not allowed", std::string(r.Header.Get("Origin")));
  }
  auto hj = w.Hijack();
  if (!hj) return Err("websocket: %w", hj.error());
  auto hs = std::dynamic_pointer_cast<detail::HijackedStream>(*hj);
  if (!hs) return Err("websocket: connection of an unknown kind");
  auto& conn = hs->Connection();

  auto impl = std::make_shared<Impl>();
  impl->opts = o;
  impl->hijacked = hs;
  impl->ns = &conn->Stream();
  impl->ex = conn->Executor();
  impl->remote = conn->RemoteAddr();
  impl->ws.emplace(*impl->ns);
  impl->Configure(beast::role_type::server);
  auto proto = ChooseSubprotocol(r, o.Subprotocols);
  if (proto) impl->subprotocol = *proto;
  Header extra = o.ExtraHeader;
  impl->ws->set_option(bws::stream_base::decorator([proto, extra](bws::response_type& res) {
    if (proto) res.set(beast::http::field::sec_websocket_protocol, *proto);
    // insert rather than set, so several fields of the same name all go out.
    for (const auto& f : extra) res.insert(f.Name, f.Value);
  }));

  // The server has already read the request head, so Beast is given a copy of it instead of
  // reading one from the stream. The completion handler holds the copy, which async_accept uses by
  // reference.
  auto req = std::make_shared<beast::http::request<beast::http::empty_body>>();
  req->method_string(r.Method);
  req->target(r.Target);
  // Beast writes HTTP/1.1 as 11, that is 1 * 10 + 1.
  req->version(r.ProtoMajor * 10 + r.ProtoMinor);
  for (const auto& f : r.Header) req->insert(f.Name, f.Value);

  // The 101 goes out on the connection's loop, bounded by HandshakeTimeout;
  // nothing here waits for it, so an upgrade costs the handler no thread.
  // Reads and writes queue behind it; a failed handshake ends the connection.
  std::weak_ptr<Impl> weak = impl;
  conn->SetShutdownHook([weak] {
    if (auto s = weak.lock()) s->OnServerShutdown();
  });
  asio::post(impl->ex, [impl, req] {
    impl->ws->async_accept(*req, [impl, req](const error_code& e) { impl->OnOpened(e); });
  });
  return std::shared_ptr<WebSocket>(new WebSocket(impl));
}

// Blocks until the handshake is over. ctx and HandshakeTimeout bound it, and ctx has no hold on
// the connection once Dial has returned. Without d.Pool the connection gets a pool of its own,
// which the WebSocket then keeps until its destructor.
Result<std::shared_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, std::string_view url, const WebSocketOptions& o,
                                                   const DialOptions& d) {
  auto u = ParseURL(url);
  if (!u) return Err("websocket: bad URL %s", RedactURL(url));
  bool tls = u->Scheme == "wss" || u->Scheme == "https";
  if (!tls && u->Scheme != "ws" && u->Scheme != "http") return Err("websocket: unsupported scheme %q", u->Scheme);

  auto pool = d.Pool ? d.Pool : IoPool::New(IoPoolOptions{1, 16});
  auto& loop = detail::IoPoolAccess::Next(*pool);
  asio::any_io_executor ex = asio::make_strand(loop.io);
  auto ns = detail::DialStream(ex, *u, tls, detail::ClientTLS{d.InsecureSkipVerify, d.CAPEM, d.VerifyPeer},
                               d.ConnectTimeout, ctx, d.Proxy);
  if (!ns) {
    // The caller's own certificate check speaks for itself.
    if (ns.error().As<detail::PeerRefused>()) return Unexpected(ns.error());
    return Err("websocket: %w", ns.error());
  }

  auto impl = std::make_shared<Impl>();
  impl->opts = o;
  impl->ex = ex;
  error_code ec;
  // The form with an error code does not throw if the peer has already gone.
  auto rep = (*ns)->socket().remote_endpoint(ec);
  impl->remote = rep.address().to_string() + ":" + std::to_string(rep.port());
  impl->own_stream = std::move(*ns);
  impl->ns = impl->own_stream.get();
  // A cancelled context ends the handshake.
  auto reg = ctx.OnDone([ns = impl->ns] { ns->Abort(); });
  impl->ws.emplace(*impl->ns);
  impl->Configure(beast::role_type::client);
  std::string offered = Join(o.Subprotocols, ", ");
  Header extra = o.ExtraHeader;
  impl->ws->set_option(bws::stream_base::decorator([offered, extra](bws::request_type& req) {
    if (!offered.empty()) req.set(beast::http::field::sec_websocket_protocol, offered);
    req.set(beast::http::field::user_agent, "nw-http");
    for (const auto& f : extra) req.insert(f.Name, f.Value);
  }));
  auto res = std::make_shared<bws::response_type>();
  std::string host_header = u->Host;
  std::string target = u->RequestURI();
  ec = RunStep(ex, *impl->ns, o.HandshakeTimeout, [impl, res, host_header, target](auto done) {
    impl->ws->async_handshake(*res, host_header, target, [done](const error_code& e) { done(e); });
  });
  // Reset before the result is looked at: a later cancel of the dial context must not abort an
  // open connection.
  reg.Reset();
  if (ec) {
    // The handshake may still be on the strand after a time-out: the stream
    // is closed there.
    asio::post(ex, [impl] { impl->ns->Close(); });
    // A cancel shows up in ec as a stream error, so the context is asked first.
    if (ctx.Done()) return Unexpected(*ctx.Err());
    // The URL may carry credentials in its query: named redacted.
    std::string named = RedactURL(u->String());
    // The server answered, but not with a valid 101. Status, fields and at most 4096 bytes of the
    // body travel as the error's payload, and ErrHandshakeRefused is attached for callers that
    // only test the kind.
    if (ec == bws::error::upgrade_declined) {
      HandshakeRefusal refusal;
      refusal.StatusCode = static_cast<int>(res->result_int());
      for (const auto& f : *res) refusal.Header.Add(std::string(f.name_string()), std::string(f.value()));
      refusal.Body = res->body().substr(0, 4096);
      return Unexpected(Error::WithPayload(Sprintf("websocket: handshake with %s: bad status %d", named, refusal.StatusCode),
                                           std::move(refusal), {ErrHandshakeRefused}));
    }
    return Err("websocket: handshake with %s: %s", named, ec.message());
  }
  auto chosen = (*res)[beast::http::field::sec_websocket_protocol];
  impl->subprotocol.assign(chosen.data(), chosen.size());
  // open belongs to the strand and is set there. Frames the caller queues after Dial returns are
  // posted behind this step, so they find the connection open.
  asio::post(ex, [impl] {
    impl->open = true;
    impl->StartRead();
    impl->PumpOps();
  });
  auto ws = std::shared_ptr<WebSocket>(new WebSocket(impl));
  ws->pool_ = d.Pool ? nullptr : pool;
  return ws;
}

// Drops the connection without a closing handshake; call Close first when the peer should be told
// a code and reason.
WebSocket::~WebSocket() {
  {
    MutexLock l(impl_->mu);
    if (!impl_->close_code) impl_->close_code = CloseAbnormal;
    impl_->EndLocked();
  }
  impl_->done_cancel();
  if (pool_) {
    // Let the loop finish with the connection before its pool goes.
    auto w = std::make_shared<Waiter>();
    // The strand runs in order, so when this step runs, a CloseTransport posted before it has run
    // too. The read that it aborts completes separately and is waited for below, for up to a
    // second.
    asio::post(impl_->ex, [w] { w->Set({}); });
    w->Wait(std::chrono::milliseconds(0));
    {
      auto& i = *impl_;
      MutexLock l(i.mu);
      i.cv.WaitFor(i.mu, std::chrono::seconds(1), [&]() NW_REQUIRES(i.mu) { return !i.reading; });
    }
    // impl_ goes before pool_, since its timer and stream use the pool's loop.
    impl_.reset();
    pool_.reset();
  }
}

// Messages already queued are handed out first, even when the connection has ended or ctx is done.
// Only an empty queue gives an error, and then that of ctx goes before that of the connection.
Result<Message> WebSocket::Read(const Context& ctx) {
  auto& i = *impl_;
  // Registered before mu is taken, because the callback takes it. Notifying under mu makes sure a
  // cancel cannot fall unnoticed between the check of the condition and the wait.
  auto reg = ctx.OnDone([&i] {
    MutexLock l(i.mu);
    i.cv.NotifyAll();
  });
  detail::BusyScope busy;
  MutexLock l(i.mu);
  i.cv.Wait(i.mu, [&]() NW_REQUIRES(i.mu) { return !i.queue.empty() || i.ended || ctx.Done(); });
  if (!i.queue.empty()) {
    Message m = std::move(i.queue.front());
    i.queue.pop_front();
    i.queued_bytes -= m.Data.size();
    // Reading may have paused on a full queue. StartRead checks the limits again on the strand, so
    // posting it once too often does no harm.
    bool resume = !i.reading && !i.ended;
    l.Unlock();
    if (resume) asio::post(i.ex, [impl = impl_] { impl->StartRead(); });
    return m;
  }
  Error why = i.failure ? *i.failure : ErrWebSocketClosed;
  l.Unlock();
  if (ctx.Done()) return Unexpected(*ctx.Err());
  // The end is seen here perhaps before the side that ended it has ended
  // the connection's context: this does (once) so Ctx() is done already.
  i.done_cancel();
  return Unexpected(why);
}

// Calls f once, on the strand and not from inside ReadAsync. Ask again only after f has been
// called, since pending_read holds a single callback.
void WebSocket::ReadAsync(std::function<void(Result<Message>)> f) {
  auto& i = *impl_;
  std::optional<Message> m;
  std::optional<Error> ended;
  {
    MutexLock l(i.mu);
    if (!i.queue.empty()) {
      m = std::move(i.queue.front());
      i.queue.pop_front();
      i.queued_bytes -= m->Data.size();
    } else if (i.ended) {
      ended = i.failure ? *i.failure : ErrWebSocketClosed;
    } else {
      // Stored under the same lock that ended was checked under. An end that comes later posts
      // CloseTransport, which finds the callback, so f still hears of it.
      i.pending_read = std::move(f);
    }
  }
  if (m) {
    asio::post(i.ex, [impl = impl_, f = std::move(f), m = std::move(*m)]() mutable {
      f(std::move(m));
      impl->StartRead();
    });
  } else if (ended) {
    i.done_cancel();
    asio::post(i.ex, [f = std::move(f), e = *ended] { f(Unexpected(e)); });
  } else {
    asio::post(i.ex, [impl = impl_] { impl->StartRead(); });
  }
}

Result<void> WebSocket::Write(MessageType type, std::string_view data) {
  return impl_->Submit(Impl::Op{Impl::Op::Data, type, std::string(data), 0, nullptr, nullptr}, impl_->opts.WriteTimeout);
}

void WebSocket::WriteAsync(MessageType type, std::string data, std::function<void(Result<void>)> done) {
  impl_->SubmitAsync(Impl::Op{Impl::Op::Data, type, std::move(data), 0, nullptr, nullptr}, std::move(done));
}

Result<void> WebSocket::Ping(std::string_view payload) {
  return impl_->Submit(Impl::Op{Impl::Op::PingFrame, MessageType::Text, std::string(payload), 0, nullptr, nullptr},
                       impl_->opts.WriteTimeout);
}

Result<void> WebSocket::Ping(std::string_view payload, std::chrono::milliseconds write_timeout) {
  return impl_->Submit(Impl::Op{Impl::Op::PingFrame, MessageType::Text, std::string(payload), 0, nullptr, nullptr},
                       write_timeout.count() > 0 ? write_timeout : impl_->opts.WriteTimeout);
}

void WebSocket::SetReadDeadline(std::optional<SteadyTime> t) { impl_->SetReadDeadline(t); }

void WebSocket::SetPongHandler(std::function<void(std::string_view)> f) {
  std::function<void(std::string_view)> old;  // dropped outside the lock
  MutexLock l(impl_->mu);
  old = std::move(impl_->on_pong);
  impl_->on_pong = std::move(f);
  l.Unlock();
}

Result<void> WebSocket::Close(uint16_t code, std::string_view reason) {
  // Twice the handshake time-out, so that Beast's own limit on the closing handshake normally ends
  // it first: 5 s there means up to 10 s here.
  auto timeout = impl_->opts.HandshakeTimeout.count() > 0 ? impl_->opts.HandshakeTimeout * 2 : std::chrono::milliseconds(0);
  auto r = impl_->Submit(Impl::Op{Impl::Op::CloseFrame, MessageType::Text, std::string(reason), code, nullptr, nullptr},
                         timeout);
  {
    MutexLock l(impl_->mu);
    // Ends the connection even if the close frame could not be sent; after a normal close this
    // changes nothing.
    impl_->EndLocked();
  }
  impl_->done_cancel();
  // A connection that was already closed counts as success, so Close may be called again. A
  // recorded failure, such as a write time-out, is still returned.
  if (!r && r.error().Is(ErrWebSocketClosed)) return {};
  return r;
}

void WebSocket::CloseAsync(uint16_t code, std::string reason) {
  impl_->SubmitAsync(Impl::Op{Impl::Op::CloseFrame, MessageType::Text, std::move(reason), code, nullptr, nullptr},
                     nullptr);
}

const std::string& WebSocket::Subprotocol() const { return impl_->subprotocol; }
const std::string& WebSocket::RemoteAddr() const { return impl_->remote; }
const Context& WebSocket::Ctx() const { return impl_->done_ctx; }

std::optional<uint16_t> WebSocket::CloseCode() const {
  MutexLock l(impl_->mu);
  // No value while the connection is open.
  if (!impl_->ended) return std::nullopt;
  return impl_->close_code;
}

std::string WebSocket::CloseReason() const {
  MutexLock l(impl_->mu);
  return impl_->close_reason;
}

}  // namespace nw::http
