// The fleet's control endpoint: its listener and connections (the calls
// themselves are control.cpp's).
#include "devicesim/fleet_internal.hpp"

namespace nw::devicesim::fleet_internal {

namespace {

// Answers control requests on one connection, one after another, until the client leaves, an error
// occurs or keep-alive ends. The buffer outlives the loop's passes because it may already hold the
// start of the next request, while a parser serves a single message.
awaitable<void> ControlSession(Fleet& fleet, Fleet::Impl& impl, tcp::socket sock) {
  Running running(impl.running);
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1u << 20);
    // Set once per pass, so the 30 seconds cover waiting for the request, handling it and writing
    // the answer.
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
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

awaitable<void> ControlAccept(Fleet& fleet, Fleet::Impl& impl, std::shared_ptr<tcp::acceptor> acc) {
  Running running(impl.running);
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(impl.io), asio::redirect_error(use_awaitable, ec));
    // Stop closes this acceptor, which ends the loop here; other accept errors pause for 50 ms and
    // try again.
    if (ec == asio::error::operation_aborted || !acc->is_open() || impl.stopping) co_return;
    if (ec) {
      co_await Sleep(std::chrono::milliseconds(50));
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, ControlSession(fleet, impl, std::move(sock)), asio::detached);
  }
}

}  // namespace nw::devicesim::fleet_internal
