/*
 * Sends requests through a ReverseProxy placed between a client and a backend and compares what
 * the two ends saw. The backend starts first, since DeviceProxy needs its port for the director
 * that rewrites the target. Backend handlers run beside the test thread, so they pass their
 * findings through a mutex or a promise that is declared before the server and outlives it. Each
 * test runs once per transport, and the cases cover header filtering, streaming in both
 * directions, failures, cancellation and WebSocket upgrades.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "beast_transport.hpp"
#include "http/reverse_proxy.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"
#include "httpclient/curl_transport.hpp"
#include "test_util.hpp"
#include "util/format.hpp"

namespace nw::http {
namespace {

using namespace std::chrono_literals;
using test::BeastTransport;
using test::RawClient;
using test::TestServer;

// What the backend saw of a request.
struct Seen {
  // Guards the fields below, which the backend's handler writes and the test reads.
  std::mutex mu;
  std::string method, target, body;
  Header header;
  std::string host;
};

// The returned handler keeps a reference, so the Seen object must outlive the server that uses it.
// The body is read to its end before the lock is taken, so a slow sender does not hold up a reader
// of the record.
Handler Recording(Seen& seen) {
  return [&seen](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.Body());
    {
      std::lock_guard l(seen.mu);
      seen.method = r.Method;
      seen.target = r.Target;
      seen.header = r.Header;
      seen.host = r.Host;
      // A failed read is recorded as a marker, so a comparison with the expected body fails
      // visibly instead of looking like an empty body.
      seen.body = body ? *body : "<error>";
    }
    // Naming X-Backend-Hop in Connection makes that field hop-by-hop, so the proxy has to drop it
    // along with Keep-Alive. X-Backend is the counterpart that must pass.
    w.Header().Set("Connection", "X-Backend-Hop");
    w.Header().Set("X-Backend-Hop", "must not pass");
    w.Header().Set("Keep-Alive", "timeout=5");
    w.Header().Set("X-Backend", "kept");
    (void)w.Write("from backend");
  };
}

// A proxy that sends "/devices/<id>/rest" to the backend as "/rest", with
// the device's query "a=1" in front of the request's, as a device proxy does.
std::shared_ptr<ReverseProxy> DeviceProxy(uint16_t backend_port, std::shared_ptr<httpclient::RoundTripper> t) {
  auto p = std::make_shared<ReverseProxy>();
  p->Transport = std::move(t);
  // Needed by the WebSocket tests, which use this same helper; plain requests go through
  // Transport.
  p->Upgrader = NewUpgradeDialer();
  p->Director = [backend_port](ProxyRequest& out, Request&) {
    std::string path = out.URL.Path;
    // The search starts behind the prefix, at index 9, to find the slash that ends the id. For
    // "/devices/ABC/x" it is at 12 and the backend gets "/x"; "/devices/ABC" has none and becomes
    // "/".
    size_t slash = path.find('/', std::string("/devices/").size());
    out.URL.Scheme = "http";
    out.URL.Host = "127.0.0.1:" + std::to_string(backend_port);
    out.URL.Path = slash == std::string::npos ? "/" : path.substr(slash);
    // A raw form taken over from the incoming URL would describe the path before the rewrite, so
    // it must not stay beside the new Path.
    out.URL.RawPath.clear();
    // "action=list" becomes "a=1&action=list"; an empty query becomes "a=1" with no dangling "&".
    out.URL.RawQuery = out.URL.RawQuery.empty() ? "a=1" : "a=1&" + out.URL.RawQuery;
    // Sets an explicit empty value when the client sent no User-Agent, so that the transport does
    // not fill in a name of its own. WithoutUserAgentNoneReachesTheBackend depends on this.
    if (!out.Header.Has("User-Agent")) out.Header.Set("User-Agent", "");
  };
  return p;
}

// Every proxy test runs over the test's own Beast transport and over the
// process's libcurl transport.
class ReverseProxyTest : public ::testing::TestWithParam<std::string> {
 protected:
  // For "beast" this hands out the fixture's shared object, so a test can read its counter through
  // beast_. For "curl" each call creates a new transport.
  std::shared_ptr<httpclient::RoundTripper> Transport() {
    if (GetParam() == "beast") return beast_;
    return httpclient::MustNewCurlTransport(httpclient::TransportOptions{});
  }
  std::shared_ptr<BeastTransport> beast_ = std::make_shared<BeastTransport>();
};

// The parameter also becomes the suffix of the test name, so new values may contain just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, ReverseProxyTest, ::testing::Values("beast", "curl"),
                         [](const auto& info) { return info.param; });

TEST_P(ReverseProxyTest, RewritesForwardsAndStripsHopByHop) {
  Seen seen;
  TestServer backend(Recording(seen));
  TestServer proxy(ReverseProxy::AsHandler(DeviceProxy(backend.Port(), Transport())));

  RawClient c(proxy.Port());
  // X-Client-Hop is an ordinary field that becomes hop-by-hop by being named in Connection. The
  // other fields cover the standard hop-by-hop names and an X-Forwarded-For list that already has
  // an entry.
  c.Send("POST /devices/ABC/vexo-cgi/param.cgi?action=list HTTP/1.1\r\nHost: nodeward:37443\r\n"
         "Connection: keep-alive, X-Client-Hop\r\nX-Client-Hop: secret\r\nKeep-Alive: 300\r\n"
         "Proxy-Authorization: Basic eDp5\r\nTE: trailers\r\nX-Forwarded-For: 198.51.100.7\r\n"
         "User-Agent: ui/1.0\r\nContent-Length: 4\r\n\r\nbody");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "from backend");
  EXPECT_EQ(r->Fields.Get("X-Backend"), "kept");
  EXPECT_FALSE(r->Fields.Has("X-Backend-Hop"));
  EXPECT_FALSE(r->Fields.Has("Keep-Alive"));
  EXPECT_NE(r->Fields.Get("Connection"), "X-Backend-Hop");

  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/vexo-cgi/param.cgi?a=1&action=list");
    EXPECT_EQ(seen.body, "body");
    EXPECT_EQ(seen.host, "nodeward:37443");  // the client's Host goes on
    EXPECT_EQ(seen.header.Get("User-Agent"), "ui/1.0");
    // The proxy appends the address of its own peer to the list it received instead of replacing
    // it.
    EXPECT_EQ(seen.header.Get("X-Forwarded-For"), "198.51.100.7, 127.0.0.1");
    for (const char* hop : {"X-Client-Hop", "Keep-Alive", "Proxy-Authorization", "TE", "Connection"})
      EXPECT_FALSE(seen.header.Has(hop)) << hop;
  }
  // The client connection stays usable.
  c.Send("GET /devices/ABC HTTP/1.1\r\nHost: h\r\n\r\n");
  // The target "/devices/ABC" has no slash after the id, so this also takes the director's branch
  // that sends "/".
  auto again = c.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 200);
}

TEST_P(ReverseProxyTest, WithoutUserAgentNoneReachesTheBackend) {
  Seen seen;
  TestServer backend(Recording(seen));
  TestServer proxy(ReverseProxy::AsHandler(DeviceProxy(backend.Port(), Transport())));
  auto r = test::Fetch(proxy.Port(), "GET /devices/ABC/ HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.target, "/?a=1");
  EXPECT_EQ(seen.header.Get("User-Agent"), "");
}

TEST_P(ReverseProxyTest, RequestBodiesStreamThrough) {
  // Set once, by the first read in the backend. The test waits on it while the request is still
  // incomplete, which works only if the proxy passes body bytes on as they come.
  std::promise<std::string> first_part;
  TestServer backend([&](ResponseWriter& w, Request& r) {
    char buf[16];
    auto n = r.Body().Read(buf, sizeof buf);
    first_part.set_value(n ? std::string(buf, *n) : "error");
    // Reads on from where the first read stopped, so the answer is "got xyz" and not "got
    // abcdxyz".
    auto rest = ReadAll(r.Body());
    (void)w.Write("got " + (rest ? *rest : std::string("error")));
  });
  TestServer proxy(ReverseProxy::AsHandler(DeviceProxy(backend.Port(), Transport())));
  RawClient c(proxy.Port());
  c.Send("POST /devices/ABC/talk HTTP/1.1\r\nHost: h\r\nContent-Type: audio/vexo-mulaw-128\r\n"
         "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n");
  auto f = first_part.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);  // it went on before it was complete
  EXPECT_EQ(f.get(), "abcd");
  // The last data chunk and the zero chunk that ends the body; without the latter ReadAll in the
  // backend would go on waiting.
  c.Send("3\r\nxyz\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "got xyz");
}

TEST_P(ReverseProxyTest, ResponsesStreamBack) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer backend([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/x-rtsp-tunnelled");
    (void)w.Write("frame1;");
    (void)w.Flush();
    // Holds back the second frame until the test has seen the first. The limit lets the handler
    // finish even if the test stops before the release.
    released.wait_for(10s);
    (void)w.Write("frame2;");
  });
  TestServer proxy(ReverseProxy::AsHandler(DeviceProxy(backend.Port(), Transport())));
  RawClient c(proxy.Port());
  c.Send("GET /devices/ABC/stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string early = c.ReadSome(5s);
  EXPECT_NE(early.find("frame1;"), std::string::npos) << early;  // before the backend is done
  release.set_value();
  std::string rest;
  // Reads until the zero chunk that ends the body, at most 50 times. The search covers the
  // collected text, so a terminator split over two reads is still found.
  for (int i = 0; i < 50 && rest.find("0\r\n\r\n") == std::string::npos; ++i) rest += c.ReadSome(1s);
  EXPECT_NE(rest.find("frame2;"), std::string::npos) << rest;
}

TEST_P(ReverseProxyTest, FailuresGoToTheErrorHandler) {
  auto transport = Transport();
  // The call counter belongs to the Beast transport, so the second half of this test uses it for
  // both parameters.
  auto counting = beast_;
  // A port with nothing behind it.
  auto closed = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(closed);
  uint16_t dead_port = closed->Port();
  // The second listener is opened while the first still holds its port, so the system has to give
  // it another one. The assignment then closes the first, and dead_port, read before that, has no
  // listener.
  closed = Listener::Listen("127.0.0.1", 0);  // frees the first one

  auto p = DeviceProxy(dead_port, transport);
  TestServer proxy(ReverseProxy::AsHandler(p));
  auto r = test::Fetch(proxy.Port(), "GET /devices/ABC/x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  // No ErrorHandler is set on this proxy, so this is the default answer: 502 with an empty body.
  EXPECT_EQ(r->Status, 502);
  EXPECT_EQ(r->Body, "");

  // A director that leaves the request without a target.
  auto q = std::make_shared<ReverseProxy>();
  q->Transport = counting;
  q->Director = [](ProxyRequest&, Request&) {};
  std::mutex mu;
  std::vector<std::string> errors;
  q->ErrorHandler = [&](ResponseWriter& w, Request&, const Error& e) {
    {
      std::lock_guard l(mu);
      errors.push_back(e.Message());
    }
    WriteError(w, StatusServiceUnavailable, "custom");
  };
  // In the "beast" run this transport has already been used for the failed request above, so the
  // check compares with the count so far and not with zero.
  int before = counting->Exchanges;
  TestServer proxy2(ReverseProxy::AsHandler(q));
  auto r2 = test::Fetch(proxy2.Port(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Status, 503);
  // WriteError ends the text with a newline.
  EXPECT_EQ(r2->Body, "custom\n");
  EXPECT_EQ(counting->Exchanges, before);
  std::lock_guard l(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "http: no Host in request URL");
}

TEST_P(ReverseProxyTest, ModifyResponse) {
  Seen seen;
  TestServer backend(Recording(seen));
  auto p = DeviceProxy(backend.Port(), Transport());
  // Runs on the backend's response before it goes to the client. If the backend's own header were
  // missing, the error return would keep X-Modified from being set and the test would fail.
  p->ModifyResponse = [](httpclient::Response& resp, Request&) -> Result<void> {
    if (resp.Header.Get("X-Backend") != "kept") return Err("unexpected backend");
    resp.Header.Set("X-Modified", "yes");
    return {};
  };
  TestServer proxy(ReverseProxy::AsHandler(p));
  auto r = test::Fetch(proxy.Port(), "GET /devices/A/x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Fields.Get("X-Modified"), "yes");
}

TEST_P(ReverseProxyTest, ClientGoneCancelsTheBackendExchange) {
  std::promise<bool> backend_cancelled;
  std::promise<void> started;
  TestServer backend([&](ResponseWriter& w, Request& r) {
    // The handler waits on its context after a first part has gone out. WaitFor gives true if the
    // context ended and false if the ten seconds passed, and that result is what the test checks.
    Context ctx = r.Ctx();
    (void)w.Write("partial");
    (void)w.Flush();
    started.set_value();
    backend_cancelled.set_value(ctx.WaitFor(10s));
  });
  TestServer proxy(ReverseProxy::AsHandler(DeviceProxy(backend.Port(), Transport())));
  {
    // The inner scope closes the client connection at its end. Reading "partial" first makes sure
    // that the proxy is in the middle of relaying the response when the client leaves.
    RawClient c(proxy.Port());
    c.Send("GET /devices/A/slow HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_NE(c.ReadSome(5s).find("partial"), std::string::npos);
  }
  auto f = backend_cancelled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_P(ReverseProxyTest, WebSocketRelayOurPeers) {
  TestServer backend([](ResponseWriter& w, Request& r) {
    // Accept answers the upgrade that the proxy passed on. The loop below echoes each message with
    // its own type and ends when Read fails, for instance once the peer has closed.
    auto ws = WebSocket::Accept(w, r);
    if (!ws) return;
    while (auto m = (*ws)->Read(r.Ctx())) (void)(*ws)->Write(m->Type, "echo:" + m->Data);
  });
  TestServer proxy(ReverseProxy::AsHandler(DeviceProxy(backend.Port(), Transport())));
  auto ws = WebSocket::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(proxy.Port()) + "/devices/A/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->WriteText("through the proxy"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, "echo:through the proxy");
  EXPECT_TRUE((*ws)->Close());
}

TEST_P(ReverseProxyTest, WebSocketRelayBetweenNodePeers) {
  // npm "ws" on both ends: its server behind the proxy, its client in front.
  test::Process server(test::NodeScript("ws_peer.js", "server"));
  // The script reports its port as a line of JSON when it is ready, so the proxy can be set up
  // only after this line has been read.
  auto first = server.ReadLine();
  ASSERT_TRUE(first) << server.Output();
  int port = nlohmann::json::parse(*first)["port"];
  TestServer proxy(ReverseProxy::AsHandler(DeviceProxy(static_cast<uint16_t>(port), Transport())));
  EXPECT_EQ(test::CheckNodeWsClient("ws://127.0.0.1:" + std::to_string(proxy.Port()) + "/devices/A/chat", "chat",
                                     4002, "server bye"),
            "");
  auto connected = server.ReadLine();
  ASSERT_TRUE(connected);
  auto c = nlohmann::json::parse(*connected);
  // The director applies to upgrade requests as well: the device prefix is gone and "a=1" is
  // added. The client sent no X-Forwarded-For, so the list holds just the proxy's peer.
  EXPECT_EQ(c["connected"], "/chat?a=1");
  EXPECT_EQ(c["xff"], "127.0.0.1");
}

}  // namespace
}  // namespace nw::http
