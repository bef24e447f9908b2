/*
 * Reads requests from a connection, gets them answered and writes the answers, over plain TCP or
 * TLS alike. Serve loops over the requests of one connection: it offers a large body to a module's
 * sink through ReadIntoSink, or reads it whole, passes the request to the handler of its listener
 * and carries out the Outcome. Stream is what is read and written, while lowest is the TCP layer
 * beneath it, whose timer bounds the network steps. Waits that Stop may have to end are published
 * in conn.stall. ReadIntoSink and WriteStreamed are the last thing done on a connection.
 */
#pragma once
// The sessions of the simulator's connections, for either kind of stream:
// included by sim_plain.cpp and sim_tls.cpp, each compiling them for its
// own.

#include <cstring>
#include <limits>
#include <vector>

#include "cloudsim/sim_internal.hpp"

// A session's coroutine compiled out of line makes GCC 12 pair the global
// operator new (inside Asio's frame allocator) with the frame's own
// operator delete and warn of a mismatch (-Wmismatched-new-delete): a false
// alarm, silenced for the sessions only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nw::cloudsim {

template <class Stream>
awaitable<void> Sim::Impl::ReadIntoSink(Stream& stream, beast::tcp_stream& lowest, beast::flat_buffer& buf,
                                        http::request_parser<http::string_body>& head, Request& r, BodySink& sink) {
  // The sink may refuse before a byte of the body is taken; linger with zero seconds turns the
  // close into a reset.
  if (sink.ResetAtStart()) {
    recorder.Add(r, 0, "reset");
    error_code ec;
    lowest.socket().set_option(asio::socket_base::linger(true, 0), ec);
    lowest.socket().close(ec);
    co_return;
  }
  // The head has been read but no body yet, which Beast requires for changing a parser's body
  // type.
  http::request_parser<http::buffer_body> parser(std::move(head));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the sink takes any size
  std::vector<char> chunk(256 * 1024);
  error_code ec;
  bool reset = false;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    lowest.expires_after(kIoTimeout);
    co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    // need_buffer means that the chunk is full, not that reading failed; the next round offers the
    // chunk afresh.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    // Beast leaves in size the room still unused: of 262144 bytes with 200000 left, 62144 have
    // arrived.
    size_t got = chunk.size() - parser.get().body().size;
    if (got > 0 && !sink.Write(std::string_view(chunk.data(), got))) {
      reset = true;
      break;
    }
  }
  // Called for a broken or refused body too; true tells the sink that the body arrived whole.
  Answer a = sink.Finish(!ec && !reset);
  recorder.Add(r, reset || ec ? 0 : a.status, reset ? "reset" : "");
  if (reset) {
    lowest.socket().set_option(asio::socket_base::linger(true, 0), ec);
    lowest.socket().close(ec);
    co_return;
  }
  if (ec) co_return;
  http::response<http::string_body> res{static_cast<http::status>(a.status), parser.get().version()};
  res.set(http::field::server, "cloudsim");
  if (!a.body.empty()) res.set(http::field::content_type, a.contentType);
  res.body() = std::move(a.body);
  res.keep_alive(false);
  res.prepare_payload();
  lowest.expires_after(kIoTimeout);
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
}

template <class Stream>
awaitable<void> Sim::Impl::Serve(Conn& conn, Stream& stream, beast::tcp_stream& lowest, Listener kind,
                                 std::optional<std::string> subject, bool verified) {
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // A module's sink takes any size: the limit is set once the head says
    // where the body goes.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest.expires_after(std::chrono::milliseconds(first ? options.headerTimeoutMs : options.idleTimeoutMs));
    error_code ec;
    co_await http::async_read_header(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    // A request without a body is done after its head and skips this. Resolve works on a copy of
    // the head here, and Dispatch resolves the request again if no sink takes it.
    if (!ec && !parser.is_done() && kind == Listener::Cloud) {
      // A module may take a large body as it arrives.
      Request head;
      head.method = std::string(parser.get().method_string());
      head.target = std::string(parser.get().target());
      for (const auto& f : parser.get()) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      Module* m = Resolve(head);
      std::unique_ptr<BodySink> sink = m ? m->StreamBody(head) : nullptr;
      if (sink) {
        co_await ReadIntoSink(stream, lowest, buf, parser, head, *sink);
        co_return;
      }
    }
    if (!ec && !parser.is_done()) {
      // Beast compares Content-Length with the limit while finishing the head, when the limit was
      // still open, so it is checked here: 9 MiB declared against 8 MiB gives 413 with no body
      // read. A chunked body is counted against the new limit as it arrives.
      if (parser.content_length() && *parser.content_length() > kMaxBodyBytes) ec = http::error::body_limit;
      parser.body_limit(kMaxBodyBytes);
    }
    if (!ec && !parser.is_done()) {
      lowest.expires_after(kIoTimeout);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    }
    first = false;
    if (ec) {
      int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      // These errors mean that the client has gone, the time is up or TLS has failed, so there is
      // no one to answer; the connection just closes.
      bool answerable = ec != http::error::end_of_stream && ec != beast::error::timeout &&
                        ec != asio::error::eof && ec != asio::error::operation_aborted &&
                        ec != asio::error::connection_reset && ec != http::error::partial_message &&
                        ec.category() != asio::error::get_ssl_category() && ec != ssl::error::stream_truncated;
      if (answerable) {
        // A request the server cannot read: say so and close.
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
        res.keep_alive(false);
        res.prepare_payload();
        lowest.expires_after(std::chrono::seconds(5));
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      }
      co_return;
    }
    auto& msg = parser.get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(msg.body());
    r.clientSubject = subject;
    r.clientVerified = verified;
    if (conn.sock) {
      error_code pe;
      auto remote = conn.sock->remote_endpoint(pe);
      if (!pe) r.peer = remote.address().to_string();
    }
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();
    // A handler sees the inflated body, though the Content-Encoding header stays in r.headers. A
    // sink, in contrast, gets the bytes as sent.
    if (const std::string* enc = r.Header("Content-Encoding"); enc && *enc == "gzip" && !r.body.empty()) {
      auto plain = Gunzip(r.body, kMaxBodyBytes);
      if (!plain) {
        http::response<http::string_body> res{http::status::bad_request, version};
        res.body() = "the gzip body does not inflate\n";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        co_return;
      }
      r.body = std::move(*plain);
    }

    Outcome out;
    if (kind == Listener::Control) {
      out.answer = HandleControl(*this, r);
    } else if (kind == Listener::Upgrader) {
      r.service = "upgraderapp";
      r.path = r.target.substr(0, r.target.find('?'));
      // Needs a module named "update": without one, at() throws, which ends this session and is
      // logged by AcceptLoop's handler.
      Answer a = ServeUpgraderApp(*byName.at("update"), r);
      recorder.Add(r, a.status, "");
      out.answer = std::move(a);
    } else {
      out = Dispatch(r);
    }
    if (out.stallMs > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(out.stallMs));
      // Conn::Close runs on this strand and cancels the timer through this pointer, which must be
      // cleared before t goes out of scope.
      conn.stall = &t;
      lowest.expires_never();
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      conn.stall = nullptr;
      // A cancelled wait also arrives here, so the state of the connection, not ec, decides
      // whether the answer is still made.
      if (stopping || conn.sock == nullptr || !conn.sock->is_open()) co_return;
      out.answer = out.then();
    }
    if (!out.answer) co_return;  // closed without an answer
    if (out.answer->streamBytes > 0) {
      co_await WriteStreamed(conn, stream, lowest, *out.answer, version);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.answer->status), version};
    res.set(http::field::server, "cloudsim");
    res.set(http::field::content_type, out.answer->contentType);
    // insert adds where set would replace, so a name given twice, such as Set-Cookie, goes out
    // twice.
    for (const auto& [k, v] : out.answer->headers) res.insert(k, v);
    res.body() = std::move(out.answer->body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    // Cleared after prepare_payload, so that Content-Length still gives the size that a GET would
    // have.
    if (r.method == "HEAD") res.body().clear();
    lowest.expires_after(kIoTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !keepAlive) co_return;
  }
}

template <class Stream>
awaitable<void> Sim::Impl::WriteStreamed(Conn& conn, Stream& stream, beast::tcp_stream& lowest, const Answer& a,
                                         unsigned version) {
  http::response<http::buffer_body> res{static_cast<http::status>(a.status), version};
  res.set(http::field::server, "cloudsim");
  res.set(http::field::content_type, a.contentType);
  for (const auto& [k, v] : a.headers) res.insert(k, v);
  if (a.noContentLength) {
    res.chunked(true);
  } else {
    res.content_length(a.streamBytes);
  }
  res.keep_alive(false);
  // No data yet but more to come: this lets the header go out by itself.
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  error_code ec;
  lowest.expires_after(kIoTimeout);
  co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
  size_t pieceSize = a.pieceBytes > 0 ? a.pieceBytes : 64 * 1024;
  // piece stays pure filler and is sent without copying; buf is the scratch space for pieces that
  // hold body or fill bytes.
  std::string piece(pieceSize, 'x');
  std::string buf(pieceSize, '\0');
  bool held = false;
  uint64_t sent = 0;
  // The declared length stays streamBytes even when the body is cut: with 1000 and cutAfter 300,
  // the client gets 300 bytes and then the end of the connection.
  uint64_t end = a.cutAfter > 0 && a.cutAfter < a.streamBytes ? a.cutAfter : a.streamBytes;
  while (!ec && sent < end) {
    if (a.holdAfter > 0 && !held && sent >= a.holdAfter) {
      // A body that stops flowing with the connection open; Stop ends it.
      held = true;
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(a.holdMs));
      conn.stall = &t;
      lowest.expires_never();
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      conn.stall = nullptr;
      if (ec || stopping) co_return;
    }
    // Shortens a piece to end exactly at the hold: with holdAfter 100000 and pieces of 65536, the
    // second has 34464 bytes. After the hold, full pieces resume.
    uint64_t limit = a.holdAfter > 0 && !held && a.holdAfter > sent ? a.holdAfter - sent : piece.size();
    size_t n = static_cast<size_t>(std::min<uint64_t>({piece.size(), end - sent, limit}));
    const char* data = piece.data();
    if (sent < a.body.size() || a.fill) {
      // The answer's own body comes first and filler follows: with a body of 10 bytes, the first
      // piece takes head = 10 and the rest from fill or 'x'. fill gets the offset within the whole
      // stream, and may be asked for 0 bytes while the body covers the piece.
      size_t head = sent < a.body.size() ? static_cast<size_t>(std::min<uint64_t>(n, a.body.size() - sent)) : 0;
      if (head) std::memcpy(buf.data(), a.body.data() + sent, head);
      if (a.fill) {
        a.fill(sent + head, buf.data() + head, n - head);
      } else {
        std::memset(buf.data() + head, 'x', n - head);
      }
      data = buf.data();
    }
    // The delay falls between pieces, not before the first.
    if (a.pieceDelayMs > 0 && sent > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(a.pieceDelayMs));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      if (ec || stopping) co_return;
    }
    res.body().data = const_cast<char*>(data);
    res.body().size = n;
    // Measured against streamBytes, not end, so a cut body is left unfinished: a chunked one gets
    // no closing chunk.
    res.body().more = sent + n < a.streamBytes;
    lowest.expires_after(kIoTimeout);
    co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
    // With more set, need_buffer is how the serializer asks for the next piece.
    if (ec == http::error::need_buffer) ec = {};
    sent += n;
  }
  // A body cut short ends with the connection, without its last bytes.
}

}  // namespace nw::cloudsim

#pragma GCC diagnostic pop
