// Execution against graphql-js: the same data and errors (message, path,
// locations) for a corpus of queries over a fixed data set, and the
// introspection round trip (buildClientSchema + printSchema of our
// introspection answer equals printSchema of the SDL; no breaking change).
#include <gtest/gtest.h>

#include "graphql/execution.hpp"
#include "graphql/json.hpp"
#include "graphql/parser.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/validation.hpp"
#include "lib/graphql/oracle.hpp"

namespace nw::graphql {
namespace {

using nlohmann::json;

// A null variables value and an empty operation mean that the case gives none; the request to
// graphql-js then leaves those keys out.
struct Case {
  std::string query;
  json variables;
  std::string operation;
};

// Splits the corpus line by line. "# ----" ends a case, two header lines fill its fields, and all
// other lines, comments included, become query text, so they count in the line numbers that errors
// report.
std::vector<Case> ReadCases(const std::string& text) {
  std::vector<Case> out;
  Case cur;
  size_t pos = 0;
  auto flush = [&] {
    // A block of blanks and newlines is dropped, so a separator after the last case adds nothing.
    // The reset below also keeps variables from leaking into the next case.
    if (cur.query.find_first_not_of(" \n") != std::string::npos) out.push_back(cur);
    cur = Case{};
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and the
    // loop stops.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line == "# ----") {
      flush();
    } else if (line.rfind("# variables: ", 0) == 0) {
      // 13 is the length of the prefix "# variables: ", and "# operation: " is just as long.
      cur.variables = json::parse(line.substr(13));
    } else if (line.rfind("# operation: ", 0) == 0) {
      cur.operation = line.substr(13);
    } else {
      cur.query += line + "\n";
    }
  }
  flush();
  return out;
}

// Our response in the oracle's shape: errors with [line, column] pairs.
json Normalize(const ExecutionResult& r) {
  // Parsing the serialized text means that what a client would receive is compared, not the
  // structures behind it. A location {"line":1,"column":3} becomes [1,3], and an error without
  // locations gets an empty list.
  json j = json::parse(r.ToJSON());
  if (j.contains("errors")) {
    for (json& e : j["errors"]) {
      json locs = json::array();
      if (e.contains("locations")) {
        for (const json& l : e["locations"]) locs.push_back({l["line"], l["column"]});
      }
      e["locations"] = locs;
    }
  }
  return j;
}

// Parse and validation errors are wrapped in a result so that they take the same path as execution
// errors. Callers pass at least one error.
json ErrorsOf(const std::vector<GraphQLError>& errors) {
  ExecutionResult r;
  r.errors = errors;
  return Normalize(r)["errors"];
}

// Keeps the schema and the data both as text, which goes to graphql-js, and parsed, for the
// executor here, so the two sides start from the same input.
class ExecDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    sdl_ = testing::ReadTestFile("testdata/exec_schema.graphql");
    auto s = BuildSchema(sdl_);
    ASSERT_TRUE(s) << s.error().Message();
    schema_ = *s;
    Resolvers r;
    // Answers with its own arguments as JSON text, which makes differences in coercion and default
    // values visible in the data.
    auto echo = [](ResolveContext& c) -> Result<Value> { return Value(ToJSON(c.args())); };
    for (const char* f : {"echo", "echoList", "echoRequired"}) r.Field("Query", f, echo);
    r.Field("Mutation", "echo", echo);
    auto ex = Executor::Make(schema_, std::move(r));
    ASSERT_TRUE(ex) << ex.error().Message();
    executor_ = *ex;
    data_text_ = testing::ReadTestFile("testdata/exec_data.json");
    data_ = *ParseJSON(data_text_);
  }

  // Stops at the first stage that fails, so a parse or validation error gives a response without a
  // data key. A parse error must hold a GraphQLError, as the cast is dereferenced.
  json Run(const Case& c) {
    auto doc = Parse(c.query);
    if (!doc) {
      return {{"errors", ErrorsOf({*doc.error().As<GraphQLError>()})}};
    }
    auto errors = Validate(*schema_, *doc);
    if (!errors.empty()) return {{"errors", ErrorsOf(errors)}};
    ExecuteParams p;
    p.document = &*doc;
    p.raw_query = c.query;
    p.operation_name = c.operation;
    p.variables = c.variables.is_null() ? Value() : FromNlohmann(c.variables);
    p.root_value = data_;
    return Normalize(executor_->Execute(p));
  }

  std::string sdl_;
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<const Executor> executor_;
  std::string data_text_;
  Value data_;
};

TEST_F(ExecDiff, SameResponsesAsGraphqlJs) {
  std::vector<Case> cases = ReadCases(testing::ReadTestFile("testdata/exec_queries.graphql"));
  std::vector<json> requests;
  for (const Case& c : cases) {
    json r = {{"cmd", "execute"}, {"schema", sdl_}, {"query", c.query}, {"rootValue", json::parse(data_text_)}};
    if (!c.variables.is_null()) r["variables"] = c.variables;
    if (!c.operation.empty()) r["operationName"] = c.operation;
    requests.push_back(r);
  }
  std::vector<json> answers = testing::RunOracle(requests);
  // Answers are matched to cases by position, so a missing one would shift all that follow.
  ASSERT_EQ(answers.size(), cases.size());
  int with_errors = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case #" + std::to_string(i) + ": " + cases[i].query);
    json ours = Run(cases[i]);
    json theirs = answers[i];
    // The oracle leaves out empty extensions; so do we.
    if (theirs.contains("errors")) {
      ++with_errors;
      for (json& e : theirs["errors"]) {
        // Null entries are removed from the oracle's errors, since a key with null and a missing
        // key are unequal in JSON.
        if (e.contains("extensions") && e["extensions"].is_null()) e.erase("extensions");
        if (!e.contains("path") || e["path"].is_null()) e.erase("path");
      }
    }
    EXPECT_EQ(ours, theirs);
  }
  // Guards the corpus itself: it must go on giving at least 26 responses with errors, or the
  // comparison of errors would lose its worth unnoticed.
  EXPECT_GT(with_errors, 25);
}

TEST_F(ExecDiff, IntrospectionRoundTrip) {
  // The full introspection query of graphql-js, against our executor, then
  // read back by graphql-js.
  std::vector<std::string> sdls = {testing::ReadTestFile("testdata/exec_schema.graphql"),
                                   testing::ReadTestFile("testdata/validation_schema.graphql")};
  // The printer corpus: descriptions, defaults, deprecations, root names.
  const std::string corpus = testing::ReadTestFile("testdata/print_schemas.graphql");
  for (size_t pos = 0; pos < corpus.size();) {
    size_t end = corpus.find("# ----\n", pos);
    if (end == std::string::npos) end = corpus.size();
    sdls.push_back(corpus.substr(pos, end - pos));
    // 7 is the length of the separator with its newline. Without a further separator, end is the
    // text's size and the loop ends.
    pos = end + 7;
  }
  // The options ask for the optional parts of introspection too. Anything the query left out could
  // not survive the round trip.
  std::vector<json> iq = testing::RunOracle(
      {{{"cmd", "introspectionQuery"},
        {"options", {{"specifiedByUrl", true}, {"directiveIsRepeatable", true}, {"schemaDescription", true}, {"inputValueDeprecation", true}}}}});
  ASSERT_EQ(iq.size(), 1u);
  const std::string query = iq[0]["query"].get<std::string>();
  auto doc = Parse(query);
  ASSERT_TRUE(doc);
  std::vector<json> requests;
  for (const std::string& sdl : sdls) {
    SCOPED_TRACE(sdl);
    auto schema = BuildSchema(sdl);
    ASSERT_TRUE(schema);
    // No resolvers are needed, because the executor answers the introspection fields from the
    // schema itself.
    auto ex = Executor::Make(*schema, Resolvers{});
    ASSERT_TRUE(ex);
    ASSERT_TRUE(Validate(**schema, *doc).empty());
    ExecuteParams p;
    p.document = &*doc;
    ExecutionResult r = (*ex)->Execute(p);
    ASSERT_TRUE(r.errors.empty()) << r.ToJSON();
    requests.push_back({{"cmd", "clientSchema"}, {"sdl", sdl}, {"introspection", json::parse(r.data)}});
  }
  std::vector<json> answers = testing::RunOracle(requests);
  ASSERT_EQ(answers.size(), sdls.size());
  for (size_t i = 0; i < sdls.size(); ++i) {
    SCOPED_TRACE(sdls[i]);
    const json& a = answers[i];
    EXPECT_EQ(a["printed"], a["expected"]);
    // graphql-js has two additions of later drafts (the @oneOf directive
    // and directives on directive definitions) that this engine, written to
    // the October 2021 edition, does not have; all else must match.
    json breaking = json::array();
    for (const json& b : a["breaking"]) {
      const std::string d = b["description"].get<std::string>();
      if (d == "oneOf was removed." || d == "DIRECTIVE_DEFINITION was removed from deprecated.") continue;
      breaking.push_back(b);
    }
    EXPECT_EQ(breaking, json::array()) << breaking.dump();
    EXPECT_EQ(a["dangerous"], json::array()) << a["dangerous"].dump();
  }
}

}  // namespace
}  // namespace nw::graphql
