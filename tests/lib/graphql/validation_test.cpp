// Validation behaviour beyond the reference: hostile documents that would
// blow up a pairwise overlapping-fields check, the depth limit through
// fragments, the error limit and the options.
#include <gtest/gtest.h>

#include "graphql/parser.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/validation.hpp"

namespace nw::graphql {
namespace {

constexpr const char* kValidationSchema = R"(
  type Query { dog: Dog pet: Pet }
  interface Pet { name: String }
  type Dog implements Pet { name: String nickname: String barks: Boolean mother: Dog father: Dog }
  type Cat implements Pet { name: String meows: Boolean }
)";

class ValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = BuildSchema(kValidationSchema);
    ASSERT_TRUE(s) << s.error().Message();
    schema_ = *s;
  }

  std::vector<GraphQLError> Run(const std::string& q, ValidateOptions opts = {}) {
    ParseOptions p;
    p.max_tokens = 0;
    auto doc = Parse(q, p);
    EXPECT_TRUE(doc) << doc.error().Message();
    if (!doc) return {};
    return Validate(*schema_, *doc, opts);
  }

  static std::vector<std::string> Rules(const std::vector<GraphQLError>& errs) {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(e.rule);
    return out;
  }

  std::shared_ptr<const Schema> schema_;
};

TEST_F(ValidationTest, ManyIdenticalFieldsAreCheap) {
  std::string q = "{ dog {";
  for (int i = 0; i < 30000; ++i) q += " name";
  EXPECT_TRUE(Run(q + " } }").empty());
  // The same with sub-selections and distinct inner aliases.
  q = "{";
  for (int i = 0; i < 5000; ++i) q += " dog { f" + std::to_string(i % 50) + ": name }";
  EXPECT_TRUE(Run(q + " }").empty());
}

TEST_F(ValidationTest, ExponentialFragmentTreesAreCheap) {
  // F_n spreads F_{n-1} through three fields: the merged response has 3^40
  // paths, which a pairwise check would walk.
  std::string q = "{ dog { ...F40 } }\nfragment F0 on Dog { name }\n";
  for (int i = 1; i <= 40; ++i) {
    const std::string p = "F" + std::to_string(i - 1);
    q += "fragment F" + std::to_string(i) + " on Dog { mother { ..." + p + " } father { ..." + p + " } mother { ..." + p +
         " } }\n";
  }
  EXPECT_TRUE(Run(q).empty());
  // A conflict at the bottom is still found, once.
  std::string bad = q;
  bad.replace(bad.find("fragment F0 on Dog { name }"), 27, "fragment F0 on Dog { name ...X }");
  bad += "fragment X on Dog { name: nickname }\n";
  auto errs = Run(bad);
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs[0].rule, "OverlappingFieldsCanBeMergedRule");
  EXPECT_EQ(errs[0].message,
            "Fields \"name\" conflict because \"name\" and \"nickname\" are different fields. Use different aliases on "
            "the fields to fetch both if this was intentional.");
}

TEST_F(ValidationTest, NestedConflictsNameThePath) {
  auto errs = Run("{ dog { mother { x: name } } dog { mother { x: barks } } }");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message,
            "Fields \"dog\" conflict because subfields \"mother\" conflict because subfields \"x\" conflict because "
            "\"name\" and \"barks\" are different fields. Use different aliases on the fields to fetch both if this "
            "was intentional.");
  EXPECT_EQ(errs[0].locations.size(), 6u);
  // Distinct object parents may differ in field, not in shape.
  EXPECT_EQ(Run("{ pet { ... on Dog { x: name } ... on Cat { x: meows } } }")[0].message,
            "Fields \"x\" conflict because they return conflicting types \"String\" and \"Boolean\". Use different "
            "aliases on the fields to fetch both if this was intentional.");
  EXPECT_TRUE(Run("{ pet { ... on Dog { x: nickname } ... on Cat { x: name } } }").empty());
  EXPECT_EQ(Rules(Run("{ pet { ... on Dog { x: barks } ... on Cat { x: name } } }")),
            std::vector<std::string>{"OverlappingFieldsCanBeMergedRule"});
}

TEST_F(ValidationTest, DepthLimitCountsFragments) {
  std::string q = "{ dog { ...F0 } }\n";
  for (int i = 0; i < 300; ++i) q += "fragment F" + std::to_string(i) + " on Dog { ...F" + std::to_string(i + 1) + " }\n";
  q += "fragment F300 on Dog { name }\n";
  auto errs = Run(q);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rule, "MaxDepthRule");
  ValidateOptions opts;
  opts.max_depth = 0;
  EXPECT_TRUE(Run(q, opts).empty());
  // Cycles are reported by their rule, not mistaken for depth.
  auto cyc = Run("{ dog { ...A } } fragment A on Dog { ...B } fragment B on Dog { ...A }");
  EXPECT_EQ(Rules(cyc), std::vector<std::string>{"NoFragmentCyclesRule"});
}

TEST_F(ValidationTest, LongFragmentChainsDoNotRecurse) {
  // Twenty thousand fragments in a cycle: the cycle check walks them with
  // its own stack.
  std::string q = "{ dog { ...F0 } }\n";
  const int n = 20000;
  for (int i = 0; i < n; ++i) q += "fragment F" + std::to_string(i) + " on Dog { ...F" + std::to_string((i + 1) % n) + " }\n";
  ValidateOptions opts;
  opts.max_depth = 0;
  opts.rules = {"NoFragmentCyclesRule", "NoUnusedFragmentsRule", "KnownFragmentNamesRule"};
  auto errs = Run(q, opts);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rule, "NoFragmentCyclesRule");
  EXPECT_EQ(errs[0].locations.size(), static_cast<size_t>(n));
}

TEST_F(ValidationTest, ErrorLimitAndOptions) {
  std::string q = "{ dog {";
  for (int i = 0; i < 200; ++i) q += " unknown" + std::to_string(i);
  auto errs = Run(q + " } }");
  ASSERT_EQ(errs.size(), 101u);
  EXPECT_EQ(errs.back().message, "Too many validation errors, error limit reached. Validation aborted.");

  ValidateOptions hide;
  hide.hide_suggestions = true;
  EXPECT_EQ(Run("{ dog { nam } }", hide)[0].message, "Cannot query field \"nam\" on type \"Dog\".");
  EXPECT_EQ(Run("{ dog { nam } }")[0].message, "Cannot query field \"nam\" on type \"Dog\". Did you mean \"name\"?");

  ValidateOptions only;
  only.rules = {"ScalarLeafsRule"};
  EXPECT_EQ(Rules(Run("{ dog unknown }", only)), std::vector<std::string>{"ScalarLeafsRule"});
}

TEST(SDLValidation, RulesOfSchemaDocuments) {
  struct Case {
    const char* sdl;
    const char* error;
  } cases[] = {
      {"type Query { a: Int } extend type Query { a: Int }", "Field \"Query.a\" can only be defined once."},
      {"type Query { a: Int } extend union Query = Query", "Cannot extend non-union type \"Query\"."},
      {"type Query { a: Int } extend type Quer { b: Int }",
       "Cannot extend type \"Quer\" because it is not defined. Did you mean \"Query\"?"},
      {"type Query { a: Int @deprecated(reasn: \"x\") }",
       "Unknown argument \"reasn\" on directive \"@deprecated\". Did you mean \"reason\"?"},
      {"type Query { a: Int } scalar S @specifiedBy", "Directive \"@specifiedBy\" argument \"url\" of type \"String!\" is required, but it was not provided."},
      {"type Query { a: Int } directive @d(a: Int!) on FIELD_DEFINITION type T { f: Int @d }",
       "Directive \"@d\" argument \"a\" of type \"Int!\" is required, but it was not provided."},
      {"type Query { a: Int } schema { query: Query } extend schema { query: Query }", "There can be only one query type in schema."},
      {"{ a }", "A schema document cannot contain operations or fragments."},
  };
  for (const Case& c : cases) {
    auto s = BuildSchema(c.sdl);
    ASSERT_FALSE(s) << c.sdl;
    const auto* errs = s.error().As<std::vector<GraphQLError>>();
    ASSERT_NE(errs, nullptr);
    bool found = false;
    for (const auto& e : *errs) found = found || e.message == c.error;
    EXPECT_TRUE(found) << c.sdl << "\n got: " << s.error().Message();
  }
}

}  // namespace
}  // namespace nw::graphql

namespace nw::graphql {
namespace {

// The cost bound: aliases, and values as fields times the lists above them,
// with fragments counted at every spread (in linear time even when spreads
// nest); introspection counts as one value.
TEST(CostBound, AliasesAndListProducts) {
  auto schema = BuildSchema(R"(
    type Device { id: ID! apps: [App!]! name: String }
    type App { id: ID! name: String }
    type Query { devices(take: Int): [Device!]! one: Device }
  )");
  ASSERT_TRUE(schema) << schema.error().Message();
  auto aliases = [](int n, const std::string& field) {
    std::string q = "{";
    for (int i = 0; i < n; ++i) q += " a" + std::to_string(i) + ": " + field;
    return q + " }";
  };
  std::string nested = "fragment F0 on Device { id name }";
  for (int i = 1; i <= 40; ++i)
    nested += " fragment F" + std::to_string(i) + " on Device { ...F" + std::to_string(i - 1) + " x" +
              std::to_string(i) + ": name ...F" + std::to_string(i - 1) + " }";
  ValidateOptions o;
  o.max_aliases = 100;
  o.max_cost = 100000;
  o.default_list_size = 10;
  struct Case {
    std::string query;
    const char* error;  // nullptr: valid
  } cases[] = {
      {aliases(100, "one { id }"), nullptr},
      {aliases(101, "one { id }"), "The operation selects more than 100 aliased fields."},
      {aliases(3000, "devices { id }"), "The operation selects more than 100 aliased fields."},
      // 10 devices, 10 apps each, two fields: about 300 values.
      {"{ devices { id apps { id name } } }", nullptr},
      {"{ devices(take: 10000) { id apps { id name } } }",
       "The operation asks for more than 100000 values (fields times the sizes of the lists above them)."},
      {"{ devices(take: 1000) { id name } }", nullptr},
      {"{ one { ...F40 } } " + nested, "The operation selects more than 100 aliased fields."},
      {"{ __schema { types { fields { args { type { ofType { name } } } } } } }", nullptr},
  };
  for (const auto& c : cases) {
    ParseOptions po;
    po.max_tokens = 0;
    auto doc = Parse(c.query, po);
    ASSERT_TRUE(doc) << c.query.substr(0, 80);
    auto errs = Validate(**schema, *doc, o);
    if (c.error == nullptr) {
      EXPECT_TRUE(errs.empty()) << c.query.substr(0, 80) << ": " << errs[0].message;
    } else {
      ASSERT_EQ(errs.size(), 1u) << c.query.substr(0, 80);
      EXPECT_EQ(errs[0].message, c.error);
      EXPECT_EQ(errs[0].rule, "MaxCostRule");
    }
  }
  // Without bounds, nothing is refused.
  ParseOptions po;
  po.max_tokens = 0;
  auto doc = Parse(aliases(3000, "devices { id }"), po);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(Validate(**schema, *doc).empty());
}

}  // namespace
}  // namespace nw::graphql
