// The parser against graphql-js: the same tree (kinds, names, values and
// the line and column of every node) or the same syntax error at the same
// place, over hand-written, generated and hostile documents.
#include <gtest/gtest.h>

#include "graphql/parser.hpp"
#include "lib/graphql/ast_json.hpp"
#include "lib/graphql/oracle.hpp"

namespace nw::graphql {
namespace {

using nlohmann::json;

// Builds the documents that both parsers read. The groups inside are only for the reader: nothing
// here says whether a document should parse, since the answer from graphql-js decides that. A new
// entry therefore needs no expected result, but it does count towards one of the two minimums at
// the end of the test.
std::vector<std::string> Corpus() {
  std::vector<std::string> c = {
      // executable documents
      "{ a }",
      "query { a b c }",
      "query Q { a }",
      "query Q($a: Int, $b: [String!]! = [\"x\"], $c: In = {a: 1, b: [1.5, -2e10]}) @d { a(x: $a) }",
      "mutation M { likeStory(storyID: 12345) { story { likeCount } } }",
      "subscription S { s(a: 1) { x } }",
      "{ alias: field(arg: 1) @skip(if: true) @include(if: false) { sub } }",
      "{ ...F ... on T { a } ... @dir { b } ... { c } }\nfragment F on T @d(a: 1) { x }",
      "query ($v: Int = 1 @deprecated) { a }",
      "{ a(s: \"\\u00e9\\u{1F600}\\uD83D\\uDE00\\n\\t\\\"\\\\\\/\\b\\f\\r\") }",
      "{ a(s: \"\"\"\n    block\n      indented\n    \"\"\") }",
      "{ a(s: \"\"\"  one line  \"\"\") }",
      "{ a(s: \"\"\"escaped \\\"\"\" quotes\"\"\") }",
      "{ a(s: \"\"\"\r\n  crlf\r\n  lines\r\n\"\"\") }",
      "{ a(list: [1, 2, [3, [4]]], obj: {a: {b: {c: null}}}, e: ENUM, t: true, f: false, n: null) }",
      "{ a(f: 0.5, g: -0, h: 1e5, i: 1E-5, j: -1.25e+3) }",
      "# comment\n{\n  a # trailing\n  # own line\n  b\n}",
      "\xEF\xBB\xBF{ bom }",
      "{ a, b,, c,}",
      "{ \"\xC3\xA9\": a }",
      "{ a(s: \"caf\xC3\xA9 \xF0\x9F\x98\x80 end\") b }",
      "{ a(s: \"\xF0\x9F\x98\x80\") @x(y: \"z\") }",
      "query q @onQuery { on: on(on: on) { fragment query mutation } }",
      "{ a(x: $var) }",
      "query($x: [[Int!]!]!) { a }",
      "{\r\n  a\r  b\n}",
      // type-system documents
      "type Query { a: Int }",
      "\"desc\" type T implements I & J @d { \"f desc\" f(\"a desc\" a: Int = 1 @deprecated): [T!]! @deprecated(reason: \"x\") }",
      "type T implements & I { a: A }",
      "interface I implements J { a: A }",
      "union U = | A | B",
      "union U @d = A",
      "enum E { A \"d\" B @deprecated C }",
      "input I { a: Int = 1, b: [String!] @d }",
      "scalar Date @specifiedBy(url: \"https://example.com\")",
      "directive @d(a: Int) repeatable on FIELD | QUERY",
      "directive @d on | FIELD_DEFINITION | ARGUMENT_DEFINITION",
      "\"\"\"block\"\"\" directive @d on SCHEMA",
      "schema @d { query: Q mutation: M subscription: S }",
      "\"schema desc\" schema { query: Q }",
      "extend schema @d",
      "extend schema { mutation: M }",
      "extend scalar S @d",
      "extend type T implements I",
      "extend type T @d",
      "extend type T { a: Int }",
      "extend interface I { a: Int }",
      "extend union U = C",
      "extend enum E { D }",
      "extend input I { c: Int }",
      "type lowercase { field: lowercase } type T { a: lowercase }",
      "type T { a(x: [[Int]] = [[1]]): Int }",
      // syntax errors
      "",
      "   ",
      "# only a comment",
      "{",
      "{ a",
      "{ a }}",
      "}",
      "{ a(}",
      "{ a(x) }",
      "{ a(x: ) }",
      "{ a(x: 1 }",
      "{ ...on }",
      "fragment on on T { a }",
      "fragment F T { a }",
      "query Q($a) { a }",
      "query Q($a: ) { a }",
      "query Q($a: Int = $b) { a }",
      "query Q($a: Int = [$b]) { a }",
      "query Q($a: Int = {x: $b}) { a }",
      "{ a(x: \"unterminated) }",
      "{ a(x: \"line\nbreak\") }",
      "{ a(x: \"\"\"unterminated block) }",
      "{ a(x: \"\\x\") }",
      "{ a(x: \"\\u12\") }",
      "{ a(x: \"\\uXYZW\") }",
      "{ a(x: \"\\u{}\") }",
      "{ a(x: \"\\u{110000}\") }",
      "{ a(x: \"\\u{1100000}\") }",
      "{ a(x: \"\\u{FFFFFFFFF}\") }",
      "{ a(x: \"\\uD800\") }",
      "{ a(x: \"\\uD800\\u0041\") }",
      "{ a(x: \"\\uDC00\") }",
      "{ a(x: 00) }",
      "{ a(x: 01) }",
      "{ a(x: 1.) }",
      "{ a(x: .5) }",
      "{ a(x: 1.5.5) }",
      "{ a(x: 1e) }",
      "{ a(x: 1e+) }",
      "{ a(x: 1abc) }",
      "{ a(x: 1.5e5x) }",
      "{ a(x: -) }",
      "{ a(x: -a) }",
      "{ a(x: 0x10) }",
      "{ a(x: 'single') }",
      "{ a ? }",
      "{ a \x07 }",
      "{ a .. }",
      "{ a ....b }",
      "{ a \xC3\xA9 }",
      "{ a(x: \"\x01\") }",
      "query { a } }",
      "notakeyword { a }",
      "\"desc\" { a }",
      "\"desc\" extend type T { a: Int }",
      "extend { a }",
      "extend foo T",
      "extend scalar S",
      "extend type T",
      "extend union U",
      "extend enum E",
      "extend input I",
      "extend schema",
      "type T { a }",
      "type T { a: }",
      "type T {}",
      "type T { a(): Int }",
      "enum E { true }",
      "enum E { false }",
      "enum E { null }",
      "enum E {}",
      "union U = ",
      "union U = A |",
      "directive @d on UNKNOWN",
      "directive @d FIELD",
      "directive @d on",
      "schema { }",
      "schema { query Q }",
      "schema { unknown: Q }",
      "input I { a: Int = $v }",
      "type T implements { a: Int }",
      "type T implements I & { a: Int }",
      "{ a(x: [1, 2) }",
      "{ a(x: {a: 1) }",
      "{ a(x: {a 1}) }",
      "query Q($a: [Int) { a }",
      "query Q($a: Int!!) { a }",
      "{ a @ }",
      "{ a @d( }",
      "{ ... }",
      "{ ... on }",
      "{ ... on T }",
      "subscription",
      "query Q(",
      "{ a(x: \"\"\"ok\"\"\" y: \"\"\"\"\"\"\"\") }",
  };
  // Hostile but parseable: wide and deep documents.
  std::string wide = "{";
  // Gives f0(a: 0) f1(a: 1) and so on. A field takes six tokens, so the document has about 12,000
  // of them.
  for (int i = 0; i < 2000; ++i) wide += " f" + std::to_string(i) + "(a: " + std::to_string(i) + ")";
  c.push_back(wide + " }");
  // Sixty selection sets inside one another, with as many closing braces, so the document is
  // balanced and parses.
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "{ a ";
  for (int i = 0; i < 60; ++i) deep += "} ";
  c.push_back(deep);
  // The same depth through list values instead of selection sets; the innermost list is empty.
  std::string deep_list = "{ a(x: ";
  for (int i = 0; i < 60; ++i) deep_list += "[";
  for (int i = 0; i < 60; ++i) deep_list += "]";
  c.push_back(deep_list + ") }");
  // One string token of 100,000 characters, which also is why the trace in the test below cuts
  // documents short.
  c.push_back("{ a(x: \"" + std::string(100000, 'x') + "\") }");
  // Commas are ignored like blanks but still count as columns: the field a must be reported at
  // column 5004, after two characters, 5000 commas and a space.
  c.push_back("{ " + std::string(5000, ',') + " a }");
  c.push_back("{ a(x: \"\"\"" + std::string(3000, '\n') + "x\"\"\") b }");
  return c;
}

// Gathers the corpus, has graphql-js parse it in one batch, then parses the same texts here and
// compares the results by index. One node process answers the whole batch, which is why the
// requests are collected first.
TEST(ParseDifferential, SameTreesAndErrorsAsGraphqlJs) {
  std::vector<std::string> corpus = Corpus();
  // The introspection query in the forms clients send it.
  std::vector<json> iq = testing::RunOracle({
      {{"cmd", "introspectionQuery"}},
      {{"cmd", "introspectionQuery"},
       {"options", {{"specifiedByUrl", true}, {"directiveIsRepeatable", true}, {"schemaDescription", true}, {"inputValueDeprecation", true}}}},
  });
  // An assertion rather than an expectation, because RunOracle returns an empty list on failure
  // and the test should then stop here.
  ASSERT_EQ(iq.size(), 2u);
  for (const json& q : iq) corpus.push_back(q["query"].get<std::string>());
  corpus.push_back(testing::ReadTestFile("testdata/kitchen_sink.graphql"));
  corpus.push_back(testing::ReadTestFile("testdata/schema_kitchen_sink.graphql"));

  std::vector<json> requests;
  // Requests keep the order of the corpus, so answers[i] belongs to corpus[i] in the loop below.
  for (const std::string& s : corpus) requests.push_back({{"cmd", "parse"}, {"source", s}});
  std::vector<json> answers = testing::RunOracle(requests);
  // Guards the indexing by i: with an empty answer list the loop would read past its end.
  ASSERT_EQ(answers.size(), corpus.size());

  // Both limits are set to zero so that a refusal by this parser's own limits does not show up as
  // a difference from graphql-js.
  ParseOptions opts;
  opts.max_depth = 0;
  opts.max_tokens = 0;
  int trees = 0, errors = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    // The index finds the document in the corpus even when its first 200 characters do not tell it
    // apart from another.
    SCOPED_TRACE("document #" + std::to_string(i) + ": " + corpus[i].substr(0, 200));
    auto doc = Parse(corpus[i], opts);
    const json& want = answers[i];
    // An answer with "ast" means that graphql-js accepted the document; otherwise its "error" is
    // what this parser has to match.
    if (want.contains("ast")) {
      // A document refused here but accepted there is reported with this parser's message, and the
      // loop goes on, so one run shows the other differences too.
      if (!doc) {
        ADD_FAILURE() << doc.error().Message();
        continue;
      }
      EXPECT_EQ(testing::AstJSON(*doc), want["ast"]);
      ++trees;
    } else {
      // The opposite case: this parser accepted what graphql-js refuses. It has to leave before
      // doc.error() is used, because a successful result holds no error.
      if (doc) {
        ADD_FAILURE() << "graphql-js: " << want["error"].dump();
        continue;
      }
      // The error must be a GraphQLError, since the position is read from its fields and not from
      // the message text.
      const auto* g = doc.error().As<GraphQLError>();
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->message, want["error"]["message"].get<std::string>());
      ASSERT_EQ(g->locations.size(), 1u);
      // Line and column are put into an array of two to match the form of the oracle's location,
      // so { at 1:1 compares as [1,1].
      EXPECT_EQ(json::array({g->locations[0].line, g->locations[0].column}), want["error"]["locations"][0]);
      ++errors;
    }
  }
  // The minimums keep the test from passing on a lopsided run, for example if nearly every
  // document were answered with an error on both sides.
  EXPECT_GT(trees, 60);
  EXPECT_GT(errors, 80);
}

}  // namespace
}  // namespace nw::graphql
