// The schema model: building from SDL, pluggable scalar and enum coercion
// with their own error texts, and input coercion that keeps absent, null
// and given apart.
#include <gtest/gtest.h>

#include "graphql/coercion.hpp"
#include "graphql/json.hpp"
#include "graphql/parser.hpp"
#include "graphql/printer.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/validation.hpp"
#include "util/format.hpp"

namespace nw::graphql {
namespace {

// A time of day "HH:MM", with the texts a schema of this kind documents.
ScalarCoercion DayTimeCoercion() {
  ScalarCoercion c;
  // The hook returns either the value to use or an error, whose text the tests below find at the
  // end of the reported message.
  c.parse_value = [](const Value& v) -> Result<Value> {
    if (!v.IsString()) return nw::Err("DayTime must be a string");
    const std::string& s = v.AsString();
    const auto colon = s.find(':');
    // Accepts exactly one colon with something on both sides. "07:05" and "7:5" pass; "12" has no
    // colon, and ":30", "7:" and "1:2:3" fail too. Whether the parts are digits is not looked at.
    if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos || colon == 0 || colon + 1 == s.size()) {
      return nw::Err("DayTime must be on the form HH:MM");
    }
    return Value(s);
  };
  return c;
}

// An enumeration whose inputs are read by the application's own code.
EnumCoercion StatusCoercion() {
  EnumCoercion c;
  c.parse_value = [](const Value& v) -> Result<Value> {
    if (!v.IsString()) return nw::Err("enums must be strings");
    // The comparison is case-sensitive, and the refused input is quoted back in the message.
    if (v.AsString() != "ONGOING" && v.AsString() != "PENDING") return nw::Err("%s is not a valid TaskStatus", v.AsString());
    // Returns an enum value rather than the string that came in, so the result differs in kind
    // from the input.
    return Value::Enum(v.AsString());
  };
  return c;
}

// The fields of Window cover three cases of input coercion: start is required, end may be left out
// and then takes its default, and note may be left out without a replacement.
constexpr const char* kCoercionSchema = R"(
  scalar DayTime
  enum TaskStatus { ONGOING PENDING }
  input Window { start: DayTime! end: DayTime = "23:59" note: String }
  type Query {
    tasks(status: TaskStatus, window: Window): [String]
    at(t: DayTime): String
  }
)";

// Builds the schema above with both hooks in place before a test runs. Literals are tested through
// Messages, which parses and validates a query, and variable values by calling the coercion
// functions directly with a type from Type.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildOptions opts;
    // Hooks are keyed by type name, which must be that of a custom scalar or an enum in the SDL;
    // other names are refused, as RefusesWhatCannotBeServed shows.
    opts.coercions["DayTime"] = DayTimeCoercion();
    opts.coercions["TaskStatus"] = StatusCoercion();
    auto s = BuildSchema(kCoercionSchema, opts);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use schema_
    // without checking it.
    ASSERT_TRUE(s) << s.error().Message();
    schema_ = *s;
  }
  // Returns the validation messages in the order they are reported; an empty list means that the
  // query is valid. The query has to parse, since the document is read right after the check.
  std::vector<std::string> Messages(const std::string& q) {
    auto doc = Parse(q);
    EXPECT_TRUE(doc);
    std::vector<std::string> out;
    for (const auto& e : Validate(*schema_, *doc)) out.push_back(e.message);
    return out;
  }
  // Gives the nullable form of the type; a test that needs the required form adds NonNull().
  TypeRef Type(const char* name) { return TypeRef(schema_->FindType(name)); }
  std::shared_ptr<const Schema> schema_;
};

// The part before the semicolon is the standard text with the literal as written in the query, and
// the part after it comes from the hook. A number is thus shown as 1200 and a string with its
// quotes.
TEST_F(SchemaTest, CustomScalarLiteralsUseTheHookAndItsText) {
  EXPECT_TRUE(Messages("{ at(t: \"07:05\") }").empty());
  EXPECT_EQ(Messages("{ at(t: 1200) }"),
            std::vector<std::string>{"Expected value of type \"DayTime\", found 1200; DayTime must be a string"});
  EXPECT_EQ(Messages("{ at(t: \"12\") }"),
            std::vector<std::string>{"Expected value of type \"DayTime\", found \"12\"; DayTime must be on the form HH:MM"});
}

// An unknown name in a literal gets the standard message with its suggestion, not the hook's "is
// not a valid TaskStatus". The same mistake in a variable value does get the hook's text, as the
// next test shows.
TEST_F(SchemaTest, EnumLiteralsKeepTheStandardChecks) {
  EXPECT_TRUE(Messages("{ tasks(status: PENDING) }").empty());
  EXPECT_EQ(Messages("{ tasks(status: pending) }"),
            std::vector<std::string>{"Value \"pending\" does not exist in \"TaskStatus\" enum. Did you mean the enum value "
                                     "\"PENDING\"?"});
}

TEST_F(SchemaTest, VariableValuesGoThroughTheHooks) {
  struct Case {
    const char* json;
    const char* type;
    std::string message;  // empty: accepted
  } cases[] = {
      {"\"ONGOING\"", "TaskStatus", ""},
      {"1", "TaskStatus", "Expected type \"TaskStatus\". enums must be strings"},
      {"\"cancelled\"", "TaskStatus", "Expected type \"TaskStatus\". cancelled is not a valid TaskStatus"},
      {"1200", "DayTime", "Expected type \"DayTime\". DayTime must be a string"},
      {"\"7:5\"", "DayTime", ""},
  };
  for (const Case& c : cases) {
    std::vector<InputError> errors;
    // Dereferenced unchecked because the table holds well-formed JSON; a new row must keep to
    // that.
    Value in = *ParseJSON(c.json);
    Value out = CoerceInputValue(in, Type(c.type), errors);
    if (c.message.empty()) {
      EXPECT_TRUE(errors.empty()) << c.json;
    } else {
      // Must stop the test on a mismatch, since errors[0] is read next.
      ASSERT_EQ(errors.size(), 1u) << c.json;
      EXPECT_EQ(errors[0].message, c.message);
      ASSERT_TRUE(errors[0].cause.has_value());  // the hook's own error stays reachable
    }
  }
}

TEST_F(SchemaTest, InputObjectsKeepAbsentNullAndGivenApart) {
  std::vector<InputError> errors;
  // note is given as null and end is left out: the first must stay in the result as null, the
  // second is filled from the schema.
  Value v = CoerceInputValue(*ParseJSON(R"({"start": "01:00", "note": null})"), Type("Window"), errors);
  ASSERT_TRUE(errors.empty());
  ASSERT_NE(v.Find("note"), nullptr);
  EXPECT_TRUE(v.Find("note")->IsNull());               // given as null
  EXPECT_EQ(*v.Find("end"), Value("23:59"));            // absent, with a default
  EXPECT_EQ(v.Size(), 3u);                              // nothing else added

  v = CoerceInputValue(*ParseJSON(R"({"start": "01:00"})"), Type("Window"), errors);
  EXPECT_EQ(v.Find("note"), nullptr);  // absent stays absent

  // Both problems are reported from one call, the missing required field before the unknown one.
  // The null for end adds no error, because its type is nullable even though it has a default.
  v = CoerceInputValue(*ParseJSON(R"({"end": null, "bogus": 1})"), Type("Window"), errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "Field \"start\" of required type \"DayTime!\" was not provided.");
  EXPECT_EQ(errors[1].message, "Field \"bogus\" is not defined by type \"Window\".");
}

TEST_F(SchemaTest, LiteralsWithVariables) {
  // The document is parsed but not validated, so $s and $n need no declaration.
  auto doc = Parse("{ tasks(window: {start: $s, note: $n}) }");
  ASSERT_TRUE(doc);
  // A reference into doc, which therefore has to stay alive until the last use of lit.
  const ast::Value& lit = doc->definitions[0].AsOperation()->selection_set.selections[0].AsField()->arguments[0].value;
  Value vars = Value::MakeObject();
  vars.Set("s", Value("02:00"));
  auto v = ValueFromAST(lit, Type("Window"), &vars);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("note"), nullptr);  // a variable not given counts as absent
  EXPECT_EQ(*v->Find("start"), Value("02:00"));
  // With no variables at all, $s counts as absent. Because start is required, the whole object has
  // no value, not just that field.
  vars = Value::MakeObject();
  EXPECT_FALSE(ValueFromAST(lit, Type("Window").NonNull(), &vars).has_value());  // required start missing
}

TEST(BuildSchema, BuiltInScalarsCoerceAsTheSpecificationSays) {
  auto s = BuildSchema("type Query { a: Int }");
  ASSERT_TRUE(s);
  const NamedType& i = *(*s)->FindType("Int");
  const NamedType& id = *(*s)->FindType("ID");
  const NamedType& str = *(*s)->FindType("String");
  // Output coercion is lenient where nothing is lost: 2.0 becomes 2 but 2.5 is refused. 1 << 40 is
  // an integer, yet beyond 32 bits, so it gets a different message.
  EXPECT_EQ(*SerializeLeaf(i, Value(2.0)), Value(2));
  EXPECT_EQ(SerializeLeaf(i, Value(2.5)).error().Message(), "Int cannot represent non-integer value: 2.5");
  EXPECT_EQ(SerializeLeaf(i, Value(int64_t{1} << 40)).error().Message(),
            "Int cannot represent non 32-bit signed integer value: 1099511627776");
  EXPECT_EQ(*SerializeLeaf(id, Value(7)), Value("7"));
  EXPECT_EQ(*SerializeLeaf(str, Value(true)), Value("true"));
  LeafValueError err;
  // Input coercion of Int does not convert strings, so "1" is refused; ID does accept the integer
  // 12 and turns it into the string "12".
  EXPECT_FALSE(ParseLeafValue(i, Value("1"), &err).has_value());
  EXPECT_EQ(err.message, "Int cannot represent non-integer value: \"1\"");
  EXPECT_EQ(*ParseLeafValue(id, Value(12), &err), Value("12"));
}

TEST(BuildSchema, RefusesWhatCannotBeServed) {
  struct Case {
    const char* sdl;
    const char* coercion_for;
    const char* error;
  } cases[] = {
      {"type Query { a(x: Int = \"no\"): Int }", nullptr, "Default value \"no\" of \"Query.a(x:)\" is not a valid Int."},
      {"type Query { a: Int }", "Query", "Coercion given for \"Query\", which is no custom scalar or enum of the schema."},
      {"type Query { a: Int }", "Int", "Coercion given for \"Int\", which is no custom scalar or enum of the schema."},
      {"type Query { a: Int @deprecated(reason: 5) }", nullptr, "Argument \"reason\" has invalid value 5."},
      {"type __Mine { a: Int } type Query { a: Int }", nullptr,
       "Name \"__Mine\" must not begin with \"__\", which is reserved by GraphQL introspection."},
  };
  for (const Case& c : cases) {
    BuildOptions opts;
    // The hook is empty, so the refusal depends on the name alone: Query is an object type, and
    // Int is built in.
    if (c.coercion_for != nullptr) opts.coercions[c.coercion_for] = ScalarCoercion{};
    auto s = BuildSchema(c.sdl, opts);
    ASSERT_FALSE(s) << c.sdl;
    // Looks for the text anywhere in the message, so the builder may put more around it.
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
    EXPECT_TRUE(s.error().Is(ErrGraphQL));
  }
}

TEST(BuildSchema, KeepsNamesAsWrittenAndAppliedDirectives) {
  auto s = BuildSchema(R"(
    directive @permissions(operations: [Operation!]!) on FIELD_DEFINITION
    enum Operation { orl_admin orl_viewer }
    type Query { devices(input: devicesInput): devicesPayload @permissions(operations: [orl_admin, orl_viewer]) }
    input devicesInput { skip: Int = 0 }
    type devicesPayload { total: Int }
    scalar When
    extend scalar When @specifiedBy(url: "https://example.com/when")
  )");
  ASSERT_TRUE(s) << s.error().Message();
  const FieldDef* f = (*s)->query_type()->FindField("devices");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type.ToString(), "devicesPayload");
  const AppliedDirective* p = f->FindDirective("permissions");
  ASSERT_NE(p, nullptr);
  // Enum values in directive arguments come out as JSON strings, in the order written.
  EXPECT_EQ(ToJSON(p->arguments), R"({"operations":["orl_admin","orl_viewer"]})");
  // A scalar extension's @specifiedBy counts.
  EXPECT_EQ((*s)->FindType("When")->specified_by_url, "https://example.com/when");
}

TEST(Printer, LiteralsOfCoercedValues) {
  auto s = BuildSchema("type Query { a: Int } input I { a: [Int] b: E c: ID d: Float } enum E { X }");
  ASSERT_TRUE(s);
  TypeRef in((*s)->FindType("I"));
  // The fields are set as b, a, c, d but must print in the order of the type: a, b, c, d.
  Value v = Value::MakeObject();
  v.Set("b", Value::Enum("X"));
  v.Set("a", Value(Value::List{Value(1), Value()}));
  v.Set("c", Value("12"));
  v.Set("d", Value(3.0));
  // The type decides the spelling: the ID "12" prints as a bare 12, the enum value without quotes,
  // and the float 3.0 as 3.
  EXPECT_EQ(PrintInputValueLiteral(v, in), "{a: [1, null], b: X, c: 12, d: 3}");
  // Null has no literal for a required type, so the result is empty instead of the text "null".
  EXPECT_EQ(PrintInputValueLiteral(Value(), in.NonNull()), std::nullopt);
}

}  // namespace
}  // namespace nw::graphql
