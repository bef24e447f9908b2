// Validation and schema printing against graphql-js: over hand-written and
// generated documents the same rules fail (or none), with the same
// messages and locations; the SDL printer writes what printSchema writes;
// invalid schemas are refused by both.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "graphql/parser.hpp"
#include "graphql/printer.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/validation.hpp"
#include "lib/graphql/oracle.hpp"

namespace nw::graphql {
namespace {

using nlohmann::json;

// Cuts a test file into cases at lines that are exactly "# ----". Each separator closes a case,
// even an empty one, and text after the last separator forms a final case. So "a\n# ----\nb" gives
// "a\n" and "b\n".
std::vector<std::string> SplitCases(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  size_t pos = 0;
  // With <= the loop also takes the empty line after a final newline, so a text ending in "b\n"
  // gives "b\n\n". The extra line is harmless in GraphQL.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (line == "# ----") {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += line + "\n";
    }
    pos = nl + 1;
  }
  // What is left may be only blank lines, as after a separator at the end of the file; that is not
  // a case.
  if (cur.find_first_not_of(" \n") != std::string::npos) out.push_back(cur);
  return out;
}

// Documents made up at random over the validation schema: mostly sensible,
// with typos, wrong values, misplaced directives, conflicting aliases,
// impossible fragments and undefined or unused variables mixed in.
class Generator {
 public:
  // A fixed seed repeats the same documents from run to run. The sequence may differ between
  // standard libraries, because the standard does not fix how uniform_int_distribution draws its
  // numbers. The schema is kept by reference and must outlive the generator.
  explicit Generator(const Schema& s, uint32_t seed) : s_(s), rng_(seed) {}

  // A clean document has no deliberate faults (it may still have
  // conflicting fields through its aliases and fragments).
  std::string Document(bool clean) {
    // The mode and the variables belong to one document and are reset, while the random state runs
    // on, so the documents depend on the order of the calls.
    clean_ = clean;
    vars_.clear();
    std::string out;
    // 0 to 7 makes a query, 8 a mutation and 9 a subscription. The same number chooses the root
    // type below, so the keyword and the fields always belong together.
    const int op = Pick(10);
    const char* kind = op < 8 ? "query" : (op < 9 ? "mutation" : "subscription");
    const NamedType* root = s_.FindType(op < 8 ? "Query" : (op < 9 ? "Mutation" : "Subscription"));
    out += kind;
    if (Chance(50)) out += " Op" + std::to_string(Pick(3));
    const int nvars = clean_ ? 0 : Pick(4);
    if (nvars > 0) {
      out += "(";
      static const char* kTypes[] = {"Int", "Int!", "String", "[String]", "[String!]!", "Boolean", "Boolean!",
                                     "FurColor", "DogCommand", "ComplexInput", "ID", "Dog", "Foo", "Float"};
      for (int i = 0; i < nvars; ++i) {
        // Four names for up to three variables, so the same name is sometimes declared twice.
        std::string name = "v" + std::to_string(Pick(4));
        // The type and the default are drawn independently, so a default often does not fit. The
        // list also has Dog, a composite type that no variable may have.
        std::string type = kTypes[Pick(std::size(kTypes))];
        out += "$" + name + ": " + type;
        if (Chance(20)) out += " = " + RandomLiteral();
        out += " ";
        // Remembered so that Literal and Directives can refer to it. They do not look at its type,
        // which gives uses in the wrong place.
        vars_.push_back(name);
      }
      out += ")";
    }
    if (Fault(10)) out += Chance(50) ? " @onQuery" : " @onField";
    out += " " + SelectionSet(root, 0);
    // Defines F0 and F1 at most. Nothing ties them to the spreads, so a fragment can stay unused,
    // and since spreads also occur inside fragments, they can form cycles.
    const int nfrag = clean_ ? 0 : Pick(3);
    for (int i = 0; i < nfrag; ++i) {
      static const char* kConds[] = {"Dog", "Cat", "Pet", "Being", "CatOrDog", "Human", "String", "Query", "Nope"};
      const char* cond = kConds[Pick(std::size(kConds))];
      // The condition is written out even when it names no composite type. The body then takes its
      // fields from Dog, so that the fault lies in the condition and not in the syntax.
      const NamedType* t = s_.FindType(cond);
      out += "\nfragment F" + std::to_string(i) + " on " + cond + " " +
             SelectionSet(t != nullptr && t->IsComposite() ? t : s_.FindType("Dog"), 1);
    }
    return out;
  }

 private:
  // n must be at least 1: with 0 the unsigned n - 1 would wrap round to the largest value.
  int Pick(size_t n) { return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_)); }
  // Pick(100) gives 0 to 99, so 15 is true for fifteen values in a hundred, 0 never and 100
  // always.
  bool Chance(int percent) { return Pick(100) < percent; }
  // For a clean document this is false before a number is drawn, so every branch behind it is off.
  bool Fault(int percent) { return !clean_ && Chance(percent); }

  std::string RandomLiteral() {
    static const char* kLits[] = {"1", "-3", "1.5", "\"s\"", "true", "null", "BROWN", "SIT", "[1, 2]",
                                  "[\"a\"]", "{requiredField: true}", "{intField: \"x\"}", "3000000000", "\"\"\"b\"\"\""};
    return kLits[Pick(std::size(kLits))];
  }

  // Writes a value for t by walking the type: non-null is unwrapped, lists and input objects
  // recurse, and enums and scalars end the walk.
  std::string Literal(TypeRef t, int depth) {
    // Apart from the random fault, a document that is not clean stops here beyond depth 3, so
    // nested input objects cannot go on without end.
    if (Fault(12) || (!clean_ && depth > 3)) {
      return Chance(30) && !vars_.empty() ? "$" + vars_[Pick(vars_.size())] : RandomLiteral();
    }
    if (t.IsNonNull()) return Literal(t.OfType(), depth);
    if (Chance(5)) return "null";
    if (t.IsList()) {
      // A single value where a list is expected is valid, because GraphQL's input coercion wraps
      // it in a list of one.
      if (Chance(30)) return Literal(t.OfType(), depth + 1);
      return "[" + Literal(t.OfType(), depth + 1) + ", " + Literal(t.OfType(), depth + 1) + "]";
    }
    const NamedType* n = t.Named();
    switch (n->kind) {
      case TypeKind::Enum:
        return !Fault(15) ? n->enum_values[Pick(n->enum_values.size())].name : "PURPLE";
      case TypeKind::InputObject: {
        std::string out = "{";
        for (const InputValue& f : n->input_fields) {
          // A required field is dropped only as a fault, so a clean document always has it. An
          // optional one appears in 40 of 100 cases.
          if (f.IsRequired() ? !Fault(10) : Chance(40)) out += f.name + ": " + Literal(f.type, depth + 1) + ", ";
        }
        if (Fault(5)) out += "bogus: 1";
        return out + "}";
      }
      default:
        switch (n->builtin_scalar) {
          case BuiltinScalar::Int: return std::to_string(Pick(100));
          case BuiltinScalar::Float: return Chance(50) ? "2.5" : "3";
          case BuiltinScalar::String: return "\"str\"";
          case BuiltinScalar::Boolean: return Chance(50) ? "true" : "false";
          case BuiltinScalar::ID: return Chance(50) ? "\"id\"" : "7";
          // A custom scalar is given an object literal, which none of the built-in ones would
          // accept.
          default: return "{x: 1}";
        }
    }
  }

  // Nothing in 85 of 100 cases. In the rest a clean document gets a directive that is valid there.
  // Any other gets the fitting one in 40 of 100, a condition on a variable in 18 if it has
  // variables, and otherwise one from the list, where most are wrong in some way.
  std::string Directives(const char* fitting) {
    if (!Chance(15)) return "";
    if (clean_) return Chance(50) ? fitting : " @skip(if: false)";
    static const char* kOthers[] = {" @skip(if: true)", " @include(if: false)", " @onQuery", " @unknown",
                                    " @skip", " @repeatable @repeatable", " @onField @onField", " @skip(if: 1)"};
    if (Chance(40)) return fitting;
    if (Chance(30) && !vars_.empty()) return " @include(if: $" + vars_[Pick(vars_.size())] + ")";
    return kOthers[Pick(std::size(kOthers))];
  }

  std::string SelectionSet(const NamedType* type, int depth) {
    std::string out = "{";
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) {
      out += " ";
      // Below depth 3, 0 to 11 gives an inline fragment and 12 to 19 a named spread. From depth 3
      // on the first range falls through to the spread, which then has the full 20 in 100. A clean
      // document takes a field wherever it may not spread.
      const int what = Pick(100);
      if (what < 12 && depth < 3) {
        static const char* kConds[] = {"Dog", "Cat", "Pet", "Being", "Human", "Intelligent", "Int", ""};
        std::string cond = kConds[Pick(std::size(kConds))];
        const NamedType* t = cond.empty() ? type : s_.FindType(cond);
        // A condition that is unknown, not composite, or can never apply to the parent is dropped
        // in a clean document. What remains is a fragment without a condition on the parent type,
        // which is valid.
        if (clean_ && (t == nullptr || !t->IsComposite() || !s_.DoTypesOverlap(t, type))) {
          cond.clear();
          t = type;
        }
        out += "..." + (cond.empty() ? std::string() : " on " + cond) + Directives(" @onInlineFragment") + " " +
               SelectionSet(t != nullptr && t->IsComposite() ? t : type, depth + 1);
        continue;
      }
      if (what < 20 && !clean_) {
        // Draws from F0 to F3 while at most two are defined, so F2 and F3 are never there.
        out += "...F" + std::to_string(Pick(4)) + Directives(" @onFragmentSpread");
        continue;
      }
      out += Field(type, depth);
    }
    return out + " }";
  }

  std::string Field(const NamedType* type, int depth) {
    std::string out;
    if (Chance(20)) {
      // So few aliases that different fields often share one; "name" can also clash with a field
      // selected without an alias.
      static const char* kAliases[] = {"a", "b", "name", "x"};
      out += std::string(kAliases[Pick(std::size(kAliases))]) + ": ";
    }
    // This comes before the field is picked, because a union has no fields and Pick needs at least
    // one. __typename is valid on every composite type, so a clean document uses it here.
    if (type->kind == TypeKind::Union || type->fields.empty() || Chance(6)) {
      static const char* kOdd[] = {"__typename", "nam", "unknown", "barks", "name"};
      out += clean_ ? "__typename" : kOdd[Pick(std::size(kOdd))];
      return out + Directives(" @onField");
    }
    // This is what ends the recursion in clean documents, since they always open a selection set
    // on a composite field further down.
    if (clean_ && depth >= 4) return out + "__typename";
    const FieldDef& f = type->fields[Pick(type->fields.size())];
    out += f.name;
    std::string args;
    for (const InputValue& a : f.arguments) {
      if (a.IsRequired() ? !Fault(15) : Chance(40)) args += a.name + ": " + Literal(a.type, 0) + ", ";
    }
    if (Fault(4)) args += "wrong: 1";
    // Empty parentheses would be a syntax error, so they are written only around something. The
    // trailing comma does no harm, as GraphQL ignores commas.
    if (!args.empty()) out += "(" + args + ")";
    out += Directives(" @onField");
    const NamedType* child = f.type.Named();
    if (child->IsComposite()) {
      // Past the depth limit, or as a fault, the selection set is left out, which is an error on a
      // composite field. Clean documents always write it.
      if ((depth < 4 && !Fault(5)) || clean_) out += " " + SelectionSet(child, depth + 1);
    } else if (Fault(3)) {
      // The opposite fault: a selection on a field that has nothing to select from.
      out += " { bogus }";
    }
    return out;
  }

  const Schema& s_;
  std::mt19937 rng_;
  std::vector<std::string> vars_;
  bool clean_ = false;
};

// Reduces the errors of one rule to texts such as "message @1:3". As a set they compare without
// regard to order or repeats, and the locations of each error keep their order.
std::set<std::string> ErrorSet(const std::vector<GraphQLError>& errors, const std::string& rule) {
  std::set<std::string> out;
  for (const GraphQLError& e : errors) {
    if (e.rule != rule) continue;
    std::string s = e.message;
    for (const SourceLocation& l : e.locations) s += " @" + std::to_string(l.line) + ":" + std::to_string(l.column);
    out.insert(s);
  }
  return out;
}

// The same for the answers of graphql-js, where a location is a pair of line and column. Both
// overloads must build exactly the same text, or every comparison would fail.
std::set<std::string> ErrorSet(const json& errors, const std::string& rule) {
  std::set<std::string> out;
  for (const json& e : errors) {
    if (e["rule"] != rule) continue;
    std::string s = e["message"].get<std::string>();
    for (const json& l : e["locations"]) s += " @" + std::to_string(l[0].get<int>()) + ":" + std::to_string(l[1].get<int>());
    out.insert(s);
  }
  return out;
}

TEST(ValidateDifferential, SameRulesFailAsInGraphqlJs) {
  const std::string sdl = testing::ReadTestFile("testdata/validation_schema.graphql");
  auto schema = BuildSchema(sdl);
  ASSERT_TRUE(schema) << schema.error().Message();

  std::vector<std::string> docs = SplitCases(testing::ReadTestFile("testdata/validation_queries.graphql"));
  // Documents from this index on are generated, or the introspection query added last; the
  // comparison of messages treats them differently.
  const size_t hand_written = docs.size();
  Generator gen(**schema, 20211026);
  // Every third document is clean, 134 of the 400, so the corpus has enough valid ones as well as
  // faulty ones.
  for (int i = 0; i < 400; ++i) docs.push_back(gen.Document(i % 3 == 0));
  std::vector<json> iq = testing::RunOracle({{{"cmd", "introspectionQuery"}}});
  ASSERT_EQ(iq.size(), 1u);
  docs.push_back(iq[0]["query"].get<std::string>());

  std::vector<json> requests;
  // The documents are sent as one batch, and answer i is taken to belong to document i. The size
  // check below has to hold before any indexing.
  for (const std::string& d : docs) requests.push_back({{"cmd", "validate"}, {"schema", sdl}, {"query", d}});
  std::vector<json> answers = testing::RunOracle(requests);
  ASSERT_EQ(answers.size(), docs.size());

  int valid = 0, invalid = 0, message_mismatches = 0;
  std::map<std::string, int> rule_hits;
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE("document #" + std::to_string(i) + ": " + docs[i]);
    auto doc = Parse(docs[i]);
    // When graphql-js cannot parse a document, our parser must fail too. Such documents have no
    // rules to compare and count neither as valid nor as invalid.
    if (answers[i].contains("syntaxError")) {
      EXPECT_FALSE(doc);
      continue;
    }
    if (answers[i].contains("threw")) continue;
    ASSERT_TRUE(doc) << doc.error().Message();
    std::vector<GraphQLError> errors = Validate(**schema, *doc);
    std::set<std::string> ours;
    for (const GraphQLError& e : errors) ours.insert(e.rule);
    std::set<std::string> theirs;
    for (const json& r : answers[i]["rules"]) theirs.insert(r.get<std::string>());
    // Compares only which rules failed. How often and where is compared rule by rule below.
    EXPECT_EQ(ours, theirs);
    if (theirs.empty()) {
      ++valid;
    } else {
      ++invalid;
    }
    for (const std::string& r : theirs) {
      // Counted before the overlapping-fields rule may be skipped, so its hits on generated
      // documents still count as coverage.
      ++rule_hits[r];
      // Messages and locations agree too.
      // On generated documents the overlapping-fields rule may report its
      // conflicts through other pairs of fields.
      if (i >= hand_written && r == "OverlappingFieldsCanBeMergedRule") continue;
      auto a = ErrorSet(errors, r);
      auto b = ErrorSet(answers[i]["errors"], r);
      if (a != b) ++message_mismatches;
      EXPECT_EQ(a, b) << "rule " << r;
    }
  }
  std::printf("validation corpus: %zu documents, %d valid, %d invalid; rule hits:", docs.size(), valid, invalid);
  for (const auto& [r, n] : rule_hits) std::printf(" %s=%d", r.c_str(), n);
  std::printf("\n");
  // These floors keep the test from passing on next to nothing, for instance if most documents
  // turned into syntax errors.
  EXPECT_GT(valid, 60);
  EXPECT_GT(invalid, 300);
  EXPECT_EQ(message_mismatches, 0);
  // Every rule is exercised by the corpus.
  for (const std::string& r : SpecifiedRuleNames()) EXPECT_GT(rule_hits[r], 0) << r;
}

// Each schema is built, printed and compared with the text from graphql-js, then built again from
// its own output to show that the print can be read back without loss.
TEST(SchemaDifferential, PrinterWritesWhatPrintSchemaWrites) {
  std::vector<std::string> sdls = SplitCases(testing::ReadTestFile("testdata/print_schemas.graphql"));
  sdls.push_back(testing::ReadTestFile("testdata/validation_schema.graphql"));
  std::vector<json> requests;
  for (const std::string& s : sdls) requests.push_back({{"cmd", "printSchema"}, {"sdl", s}});
  std::vector<json> answers = testing::RunOracle(requests);
  ASSERT_EQ(answers.size(), sdls.size());
  for (size_t i = 0; i < sdls.size(); ++i) {
    SCOPED_TRACE("schema #" + std::to_string(i) + ": " + sdls[i]);
    // A schema graphql-js could not print has no such key; the whole answer is then shown as the
    // reason.
    ASSERT_TRUE(answers[i].contains("printed")) << answers[i].dump();
    auto schema = BuildSchema(sdls[i]);
    ASSERT_TRUE(schema) << schema.error().Message();
    EXPECT_EQ(PrintSchema(**schema), answers[i]["printed"].get<std::string>());
    // Printing is a fixed point: the printed schema prints the same.
    auto again = BuildSchema(PrintSchema(**schema));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(PrintSchema(**again), PrintSchema(**schema));
  }
}

// Both sides must refuse each schema, and with the same set of messages. Locations are left out of
// the comparison.
TEST(SchemaDifferential, InvalidSchemasAreRefusedLikeGraphqlJs) {
  std::vector<std::string> sdls = SplitCases(testing::ReadTestFile("testdata/invalid_schemas.graphql"));
  std::vector<json> requests;
  for (const std::string& s : sdls) requests.push_back({{"cmd", "validateSchema"}, {"sdl", s}});
  std::vector<json> answers = testing::RunOracle(requests);
  ASSERT_EQ(answers.size(), sdls.size());
  for (size_t i = 0; i < sdls.size(); ++i) {
    SCOPED_TRACE("schema #" + std::to_string(i) + ": " + sdls[i]);
    auto schema = BuildSchema(sdls[i]);
    ASSERT_FALSE(schema) << "graphql-js: " << answers[i].dump();
    // BuildSchema puts its list of errors in the payload of the one it returns. Null means that it
    // failed for another reason, and there would be nothing to compare.
    const auto* ours = schema.error().As<std::vector<GraphQLError>>();
    ASSERT_NE(ours, nullptr);
    std::set<std::string> a, b;
    for (const GraphQLError& e : *ours) a.insert(e.message);
    if (answers[i].contains("buildError")) {
      // graphql-js throws the SDL errors joined by blank lines.
      std::string text = answers[i]["buildError"].get<std::string>();
      size_t pos = 0;
      // Splits at blank lines: "A\n\nB" gives "A", moves on to position 3 for "B", and then leaves
      // the loop with the position past the end.
      while (pos <= text.size()) {
        size_t end = text.find("\n\n", pos);
        if (end == std::string::npos) end = text.size();
        b.insert(text.substr(pos, end - pos));
        pos = end + 2;
      }
    } else {
      // An empty list here would mean that only our side refuses the schema.
      ASSERT_FALSE(answers[i]["errors"].empty()) << "graphql-js accepts it";
      for (const json& e : answers[i]["errors"]) b.insert(e["message"].get<std::string>());
    }
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace nw::graphql
