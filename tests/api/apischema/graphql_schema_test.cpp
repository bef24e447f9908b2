// The embedded schema on the GraphQL engine: the build at start, and the
// codecs' texts and forms as clients see them through requests (variables and
// literals), not only through the codecs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/schema/graphql_schema.hpp"
#include "api/schema/schema.hpp"
#include "graphql/json.hpp"
#include "graphql/parser.hpp"
#include "graphql/printer.hpp"
#include "graphql/validation.hpp"
#include "lib/graphql/oracle.hpp"

using nlohmann::json;
namespace api = nw::apischema;
namespace gql = nw::graphql;

namespace {

// The embedded schema with resolvers that keep the arguments they were given
// and answer what the test puts in `answer`.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_ = api::MustBuildSchema();
    gql::Resolvers r;
    // Only the root fields wired here and on the next line record their arguments. A test that
    // needs another field, such as policies, builds its own executor.
    for (const char* field : {"tasks", "devices", "taskGroup"}) r.Field("Query", field, Keep());
    r.Field("Mutation", "updatePolicyV2", Keep());
    auto ex = gql::Executor::Make(schema_, std::move(r), api::ExecutionDefaults());
    ASSERT_TRUE(ex) << ex.error().Message();
    executor_ = *ex;
  }

  // The resolver holds a pointer to the fixture and reads answer_ when it is called, so a test may
  // change the answer between requests without building a new executor. A further call replaces
  // the arguments kept from the one before.
  gql::Resolver Keep() {
    return [this](gql::ResolveContext& c) -> nw::Result<gql::Value> {
      args_ = json(gql::ToNlohmann(c.args()));
      return answer_;
    };
  }

  struct Answer {
    json data;  // null when the request was refused
    std::vector<std::string> errors;
  };

  // Parses, validates and runs a request as the API's endpoint does.
  Answer Run(const std::string& query, const json& variables = json::object()) {
    // Cleared first, so that null after Run means that no recording resolver was called, and the
    // arguments of an earlier request cannot be taken for those of this one.
    args_ = nullptr;
    Answer a;
    auto doc = gql::Parse(query);
    if (!doc) {
      a.errors.push_back(doc.error().Message());
      return a;
    }
    // Collects every validation error, then stops before execution if there was one. A literal
    // that its codec refuses ends here, while a refused variable value shows up only in Execute
    // below.
    for (const gql::GraphQLError& e : gql::Validate(*schema_, *doc)) a.errors.push_back(e.message);
    if (!a.errors.empty()) return a;
    gql::ExecuteParams p;
    // The parameters only point at the document, so doc has to live until Execute has returned.
    p.document = &*doc;
    p.raw_query = query;
    p.variables = gql::FromNlohmann(variables);
    gql::ExecutionResult r = executor_->Execute(p);
    for (const gql::GraphQLError& e : r.errors) a.errors.push_back(e.message);
    // Without data the member keeps its default, null. Data that is itself the JSON null looks the
    // same, so tests tell the cases apart by the errors.
    if (r.has_data()) a.data = json::parse(r.data);
    return a;
  }

  std::shared_ptr<const gql::Schema> schema_;
  std::shared_ptr<const gql::Executor> executor_;
  // An empty object is enough for requests that select only __typename, which the engine answers
  // from the schema.
  gql::Value answer_ = gql::Value::MakeObject();
  json args_;
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // Changes the first occurrence only. A text that does not occur makes replace throw
  // std::out_of_range, so a case whose anchor has gone from the document fails instead of testing
  // an unchanged copy.
  return s.replace(s.find(from), from.size(), to);
}

// The engine's framing of a refused variable value around the codec's text.
std::string VariableError(const json& value, const std::string& type, const std::string& text) {
  return "Variable \"$v\" got invalid value " + gql::Inspect(gql::FromNlohmann(value)) + "; Expected type \"" + type +
         "\". " + text;
}

// ... and of a refused literal.
std::string LiteralError(const std::string& literal, const std::string& type, const std::string& text) {
  return "Expected value of type \"" + type + "\", found " + literal + "; " + text;
}

TEST(Schema, BuildsTheEmbeddedDocument) {
  auto schema = api::MustBuildSchema();
  ASSERT_NE(schema, nullptr);
  // The three totals are fixed on purpose and have to be changed together with the root fields of
  // the document.
  EXPECT_EQ(schema->query_type()->fields.size(), 12u);
  EXPECT_EQ(schema->mutation_type()->fields.size(), 35u);
  EXPECT_EQ(schema->subscription_type()->fields.size(), 1u);
  // The directive's operations went through the Operation codec while the
  // document was built: the hook that checks them reads them as values.
  const gql::FieldDef* site = schema->query_type()->FindField("site");
  ASSERT_NE(site, nullptr);
  const gql::AppliedDirective* perms = site->FindDirective("permissions");
  ASSERT_NE(perms, nullptr);
  EXPECT_EQ(gql::ToJSON(*perms->Argument("operations")), R"(["orl_admin","orl_viewer"])");
  EXPECT_TRUE(perms->Argument("operations")->AsList()[0].IsEnum());
}

TEST(Schema, RefusesDocumentsThatDoNotBuild) {
  const std::string doc(api::SchemaText());
  // Each document is the embedded one with a single edit, so the wanted text can only come from
  // that edit. The added VGA is still correct GraphQL: it is refused because the program's table
  // for SnapshotFormat does not have it.
  struct Case {
    std::string name, document, want;
  } cases[] = {
      {"syntax", Replace(doc, "type Query {", "type Query {{"), "Syntax Error"},
      {"unknown type", Replace(doc, "start: DayTime!", "start: DayTme!"), "Unknown type \"DayTme\""},
      {"directive value", Replace(doc, "operations: [orl_admin])", "operations: [orl_root])"),
       "Argument \"operations\" has invalid value [orl_root]."},
      {"enum values differ", Replace(doc, "  CIF4\n", "  CIF4\n  VGA\n"),
       "enumeration SnapshotFormat of the schema differs from the program's values"},
  };
  for (const auto& c : cases) {
    auto r = api::BuildSchema(c.document);
    ASSERT_FALSE(r) << c.name;
    // The prefix is the same for every kind of failure, and the cause is looked for separately, so
    // the exact framing between the two is left open.
    EXPECT_NE(r.error().Message().find("failed to build the API schema: "), std::string::npos) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

TEST_F(Engine, DayTimeThroughRequests) {
  // The variable's value and the same text as a literal of the document.
  const std::string mutation =
      "mutation($v: DayTime!) { updatePolicyV2(input: {id: \"p\", intervalSchedule: {start: $v, end: \"00:00\"}}) { "
      "__typename } }";
  const std::string form = "DayTime must be on the form HH:MM";
  // The rows mark the limits: 24:00 is accepted but 24:01 is not, and 12:60 is one minute too
  // many. Missing zeros and a plus sign are accepted and written out again in two digits, so 7:5
  // and +7:05 both become 07:05.
  struct Case {
    json value;
    std::string want;  // the coerced value, or the codec's refusal
    bool ok;
  } cases[] = {
      {"24:00", "24:00", true},
      {"7:5", "07:05", true},
      {"00:00", "00:00", true},
      {"+7:05", "07:05", true},
      {"24:01", form, false},
      {"25:00", form, false},
      {"12:60", form, false},
      {"-1:30", form, false},
      {"12", form, false},
      {"12:00:00", form, false},
      {"", form, false},
      {"7 :05", form, false},
      {1200, "DayTime must be a string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Answer var = Run(mutation, {{"v", c.value}});
    // A string has to be written with its quotes in the document, so 7:5 becomes "7:5", while the
    // number 1200 is placed there as it is.
    const std::string literal = c.value.is_string() ? gql::PrintString(c.value.get<std::string>()) : c.value.dump();
    // The inner call must remove the declaration first. Replace changes the first occurrence only,
    // and with the declaration still there that would be the $v inside it and not the one at
    // start.
    Answer lit = Run(Replace(Replace(mutation, "($v: DayTime!)", ""), "$v", literal));
    if (c.ok) {
      EXPECT_EQ(var.errors, std::vector<std::string>{});
      EXPECT_EQ(var.data, json::parse(R"({"updatePolicyV2":{"__typename":"UpdatePolicyPayloadV2"}})"));
      EXPECT_EQ(args_["input"]["intervalSchedule"], json({{"start", c.want}, {"end", "00:00"}}));
      EXPECT_EQ(lit.errors, std::vector<std::string>{});
      EXPECT_EQ(args_["input"]["intervalSchedule"]["start"], c.want);
    } else {
      // The refusal names the value's place in the input; the field never runs.
      std::string at = VariableError(c.value, "DayTime", c.want);
      EXPECT_EQ(var.errors, std::vector<std::string>{at});
      EXPECT_TRUE(var.data.is_null());
      // The literal's framing gives the type of its position with the exclamation mark, DayTime!,
      // where the variable's framing above gives plain DayTime.
      EXPECT_EQ(lit.errors, std::vector<std::string>{LiteralError(literal, "DayTime!", c.want)});
      EXPECT_TRUE(args_.is_null());
    }
  }
  // A bare name in the document is no string.
  Answer name = Run(Replace(Replace(mutation, "($v: DayTime!)", ""), "$v", "noon"));
  EXPECT_EQ(name.errors, std::vector<std::string>{LiteralError("noon", "DayTime!", "DayTime must be a string")});
}

TEST_F(Engine, DayTimeResultsAreWrittenInTwoDigits) {
  // Query.policies has no resolver in SetUp, so this test makes a second executor on the same
  // schema and puts it in place before calling Run.
  gql::Resolvers r;
  r.Field("Query", "policies", [](gql::ResolveContext&) -> nw::Result<gql::Value> {
    return gql::FromNlohmann(json::parse(R"([{"intervalSchedule": {"start": "7:5", "end": "24:00"}},
                                             {"intervalSchedule": {"start": "7:65", "end": "24:00"}}])"));
  });
  auto ex = gql::Executor::Make(schema_, std::move(r), api::ExecutionDefaults());
  ASSERT_TRUE(ex);
  executor_ = *ex;
  Answer a = Run("{ policies { intervalSchedule { start end } } }");
  // A value the codec refuses fails its field; the non-null error travels up
  // to the nullable schedule.
  EXPECT_EQ(a.data, json::parse(R"({"policies":[{"intervalSchedule":{"start":"07:05","end":"24:00"}},
                                                {"intervalSchedule":null}]})"));
  // The only message comes from 7:65. The first policy's schedule is written in full, so a bad
  // value in one list entry does not touch its neighbour.
  EXPECT_EQ(a.errors, std::vector<std::string>{"DayTime must be on the form HH:MM"});
}

TEST_F(Engine, EnumerationCasingThroughRequests) {
  // The pointer leads to the value inside the recorded arguments, and an empty refusal marks a
  // value that must arrive there unchanged. The type also has to be that of the input position,
  // because the literal's refusal is compared with it.
  struct Case {
    std::string type;  // as the variable is declared
    std::string query, pointer;
    json value;
    std::string refusal;  // empty: accepted as written
  } cases[] = {
      {"TaskStatus", "tasks(input: {status: $v})", "/input/status", "ONGOING", ""},
      {"TaskStatus", "tasks(input: {status: $v})", "/input/status", "ongoing", "ongoing is not a valid TaskStatus"},
      {"TaskStatus", "tasks(input: {status: $v})", "/input/status", "Ongoing", "Ongoing is not a valid TaskStatus"},
      {"TaskStatus", "tasks(input: {status: $v})", "/input/status", " ONGOING", " ONGOING is not a valid TaskStatus"},
      {"TaskStatus", "tasks(input: {status: $v})", "/input/status", 1, "enums must be strings"},
      {"TaskStatus", "tasks(input: {status: $v})", "/input/status", true, "enums must be strings"},
      {"TasksSortBy", "tasks(input: {sortBy: $v})", "/input/sortBy", "TIME_DESC", ""},
      {"TasksSortBy", "tasks(input: {sortBy: $v})", "/input/sortBy", "time_desc", "time_desc is not a valid TasksSortBy"},
      {"DeviceSortBy", "devices(input: {sortBy: $v})", "/input/sortBy", "name_ASC", ""},
      {"DeviceSortBy", "devices(input: {sortBy: $v})", "/input/sortBy", "uvroCount_DESC", ""},
      {"DeviceSortBy", "devices(input: {sortBy: $v})", "/input/sortBy", "name_asc", "name_asc is not a valid DeviceSortBy"},
      {"DeviceSortBy", "devices(input: {sortBy: $v})", "/input/sortBy", "NAME_ASC", "NAME_ASC is not a valid DeviceSortBy"},
      {"filterLogicalOperator", "devices(input: {selectionPartOfSite: {filter: {logicalOperator: $v}}})",
       "/input/selectionPartOfSite/filter/logicalOperator", "AND", ""},
      {"filterLogicalOperator", "devices(input: {selectionPartOfSite: {filter: {logicalOperator: $v}}})",
       "/input/selectionPartOfSite/filter/logicalOperator", "and", "and is not a valid filterLogicalOperator"},
      {"DeviceProperty!", "devices(input: {selectionPartOfSite: {filter: {propertyFilters: [{property: $v, comparand: \"x\"}]}}})",
       "/input/selectionPartOfSite/filter/propertyFilters/0/property", "isRootPasswordNotSet", ""},
      {"DeviceProperty!", "devices(input: {selectionPartOfSite: {filter: {propertyFilters: [{property: $v, comparand: \"x\"}]}}})",
       "/input/selectionPartOfSite/filter/propertyFilters/0/property", "IP", "IP is not a valid DeviceProperty"},
      {"KorviEnum", "updatePolicyV2(input: {id: \"p\", settings: {korviV2: $v}})", "/input/settings/korviV2", "SARPLET", ""},
      {"KorviEnum", "updatePolicyV2(input: {id: \"p\", settings: {korviV2: $v}})", "/input/settings/korviV2", "on",
       "on is not a valid KorviEnum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value.dump());
    // The field name decides the kind of operation: of the fields used here only updatePolicyV2
    // belongs to Mutation.
    const std::string op = c.query.starts_with("update") ? "mutation" : "query";
    // Closes the brace that the callers open. With TaskStatus the whole request reads query($v:
    // TaskStatus) { tasks(input: {status: $v}) { __typename } }.
    const std::string body = c.query + " { __typename } }";
    Answer var = Run(op + "($v: " + c.type + ") { " + body, {{"v", c.value}});
    // Enumeration literals are bare names, so a string goes in without quotes, unlike in the
    // DayTime test.
    const std::string literal = c.value.is_string() ? c.value.get<std::string>() : c.value.dump();
    // A leading space has no literal form, since blanks between tokens are ignored: " ONGOING"
    // would be read as the valid ONGOING.
    const bool name = c.value.is_string() && !literal.empty() && literal[0] != ' ';
    if (c.refusal.empty()) {
      EXPECT_EQ(var.errors, std::vector<std::string>{});
      // Has to be checked before the literal is run, because Run replaces args_.
      EXPECT_EQ(args_.at(json::json_pointer(c.pointer)), c.value);
      // The body holds $v once and no declaration, so a single Replace is enough here.
      Answer lit = Run(op + " { " + Replace(body, "$v", literal));
      EXPECT_EQ(lit.errors, std::vector<std::string>{});
      EXPECT_EQ(args_.at(json::json_pointer(c.pointer)), c.value);
      continue;
    }
    // Every enumeration's refusal names it as the schema spells it.
    const std::string named = c.type.ends_with("!") ? c.type.substr(0, c.type.size() - 1) : c.type;
    EXPECT_EQ(var.errors, std::vector<std::string>{VariableError(c.value, named, c.refusal)});
    EXPECT_TRUE(var.data.is_null());
    EXPECT_TRUE(args_.is_null());
    // Only strings that are no bare name are left out. The values 1 and true go on, because both
    // can be written as literals.
    if (!name && c.value.is_string()) continue;  // no literal form
    Answer lit = Run(op + " { " + Replace(body, "$v", literal));
    // Here the exclamation mark stays: IP is refused for DeviceProperty! as a literal and for
    // DeviceProperty as a variable.
    EXPECT_EQ(lit.errors, std::vector<std::string>{LiteralError(literal, c.type, c.refusal)});
    EXPECT_TRUE(args_.is_null());
  }
  // In a document a value is a bare name: the quoted text is no value.
  Answer quoted = Run("{ tasks(input: {status: \"ONGOING\"}) { __typename } }");
  // The codec's text includes the quote marks, since it repeats the literal as it stands in the
  // document. The refusal of a variable's string gives the value bare.
  EXPECT_EQ(quoted.errors, std::vector<std::string>{LiteralError("\"ONGOING\"", "TaskStatus",
                                                                 "\"ONGOING\" is not a valid TaskStatus")});
  // Lists of values are read value by value.
  Answer list = Run("{ devices(input: {selectionPartOfSite: {filter: {filterOn: [ip, IP]}}}) { __typename } }");
  // The error points at the one bad entry and not at the list, names the type of an entry, and
  // leaves the valid ip unmentioned.
  EXPECT_EQ(list.errors, std::vector<std::string>{LiteralError("IP", "DeviceColumn!", "IP is not a valid DeviceColumn")});
}

TEST_F(Engine, EnumerationResultsKeepTheirSpelling) {
  const std::string query = "{ taskGroup(input: {groupID: \"g\"}) { status { status } } }";
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"CANCELED", true}, {"NOT_STARTED", true}, {"Canceled", false}, {"Cancelled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Builds {"status": [{"status": "CANCELED"}]} for the first row, which is the shape of the
    // query's selection below taskGroup.
    answer_ = gql::FromNlohmann(json{{"status", json::array({{{"status", c.value}}})}});
    Answer a = Run(query);
    if (c.ok) {
      EXPECT_EQ(a.errors, std::vector<std::string>{});
      EXPECT_EQ(a.data["taskGroup"]["status"][0]["status"], c.value);
    } else {
      // On the way out the wording is the engine's own, not the codec's "is not a valid" used for
      // input.
      EXPECT_EQ(a.errors, std::vector<std::string>{"Enum \"TaskStatusV2\" cannot represent value: \"" +
                                                   std::string(c.value) + "\""});
      // The null does not stay at the refused entry but spreads through the list up to taskGroup,
      // which may be null.
      EXPECT_EQ(a.data, json::parse(R"({"taskGroup":null})"));
    }
  }
  // The text now comes from the typed constant, which shows that what ToValue yields is accepted
  // as a result.
  answer_ = gql::FromNlohmann(json{{"status", json::array({{{"status", api::ToValue(api::TaskStatusV2::DONE).Text()}}})}});
  EXPECT_EQ(Run(query).data["taskGroup"]["status"][0]["status"], "DONE");
}

TEST_F(Engine, ZeroTimeOnANonNullFieldIsTheNonNullError) {
  const std::string query = "{ tasks(input: {}) { tasks { statusChangedTime } totalCount } }";
  // Puts the given value into an otherwise complete payload and runs the query, so the three
  // outcomes below differ through statusChangedTime alone.
  auto with_time = [&](const gql::Value& t) {
    gql::Value task = gql::Value::MakeObject();
    task.Set("statusChangedTime", t);
    gql::Value payload = gql::Value::MakeObject();
    payload.Set("tasks", gql::Value::MakeList({task}));
    payload.Set("totalCount", 1);
    answer_ = payload;
    return Run(query);
  };
  Answer set = with_time(api::ToValue(api::Time{*nw::ParseRFC3339("2024-05-31T12:00:01.5+02:00")}));
  EXPECT_EQ(set.errors, std::vector<std::string>{});
  // The offset is taken off, so 12:00:01.5 at +02:00 becomes 10:00:01.5 in UTC.
  EXPECT_EQ(set.data["tasks"]["tasks"][0]["statusChangedTime"], "2024-05-31T10:00:01.5Z");
  // tasks is non-null all the way up: the whole data is null.
  Answer zero = with_time(api::ToValue(api::Time{}));
  EXPECT_EQ(zero.errors, std::vector<std::string>{std::string(api::kNonNullMessage)});
  EXPECT_TRUE(zero.data.is_null());
  // A plain string instead of a Time value gets the codec's own message, which sets a wrong value
  // apart from the zero time above.
  Answer bad = with_time(gql::Value("yesterday"));
  EXPECT_EQ(bad.errors, std::vector<std::string>{"Time cannot represent value: \"yesterday\""});
}

// The schema our engine serves, read back by graphql-js from our
// introspection answer and printed, is the schema graphql-js builds from the
// document; our own printer writes the same text.
TEST(Schema, IntrospectionMatchesGraphqlJs) {
  auto schema = api::MustBuildSchema();
  // No resolvers are needed, because the engine answers introspection from the schema itself.
  auto ex = gql::Executor::Make(schema, gql::Resolvers{}, api::ExecutionDefaults());
  ASSERT_TRUE(ex);
  // The oracle is asked twice: first for the text of the introspection query, then to compare our
  // answer with the document. The options add the optional parts of introspection, so these are
  // compared as well.
  std::vector<json> iq = gql::testing::RunOracle(
      {{{"cmd", "introspectionQuery"},
        {"options",
         {{"specifiedByUrl", true}, {"directiveIsRepeatable", true}, {"schemaDescription", true}, {"inputValueDeprecation", true}}}}});
  ASSERT_EQ(iq.size(), 1u);
  const std::string query = iq[0]["query"].get<std::string>();
  auto doc = gql::Parse(query);
  ASSERT_TRUE(doc);
  // Checked before running, so a query that our validation refuses is not mistaken for a fault in
  // the answer.
  ASSERT_TRUE(gql::Validate(*schema, *doc).empty());
  gql::ExecuteParams p;
  p.document = &*doc;
  gql::ExecutionResult r = (*ex)->Execute(p);
  ASSERT_TRUE(r.errors.empty()) << r.ToJSON();
  std::vector<json> answers = gql::testing::RunOracle(
      {{{"cmd", "clientSchema"}, {"sdl", std::string(api::SchemaText())}, {"introspection", json::parse(r.data)}}});
  ASSERT_EQ(answers.size(), 1u);
  const json& a = answers[0];
  EXPECT_EQ(a["printed"], a["expected"]);
  // Uses the same expected text as the line above, so our introspection and our printer are both
  // measured against graphql-js and not against each other.
  EXPECT_EQ(gql::PrintSchema(*schema), a["expected"].get<std::string>());
  // graphql-js knows two additions of later drafts (@oneOf, and @deprecated
  // on directive definitions) that this engine, written to the October 2021
  // edition, has not.
  json breaking = json::array();
  for (const json& b : a["breaking"]) {
    // Matches the two descriptions in full, so any other breaking change still reaches the
    // comparison.
    const std::string d = b["description"].get<std::string>();
    if (d != "oneOf was removed." && d != "DIRECTIVE_DEFINITION was removed from deprecated.") breaking.push_back(b);
  }
  // Comparing with an empty array, rather than checking the size, makes a failure print the
  // changes that were found.
  EXPECT_EQ(breaking, json::array());
  EXPECT_EQ(a["dangerous"], json::array());
}

}  // namespace
