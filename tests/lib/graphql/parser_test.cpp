// Parser behaviour that graphql-js does not share: the limits against
// hostile documents, and the grammar of the October 2021 edition where the
// newer drafts differ.
#include <gtest/gtest.h>

#include "graphql/parser.hpp"

namespace nw::graphql {
namespace {

// Turns a parse into one comparable string: empty on success, otherwise the message with "
// @line:column" added. An error without exactly one location gets the prefix "no location: " and
// so cannot match an expected text that names a position.
std::string ErrorOf(std::string_view src, const ParseOptions& opts = {}) {
  auto doc = Parse(src, opts);
  if (doc) return "";
  const auto* g = doc.error().As<GraphQLError>();
  if (g == nullptr || g->locations.size() != 1) return "no location: " + doc.error().Message();
  return g->message + " @" + std::to_string(g->locations[0].line) + ":" + std::to_string(g->locations[0].column);
}

// "esc\n" differs from its source spelling, so its text cannot be a slice of the document, whereas
// "plain" can. Both must still read correctly from the moved document.
TEST(Parser, KeepsDecodedStringsAndViewsValidAfterMove) {
  auto doc = Parse("{ a(x: \"esc\\n\", y: \"plain\") }");
  ASSERT_TRUE(doc);
  Document moved = std::move(*doc);
  const auto& field = *moved.definitions[0].AsOperation()->selection_set.selections[0].AsField();
  EXPECT_EQ(field.arguments[0].value.text, "esc\n");
  EXPECT_EQ(field.arguments[1].value.text, "plain");
  EXPECT_EQ(field.name.value, "a");
}

// Five open braces pass; the sixth stands at column 11 and is the one reported. The object case
// has just five object levels, so it is refused only if the selection set around it counts too.
TEST(Parser, NestingLimit) {
  ParseOptions opts;
  opts.max_depth = 5;
  EXPECT_EQ(ErrorOf("{a{b{c{d{e}}}}}", opts), "");
  EXPECT_EQ(ErrorOf("{a{b{c{d{e{f}}}}}}", opts),
            "Syntax Error: Document is nested deeper than 5 levels. Parsing aborted. @1:11");
  EXPECT_NE(ErrorOf("{ a(x: [[[[[[1]]]]]]) }", opts), "");
  EXPECT_NE(ErrorOf("{ a(x: {a:{a:{a:{a:{a:1}}}}}) }", opts), "");
  EXPECT_NE(ErrorOf("query($a: [[[[[[Int]]]]]]) { a }", opts), "");
}

TEST(Parser, HostileNestingNeverOverflowsTheStack) {
  // A megabyte of open braces, brackets and list types: refused, not a crash.
  for (std::string open : {"{a", "{a(x:", "["}) {
    // No options are passed below, so it is the default limits that must stop these inputs.
    std::string src;
    while (src.size() < (1 << 20)) src += open;
    // A list is valid only as a value, so the brackets are placed inside an argument.
    if (open == "[") src = "{ a(x: " + src;
    EXPECT_NE(ErrorOf(src), "") << open;
  }
  std::string types = "query($a: ";
  while (types.size() < (1 << 20)) types += "[";
  EXPECT_NE(ErrorOf(types), "");
}

// "{ a b c d }" is exactly six tokens. With e added, the closing brace is the seventh, at column
// 13. Under the default limit, the opening brace and 99,999 names fit, and name number 100,000
// stands at column 200001.
TEST(Parser, TokenLimit) {
  ParseOptions opts;
  opts.max_tokens = 6;
  EXPECT_EQ(ErrorOf("{ a b c d }", opts), "");
  EXPECT_EQ(ErrorOf("{ a b c d e }", opts),
            "Syntax Error: Document contains more than 6 tokens. Parsing aborted. @1:13");
  std::string wide = "{";
  for (int i = 0; i < 200000; ++i) wide += " a";
  EXPECT_EQ(ErrorOf(wide + "}"),
            "Syntax Error: Document contains more than 100000 tokens. Parsing aborted. @1:200001");
  opts.max_tokens = 0;
  EXPECT_EQ(ErrorOf(wide + "}", opts), "");
}

TEST(Parser, DescriptionsOnlyOnTypeSystemDefinitions) {
  EXPECT_EQ(ErrorOf("\"d\" query { a }"),
            "Syntax Error: Unexpected description, only GraphQL definitions support descriptions. @1:1");
  EXPECT_EQ(ErrorOf("\"d\" fragment F on T { a }"),
            "Syntax Error: Unexpected description, only GraphQL definitions support descriptions. @1:1");
}

TEST(Parser, InvalidUtf8IsASyntaxError) {
  EXPECT_EQ(ErrorOf("{ a \xFF }"), "Syntax Error: Invalid character: byte 0xFF. @1:5");
  EXPECT_EQ(ErrorOf("{ a(x: \"\xC3\") }"), "Syntax Error: Invalid character within String: byte 0xC3. @1:9");
  // ED A0 80 is a surrogate encoded as UTF-8, which is invalid even inside a comment.
  EXPECT_EQ(ErrorOf("# \xED\xA0\x80\n{ a }"), "Syntax Error: Invalid character: byte 0xED. @1:3");
}

TEST(Parser, ColumnsCountUtf16Units) {
  auto doc = Parse("{ a(x: \"\xF0\x9F\x98\x80\xC3\xA9\") b }");
  ASSERT_TRUE(doc);
  const auto& sels = doc->definitions[0].AsOperation()->selection_set.selections;
  EXPECT_EQ(sels[1].Loc().column, 15u);  // the emoji counts two, é one
}

}  // namespace
}  // namespace nw::graphql
