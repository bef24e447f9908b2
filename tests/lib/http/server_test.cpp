/*
 * Runs the HTTP server on a loopback port and talks to it with raw bytes, so that malformed,
 * partial and pipelined input can be sent exactly as written. Tests typically start a TestServer
 * with a handler, send through RawClient or Fetch, and check the parsed answer and whether the
 * connection stays open. Handlers run beside the test thread, so ordering comes from Event and
 * promises, and shared data is atomic or under a mutex. State that a handler captures is declared
 * before its server so that it outlives it. Waits have time limits, which turns a hang into a
 * failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "test_util.hpp"

namespace nw::http {
namespace {

using namespace std::chrono_literals;
using test::Fetch;
using test::RawClient;
using test::SimpleGet;
using test::TestServer;

// A one-shot signal between a handler and the test.
struct Event {
  // Guards the flag below; both Set and Wait hold it when they touch the flag.
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard l(mu);
    set = true;
    cv.notify_all();
  }
  // Waiting on the flag rather than on the bare notification means that a Set that came before the
  // Wait is not lost, and spurious wakeups do no harm. Returns false if the time runs out. The
  // flag is not reset, so later waits return at once.
  bool Wait(std::chrono::milliseconds t = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return set; });
  }
};

// Sends the request body back and reports the parsed request in X- fields. A failed body read
// becomes a 400 with the error's text, which the tests for limits, timeouts and bad chunks use to
// see why reading stopped.
Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.Body());
    if (!body) {
      WriteError(w, StatusBadRequest, body.error().Message());
      return;
    }
    w.Header().Set("X-Method", r.Method);
    w.Header().Set("X-Path", r.URL.Path);
    w.Header().Set("X-Query", r.URL.RawQuery);
    w.Header().Set("X-Remote", r.RemoteAddr);
    (void)w.Write(*body);
  };
}

TEST(Server, KeepAliveAndPipelining) {
  std::atomic<int> calls{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write("you asked for " + r.URL.Path);
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send(SimpleGet("/one")));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Status, 200);
  EXPECT_EQ(r1->Body, "you asked for /one");
  // The handler sets no length, so the server has worked it out: "you asked for " is 14 bytes and
  // "/one" is 4.
  EXPECT_EQ(r1->Fields.Get("Content-Length"), "18");
  EXPECT_TRUE(r1->Fields.Has("Date"));
  // Three requests in one write: three answers, in order, same connection.
  ASSERT_TRUE(c.Send(SimpleGet("/a") + SimpleGet("/b") + SimpleGet("/c")));
  for (std::string p : {"/a", "/b", "/c"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->Body, "you asked for " + p);
  }
  // One request plus the three pipelined ones; "/last" is sent after this check.
  EXPECT_EQ(calls, 4);
  ASSERT_TRUE(c.Send(SimpleGet("/last", "Connection: close\r\n")));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Fields.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST(Server, RequestFieldsAndBodies) {
  TestServer s(Echo());
  auto fixed = Fetch(s.Port(), "POST /p%20q/r?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Body, "hello");
  // The path arrives decoded, whereas the query keeps its escapes, so "%2F" stays as sent.
  EXPECT_EQ(fixed->Fields.Get("X-Path"), "/p q/r");
  EXPECT_EQ(fixed->Fields.Get("X-Query"), "x=1&y=%2F");
  EXPECT_TRUE(fixed->Fields.Get("X-Remote").starts_with("127.0.0.1:"));

  // Three chunks of 5, 1 and 5 bytes make "hello world". The chunk extension and the trailer field
  // must not show up in the body.
  auto chunked = Fetch(s.Port(),
                       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Body, "hello world");

  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The reader has to be told that this answers a HEAD: the head may describe a body that does not
  // follow.
  auto head = c.Read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  // The connection stays usable: no body bytes were sent for HEAD.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Body, "ok");
}

TEST(Server, StreamedBodiesBothWays) {
  // The handler sees the first part of the request body before the client
  // has sent the rest, and the client sees the first part of the answer
  // before the handler has written the rest.
  Event gate;
  std::promise<std::string> first_piece;
  TestServer s([&](ResponseWriter& w, Request& r) {
    char buf[64];
    // Returns with the bytes that have arrived, here the first chunk, although the buffer has room
    // for more.
    auto n = r.Body().Read(buf, sizeof buf);
    first_piece.set_value(n ? std::string(buf, *n) : "error");
    (void)w.Write("first,");
    (void)w.Flush();
    // Keeps the rest of the answer back until the client has seen "first,". The request is still
    // open at this point too, as its last chunks go out after the gate is set.
    gate.Wait();
    auto rest = ReadAll(r.Body());
    (void)w.Write(rest ? *rest : "error");
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"));
  auto fut = first_piece.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "abcde");
  std::string early = c.ReadSome(5s);
  // The flush came before the handler was done, so the length was unknown when the head went out
  // and the body is chunked.
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(early.find("first,"), std::string::npos);
  gate.Set();
  ASSERT_TRUE(c.Send("3\r\nxyz\r\n0\r\n\r\n"));
  std::string rest = c.ReadSome(5s);
  EXPECT_NE(rest.find("xyz"), std::string::npos);
}

TEST(Server, ExpectContinue) {
  TestServer s(Echo());
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client has sent the head alone. The interim answer must arrive before the body does, as a
  // client that waits for it would otherwise be stuck.
  auto cont = c.Read(5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->Status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "data");

  // An answer that does not read the body sends no 100 and closes.
  TestServer refuse([](ResponseWriter& w, Request&) { WriteError(w, StatusUnauthorized, "Unauthorized"); });
  RawClient c2(refuse.Port());
  ASSERT_TRUE(c2.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto r2 = c2.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Status, 401);
  // The client may or may not send its four body bytes after a refusal, so the server could not
  // tell where the next request starts. Closing avoids that.
  EXPECT_EQ(r2->Fields.Get("Connection"), "close");
  // An expectation other than 100-continue is refused with 417.
  auto weird = Fetch(s.Port(), "POST / HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(weird);
  EXPECT_EQ(weird->Status, 417);
}

TEST(Server, MalformedRequestsAnswered400AndClosed) {
  std::atomic<int> calls{0};
  ServerOptions o;
  // Small limits bring the 431 cases within reach: a field of 8000 bytes exceeds the 4096, and the
  // 25 generated fields exceed the 20.
  o.MaxHeaderBytes = 4096;
  o.MaxHeaderCount = 20;
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        (void)w.Write("ok");
      },
      o);
  std::string many;
  for (int i = 0; i < 25; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name, bytes;
    int status;
  };
  // Requests with two ways to read their length, such as two Content-Length fields or a length
  // together with chunked, must be refused: a guess would let leftover bytes pass as the next
  // request. Unsupported transfer codings get 501 and oversized heads 431; the rest get 400.
  std::vector<Case> cases = {
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad field", "GET / HTTP/1.1\r\nHost: h\r\nBad Field: x\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12x\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"huge field", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"too many fields", "GET / HTTP/1.1\r\nHost: h\r\n" + many + "\r\n", 431},
  };
  for (const auto& c : cases) {
    RawClient cl(s.Port());
    // The result of Send is not checked, since the server may answer and close before it has taken
    // all the bytes.
    cl.Send(c.bytes);
    auto r = cl.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Fields.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(cl.ClosedWithin(2s)) << c.name;
  }
  // Refusals happen before the handler is reached. The request after this shows that the server
  // still serves new connections.
  EXPECT_EQ(calls, 0);
  auto ok = Fetch(s.Port(), SimpleGet("/"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Body, "ok");

  // A bad chunk inside the body: the handler's read fails, the connection closes.
  TestServer echo(Echo());
  RawClient cl(echo.Port());
  // "zz" is not a hexadecimal chunk size. The head is valid, so the handler does run here, and the
  // 400 is Echo's answer to the failed read.
  cl.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n");
  auto r = cl.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_NE(r->Body.find("malformed request body"), std::string::npos);
  EXPECT_TRUE(cl.ClosedWithin(2s));
}

TEST(Server, BodyLimit) {
  ServerOptions o;
  o.MaxBodyBytes = 10;
  TestServer s(Echo(), o);
  // Exactly ten bytes, the limit itself, must pass.
  auto ok = Fetch(s.Port(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "0123456789");
  // The server's limit and a handler's own one (MaxBodySize).
  Router rt;
  rt.Handle("POST", "/", Echo());
  // This server keeps its default options, so the limit in its cases comes from the middleware
  // around the router.
  TestServer small(Chain({MaxBodySize(10)}, rt.AsHandler()));
  struct Case {
    const char* what;
    // A reference, so that one table can name either server; both are declared before it and
    // outlive it.
    TestServer& server;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      // A declared length beyond the limit is refused from the head: the
      // answer comes without a byte of the body sent.
      {"length beyond the server's limit", s, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11000000000\r\n\r\n", 413,
       "413 Request Entity Too Large: request body too large\n"},
      // A chunked body has no length to check ahead: the read past the limit fails.
      {"chunked beyond the server's limit", s,
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n0\r\n\r\n", 400,
       "http: request body too large\n"},
      // The first read fails at once: no "100 Continue", no waiting.
      {"length beyond the handler's limit", small,
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n", 400,
       "http: request body too large\n"},
  };
  // The status tells who refused: 413 is the server's own answer from the head, 400 is Echo
  // reporting a failed read. The chunk size "b" is hexadecimal for 11, one byte over the limit.
  for (auto& c : cases) {
    RawClient cl(c.server.Port());
    cl.Send(c.bytes);
    auto r = cl.Read(2s);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->Status, c.status) << c.what;
    EXPECT_EQ(r->Body, c.body) << c.what;
    EXPECT_EQ(r->Fields.Get("Connection"), "close") << c.what;
    EXPECT_TRUE(cl.ClosedWithin(2s)) << c.what;
  }
  // Many clients send their whole body before they read: the answer to an
  // upload refused part-way waits for them instead of being destroyed by a
  // reset from a close with their bytes unread.
  {
    RawClient cl(small.Port());
    // 8 << 20 is 8388608 bytes, far more than the limit of ten, so the refusal comes while most of
    // the upload is still on its way.
    std::string body(8u << 20, 'a');
    ASSERT_TRUE(cl.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // Sending must succeed to the end even though the handler has already failed its read.
    EXPECT_TRUE(cl.Send(body));
    auto r = cl.Read(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 400);
    EXPECT_EQ(r->Body, "http: request body too large\n");
  }
}

TEST(Server, HandlerExceptionAnswers500AndServerGoesOn) {
  std::vector<std::string> logged;
  std::mutex mu;
  ServerOptions o;
  o.ErrorLog = [&](const std::string& m) {
    std::lock_guard l(mu);
    logged.push_back(m);
  };
  Router rt;
  // The header is set but not sent when the exception comes, so the server can still drop it and
  // answer with a plain 500.
  rt.Handle("GET", "/throw", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Partial", "1");
    throw std::runtime_error("boom");
  });
  // Here the flush has already sent a 200 head, so the status cannot be changed. The connection is
  // cut without the final chunk, which tells the client that the body is incomplete.
  rt.Handle("GET", "/throw-late", [](ResponseWriter& w, Request&) {
    (void)w.Write("partial");
    (void)w.Flush();
    throw std::runtime_error("late boom");
  });
  // AbortHandler asks for the connection to be dropped without an answer; it leaves no log entry
  // either, as the count of two below shows.
  rt.Handle("GET", "/abort", [](ResponseWriter&, Request&) { throw AbortHandler{}; });
  rt.Handle("GET", "/ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
  TestServer s(rt.AsHandler(), o);

  auto r = Fetch(s.Port(), SimpleGet("/throw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Body, "Internal Server Error\n");
  EXPECT_FALSE(r->Fields.Has("X-Partial"));

  RawClient late(s.Port());
  late.Send(SimpleGet("/throw-late"));
  std::string got = late.ReadUntilClose(3s);
  EXPECT_NE(got.find("partial"), std::string::npos);
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);  // cut, not a complete chunked body

  RawClient ab(s.Port());
  ab.Send(SimpleGet("/abort"));
  EXPECT_EQ(ab.ReadUntilClose(3s), "");

  auto ok = Fetch(s.Port(), SimpleGet("/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Body, "fine");
  std::lock_guard l(mu);
  ASSERT_EQ(logged.size(), 2u);
  // The requests run one after another, so the first entry belongs to "/throw". It also carries
  // the client's address.
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
  EXPECT_NE(logged[0].find("127.0.0.1:"), std::string::npos);
}

TEST(Server, ResponseFraming) {
  Router rt;
  // Too much to hold back for a computed length, so the client sees it chunked, as checked below.
  rt.Handle("GET", "/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(100000, 'b')); });
  rt.Handle("GET", "/declared", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "6");
    (void)w.Write("abc");
    (void)w.Flush();
    (void)w.Write("def");
    // "abc" and "def" fill the declared six bytes, so this write must be refused: one more byte
    // would be read as the start of the next response. The exception makes a wrongly accepted
    // write visible.
    auto over = w.Write("g");
    if (over) throw std::runtime_error("wrote past Content-Length");
  });
  rt.Handle("GET", "/short", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("abc");
  });
  rt.Handle("GET", "/nobody", [](ResponseWriter& w, Request&) {
    // A 204 has no body by definition, so the write after it must fail and no Content-Length may
    // be sent.
    w.WriteHeader(StatusNoContent);
    if (w.Write("x").has_value()) throw std::runtime_error("body on 204");
  });
  rt.Handle("GET", "/crlf", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Inject", "a\r\nSet-Cookie: evil=1");
    (void)w.Write("x");
  });
  TestServer s(rt.AsHandler());
  // The four requests share this connection, so a response with a stray or missing byte would also
  // spoil the reading of the next one.
  RawClient c(s.Port());
  c.Send(SimpleGet("/big"));
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->Chunked);
  EXPECT_EQ(big->Body, std::string(100000, 'b'));
  c.Send(SimpleGet("/declared"));
  auto decl = c.Read();
  ASSERT_TRUE(decl);
  EXPECT_FALSE(decl->Chunked);
  EXPECT_EQ(decl->Body, "abcdef");
  c.Send(SimpleGet("/nobody"));
  auto nob = c.Read();
  ASSERT_TRUE(nob);
  EXPECT_EQ(nob->Status, 204);
  EXPECT_FALSE(nob->Fields.Has("Content-Length"));
  c.Send(SimpleGet("/crlf"));
  auto crlf = c.Read();
  ASSERT_TRUE(crlf);
  EXPECT_FALSE(crlf->Fields.Has("Set-Cookie"));
  // CR and LF are each replaced by a space, hence the two spaces. The value stays on one line and
  // cannot start a new field.
  EXPECT_EQ(crlf->Fields.Get("X-Inject"), "a  Set-Cookie: evil=1");

  // A body shorter than its declared length: the connection closes so the
  // client is not left waiting.
  RawClient sh(s.Port());
  sh.Send(SimpleGet("/short"));
  EXPECT_TRUE(sh.ClosedWithin(2s));

  // HTTP/1.0 without a length: the close ends the body.
  RawClient old(s.Port());
  old.Send("GET /big HTTP/1.0\r\n\r\n");
  std::string all = old.ReadUntilClose(3s);
  EXPECT_EQ(all.find("chunked"), std::string::npos);
  // Counts the bytes behind the blank line; the 4 is the length of "\r\n\r\n" itself. HTTP/1.0 has
  // no chunked coding, so the full 100000 bytes must come unframed.
  EXPECT_EQ(all.size() - all.find("\r\n\r\n") - 4, 100000u);
}

TEST(Server, SlowClientsAndIdleConnectionsTimeOut) {
  ServerOptions o;
  // Three separate limits: for receiving the head, for the pause between requests and for a body
  // that stops arriving. They are short so that the test stays quick.
  o.ReadHeaderTimeout = 200ms;
  o.IdleTimeout = 300ms;
  o.BodyReadTimeout = 200ms;
  TestServer s(Echo(), o);

  // Slowloris: a head that never ends.
  RawClient slow(s.Port());
  slow.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);  // dribbling bytes on purpose
    slow.Send("X-A: b\r\n");
  }
  EXPECT_TRUE(slow.ClosedWithin(2s));
  // The measured time includes the three pauses of 50 ms; the bound leaves slack over the 200 ms
  // limit for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // A connection that never sends anything.
  RawClient silent(s.Port());
  EXPECT_TRUE(silent.ClosedWithin(2s));

  // Idle after one request.
  RawClient idle(s.Port());
  idle.Send(SimpleGet("/"));
  // The complete answer has to be read first, so that the connection is really idle between
  // requests.
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.ClosedWithin(2s));

  // A body that stops coming.
  RawClient stalled(s.Port());
  // Eleven of the 100 declared bytes arrive. The pending read fails after the limit, and Echo
  // still gets to answer with the reason.
  stalled.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly a part");
  auto r = stalled.Read(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_NE(r->Body.find("timed out"), std::string::npos);
}

TEST(Server, SlowBodiesHoldNoThread) {
  // Small bodies are read on the event loop before the handler runs: twenty
  // clients that send half a body and stall cost no thread, and the one
  // loop goes on serving others.
  auto pool = IoPool::New(IoPoolOptions{1, 64});
  ServerOptions o;
  o.Pool = pool;
  TestServer s(Echo(), o);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.Port()));
    // Five of the ten declared bytes; the other five follow at the end of the test.
    slow.back()->Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
  }
  auto quick = Fetch(s.Port(), SimpleGet("/"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Status, 200);
  std::this_thread::sleep_for(30ms);  // ten times what a stalled loop waits for another thread
  EXPECT_EQ(pool->Threads(), 1u);
  // The stalled requests were suspended, not dropped: once the missing half arrives, each gets its
  // complete body back.
  for (auto& c : slow) {
    c->Send("56789");
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "0123456789");
  }
}

TEST(Server, SilentTLSClientTimesOut) {
  ServerOptions o;
  // This limit must cover the TLS handshake too, since a client that stays silent does not get as
  // far as sending a head.
  o.ReadHeaderTimeout = 200ms;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, o,
               TLSConfig{test::Cert().CertPEM, test::Cert().KeyPEM});
  RawClient c(s.Port());  // TCP only, no handshake
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST(Server, ContextEndsWhenTheClientGoesAway) {
  std::promise<bool> cancelled;
  Event started;
  // The handler neither reads nor writes, so it cannot notice the closed connection itself; the
  // server has to watch the socket and end the context.
  TestServer s([&](ResponseWriter&, Request& r) {
    Context ctx = r.Ctx();
    started.Set();
    cancelled.set_value(ctx.WaitFor(5s));
  });
  {
    RawClient c(s.Port());
    c.Send(SimpleGet("/wait"));
    ASSERT_TRUE(started.Wait());
  }  // the client closes
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // True means that the context ended; false would mean that the handler's five seconds ran out.
  EXPECT_TRUE(f.get());
}

TEST(Server, BlockingHandlerDoesNotStallOthers) {
  // One event loop: a handler that blocks must not hold up the next request.
  ServerOptions o;
  o.IoThreads = 1;
  Event arrived, release;
  Router rt;
  rt.Handle("GET", "/block", [&](ResponseWriter& w, Request&) {
    arrived.Set();
    // The limit frees the handler if the test fails before release.Set().
    release.Wait(10s);
    (void)w.Write("unblocked");
  });
  rt.Handle("GET", "/quick", [](ResponseWriter& w, Request&) { (void)w.Write("quick"); });
  TestServer s(rt.AsHandler(), o);
  RawClient blocker(s.Port());
  blocker.Send(SimpleGet("/block"));
  // The second request must start while the first handler is known to be blocked, otherwise the
  // test would prove little.
  ASSERT_TRUE(arrived.Wait());
  auto t0 = std::chrono::steady_clock::now();
  auto q = Fetch(s.Port(), SimpleGet("/quick"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Body, "quick");
  // Well below the ten seconds for which the blocked handler could hold a stalled server.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  release.Set();
  auto b = blocker.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Body, "unblocked");
}

TEST(Server, GracefulShutdown) {
  Event arrived, release;
  std::atomic<bool> finished{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/slow") {
      arrived.Set();
      release.Wait();
      finished = true;
    }
    (void)w.Write("done");
  });
  RawClient idle(s.Port());
  idle.Send(SimpleGet("/"));
  // Once this answer is read, the connection is idle but open, which is the state that Shutdown
  // should close at once.
  ASSERT_TRUE(idle.Read());
  RawClient busy(s.Port());
  busy.Send(SimpleGet("/slow"));
  ASSERT_TRUE(arrived.Wait());

  // Shutdown blocks until the running handler is done, so it runs on another thread while this one
  // watches the connections and then releases the handler.
  auto result = std::async(std::launch::async, [&] { return s.Srv().Shutdown(5s); });
  EXPECT_TRUE(idle.ClosedWithin(2s));  // idle connections go at once
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);  // the running one is waited for
  release.Set();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "done");
  // The request arrived on a keep-alive connection, but the server is going away and says so in
  // its last answer.
  EXPECT_EQ(r->Fields.Get("Connection"), "close");
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  EXPECT_TRUE(finished);
  // Wait reports a deliberate shutdown as the error ErrServerClosed, so callers can tell it from
  // other failures.
  auto w = s.Srv().Wait();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrServerClosed));
  // Nothing listens any more.
  EXPECT_THROW(RawClient(s.Port()), std::runtime_error);
}

TEST(Server, ShutdownForcesCloseAfterTheDeadline) {
  std::promise<bool> ctx_done;
  Event started;
  TestServer s([&](ResponseWriter&, Request& r) {
    Context ctx = r.Ctx();
    started.Set();
    ctx_done.set_value(ctx.WaitFor(10s));  // ignores everything but its context
  });
  RawClient c(s.Port());
  c.Send(SimpleGet("/stuck"));
  ASSERT_TRUE(started.Wait());
  auto t0 = std::chrono::steady_clock::now();
  // The handler would wait ten seconds, so the 300 ms run out. Shutdown then reports the deadline,
  // ends the handler's context and closes the connection, instead of waiting for the handler to
  // finish by itself.
  auto r = s.Srv().Shutdown(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  auto f = ctx_done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // True shows that the context was ended by the forced close and did not reach its own limit.
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST(Server, ListenErrors) {
  // Port 0 lets the system choose a free port, which Port() then reports.
  auto a = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(a);
  EXPECT_NE(a->Port(), 0);
  EXPECT_EQ(a->Address(), "127.0.0.1:" + std::to_string(a->Port()));
  // The first listener is still open, so binding its port again must fail. The message names the
  // address and the cause.
  auto b = Listener::Listen("127.0.0.1", a->Port());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(a->Port()) + ": bind: address already in use");
  auto all = Listener::Listen("", 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_FALSE(Listener::Listen("not-an-ip", 0));
  // The all-interfaces listener takes IPv4 clients too.
  Server srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteIP()); });
  // The port is read before the listener is moved into the server.
  uint16_t port = all->Port();
  ASSERT_TRUE(srv.Serve(std::move(*all)));
  auto r = Fetch(port, SimpleGet("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "127.0.0.1");
}

TEST(Server, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerOptions o;
  o.MaxConnections = 1;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, o);
  auto first = std::make_unique<RawClient>(s.Port());
  first->Send(SimpleGet("/"));
  // Reading an answer proves that the first connection has been accepted and counted before the
  // second one arrives.
  ASSERT_TRUE(first->Read());
  RawClient second(s.Port());  // over the bound: closed, not left in the backlog
  EXPECT_TRUE(second.ClosedWithin(2s));
  // The established one goes on being served.
  first->Send(SimpleGet("/"));
  auto again = first->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body, "x");
  first.reset();  // a slot frees up
  // The server notices the closed connection some time after the reset, so the test waits for the
  // count to drop; an immediate request could still be over the limit.
  ASSERT_TRUE(test::WaitFor([&] { return s.Srv().OpenConnections() == 0; }));
  auto r = Fetch(s.Port(), SimpleGet("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "x");
}

}  // namespace
}  // namespace nw::http
