#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>

#include "http/detail/pools.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"
#include "support/fake_time.hpp"
#include "test_util.hpp"

namespace nw::http {
namespace {

using namespace std::chrono_literals;
using test::NodeScript;
using test::Process;
using test::RawClient;
using test::TestServer;

std::string WsURL(const TestServer& s, std::string_view path = "/ws", bool tls = false) {
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

// Echoes every message; "close:<code>:<reason>" closes with that code;
// "ping" makes the server ping the client.
Handler EchoWS(WebSocketOptions o = {}) {
  return [o](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r, o);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->Read(r.Ctx());
      if (!m) return;
      if (m->Type == MessageType::Text && m->Data.starts_with("close:")) {
        auto rest = m->Data.substr(6);
        auto colon = rest.find(':');
        (void)(*ws)->Close(static_cast<uint16_t>(std::stoi(rest.substr(0, colon))), rest.substr(colon + 1));
        return;
      }
      if (m->Type == MessageType::Text && m->Data == "ping") {
        (void)(*ws)->Ping("server-ping");
        continue;
      }
      if (!(*ws)->Write(m->Type, m->Data)) return;
    }
  };
}

TEST(WebSocket, EchoTextBinaryAndSubprotocol) {
  WebSocketOptions so;
  so.Subprotocols = {"graphql-transport-ws", "graphql-ws"};
  TestServer s(EchoWS(so));
  WebSocketOptions co;
  co.Subprotocols = {"graphql-ws", "graphql-transport-ws"};
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s), co);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ((*ws)->Subprotocol(), "graphql-transport-ws");  // the server's preference
  ASSERT_TRUE((*ws)->WriteText("hello"));
  std::string bin("\x00\x01\xff", 3);
  ASSERT_TRUE((*ws)->WriteBinary(bin));
  std::string big(1 << 20, 'q');
  ASSERT_TRUE((*ws)->WriteText(big));
  auto a = (*ws)->Read(Context::Background());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Type, MessageType::Text);
  EXPECT_EQ(a->Data, "hello");
  auto b = (*ws)->Read(Context::Background());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, MessageType::Binary);
  EXPECT_EQ(b->Data, bin);
  auto c = (*ws)->Read(Context::Background());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Data.size(), big.size());
  EXPECT_TRUE((*ws)->Close(CloseNormal, "bye"));
  EXPECT_TRUE((*ws)->Ctx().Done());
}

TEST(WebSocket, CompressedMessages) {
  WebSocketOptions o;
  o.Compression = true;
  TestServer s(EchoWS(o));
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s), o);
  ASSERT_TRUE(ws) << ws.error().Message();
  std::string text(100000, 'c');
  ASSERT_TRUE((*ws)->WriteText(text));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, text);
}

TEST(WebSocket, IdlePeersArePingedThenDropped) {
  WebSocketOptions o;
  o.IdleTimeout = 400ms;
  TestServer s(EchoWS(o));
  // A live client answers the pings and stays connected past the limit.
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
  ASSERT_TRUE(ws);
  EXPECT_FALSE((*ws)->Ctx().WaitFor(1200ms));
  ASSERT_TRUE((*ws)->WriteText("still here"));
  EXPECT_TRUE((*ws)->Read(Context::Background()));
  // A peer that completes the handshake and then says nothing is pinged
  // after half the limit and dropped after the rest.
  RawClient silent(s.Port());
  silent.Send(test::SimpleGet("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"));
  auto hs = silent.Read(5s, true);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->Status, 101);
  auto t0 = std::chrono::steady_clock::now();
  std::string frames = silent.ReadUntilClose(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x89);  // FIN + ping
}

TEST(WebSocket, OnASingleThreadedLoop) {
  // The handler waits for frames that its own loop must read: the loop
  // gets a second thread instead of standing still.
  ServerOptions o;
  o.IoThreads = 1;
  TestServer s(EchoWS(), o);
  for (int i = 0; i < 3; ++i) {
    auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE((*ws)->WriteText("one loop"));
    auto m = (*ws)->Read(Context::Background());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data, "one loop");
  }
}

// An event-driven echo: the handler returns at once and the connection
// lives on callbacks of its loop.
struct AsyncEcho : std::enable_shared_from_this<AsyncEcho> {
  std::shared_ptr<WebSocket> ws;
  void Next() {
    // The result by reference: a copy of its own here, compiled together
    // with the other files of this test, makes GCC 12 warn that its error
    // may be destroyed uninitialized.
    ws->ReadAsync([self = shared_from_this()](Result<Message>&& m) {
      if (!m) return;  // ended: the last reference goes with this callback
      self->ws->WriteAsync(m->Type, std::move(m->Data), [self](const Result<void>& w) {
        if (w) self->Next();
      });
    });
  }
};

TEST(WebSocket, EventDrivenSessionsHoldNoThread) {
  auto pool = IoPool::New(IoPoolOptions{1, 64});
  ServerOptions so;
  so.Pool = pool;
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        auto ws = WebSocket::Accept(w, r);
        if (!ws) return;
        auto e = std::make_shared<AsyncEcho>();
        e->ws = *ws;
        e->Next();
      },
      so);
  // Upgrades that never read what they are sent, beside clients that talk.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<RawClient>(s.Port()));
    silent.back()->Send(test::SimpleGet("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"));
  }
  for (int i = 0; i < 3; ++i) {
    auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE((*ws)->WriteText("event " + std::to_string(i)));
    auto m = (*ws)->Read(Context::Background());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data, "event " + std::to_string(i));
  }
  // One loop thread, perhaps one more that a slow upgrade called in: never
  // one per connection.
  EXPECT_LE(pool->Threads(), 3u);
  EXPECT_TRUE(test::WaitFor([&] { return s.Srv().OpenConnections() == 100; }));
  silent.clear();  // their connections end, and with them the sessions
  EXPECT_TRUE(test::WaitFor([&] { return s.Srv().OpenConnections() == 0; }));
}

TEST(WebSocket, DialGivesUpWhenItsLoopIsStuck) {
  // The handshake runs on a loop that does not get to it (its only thread
  // is held): the time-out ends the wait all the same.
  auto held = IoPool::New(IoPoolOptions{1, 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> holding;
  boost::asio::post(detail::IoPoolAccess::Next(*held).io, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  auto l = Listener::Listen("127.0.0.1", 0);  // takes the connection, never answers
  ASSERT_TRUE(l);
  WebSocketOptions o;
  o.HandshakeTimeout = 200ms;
  DialOptions d;
  d.Pool = held;
  auto t0 = std::chrono::steady_clock::now();
  auto ws = WebSocket::Dial(Context::Background(), "ws://" + l->Address() + "/ws", o, d);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(ws);
  release.set_value();
}

TEST(WebSocket, PingPongAndCloseCodes) {
  TestServer s(EchoWS());
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
  ASSERT_TRUE(ws);
  std::promise<std::string> pong;
  (*ws)->SetPongHandler([&](std::string_view p) { pong.set_value(std::string(p)); });
  ASSERT_TRUE((*ws)->Ping("are you there"));
  auto f = pong.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "are you there");

  ASSERT_TRUE((*ws)->WriteText("close:4001:policy says no"));
  auto r = (*ws)->Read(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWebSocketClosed));
  EXPECT_EQ((*ws)->CloseCode(), 4001);
  EXPECT_EQ((*ws)->CloseReason(), "policy says no");
  EXPECT_TRUE((*ws)->Ctx().WaitFor(5s));
  EXPECT_FALSE((*ws)->WriteText("too late"));
}

TEST(WebSocket, ServerSeesTheClientsCloseCode) {
  std::promise<std::pair<std::optional<uint16_t>, std::string>> seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r);
    if (!ws) return;
    while ((*ws)->Read(r.Ctx())) {
    }
    seen.set_value({(*ws)->CloseCode(), (*ws)->CloseReason()});
  });
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
  ASSERT_TRUE(ws);
  EXPECT_TRUE((*ws)->Close(CloseGoingAway, "leaving"));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [code, reason] = f.get();
  EXPECT_EQ(code, CloseGoingAway);
  EXPECT_EQ(reason, "leaving");
}

TEST(WebSocket, TooBigMessageCloses1009) {
  WebSocketOptions so;
  so.MaxMessageBytes = 1000;
  TestServer s(EchoWS(so));
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->WriteText(std::string(999, 'a')));
  ASSERT_TRUE((*ws)->Read(Context::Background()));
  (void)(*ws)->WriteText(std::string(1001, 'a'));
  auto r = (*ws)->Read(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ((*ws)->CloseCode(), CloseMessageTooBig);
}

TEST(WebSocket, BackPressureBlocksTheWriter) {
  // The server takes a message only when told; the client's writes must
  // come to a halt instead of piling up in memory.
  std::promise<void> release;
  auto released = release.get_future().share();
  WebSocketOptions so;
  so.ReadQueue = 1;
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r, so);
    if (!ws) return;
    released.wait_for(10s);
    while ((*ws)->Read(r.Ctx())) {
    }
  });
  WebSocketOptions co;
  co.WriteTimeout = 300ms;
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s), co);
  ASSERT_TRUE(ws);
  const std::string chunk(256 * 1024, 'p');
  int sent = 0;
  Result<void> last;
  while (sent < 400 && (last = (*ws)->WriteBinary(chunk))) ++sent;
  EXPECT_FALSE(last);
  EXPECT_LT(sent, 400);  // well below 100 MiB got through
  EXPECT_NE(last.error().Message().find("timed out"), std::string::npos);
  release.set_value();
}

TEST(WebSocket, BadHandshakes) {
  TestServer s(EchoWS());
  auto plain = test::Fetch(s.Port(), test::SimpleGet("/ws"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Status, 400);
  EXPECT_EQ(plain->Body, "websocket: bad handshake\n");
  auto v8 = test::Fetch(s.Port(), test::SimpleGet("/ws",
                                                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                  "Sec-WebSocket-Version: 8\r\n"));
  ASSERT_TRUE(v8);
  EXPECT_EQ(v8->Status, 426);
  EXPECT_EQ(v8->Fields.Get("Sec-WebSocket-Version"), "13");

  WebSocketOptions strict;
  strict.CheckOrigin = [](std::string_view o) { return o == "https://ui"; };
  TestServer s2(EchoWS(strict));
  WebSocketOptions co;
  co.ExtraHeader.Set("Origin", "https://evil");
  auto refused = WebSocket::Dial(Context::Background(), WsURL(s2), co);
  EXPECT_FALSE(refused);
  co.ExtraHeader.Set("Origin", "https://ui");
  EXPECT_TRUE(WebSocket::Dial(Context::Background(), WsURL(s2), co));
  EXPECT_FALSE(WebSocket::Dial(Context::Background(), "ftp://127.0.0.1/"));
}

TEST(WebSocket, ServerShutdownSaysGoingAway) {
  auto s = std::make_unique<TestServer>(EchoWS());
  auto ws = WebSocket::Dial(Context::Background(), WsURL(*s));
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->WriteText("x"));
  ASSERT_TRUE((*ws)->Read(Context::Background()));
  auto done = std::async(std::launch::async, [&] { return s->Srv().Shutdown(5s); });
  auto r = (*ws)->Read(Context::Background());
  EXPECT_FALSE(r);
  EXPECT_EQ((*ws)->CloseCode(), CloseGoingAway);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(WebSocket, OverTLS) {
  TLSConfig tls{test::Cert().CertPEM, test::Cert().KeyPEM};
  TestServer s(EchoWS(), {}, tls);
  DialOptions d;
  d.CAPEM = test::Cert().CertPEM;
  auto bad_name = WebSocket::Dial(Context::Background(), WsURL(s, "/ws", true), {}, DialOptions{});
  EXPECT_FALSE(bad_name);  // not trusted without the CA
  auto url = "wss://localhost:" + std::to_string(s.Port()) + "/ws";
  auto ws = WebSocket::Dial(Context::Background(), url, {}, d);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->WriteText("over tls"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, "over tls");
}

TEST(WebSocket, ReadEndsWithItsContext) {
  TestServer s(EchoWS());
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
  ASSERT_TRUE(ws);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto r = (*ws)->Read(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  ASSERT_TRUE((*ws)->WriteText("still open"));
  EXPECT_TRUE((*ws)->Read(Context::Background()));
}

TEST(WebSocket, ReadOnTheConnectionsOwnContextEndsWhenThePeerCloses) {
  // A server loop that waits on the connection's own context: the end of the
  // connection both wakes it and ends that context.
  std::promise<bool> ended;
  TestServer s([&ended](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r);
    if (!ws) return;
    while ((*ws)->Read((*ws)->Ctx())) {
    }
    ended.set_value((*ws)->Ctx().Done());
  });
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s));
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->WriteText("one"));
  ASSERT_TRUE((*ws)->Close(CloseNormal, "bye"));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// npm "ws" as the independent peer.

TEST(WebSocketPeers, NodeClientAgainstOurServer) {
  WebSocketOptions so;
  so.Subprotocols = {"graphql-transport-ws"};
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r, so);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->Read(r.Ctx());
      if (!m) return;
      if (m->Data == "close-me") {
        (void)(*ws)->Close(4003, "our bye");
        return;
      }
      (void)(*ws)->Write(m->Type, m->Data);
    }
  });
  EXPECT_EQ(test::CheckNodeWsClient(WsURL(s), "graphql-transport-ws", 4003, "our bye"), "");
}

TEST(WebSocketPeers, OurClientAgainstNodeServer) {
  Process p(NodeScript("ws_peer.js", "server"));
  auto first = p.ReadLine();
  ASSERT_TRUE(first) << p.Output();
  int port = nlohmann::json::parse(*first)["port"];
  WebSocketOptions co;
  co.Subprotocols = {"chat"};
  auto ws = WebSocket::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/room?x=1", co);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ((*ws)->Subprotocol(), "chat");
  ASSERT_TRUE((*ws)->WriteText("hi node"));
  ASSERT_TRUE((*ws)->WriteBinary(std::string("\x10\x20", 2)));
  auto a = (*ws)->Read(Context::Background());
  auto b = (*ws)->Read(Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Data, "hi node");
  EXPECT_EQ(b->Type, MessageType::Binary);
  EXPECT_EQ(b->Data, std::string("\x10\x20", 2));
  ASSERT_TRUE((*ws)->WriteText("close-me"));
  EXPECT_FALSE((*ws)->Read(Context::Background()));
  EXPECT_EQ((*ws)->CloseCode(), 4002);
  EXPECT_EQ((*ws)->CloseReason(), "server bye");
  auto connected = p.ReadLine();
  ASSERT_TRUE(connected);
  EXPECT_EQ(nlohmann::json::parse(*connected)["connected"], "/room?x=1");
}

// --- client features: read deadline, refusals, the dial's bounds, the peer check

TEST(WebSocketClient, ReadDeadlineOnTheClock) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  TestServer s(EchoWS());
  WebSocketOptions o;
  o.Clock = clock;
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s), o);
  ASSERT_TRUE(ws);
  // A message that arrives in time keeps the connection.
  (*ws)->SetReadDeadline(clock->Steady() + std::chrono::seconds(30));
  ASSERT_TRUE((*ws)->WriteText("in time"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  clock->Advance(std::chrono::seconds(31));
  EXPECT_FALSE((*ws)->Ctx().Done());
  // A new deadline replaces the old one; passing it with nothing read ends
  // the connection.
  (*ws)->SetReadDeadline(clock->Steady() + std::chrono::seconds(30));
  (*ws)->SetReadDeadline(clock->Steady() + std::chrono::seconds(60));
  clock->Advance(std::chrono::seconds(45));
  EXPECT_FALSE((*ws)->Ctx().Done());
  clock->Advance(std::chrono::seconds(15));
  auto r = (*ws)->Read(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWebSocketReadTimeout)) << r.error().Message();
  // Cleared: no timer is left.
  auto ws2 = WebSocket::Dial(Context::Background(), WsURL(s), o);
  ASSERT_TRUE(ws2);
  (*ws2)->SetReadDeadline(clock->Steady() + std::chrono::seconds(5));
  (*ws2)->SetReadDeadline(std::nullopt);
  clock->Advance(std::chrono::seconds(10));
  EXPECT_FALSE((*ws2)->Ctx().Done());
}

TEST(WebSocketClient, RefusedHandshakeIsTyped) {
  TestServer s([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Why", "closed today");
    w.WriteHeader(StatusForbidden);
    (void)w.Write(std::string(10000, 'n'));
  });
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s, "/ws?token=secret-value&x=1"));
  ASSERT_FALSE(ws);
  ASSERT_TRUE(ws.error().Is(ErrHandshakeRefused));
  auto* r = ws.error().As<HandshakeRefusal>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 403);
  EXPECT_EQ(r->Header.Get("X-Why"), "closed today");
  EXPECT_EQ(r->Body, std::string(4096, 'n'));
  // The URL is named with its secret query values masked.
  EXPECT_EQ(ws.error().Message().find("secret-value"), std::string::npos) << ws.error().Message();
  EXPECT_NE(ws.error().Message().find("token=xxxxx&x=1"), std::string::npos) << ws.error().Message();
}

TEST(WebSocketClient, DialEndsWithItsContext) {
  // A listener that accepts and never answers the upgrade.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto [ctx, cancel] = WithTimeoutOn(Context::Background(), std::chrono::seconds(45), *clock);
  WebSocketOptions o;
  o.HandshakeTimeout = std::chrono::milliseconds(0);
  DialOptions d;
  d.ConnectTimeout = std::chrono::milliseconds(0);
  std::promise<Result<std::shared_ptr<WebSocket>>> p;
  std::thread t([&] { p.set_value(WebSocket::Dial(ctx, "ws://127.0.0.1:" + std::to_string(port) + "/ws", o, d)); });
  auto f = p.get_future();
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  clock->Advance(std::chrono::seconds(45));
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  t.join();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
}

TEST(WebSocketClient, PeerCheckAndProxySchemes) {
  TLSConfig tls{test::Cert().CertPEM, test::Cert().KeyPEM};
  TestServer s(EchoWS(), {}, tls);
  DialOptions d;
  d.CAPEM = test::Cert().CertPEM;
  size_t seen = 0;
  d.VerifyPeer = [&](const std::vector<std::string>& chain) -> Result<void> {
    seen = chain.size();
    return Unexpected(Error("not this one"));
  };
  // The hook runs after chain verification in place of the name check (the
  // IP address is not in the test certificate), and its error stands as given.
  auto ws = WebSocket::Dial(Context::Background(), WsURL(s, "/ws", true), {}, d);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "not this one");
  EXPECT_GE(seen, 1u);
  d.VerifyPeer = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  ws = WebSocket::Dial(Context::Background(), WsURL(s, "/ws", true), {}, d);
  ASSERT_TRUE(ws) << ws.error().Message();
  d.Proxy = "ftp://127.0.0.1:21";
  ws = WebSocket::Dial(Context::Background(), WsURL(s, "/ws", true), {}, d);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("proxy: unknown scheme: ftp"), std::string::npos) << ws.error().Message();
}

}  // namespace
}  // namespace nw::http
