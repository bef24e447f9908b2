// The executor's hooks and limits: directive hooks, recovery from throwing
// resolvers, custom non-null texts, native parents, the operation context
// resolvers see, subscriptions with cancellation, and the bounds.
#include <gtest/gtest.h>

#include <thread>

#include "graphql/execution.hpp"
#include "graphql/json.hpp"
#include "graphql/parser.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/validation.hpp"

namespace nw::graphql {
namespace {

// The tests depend on details here: "either" accepts one of two operations, "audited" has its
// directives in the order audit, permissions, and "from" has a default of 0.
constexpr const char* kExecutionSchema = R"(
  directive @permissions(operations: [String!]!) on FIELD_DEFINITION
  directive @audit on FIELD_DEFINITION
  interface Device { id: ID! }
  type Camera implements Device { id: ID! lens: String }
  type Speaker implements Device { id: ID! volume: Int }
  type Query {
    secret: String @permissions(operations: ["admin"])
    either: String @permissions(operations: ["admin", "viewer"])
    audited: String @audit @permissions(operations: ["viewer"])
    open: String
    boom: String
    boomNonNull: String!
    missing: String!
    devices: [Device!]!
    peek(filter: Filter): [String!]!
    raw: String
    slow: [Int]
    big: [String]
  }
  input Filter { name: String kind: String }
  type Event { n: Int! text: String }
  type Subscription { events(from: Int = 0): Event @permissions(operations: ["viewer"]) plain: Int }
)";

// A plain C++ struct used as the parent of Camera fields, in contrast to speakers, which the tests
// build as object values.
struct CameraRec {
  std::string id;
  std::string lens;
};

class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = BuildSchema(kExecutionSchema);
    ASSERT_TRUE(s) << s.error().Message();
    schema_ = *s;
  }

  // The operations a request was granted, read by the permissions hook.
  static DirectiveHook Permissions(std::vector<std::string>* calls = nullptr) {
    // The hook runs the rest of the chain only by calling next. It does so when at least one
    // operation in the directive was granted; otherwise it returns an error and the resolver is
    // never reached. Without a "granted" entry the pointer is null and the field is refused. The
    // call is logged before the decision, so refusals count too, and the vector behind calls must
    // outlive the executor's use of the hook.
    return [calls](ResolveContext& c, const AppliedDirective& d, const std::function<Result<Value>()>& next) -> Result<Value> {
      if (calls) calls->push_back("permissions");
      const auto* granted = c.request().Get<std::vector<std::string>>("granted");
      for (const Value& op : d.Argument("operations")->AsList()) {
        if (granted != nullptr && std::find(granted->begin(), granted->end(), op.AsString()) != granted->end()) return next();
      }
      return nw::Err("forbidden");
    };
  }

  std::shared_ptr<const Executor> Make(Resolvers r, ExecutionOptions opts = {}) {
    auto ex = Executor::Make(schema_, std::move(r), std::move(opts));
    // The ASSERT macros return void and cannot be used in a function with a result, so this
    // records the failure and the caller gets a null pointer.
    EXPECT_TRUE(ex) << ex.error().Message();
    return ex ? *ex : nullptr;
  }

  // Takes queries that parse and validate, and returns the response as text, so the tests compare
  // key order and spacing as well. Not passing a request leaves the pointer null.
  std::string Run(const Executor& ex, const std::string& q, const RequestContext* req = nullptr, Value vars = {}) {
    auto doc = Parse(q);
    EXPECT_TRUE(doc);
    auto errs = Validate(*schema_, *doc);
    EXPECT_TRUE(errs.empty()) << errs[0].message;
    ExecuteParams p;
    // The parameters hold a pointer to the document, so doc has to live until Execute has
    // returned.
    p.document = &*doc;
    p.raw_query = q;
    p.request = req;
    p.variables = std::move(vars);
    return ex.Execute(p).ToJSON();
  }

  std::shared_ptr<const Schema> schema_;
};

TEST_F(ExecutionTest, DirectiveHooksGuardFields) {
  std::vector<std::string> calls;
  Resolvers r;
  r.Directive("permissions", Permissions(&calls));
  r.Directive("audit", [&](ResolveContext&, const AppliedDirective&, const std::function<Result<Value>()>& next) {
    calls.push_back("audit");
    return next();
  });
  int resolved = 0;
  r.Field("Query", "secret", [&](ResolveContext&) -> Result<Value> {
    ++resolved;
    return Value("s");
  });
  r.Field("Query", "either", [](ResolveContext&) -> Result<Value> { return Value("e"); });
  r.Field("Query", "audited", [](ResolveContext&) -> Result<Value> { return Value("a"); });
  r.Field("Query", "open", [](ResolveContext&) -> Result<Value> { return Value("o"); });
  auto ex = Make(std::move(r));
  RequestContext viewer;
  viewer.Set("granted", std::vector<std::string>{"viewer"});
  // "secret" begins at column 3, after the brace and the blank. It is nullable, so its error costs
  // only that field and the other three keep their values.
  EXPECT_EQ(Run(*ex, "{ secret either audited open }", &viewer),
            R"({"errors":[{"message":"forbidden","locations":[{"line":1,"column":3}],"path":["secret"]}],)"
            R"("data":{"secret":null,"either":"e","audited":"a","open":"o"}})");
  EXPECT_EQ(resolved, 0);  // the guarded resolver never ran
  // Hooks run in the order the directives are written.
  EXPECT_EQ(calls, (std::vector<std::string>{"permissions", "permissions", "audit", "permissions"}));
}

TEST_F(ExecutionTest, ThrowingResolversBecomeFieldErrors) {
  Resolvers r;
  r.Field("Query", "boom", [](ResolveContext&) -> Result<Value> { throw std::runtime_error("kaput"); });
  // An int is not a std::exception, so this reaches the catch-all in the recover hook and leaves
  // the text at "unknown".
  r.Field("Query", "boomNonNull", [](ResolveContext&) -> Result<Value> { throw 42; });
  r.Field("Query", "open", [](ResolveContext&) -> Result<Value> { return Value("still here"); });
  ExecutionOptions opts;
  // An exception_ptr cannot be inspected directly, so the hook throws it again and catches it. The
  // empty catch-all keeps the default text and stops other types from escaping the hook.
  opts.recover = [](const ResolveContext& c, std::exception_ptr e) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    return nw::Errorf("internal system error: %s (in %s)", what, c.field().name);
  };
  auto ex = Make(std::move(r), opts);
  // The raw string needs the delimiter j because the message ends in a parenthesis followed by a
  // quote, which would close a plain one.
  EXPECT_EQ(Run(*ex, "{ boom open }"),
            R"j({"errors":[{"message":"internal system error: kaput (in boom)","locations":[{"line":1,"column":3}],"path":["boom"]}],)j"
            R"("data":{"boom":null,"open":"still here"}})");
  // A non-null field's error nulls the parent: here the whole data.
  EXPECT_EQ(Run(*ex, "{ open boomNonNull }"),
            R"j({"errors":[{"message":"internal system error: unknown (in boomNonNull)","locations":[{"line":1,"column":8}],"path":["boomNonNull"]}],)j"
            R"("data":null})");
}

TEST_F(ExecutionTest, CustomNonNullText) {
  ExecutionOptions opts;
  opts.non_null_message = "the requested element is null which the schema does not allow";
  // "missing" has neither a resolver nor a root value to come from, so it is null. As its type is
  // String!, the error carries the custom text and the whole data becomes null.
  auto ex = Make(Resolvers{}, opts);
  EXPECT_EQ(Run(*ex, "{ missing }"),
            R"({"errors":[{"message":"the requested element is null which the schema does not allow","locations":[{"line":1,"column":3}],"path":["missing"]}],"data":null})");
}

TEST_F(ExecutionTest, NativeParentsAndAbstractTypes) {
  Resolvers r;
  // The two items show two ways of finding the concrete type behind Device: the camera through its
  // C++ type, the speaker through its __typename member.
  r.Field("Query", "devices", [](ResolveContext&) -> Result<Value> {
    Value::List l;
    l.push_back(Value::Native(std::make_shared<CameraRec>(CameraRec{"c1", "wide"})));
    Value speaker = Value::MakeObject();
    speaker.Set("__typename", Value("Speaker"));
    speaker.Set("id", Value("s1"));
    speaker.Set("volume", Value(7));
    l.push_back(std::move(speaker));
    return Value(std::move(l));
  });
  // These resolvers receive the parent as a CameraRec. The speaker needs none, since its fields
  // are read from the object's members.
  r.FieldOf<CameraRec>("Camera", "id", [](const CameraRec& c, ResolveContext&) -> Result<Value> { return Value(c.id); });
  r.FieldOf<CameraRec>("Camera", "lens", [](const CameraRec& c, ResolveContext&) -> Result<Value> { return Value(c.lens); });
  // Ties the C++ type to the schema type. The struct has no __typename, so this is what tells the
  // executor that the first item is a Camera.
  r.NativeType<CameraRec>("Camera");
  auto ex = Make(std::move(r));
  EXPECT_EQ(Run(*ex, "{ devices { __typename id ... on Camera { lens } ... on Speaker { volume } } }"),
            R"({"data":{"devices":[{"__typename":"Camera","id":"c1","lens":"wide"},{"__typename":"Speaker","id":"s1","volume":7}]}})");
}

TEST_F(ExecutionTest, SharedValuesAreExecutedAsTheValueTheyPointTo) {
  // One shared object answered twice (a list item and a nested one), an
  // abstract type found through its __typename, and a shared null.
  auto speaker = std::make_shared<Value>(Value::MakeObject());
  // The object is named Speaker by a member, so the type has to be looked up in the value pointed
  // to, not in the pointer.
  speaker->Set("__typename", Value("Speaker"));
  speaker->Set("id", Value("s1"));
  speaker->Set("volume", Value(7));
  Resolvers r;
  r.Field("Query", "devices", [speaker](ResolveContext&) -> Result<Value> {
    Value::List l;
    l.push_back(Value::Native(speaker));
    // The same object goes in once as a pointer to Value and once as a pointer to const Value;
    // both forms have to be followed.
    l.push_back(Value::Native(std::shared_ptr<const Value>(speaker)));
    return Value(std::move(l));
  });
  // A default Value is null, so a non-null pointer to it must still answer null.
  r.Field("Query", "open", [](ResolveContext&) -> Result<Value> { return Value::Native(std::make_shared<Value>()); });
  auto ex = Make(std::move(r));
  EXPECT_EQ(Run(*ex, "{ open devices { __typename id ... on Speaker { volume } } }"),
            R"({"data":{"open":null,"devices":[{"__typename":"Speaker","id":"s1","volume":7},{"__typename":"Speaker","id":"s1","volume":7}]}})");
}

TEST_F(ExecutionTest, ResolversSeeTheOperationAndTheirSelection) {
  Resolvers r;
  std::string raw;
  r.Field("Query", "raw", [&](ResolveContext& c) -> Result<Value> {
    raw = std::string(c.operation().raw_query);
    // The name is optional and is dereferenced here, so this resolver works for named operations
    // only; the query below is called Named.
    return Value(std::string(c.operation().operation->name->value));
  });
  r.Field("Query", "peek", [](ResolveContext& c) -> Result<Value> {
    // What the caller asked for, and how it named it; arguments as given.
    Value::List out;
    // An argument given as null stays visible, while what was not given is absent. So p yields
    // filter={"name":null} without a "kind", and q, which has no arguments, yields only the line
    // about its nodes.
    for (const Member& m : c.args().AsObject()) {
      out.push_back(Value(m.name + "=" + (m.value.IsNull() ? std::string("null") : ToJSON(m.value))));
    }
    // The first path element is the response name, so the two aliases of peek report p and q.
    out.push_back(Value(std::to_string(c.nodes().size()) + " node(s) at " + std::get<std::string>(c.Path()[0])));
    return Value(std::move(out));
  });
  auto ex = Make(std::move(r));
  const std::string q = "query Named { raw p: peek(filter: {name: null}) q: peek }";
  EXPECT_EQ(Run(*ex, q), R"({"data":{"raw":"Named","p":["filter={\"name\":null}","1 node(s) at p"],"q":["1 node(s) at q"]}})");
  // The resolver sees the query text exactly as it was passed in raw_query.
  EXPECT_EQ(raw, q);

  // The selection of a field, fragments and aliases included.
  Resolvers r2;
  std::vector<std::string> seen;
  r2.Field("Query", "devices", [&](ResolveContext& c) -> Result<Value> {
    // Collects the selection as it applies to a Camera: the fragment F contributes lens, the alias
    // shows as alias:id, and the part on Speaker is left out. This works before there is a device
    // at all, as the resolver returns an empty list.
    for (const SelectedField& f : c.Selection(c.operation().schema->FindType("Camera"))) {
      seen.push_back(std::string(f.response_name) + ":" + std::string(f.name));
    }
    return Value(Value::List{});
  });
  auto ex2 = Make(std::move(r2));
  EXPECT_EQ(Run(*ex2, "{ devices { ...F alias: id ... on Speaker { volume } } } fragment F on Camera { lens }"),
            R"({"data":{"devices":[]}})");
  EXPECT_EQ(seen, (std::vector<std::string>{"lens:lens", "alias:id"}));
}

TEST_F(ExecutionTest, Limits) {
  Resolvers r;
  r.Field("Query", "big", [](ResolveContext&) -> Result<Value> {
    // 1000 strings of 100 characters make over 100000 bytes, far beyond the limit of 10000.
    Value::List l(1000, Value(std::string(100, 'x')));
    return Value(std::move(l));
  });
  r.Field("Query", "slow", [](ResolveContext& c) -> Result<Value> {
    // Blocks until the context ends, which the timeout of 50 ms brings about. The list returned
    // afterwards takes about 1000 bytes, so the error can only come from the time limit, and the
    // late result is discarded.
    c.ctx().Wait();  // until the execution's time is up
    Value::List l(500, Value(1));
    return Value(std::move(l));
  });
  ExecutionOptions opts;
  opts.max_response_bytes = 10000;
  opts.timeout = std::chrono::milliseconds(50);
  auto ex = Make(std::move(r), opts);
  // Going over a limit drops the whole response: there is one error, without a path, and no data
  // key.
  EXPECT_EQ(Run(*ex, "{ big }"), R"({"errors":[{"message":"The response would be larger than 10000 bytes."}]})");
  EXPECT_EQ(Run(*ex, "{ slow }"), R"({"errors":[{"message":"Execution took too long and was stopped."}]})");

  // A limit per operation: a named operation gets more room.
  Resolvers r2;
  r2.Field("Query", "big", [](ResolveContext&) -> Result<Value> {
    Value::List l(1000, Value(std::string(100, 'x')));
    return Value(std::move(l));
  });
  ExecutionOptions per;
  per.max_response_bytes = 10000;
  per.response_limit = [](const OperationContext& op) -> size_t {
    // The name is tested first because an anonymous operation has none. Each item takes about 103
    // bytes with quotes and comma, so the list needs about 103000 bytes and fits into 200000.
    return op.operation->name && op.operation->name->value == "Large" ? 200000 : 10000;
  };
  auto ex2 = Make(std::move(r2), per);
  EXPECT_EQ(Run(*ex2, "query Small { big }"), R"({"errors":[{"message":"The response would be larger than 10000 bytes."}]})");
  // The first 17 characters reach to the opening quote of the first item, enough to show that data
  // came back instead of an error.
  EXPECT_EQ(Run(*ex2, "query Large { big }").substr(0, 17), R"({"data":{"big":[")");
}

TEST_F(ExecutionTest, SubscriptionsStreamAndStopTheirSource) {
  Resolvers r;
  r.Directive("permissions", Permissions());
  // The resolver and the stream's callback use these two by reference, so they are declared before
  // the executor and outlive it.
  std::atomic<bool> source_closed{false};
  std::optional<ChannelStream> producer;
  r.Subscription("events", [&](ResolveContext& c) -> Result<std::unique_ptr<SourceStream>> {
    ChannelStream s([&] { source_closed = true; });
    // Copies of a ChannelStream stand for the same channel. This one lets the test push after the
    // subscription has taken over the other.
    producer = s;
    const int64_t from = c.Arg("from")->AsInt();
    for (int64_t i = from; i < from + 2; ++i) {
      Value e = Value::MakeObject();
      e.Set("n", Value(i));
      // Both events are pushed before anyone reads, so the channel has to hold them until Next is
      // called.
      s.Push(std::move(e));
    }
    return std::unique_ptr<SourceStream>(new ChannelStream(s));
  });
  auto ex = Make(std::move(r));
  RequestContext viewer;
  viewer.Set("granted", std::vector<std::string>{"viewer"});
  auto doc = Parse("subscription S($f: Int) { events(from: $f) { n text } }");
  ASSERT_TRUE(doc);
  ExecuteParams p;
  p.document = &*doc;
  p.request = &viewer;
  p.variables = *ParseJSON(R"({"f": 5})");
  // The result is a variant: a Subscription when the stream started, or an ExecutionResult with
  // the errors when it was refused.
  auto started = ex->Subscribe(p);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Subscription>>(started));
  auto& sub = std::get<std::unique_ptr<Subscription>>(started);
  // With $f = 5 the source pushes 5 and 6. The events have no "text" member, so the nullable field
  // answers null.
  EXPECT_EQ(sub->Next(Context::Background())->ToJSON(), R"({"data":{"events":{"n":5,"text":null}}})");
  EXPECT_EQ(sub->Next(Context::Background())->ToJSON(), R"({"data":{"events":{"n":6,"text":null}}})");
  // A waiting Next ends when its context does.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Both events are used up, so the next call has nothing to return and waits. Whether the cancel
  // comes before or during the wait, the result is empty. The capture is written as cancel =
  // cancel because C++17 lambdas cannot capture a structured binding by its plain name.
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_FALSE(sub->Next(ctx).has_value());
  t.join();
  // Closing the subscription stops the source.
  sub->Close();
  EXPECT_TRUE(source_closed.load());
  // After the close a push reports false, which is how a producer learns that it can stop.
  EXPECT_FALSE(producer->Push(Value::MakeObject()));

  // The field's directive guards the subscription too.
  RequestContext nobody;
  // The other parameters stay as they were, so the empty request alone causes the refusal. It
  // arrives as a plain result, without a data key, and column 27 is where "events" begins.
  p.request = &nobody;
  auto refused = ex->Subscribe(p);
  ASSERT_TRUE(std::holds_alternative<ExecutionResult>(refused));
  EXPECT_EQ(std::get<ExecutionResult>(refused).ToJSON(),
            R"({"errors":[{"message":"forbidden","locations":[{"line":1,"column":27}],"path":["events"]}]})");
}

TEST(ExecutorMake, RefusesResolversTheSchemaLacks) {
  auto s = BuildSchema("type Query { a: Int }");
  ASSERT_TRUE(s);
  Resolvers r;
  r.Field("Query", "b", [](ResolveContext&) -> Result<Value> { return Value(); });
  r.Field("Nope", "a", [](ResolveContext&) -> Result<Value> { return Value(); });
  auto ex = Executor::Make(*s, std::move(r));
  ASSERT_FALSE(ex);
  // One error names both misfits at once. Nope comes first although it was registered second, so
  // the order is not that of the calls above.
  EXPECT_EQ(ex.error().Message(), "resolvers do not fit the schema: no object type Nope, no field Query.b");
}

}  // namespace
}  // namespace nw::graphql

namespace nw::graphql {
namespace {

// Error texts that quote input never quote what a field or argument named
// like a secret was given, in validation, in execution and in variables;
// the rest of the message stays.
TEST(SecretInput, ErrorTextsMaskTheLiteralAndKeepTheMessage) {
  auto schema = BuildSchema(R"(
    input PasswordInput { user: String newPassword: String }
    type Query { set(input: PasswordInput): String login(password: String): String peek(name: String): String }
  )");
  ASSERT_TRUE(schema) << schema.error().Message();
  Resolvers r;
  for (const char* f : {"set", "login", "peek"}) r.Field("Query", f, [](ResolveContext&) -> Result<Value> { return Value("ok"); });
  auto ex = Executor::Make(*schema, std::move(r), {});
  ASSERT_TRUE(ex);
  // The cases mask as little as they can: {user: 5, newPassword: "Secr3tC"} keeps the user and
  // hides the one member. Below a field that is itself named like a secret, keys stay but values
  // go, so {a: "Secr3tB"} reads {a: ***}.
  struct Case {
    const char* query;
    const char* vars;  // JSON, or nullptr
    // True runs Validate alone. False skips it and executes directly, since validation would
    // otherwise report the bad literal before the executor's own check could.
    bool validate;
    const char* secret;
    const char* want;  // a part of the one error's message
  } cases[] = {
      {"{ login(password: 12345678) }", nullptr, true, "12345678", "String cannot represent a non string value: ***"},
      {R"({ set(input: {user: "u", newPassword: 99887766}) })", nullptr, true, "99887766",
       "String cannot represent a non string value: ***"},
      {R"({ peek(name: {newPassword: "Secr3tA"}) })", nullptr, true, "Secr3tA",
       "String cannot represent a non string value: {newPassword: ***}"},
      {R"({ login(password: {a: "Secr3tB"}) })", nullptr, true, "Secr3tB",
       "String cannot represent a non string value: {a: ***}"},
      {R"({ set(input: {user: 5, newPassword: "Secr3tC"}) })", nullptr, false, "Secr3tC",
       "Argument \"input\" has invalid value {user: 5, newPassword: ***}."},
      {R"({ login(password: {a: "Secr3tD"}) })", nullptr, false, "Secr3tD", "Argument \"password\" has invalid value {a: ***}."},
      {"query($i: PasswordInput) { set(input: $i) }", R"({"i": {"user": "u", "newPassword": 55667788}})", false, "55667788",
       "Variable \"$i\" got invalid value *** at \"i.newPassword\"; String cannot represent a non string value: ***"},
      {"query($password: String) { login(password: $password) }", R"({"password": {"x": "Secr3tE"}})", false, "Secr3tE",
       "Variable \"$password\" got invalid value { x: *** };"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.query);
    ASSERT_TRUE(doc) << c.query;
    std::vector<std::string> messages;
    if (c.validate) {
      for (const auto& e : Validate(**schema, *doc)) messages.push_back(e.message);
    } else {
      ExecuteParams p;
      p.document = &*doc;
      p.raw_query = c.query;
      if (c.vars) {
        auto v = ParseJSON(c.vars);
        ASSERT_TRUE(v);
        p.variables = *v;
      }
      for (const auto& e : (*ex)->Execute(p).errors) messages.push_back(e.message);
    }
    // Exactly one error is required, so that the checks on the first message cover everything
    // reported.
    ASSERT_EQ(messages.size(), 1u) << c.query;
    EXPECT_NE(messages[0].find(c.want), std::string::npos) << messages[0];
    // The wanted text is only a part of the message, so the secret could still stand elsewhere in
    // it; this search covers the whole.
    EXPECT_EQ(messages[0].find(c.secret), std::string::npos) << messages[0];
  }
}

}  // namespace
}  // namespace nw::graphql
