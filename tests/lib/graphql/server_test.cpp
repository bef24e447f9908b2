// The server runtime over its transport interfaces: the HTTP transports,
// persisted queries and caches, error presentation, and both websocket
// subprotocols with their handshakes, keep-alives and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "graphql/json.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/server.hpp"
#include "lib/graphql/fake_websocket.hpp"

namespace nw::graphql {
namespace {

using testing::FakeWebSocket;

// Empty marker carried as the payload of an error. The permissions directive below attaches it,
// and the presenter hook in ErrorPresenter finds it again by type through the error's cause, so
// neither has to compare message text.
struct Forbidden {};

// The nullability here decides what the resolvers check: file is Upload! and is read directly,
// while files and name may be missing and are tested first. Only secret carries the directive, so
// it is the one field that is refused.
constexpr const char* kServerSchema = R"(
  directive @permissions(operations: [String!]!) on FIELD_DEFINITION
  scalar Upload
  type Query { hello(name: String): String! me: String secret: String @permissions(operations: ["admin"]) }
  type Mutation { upload(file: Upload!, files: [Upload!]): String! bump: Int! }
  type Subscription { ticks(n: Int = 3): Int! }
)";

// Builds one executor per test and lets each test put its own Server over it. The two counters
// show from outside what ran inside: bumps_ tells whether a mutation was executed, closed_sources_
// how many subscription sources were let go. gtest makes a new fixture for each test, so both
// start at zero.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = BuildSchema(kServerSchema);
    ASSERT_TRUE(s) << s.error().Message();
    Resolvers r;
    r.Field("Query", "hello", [](ResolveContext& c) -> Result<Value> {
      const Value* n = c.Arg("name");
      // The pointer is tested before the value, so a missing argument and one that is not a string
      // both end in "hello world".
      return Value("hello " + (n != nullptr && n->IsString() ? n->AsString() : std::string("world")));
    });
    r.Field("Query", "me", [](ResolveContext& c) -> Result<Value> {
      // The request context is filled in two ways: HTTPTransports passes "sub" in with the
      // request, and the websocket test has its init hook set it. Without it the field is null,
      // not an error.
      const std::string* sub = c.request().Get<std::string>("sub");
      return sub != nullptr ? Value(*sub) : Value();
    });
    // Returns the error without calling the function it gets as its last argument, so the field
    // under the directive fails whatever its resolver would give. That is why secret needs no
    // resolver here.
    r.Directive("permissions", [](ResolveContext&, const AppliedDirective&, const std::function<Result<Value>()>&) -> Result<Value> {
      return Unexpected(Error::WithPayload("Insufficient privileges", Forbidden{}));
    });
    r.Field("Mutation", "upload", [](ResolveContext& c) -> Result<Value> {
      std::string out;
      // Writes one upload as name(type):content; so a.txt of type text/plain holding alpha gives
      // "a.txt(text/plain):alpha;". A value that does not hold a native Upload gives "?;", which
      // makes a placeholder that was never replaced visible in the answer.
      auto one = [&](const Value& v) {
        const Upload* u = v.AsNative<Upload>();
        out += u != nullptr ? u->filename + "(" + u->content_type + "):" + u->content + ";" : "?;";
      };
      one(*c.Arg("file"));
      if (const Value* fs = c.Arg("files"); fs != nullptr && fs->IsList()) {
        for (const Value& f : fs->AsList()) one(f);
      }
      return Value(out);
    });
    r.Field("Mutation", "bump", [this](ResolveContext&) -> Result<Value> { return Value(++bumps_); });
    r.Subscription("ticks", [this](ResolveContext& c) -> Result<std::unique_ptr<SourceStream>> {
      // The callback captures the fixture, so the sources must be gone before the fixture is.
      // Tests that count closings wait with Drained first.
      ChannelStream s([this] { ++closed_sources_; });
      // A count of 2 queues 0 and 1 and then the end, 0 queues only the end, and -1 queues nothing
      // and leaves the stream open until someone stops it.
      const int64_t n = c.Arg("n")->AsInt();
      for (int64_t i = 0; i < n; ++i) s.Push(Value(i));
      if (n >= 0) s.End();  // a negative count never ends
      // The stream handed over is a copy made after the pushes and the end, so the events are
      // already queued when the server starts to read.
      return std::unique_ptr<SourceStream>(new ChannelStream(s));
    });
    auto ex = Executor::Make(*s, std::move(r));
    // A fatal failure in SetUp keeps gtest from running the test body, so no test sees a null
    // executor_.
    ASSERT_TRUE(ex) << ex.error().Message();
    executor_ = *ex;
  }

  std::unique_ptr<Server> Make(ServerOptions opts = {}) { return std::make_unique<Server>(executor_, std::move(opts)); }

  // The content type is a parameter because the multipart test must pass its boundary in it and
  // one refusal needs a type the server does not take.
  static HTTPRequest Post(std::string body, std::string type = "application/json") {
    HTTPRequest r;
    r.method = "POST";
    r.path = "/query";
    r.headers.emplace_back("Content-Type", std::move(type));
    r.body = std::move(body);
    return r;
  }

  std::shared_ptr<const Executor> executor_;
  // Atomic because resolvers and source callbacks may run on other threads than the test that
  // reads the counters.
  std::atomic<int> bumps_{0};
  std::atomic<int> closed_sources_{0};
};

TEST_F(ServerTest, HTTPTransports) {
  auto s = Make();
  RequestContext values;
  // This is the value the me resolver looks up; it stays the same for all requests of the test.
  values.Set("sub", std::string("user-1"));
  auto ctx = Context::Background();

  HTTPResponse r = s->ServeHTTP(Post(R"({"query":"query Q($n: String) { hello(name: $n) me }","variables":{"n":"Ann"}})"), values, ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"hello":"hello Ann","me":"user-1"}})");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));

  HTTPRequest get;
  get.method = "GET";
  // Percent-encoded form of { hello(name: "x") } with {} as the variables, so the GET path has to
  // decode both before parsing.
  get.query = "query=%7B%20hello(name%3A%20%22x%22)%20%7D&variables=%7B%7D";
  EXPECT_EQ(s->ServeHTTP(get, values, ctx).body, R"({"data":{"hello":"hello x"}})");
  get.query = "query=mutation%7Bbump%7D";
  r = s->ServeHTTP(get, values, ctx);
  EXPECT_EQ(r.status, 405);
  // The status alone would not show that the mutation was left unexecuted; the counter does.
  EXPECT_EQ(bumps_.load(), 0);  // no mutation over GET

  HTTPRequest options;
  options.method = "OPTIONS";
  r = s->ServeHTTP(options, values, ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Allow", "OPTIONS, GET, POST"}));

  // The first three rows are bodies that yield no usable query: broken JSON, a query that is a
  // number, and no query at all. The last has a content type that is not accepted, which is a
  // different status.
  struct Bad {
    HTTPRequest req;
    int status;
  } bad[] = {
      {Post("{not json"), 400},
      {Post(R"({"query": 5})"), 400},
      {Post(R"({"variables": {}})"), 400},
      {Post("query", "text/plain"), 415},
  };
  for (auto& b : bad) EXPECT_EQ(s->ServeHTTP(b.req, values, ctx).status, b.status) << b.req.body;
  HTTPRequest put;
  put.method = "PUT";
  EXPECT_EQ(s->ServeHTTP(put, values, ctx).status, 405);
  // Syntax and validation errors are GraphQL answers.
  r = s->ServeHTTP(Post(R"({"query":"{ hello(name: 1) }"})"), values, ctx);
  EXPECT_EQ(r.status, 200);
  // Column 15 is the literal 1, counting the opening brace as column 1. There is no data key,
  // because validation failed before anything was executed.
  EXPECT_EQ(r.body, R"({"errors":[{"message":"String cannot represent a non string value: 1","locations":[{"line":1,"column":15}]}]})");
}

// The operations part holds null where a file belongs, the map part says which file part fills
// which variable, and the file parts follow. Part 1 is mapped to two paths, so the one file must
// appear twice in the answer.
TEST_F(ServerTest, MultipartUploads) {
  auto s = Make();
  // The ordinary literals carry the CRLFs of the multipart framing, the raw ones the JSON. The
  // content of b.bin has a CRLF of its own, so a parser that ended a part at any line break, and
  // not at the boundary, would cut it short.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n"
      R"({"query":"mutation($f: Upload!, $g: [Upload!]) { upload(file: $f, files: $g) }","variables":{"f":null,"g":[null,null]}})"
      "\r\n--B\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n"
      R"({"0":["variables.f"],"1":["variables.g.0","variables.g.1"]})"
      "\r\n--B\r\nContent-Disposition: form-data; name=\"0\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nalpha"
      "\r\n--B\r\nContent-Disposition: form-data; name=\"1\"; filename=\"b.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nbe\r\nta"
      "\r\n--B--\r\n";
  HTTPResponse r = s->ServeHTTP(Post(body, "multipart/form-data; boundary=B"), {}, Context::Background());
  EXPECT_EQ(r.status, 200) << r.body;
  // In this raw string \r\n stands for the escape characters as JSON writes them, not for a line
  // break. The file argument comes first, then the list in order.
  EXPECT_EQ(r.body,
            R"({"data":{"upload":"a.txt(text/plain):alpha;b.bin(application/octet-stream):be\r\nta;b.bin(application/octet-stream):be\r\nta;"}})");
  // A map that points outside the variables is refused.
  std::string evil = body;
  // Both strings are 11 characters long, so only the path changes and the framing around it stays
  // as it was. The first match is in the map, since the operations part has no "variables.f".
  evil.replace(evil.find("variables.f"), 11, "query......");
  EXPECT_EQ(s->ServeHTTP(Post(evil, "multipart/form-data; boundary=B"), {}, Context::Background()).status, 400);
}

// The order of the requests matters: the hash has to be unknown at first, then be sent with its
// query, and only then work alone.
TEST_F(ServerTest, PersistedQueriesAndCaches) {
  ServerOptions opts;
  // Small enough that the documents sent at the end overflow it.
  opts.query_cache_size = 2;
  auto s = Make(opts);
  const std::string q = "{ hello }";
  // sha256 of "{ hello }"
  const std::string hash = "001c3174e099bd72b729d0c0a529ba9f5a740c446e2a6e1d71b283cb84ec3065";
  // Gives the extensions member without outer braces, so it can stand alone in a body or follow a
  // query member.
  auto ext = [&](const std::string& h) {
    return R"("extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + h + R"("}})";
  };
  auto ctx = Context::Background();
  // Hash only, not known yet.
  EXPECT_EQ(s->ServeHTTP(Post("{" + ext(hash) + "}"), {}, ctx).body,
            R"({"errors":[{"message":"PersistedQueryNotFound","extensions":{"code":"PERSISTED_QUERY_NOT_FOUND"}}]})");
  // A hash that is not the query's.
  EXPECT_EQ(s->ServeHTTP(Post(R"({"query":"{ me }",)" + ext(hash) + "}"), {}, ctx).body,
            R"({"errors":[{"message":"provided sha does not match query","extensions":{"code":"PERSISTED_QUERY_HASH_MISMATCH"}}]})");
  // Hash and query: stored and run; then the hash alone runs it.
  EXPECT_EQ(s->ServeHTTP(Post(R"({"query":"{ hello }",)" + ext(hash) + "}"), {}, ctx).body, R"({"data":{"hello":"hello world"}})");
  // The same body that was answered with PersistedQueryNotFound at the start.
  EXPECT_EQ(s->ServeHTTP(Post("{" + ext(hash) + "}"), {}, ctx).body, R"({"data":{"hello":"hello world"}})");
  // The parsed-query cache keeps the most recent documents only.
  for (const char* other : {R"({"query":"{ me }"})", R"({"query":"{ a: me }"})", R"({"query":"{ b: me }"})"}) {
    // The aliases make three different texts out of one field, so each is a document of its own to
    // the cache.
    s->ServeHTTP(Post(other), {}, ctx);
  }
  // More than two documents went through, so a size of exactly 2 shows both that the cache is used
  // and that it evicts.
  EXPECT_EQ(s->QueryCacheSize(), 2u);
}

TEST_F(ServerTest, ErrorPresenter) {
  ServerOptions opts;
  // Declared before the server because the hook holds a reference to it.
  std::vector<std::string> seen;
  // The hook gets the error by value, may change it, and returns what the client will see.
  opts.present = [&](const PresentContext& pc, GraphQLError e) {
    seen.push_back(std::string(pc.raw_query));
    // An error need not have a cause, so that is tested before its type. Errors of another kind
    // pass through unchanged.
    if (e.cause && e.cause->As<Forbidden>() != nullptr) {
      e.extensions = *ParseJSON(R"({"status":403,"code":"FORBIDDEN"})");
    }
    return e;
  };
  auto s = Make(opts);
  HTTPResponse r = s->ServeHTTP(Post(R"({"query":"{ secret hello }"})"), {}, Context::Background());
  EXPECT_EQ(r.status, 200);
  // secret is nullable, so its failure leaves null in its place and hello is still answered. The
  // extensions are the ones the hook added.
  EXPECT_EQ(r.body,
            R"({"errors":[{"message":"Insufficient privileges","locations":[{"line":1,"column":3}],"path":["secret"],"extensions":{"status":403,"code":"FORBIDDEN"}}],"data":{"secret":null,"hello":"hello world"}})");
  // One entry means the hook ran once, for the one failed field, and was given the text of the
  // query.
  EXPECT_EQ(seen, std::vector<std::string>{"{ secret hello }"});
}

// The server's side of a websocket: it returns at once and lives on the
// connection's callbacks; the client hangs up at the end of the scope.
struct Session {
  // The server gets its own shared pointer to the socket, so the socket can outlive this object
  // while the session is still ending.
  Session(Server& s, std::string proto, RequestContext values = {})
      : owned(std::make_shared<FakeWebSocket>(std::move(proto))), conn(*owned) {
    s.ServeWebSocket(owned, values, Context::Background());
  }
  ~Session() { conn.Hangup(); }
  // Must stay ahead of conn: members are initialised in the order they are declared, and conn is
  // bound to what this points to.
  std::shared_ptr<FakeWebSocket> owned;
  FakeWebSocket& conn;
};

// Waits until every session of `s` has ended with all its operations.
bool Drained(const Server& s) {
  // Sessions end on other threads, so this polls for about five seconds at least and then gives up
  // with false, so that a stuck session fails the test and does not hang it.
  for (int i = 0; i < 5000; ++i) {
    if (s.Sessions() == 0 && s.RunningOperations() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// One connection first goes through the life of the protocol, from init to the close for a
// repeated id. After that each refusal gets a connection of its own, because the server closes it.
TEST_F(ServerTest, GraphQLTransportWS) {
  ServerOptions opts;
  // Decides over the connection: an error refuses it, and the context returned becomes the one its
  // operations run with, which the { me } query below shows.
  opts.init = [](const Value& payload, const RequestContext& base, const Context&) -> Result<RequestContext> {
    const Value* token = payload.Find("token");
    if (token == nullptr) return nw::Err("missing token param in init payload");
    // Starts from a copy, so values the connection already had are kept beside the new one.
    RequestContext c = base;
    c.Set("sub", token->AsString());
    return c;
  };
  auto s = Make(opts);
  {
    Session ws(*s, "graphql-transport-ws");
    ws.conn.Send(R"({"type":"connection_init","payload":{"token":"u-7"}})");
    EXPECT_EQ(ws.conn.Receive(), R"({"type":"connection_ack"})");
    ws.conn.Send(R"({"type":"ping"})");
    EXPECT_EQ(ws.conn.Receive(), R"({"type":"pong"})");
    ws.conn.Send(R"({"id":"1","type":"subscribe","payload":{"query":"subscription { ticks(n: 2) }"}})");
    EXPECT_EQ(ws.conn.Receive(), R"({"id":"1","type":"next","payload":{"data":{"ticks":0}}})");
    EXPECT_EQ(ws.conn.Receive(), R"({"id":"1","type":"next","payload":{"data":{"ticks":1}}})");
    EXPECT_EQ(ws.conn.Receive(), R"({"id":"1","type":"complete"})");
    // Queries too, with the context the init made.
    ws.conn.Send(R"({"id":"2","type":"subscribe","payload":{"query":"{ me }"}})");
    EXPECT_EQ(ws.conn.Receive(), R"({"id":"2","type":"next","payload":{"data":{"me":"u-7"}}})");
    EXPECT_EQ(ws.conn.Receive(), R"({"id":"2","type":"complete"})");
    // Errors before execution come as an error message.
    ws.conn.Send(R"({"id":"3","type":"subscribe","payload":{"query":"{ nope }"}})");
    EXPECT_EQ(ws.conn.Receive(),
              R"({"id":"3","type":"error","payload":[{"message":"Cannot query field \"nope\" on type \"Query\".","locations":[{"line":1,"column":3}]}]})");
    // A subscription the client completes stops its source.
    ws.conn.Send(R"({"id":"4","type":"subscribe","payload":{"query":"subscription { ticks(n: -1) }"}})");
    ws.conn.Send(R"({"id":"4","type":"complete"})");
    // A stream that never ends is needed here: with a finite one, operation 5 might be over before
    // the second subscribe arrives, and its id would be free again.
    ws.conn.Send(R"({"id":"5","type":"subscribe","payload":{"query":"subscription { ticks(n: -1) }"}})");
    ws.conn.Send(R"({"id":"5","type":"subscribe","payload":{"query":"{ hello }"}})");
    EXPECT_EQ(ws.conn.WaitClosed(), (std::pair<uint16_t, std::string>{4409, "Subscriber for 5 already exists"}));
  }
  // Every source is closed when its subscription ends: the finished one,
  // the one the client completed and the one the connection's end stopped.
  ASSERT_TRUE(Drained(*s));
  // Ids 1, 4 and 5 opened a source each. The queries under ids 2 and 3 and the second use of 5
  // opened none.
  EXPECT_EQ(closed_sources_.load(), 3);

  // The rows are an operation before the init, a second init, a message that is not JSON, and an
  // init that the hook refuses for want of a token.
  struct Refusal {
    std::vector<std::string> send;
    uint16_t code;
    std::string reason;
  } refusals[] = {
      {{R"({"id":"1","type":"subscribe","payload":{"query":"{ hello }"}})"}, 4401, "Unauthorized"},
      {{R"({"type":"connection_init","payload":{"token":"t"}})", R"({"type":"connection_init"})"}, 4429, "Too many initialisation requests"},
      {{"not json"}, 4400, "Invalid message received"},
      {{R"({"type":"connection_init","payload":{}})"}, 1000, "terminated"},
  };
  for (const Refusal& rf : refusals) {
    Session ws(*s, "graphql-transport-ws");
    for (const std::string& m : rf.send) ws.conn.Send(m);
    // The first message sent names the row when the expectation fails.
    EXPECT_EQ(ws.conn.WaitClosed(), (std::pair<uint16_t, std::string>{rf.code, rf.reason})) << rf.send[0];
  }
  // The refused init tells its reason first.
  Session ws(*s, "graphql-transport-ws");
  ws.conn.Send(R"({"type":"connection_init","payload":{}})");
  EXPECT_EQ(ws.conn.Receive(), R"({"type":"connection_error","payload":{"message":"missing token param in init payload"}})");
}

TEST_F(ServerTest, InitTimeout) {
  ServerOptions opts;
  // The client sends nothing, so the limit is certain to run out; a short one keeps the test
  // quick.
  opts.init_timeout = std::chrono::milliseconds(20);
  auto s = Make(opts);
  Session ws(*s, "graphql-transport-ws");
  EXPECT_EQ(ws.conn.WaitClosed(), (std::pair<uint16_t, std::string>{4408, "Connection initialisation timeout"}));
}

// An empty subprotocol must behave just like "graphql-ws", so both run the same script.
TEST_F(ServerTest, OlderGraphQLWSProtocol) {
  ServerOptions opts;
  // Short enough that keep-alives are likely to fall among the other messages.
  opts.keep_alive = std::chrono::milliseconds(20);
  auto s = Make(opts);
  for (const char* proto : {"graphql-ws", ""}) {
    Session ws(*s, proto);
    ws.conn.Send(R"({"type":"connection_init","payload":{}})");
    EXPECT_EQ(ws.conn.Receive(), R"({"type":"connection_ack"})");
    // The first keep-alive follows the ack directly, before any operation is started.
    EXPECT_EQ(ws.conn.Receive(), R"({"type":"ka"})");
    ws.conn.Send(R"({"id":"1","type":"start","payload":{"query":"subscription S { ticks(n: 1) }","operationName":"S"}})");
    // Keep-alives come between the data.
    std::vector<std::string> got;
    while (got.size() < 2) {
      auto m = ws.conn.Receive();
      // Stops the test when no message comes, where the next line would otherwise read an empty
      // optional.
      ASSERT_TRUE(m);
      if (*m != R"({"type":"ka"})") got.push_back(*m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"id":"1","type":"data","payload":{"data":{"ticks":0}}})",
                                             R"({"id":"1","type":"complete"})"}));
    // This stream has no end of its own, so its source is closed only through the stop or the end
    // of the connection.
    ws.conn.Send(R"({"id":"2","type":"start","payload":{"query":"subscription { ticks(n: -1) }"}})");
    ws.conn.Send(R"({"id":"2","type":"stop"})");
    ws.conn.Send(R"({"type":"connection_terminate"})");
    EXPECT_TRUE(ws.conn.WaitClosed().has_value());
  }
  ASSERT_TRUE(Drained(*s));
  EXPECT_EQ(closed_sources_.load(), 4);  // two subscriptions on each connection
}

}  // namespace
}  // namespace nw::graphql
