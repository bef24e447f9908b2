// Websocket sessions at their limits, on the fake clock: the init limit on
// every subprotocol, the execution limit, the bound on running operations,
// work refused by a full pool, one event in flight per subscription, and
// the stop of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "graphql/schema_builder.hpp"
#include "graphql/server.hpp"
#include "lib/graphql/fake_websocket.hpp"
#include "support/fake_time.hpp"

namespace nw::graphql {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebSocket;

// n is required, so the burst resolver reads it unchecked. forever sends no events at all, which
// keeps an operation running without putting messages in the way of those a test expects.
constexpr const char* kSessionSchema = R"(
  type Query { slow: String hello: String }
  type Subscription { forever: Int! burst(n: Int!): Int! }
)";

// Releases every blocked resolver when it goes.
struct Gate {
  // Guards both fields below. One condition variable serves two kinds of waiter, resolvers waiting
  // for open and the test waiting for arrivals, so each change wakes all of them.
  Mutex mu;
  CondVar cv;
  bool open NW_GUARDED_BY(mu) = false;
  // Counts arrivals and is never lowered, so it tells how many callers have reached the gate so
  // far, not how many are blocked now.
  int waiting NW_GUARDED_BY(mu) = 0;
  // Announces the arrival before blocking, which is what WaitForWaiting looks for. Once the gate
  // is open a later caller passes without stopping.
  void Wait() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    ++waiting;
    cv.NotifyAll();
    cv.Wait(mu, [&]() NW_REQUIRES(mu) { return open; });
  }
  // False after five real seconds, so a resolver that never starts fails the test and does not
  // hang it.
  bool WaitForWaiting(int n) NW_EXCLUDES(mu) {
    MutexLock l(mu);
    return cv.WaitFor(mu, 5s, [&]() NW_REQUIRES(mu) { return waiting >= n; });
  }
  void Open() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    open = true;
    cv.NotifyAll();
  }
  ~Gate() { Open(); }
};

// Supplies the executor, the options and opened connections. The clock, the counters and the gate
// live in the fixture because resolvers and source callbacks reach them through its pointer; each
// test's Server must therefore go first.
class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Executor> MakeExecutor(ExecutionOptions eo = {}) {
    auto s = BuildSchema(kSessionSchema);
    // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
    // return void.
    EXPECT_TRUE(s) << s.error().Message();
    Resolvers r;
    // Waits for its context, as a resolver doing I/O does; "block" ignores it
    // until the gate opens.
    r.Field("Query", "slow", [this](ResolveContext& c) -> Result<Value> {
      // Read when the resolver runs, not when it is registered, so a test can still set it after
      // making its server.
      if (block_) {
        gate_.Wait();
        return Value("let through");
      }
      c.ctx().Wait();
      // The wait ends only when the context does, and the field then fails with the context's own
      // error. The execution limit test expects that text.
      return Unexpected(*c.ctx().Err());
    });
    r.Field("Query", "hello", [](ResolveContext&) -> Result<Value> { return Value("hi"); });
    r.Subscription("forever", [this](ResolveContext&) -> Result<std::unique_ptr<SourceStream>> {
      ++opened_sources_;
      // Nothing is pushed and the stream is never ended, so only the server's stopping it can
      // close it.
      ChannelStream s([this] { ++closed_sources_; });
      return std::unique_ptr<SourceStream>(new ChannelStream(s));
    });
    r.Subscription("burst", [](ResolveContext& c) -> Result<std::unique_ptr<SourceStream>> {
      ChannelStream s;
      // All events and the end are queued before the stream is handed over, so any delay a test
      // sees comes from the delivery and not from the source.
      for (int64_t i = 0; i < c.Arg("n")->AsInt(); ++i) s.Push(Value(i));
      s.End();
      return std::unique_ptr<SourceStream>(new ChannelStream(s));
    });
    auto ex = Executor::Make(*s, std::move(r), std::move(eo));
    EXPECT_TRUE(ex) << ex.error().Message();
    return *ex;
  }

  // With init, the ack is consumed here, so the next Receive in the test gets the answer to the
  // test's own message. Without it the connection is left waiting for its init.
  std::shared_ptr<FakeWebSocket> Open(Server& s, const std::string& proto, bool init = true) {
    auto conn = std::make_shared<FakeWebSocket>(proto);
    s.ServeWebSocket(conn, {}, Context::Background());
    if (init) {
      conn->Send(R"({"type":"connection_init"})");
      EXPECT_EQ(conn->Receive(), R"({"type":"connection_ack"})");
    }
    return conn;
  }

  // On the fake clock; no keep-alives in the way of the messages.
  ServerOptions Options() {
    ServerOptions o;
    // Covers the server's own limits. The execution limit takes its clock from ExecutionOptions,
    // and a test of it has to set that too.
    o.time = time_;
    o.keep_alive = 0ms;
    return o;
  }

  static bool Drained(const Server& s) {
    for (int i = 0; i < 5000; ++i) {
      if (s.Sessions() == 0 && s.RunningOperations() == 0) return true;
      // Sleeps in real time although the clock is fake, because it waits for threads and not for
      // timers.
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::shared_ptr<nwtest::FakeTime> time_ = std::make_shared<nwtest::FakeTime>();
  std::atomic<int> opened_sources_{0};
  std::atomic<int> closed_sources_{0};
  // Set by the test thread and read by a resolver on a worker.
  std::atomic<bool> block_{false};
  Gate gate_;
};

TEST_F(SessionTest, InitLimitOnEverySubprotocol) {
  ServerOptions o = Options();
  Server s(MakeExecutor(), o);
  for (const char* proto : {"graphql-transport-ws", "graphql-ws", ""}) {
    // Both connections open at the same fake instant, so the init is the only difference between
    // them.
    auto silent = Open(s, proto, false);
    auto talks = Open(s, proto);
    // Stops one millisecond short of the limit, and the next step reaches exactly 3 s. Together
    // they pin the limit to the millisecond.
    time_->Advance(3s - 1ms);
    EXPECT_FALSE(silent->WaitClosed(0ms)) << proto;
    time_->Advance(1ms);
    EXPECT_EQ(silent->WaitClosed(), (std::pair<uint16_t, std::string>{4408, "Connection initialisation timeout"}))
        << proto;
    time_->Advance(1h);
    EXPECT_FALSE(talks->WaitClosed(0ms)) << proto;  // it sent its init in time
    // The server closed the silent one, but this one stays open until its client leaves, and
    // Drained needs it gone.
    talks->Hangup();
  }
  EXPECT_TRUE(Drained(s));
}

TEST_F(SessionTest, ExecutionLimitCancelsTheResolverAndFailsTheField) {
  ExecutionOptions eo;
  // The same clock object as the server's, so one Advance moves both.
  eo.time = time_;  // the default limit, 30 s
  ServerOptions o = Options();
  Server s(MakeExecutor(eo), o);
  auto c = Open(s, "graphql-transport-ws");
  c->Send(R"({"id":"1","type":"subscribe","payload":{"query":"{ hello slow }"}})");
  // The timer must exist before the clock moves. If the clock went first, the limit would be
  // counted from the later time and the steps below would not reach it.
  ASSERT_TRUE(time_->WaitForTimers(1));  // the operation's limit
  time_->Advance(30s - 1ms);
  EXPECT_FALSE(c->Receive(50ms));
  time_->Advance(1ms);
  // Two errors come back: the resolver's, at column 9 where slow stands, and one for the operation
  // as a whole. The value of hello is not delivered.
  EXPECT_EQ(c->Receive(),
            R"({"id":"1","type":"error","payload":[{"message":"context deadline exceeded","locations":[{"line":1,"column":9}],"path":["slow"]},{"message":"Execution took too long and was stopped."}]})");
  // The connection goes on.
  c->Send(R"({"id":"2","type":"subscribe","payload":{"query":"{ hello }"}})");
  EXPECT_EQ(c->Receive(), R"({"id":"2","type":"next","payload":{"data":{"hello":"hi"}}})");
  c->Hangup();
  EXPECT_TRUE(Drained(s));
}

TEST_F(SessionTest, OperationsBeyondTheBoundGetAnErrorAndTheConnectionStays) {
  ServerOptions o = Options();
  o.max_operations_per_connection = 3;
  Server s(MakeExecutor(), o);
  for (const char* proto : {"graphql-transport-ws", "graphql-ws"}) {
    // The two subprotocols name the same messages differently; the rest of the script is shared.
    const std::string start = std::string(proto) == "graphql-ws" ? "start" : "subscribe";
    const std::string stop = std::string(proto) == "graphql-ws" ? "stop" : "complete";
    auto c = Open(s, proto);
    // Ids 1 to 3 fill the bound and 4 and 5 go over it. The three running ones send nothing, so
    // the two refusals are the first messages to arrive.
    for (int i = 1; i <= 5; ++i)
      c->Send(R"({"id":")" + std::to_string(i) + R"(","type":")" + start +
              R"(","payload":{"query":"subscription { forever }"}})");
    // The delimiter js is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    const std::string refusal =
        R"js("type":"error","payload":[{"message":"Too many operations on this connection (at most 3 run at once)"}]})js";
    EXPECT_EQ(c->Receive(), R"({"id":"4",)" + refusal) << proto;
    EXPECT_EQ(c->Receive(), R"({"id":"5",)" + refusal) << proto;
    // One ends: there is room for one more.
    c->Send(R"({"id":"1","type":")" + stop + R"("})");
    // A stopped subscription gives nothing to receive here, so the count is watched instead. Sent
    // too early, operation 6 could be refused like 4 and 5.
    for (int i = 0; i < 5000 && s.RunningOperations() > 2; ++i) std::this_thread::sleep_for(1ms);
    c->Send(R"({"id":"6","type":")" + start + R"(","payload":{"query":"{ hello }"}})");
    EXPECT_EQ(c->Receive(), std::string(R"({"id":"6","type":")") + (start == "start" ? "data" : "next") +
                                R"(","payload":{"data":{"hello":"hi"}}})")
        << proto;
    EXPECT_EQ(c->Receive(), R"({"id":"6","type":"complete"})");
    EXPECT_FALSE(c->WaitClosed(0ms));
    c->Hangup();
    // RunningOperations counts for the whole server, so the next round must start from zero for
    // its own wait to mean anything.
    ASSERT_TRUE(Drained(s));
  }
  EXPECT_EQ(closed_sources_.load(), 6);  // three subscriptions on each connection, all stopped
}

TEST_F(SessionTest, AFullPoolRefusesTheOperationNotTheConnection) {
  ServerOptions o = Options();
  o.workers = 1;
  o.queue = 1;
  Server s(MakeExecutor(), o);
  // Has to be set before the first operation is sent, or slow would wait for its context and not
  // at the gate.
  block_ = true;
  auto c = Open(s, "graphql-transport-ws");
  c->Send(R"({"id":"1","type":"subscribe","payload":{"query":"{ slow }"}})");
  // Without this wait, operation 1 might still be in the queue when 2 arrives, and 2 would be
  // refused in place of 3.
  ASSERT_TRUE(gate_.WaitForWaiting(1));  // the one worker holds it
  c->Send(R"({"id":"2","type":"subscribe","payload":{"query":"{ slow }"}})");  // waits in the queue
  c->Send(R"({"id":"3","type":"subscribe","payload":{"query":"{ hello }"}})");  // finds no room
  EXPECT_EQ(c->Receive(),
            R"({"id":"3","type":"error","payload":[{"message":"The operation could not be started: worker pool queue is full"}]})");
  // The only worker is still blocked at this point, so the pong shows that protocol messages do
  // not depend on the pool.
  c->Send(R"({"type":"ping"})");
  EXPECT_EQ(c->Receive(), R"({"type":"pong"})");  // the connection stays
  gate_.Open();
  // A single worker runs them one after the other, so the answers come in this order. The gate
  // stays open, so operation 2 passes it as well.
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(c->Receive(), "{\"id\":\"" + std::string(id) + R"(","type":"next","payload":{"data":{"slow":"let through"}}})");
    EXPECT_EQ(c->Receive(), "{\"id\":\"" + std::string(id) + R"(","type":"complete"})");
  }
  c->Hangup();
  EXPECT_TRUE(Drained(s));
}

TEST_F(SessionTest, ASubscriptionSendsItsNextEventOnceTheLastIsOut) {
  ServerOptions o = Options();
  Server s(MakeExecutor(), o);
  auto c = Open(s, "graphql-transport-ws");
  // Set before the subscribe, so that even the first event's write is held.
  c->HoldWrites(true);  // the client reads nothing
  c->Send(R"({"id":"1","type":"subscribe","payload":{"query":"subscription { burst(n: 3) }"}})");
  EXPECT_EQ(c->Receive(), R"({"id":"1","type":"next","payload":{"data":{"burst":0}}})");
  EXPECT_FALSE(c->Receive(100ms));  // the other two wait at their source
  // Letting the writes finish is what brings out the rest, in order and with the complete last.
  c->HoldWrites(false);
  EXPECT_EQ(c->Receive(), R"({"id":"1","type":"next","payload":{"data":{"burst":1}}})");
  EXPECT_EQ(c->Receive(), R"({"id":"1","type":"next","payload":{"data":{"burst":2}}})");
  EXPECT_EQ(c->Receive(), R"({"id":"1","type":"complete"})");
  c->Hangup();
  EXPECT_TRUE(Drained(s));
}

TEST_F(SessionTest, StopClosesEverySessionAndEndsItsOperations) {
  ServerOptions o = Options();
  // Held by pointer so that the server can be destroyed before the final count is read.
  auto s = std::make_unique<Server>(MakeExecutor(), o);
  std::vector<std::shared_ptr<FakeWebSocket>> conns;
  for (const char* proto : {"graphql-transport-ws", "graphql-ws", ""}) {
    conns.push_back(Open(*s, proto));
    // *proto is false for the empty string, which uses the older "start" just as "graphql-ws"
    // does; only the newer protocol says "subscribe".
    conns.back()->Send(R"({"id":"1","type":")" + std::string(*proto && std::string(proto) != "graphql-ws" ? "subscribe" : "start") +
                       R"(","payload":{"query":"subscription { forever }"}})");
  }
  // These subscriptions send no message to wait for, so the opened sources are counted. A stop
  // before that could find operations that had not begun.
  for (int i = 0; i < 5000 && opened_sources_ < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(opened_sources_.load(), 3);
  ASSERT_TRUE(s->Stop(5s));
  for (auto& c : conns) EXPECT_EQ(c->WaitClosed(), (std::pair<uint16_t, std::string>{1001, "server shutting down"}));
  // A connection that comes after the stop is turned away.
  auto late = std::make_shared<FakeWebSocket>("graphql-transport-ws");
  s->ServeWebSocket(late, {}, Context::Background());
  EXPECT_EQ(late->WaitClosed(), (std::pair<uint16_t, std::string>{1001, "server shutting down"}));
  conns.clear();
  late.reset();
  // With the connections and the server released, the closings must match the three sources that
  // were opened.
  s.reset();
  EXPECT_EQ(closed_sources_.load(), 3);
}

}  // namespace
}  // namespace nw::graphql
