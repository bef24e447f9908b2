// The runtime on a loopback socket against independent clients: graphql-js
// introspecting over HTTP, the graphql-ws and subscriptions-transport-ws
// clients subscribing, a raw websocket refused at init, and curl sending
// Apollo-style persisted queries.
#include <gtest/gtest.h>

#include <cstdio>

#include "graphql/http_transport.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "lib/graphql/oracle.hpp"

namespace nw::graphql {
namespace {

using nlohmann::json;

// The descriptions, the default values and the deprecation are there for the introspection test,
// which compares them after a trip over HTTP.
constexpr const char* kSchema = R"(
"A counter that can be watched."
type Query {
  "The current count."
  count: Int!
  hello(name: String = "world"): String @deprecated(reason: "use count")
}
type Mutation { bump(by: Int! = 1): Int! }
type Subscription { ticks(n: Int!): Tick! }
type Tick { n: Int! at: String }
)";

// Returns what the command writes to standard output. The exit status is dropped and a failed
// start gives an empty string, so callers judge a run by its output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Makes one shell word of any text without a NUL. Inside single quotes just the quote itself is
// special: it closes the word, adds an escaped quote and opens the word again, so it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Starts a real server for a test and points outside clients at it. SetUp goes from schema to
// resolvers, executor, GraphQL server and router, then to a listening socket whose port ends up in
// base_; Peer and Shell run the clients against that address.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = BuildSchema(kSchema);
    ASSERT_TRUE(s) << s.error().Message();
    Resolvers r;
    // The resolvers capture the fixture and can run on the server's threads, which is why count_
    // is atomic.
    r.Field("Query", "count", [this](ResolveContext&) -> Result<Value> { return Value(count_.load()); });
    // The compound assignment yields the new count, so bump(by: 2) on a fresh fixture answers 2.
    r.Field("Mutation", "bump", [this](ResolveContext& c) -> Result<Value> { return Value(count_ += static_cast<int>(c.Arg("by")->AsInt())); });
    r.Subscription("ticks", [](ResolveContext& c) -> Result<std::unique_ptr<SourceStream>> {
      // The ticks are queued and the stream is ended before it is returned, so a subscription for
      // n: 3 delivers three events and completes without a timer. The field at is left unset on
      // purpose of the null check in a later test.
      ChannelStream stream;
      for (int64_t i = 1; i <= c.Arg("n")->AsInt(); ++i) {
        Value t = Value::MakeObject();
        t.Set("n", Value(i));
        stream.Push(std::move(t));
      }
      stream.End();
      return std::unique_ptr<SourceStream>(new ChannelStream(stream));
    });
    auto ex = Executor::Make(*s, std::move(r));
    ASSERT_TRUE(ex);
    ServerOptions opts;
    opts.init = [](const Value& payload, const RequestContext& base, const Context&) -> Result<RequestContext> {
      // The presence of the key is enough; its value is not examined. The error text is what a
      // refused client receives.
      if (payload.Find("x-token") == nullptr) return nw::Err("missing x-token param in init payload for subscription");
      return base;
    };
    server_ = std::make_shared<Server>(*ex, opts);
    http::Router router;
    router.Mount("/query", NewHTTPHandler(server_));
    HTTPHandlerOptions small;
    // 64 bytes leave room for the plain count query, whose body is 21 bytes, but not for one with
    // padding.
    small.max_body_bytes = 64;
    router.Mount("/small", NewHTTPHandler(server_, small));
    http_ = std::make_unique<http::Server>(router.AsHandler());
    // Port 0 lets the system choose a free port, so the number is known only after listening.
    auto l = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().Message();
    // Read here because the listener is moved into Serve just below.
    port_ = l->Port();
    ASSERT_TRUE(http_->Serve(std::move(*l)));
    base_ = "127.0.0.1:" + std::to_string(port_) + "/query";
  }
  void TearDown() override { (void)http_->Shutdown(std::chrono::seconds(2)); }

  // Runs the node client script with a command, a URL and a query, plus the init payload if there
  // is one, and returns the JSON it prints. Output that is not JSON fails the test and is shown
  // with the command line.
  json Peer(const std::string& cmd, const std::string& url, const std::string& query = "", const std::string& payload = "") {
    const std::string line = "node " + testing::TestDataPath("js/peer.mjs") + " " + cmd + " " + Quote(url) + " " +
                             Quote(query) + (payload.empty() ? "" : " " + Quote(payload));
    const std::string out = Shell(line);
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line << " -> " << out;
    return j;
  }

  std::atomic<int> count_{0};
  std::shared_ptr<Server> server_;
  std::unique_ptr<http::Server> http_;
  uint16_t port_ = 0;
  std::string base_;
};

TEST_F(PeerTest, IntrospectionOverHTTPReadsBackAsTheSchema) {
  json got = Peer("introspect", "http://" + base_ + "/v1");  // any path below /query
  ASSERT_TRUE(got.contains("printed")) << got.dump();
  // Both sides are schema text from the node scripts, one read from the running server and one
  // made from the same SDL, so a difference points to the introspection answer.
  std::vector<json> want = testing::RunOracle({{{"cmd", "printSchema"}, {"sdl", kSchema}}});
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(got["printed"], want[0]["printed"]);
}

TEST_F(PeerTest, GraphQLWSClientSubscribes) {
  json got = Peer("graphql-ws", "ws://" + base_, "subscription { ticks(n: 3) { n } }", R"({"x-token":"t"})");
  EXPECT_EQ(got, json::parse(R"({"events":[{"data":{"ticks":{"n":1}}},{"data":{"ticks":{"n":2}}},{"data":{"ticks":{"n":3}}}]})"));
  // A query and a mutation over the same protocol.
  got = Peer("graphql-ws", "ws://" + base_, "mutation { bump(by: 2) }", R"({"x-token":"t"})");
  // count_ belongs to the fixture, which gtest creates anew for each test, so the count starts at
  // 0 here.
  EXPECT_EQ(got, json::parse(R"({"events":[{"data":{"bump":2}}]})"));
}

TEST_F(PeerTest, SubscriptionsTransportWSClientSubscribes) {
  json got = Peer("transport-ws", "ws://" + base_, "subscription { ticks(n: 2) { n at } }", R"({"x-token":"t"})");
  // at is null because the resolver sets just n in a tick.
  EXPECT_EQ(got, json::parse(R"({"events":[{"data":{"ticks":{"n":1,"at":null}}},{"data":{"ticks":{"n":2,"at":null}}}]})"));
}

TEST_F(PeerTest, InitWithoutTokenIsRefused) {
  for (const char* proto : {"graphql-transport-ws", "graphql-ws"}) {
    // For this command the query argument carries the name of the websocket subprotocol to ask
    // for. Both names must lead to the same refusal and the same close code.
    json got = Peer("raw-init", "ws://" + base_, proto);
    EXPECT_EQ(got["protocol"], proto);
    EXPECT_EQ(got["messages"],
              json::parse(R"([{"type":"connection_error","payload":{"message":"missing x-token param in init payload for subscription"}}])"));
    EXPECT_EQ(got["code"], 1000);
    EXPECT_EQ(got["reason"], "terminated");
  }
}

TEST_F(PeerTest, PersistedQueriesWithCurl) {
  const std::string query = "{ count }";
  // The real hash, from the system's own tool.
  const std::string real = Shell("printf '%s' " + Quote(query) + " | sha256sum | cut -d' ' -f1");
  // 64 hex digits and the line feed from cut. The printf above adds no line feed of its own, which
  // would change the hash.
  ASSERT_EQ(real.size(), 65u);
  const std::string h = real.substr(0, 64);
  auto post = [&](const std::string& body) {
    return Shell("curl -s -X POST -H 'Content-Type: application/json' --data " + Quote(body) + " http://" + base_);
  };
  // A fragment that is placed inside the request bodies. It begins with the 13 characters
  // "extensions": and the GET request cuts them off to send the bare object as a parameter.
  const std::string ext = R"("extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + h + R"("}})";
  // The order matters: the hash is unknown at first, the next request sends it along with the
  // query and so registers it, and after that the hash alone is enough.
  EXPECT_EQ(post("{" + ext + "}"),
            R"({"errors":[{"message":"PersistedQueryNotFound","extensions":{"code":"PERSISTED_QUERY_NOT_FOUND"}}]})");
  EXPECT_EQ(post(R"({"query":"{ count }",)" + ext + "}"), R"({"data":{"count":0}})");
  EXPECT_EQ(post("{" + ext + "}"), R"({"data":{"count":0}})");
  // The same hash-only request over GET.
  EXPECT_EQ(Shell("curl -s -G --data-urlencode " + Quote("extensions=" + ext.substr(13)) + " http://" + base_),
            R"({"data":{"count":0}})");
  // Outside the prefix: not found.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/"), "404");
}

TEST_F(PeerTest, BodiesBeyondTheLimitAre413AndTheServerGoesOn) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/small";
  // The padding of 200 characters alone takes the body past the 64 bytes of /small.
  const std::string big = R"({"query":"{ count }","variables":{"pad":")" + std::string(200, 'x') + R"("}})";
  // curl prints the status after the body, so one string checks both; the line feed before it is
  // part of the server's answer.
  EXPECT_EQ(Shell("curl -s -w ' %{http_code}' -H 'Content-Type: application/json' --data " + Quote(big) + " " + url),
            "request body too large\n 413");
  // A short query to the same path must still be answered after the refusal.
  EXPECT_EQ(Shell("curl -s -H 'Content-Type: application/json' --data '{\"query\":\"{ count }\"}' " + url),
            R"({"data":{"count":0}})");
}

}  // namespace
}  // namespace nw::graphql
