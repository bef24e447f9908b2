/*
 * Checks that enumeration values are read and written in their exact spelling, through the tables
 * looked up by name as well as through the typed calls. The table-driven tests go from FindEnum or
 * AllEnums to an index into Values, while the typed ones convert between JSON and the C++
 * constants. The last test reads the enumerations out of the schema text with a small line reader
 * and compares names, values and order with the program's tables, so a change to one side alone
 * fails here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/schema/enums.hpp"
#include "api/schema/schema.hpp"
#include "util/format.hpp"

using nlohmann::json;
namespace api = nw::apischema;

// The enumerations differ in their own spelling: Cancelled, CANCELED and Canceled are each valid
// in one of them and refused in another. A reader that ignored case or shared one list of names
// would fail some of these rows.
TEST(Enums, ReadExactNamesOnly) {
  struct Case {
    const char* enumeration;
    const char* value;
    bool valid;
  } cases[] = {
      {"PolicyStatusEnum", "Cancelled", true},
      {"PolicyStatusEnum", "cancelled", false},
      {"PolicyStatusEnum", "CANCELED", false},
      {"TaskStatusV2", "CANCELED", true},
      {"TaskStatusV2", "Cancelled", false},
      {"FirmwareDeployState", "Canceled", true},
      {"FirmwareDeployState", "CANCELED", false},
      {"DeviceSortBy", "name_ASC", true},
      {"DeviceSortBy", "name_asc", false},
      {"DeviceSortBy", "NAME_ASC", false},
      {"ApplicationDeployState", "PENDING", true},
      {"ApplicationDeployState", "Pending", false},
      {"Operation", "orl_admin", true},
      {"Operation", "ORL_ADMIN", false},
      {"WarrantyMonths", "FivePlus", true},
      {"DeviceStatus", "NO_CREDENTIALS", true},
      {"TaskStatus", " ONGOING", false},
      {"TaskStatus", "", false},
  };
  for (const auto& c : cases) {
    const api::EnumTable* e = api::FindEnum(c.enumeration);
    // Ends the test on an unknown name, because the pointer is dereferenced on the next line.
    ASSERT_NE(e, nullptr) << c.enumeration;
    EXPECT_EQ(api::IsValidEnumText(*e, c.value), c.valid) << c.enumeration << " " << c.value;
    auto r = api::UnmarshalEnumIndex(*e, json(c.value));
    EXPECT_EQ(r.has_value(), c.valid) << c.enumeration << " " << c.value;
    if (!c.valid) {
      // The value goes into the text unchanged, even when empty: "" for TaskStatus gives " is not
      // a valid TaskStatus" with its leading space.
      EXPECT_EQ(r.error().Message(), std::string(c.value) + " is not a valid " + c.enumeration);
    }
  }
}

TEST(Enums, ErrorTextsNameTheEnumerationAsDeclared) {
  auto op = api::UnmarshalGQL<api::filterLogicalOperator>(json("XOR"));
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Message(), "XOR is not a valid filterLogicalOperator");
  auto korvi = api::UnmarshalGQL<api::KorviEnum>(json("on"));
  ASSERT_FALSE(korvi);
  EXPECT_EQ(korvi.error().Message(), "on is not a valid KorviEnum");
  auto status = api::UnmarshalGQL<api::TaskStatus>(json("DONE"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "DONE is not a valid TaskStatus");
}

TEST(Enums, ValuesMustBeStrings) {
  // The numbers 0 and 1 would do as positions in a table and the array holds a valid name, yet
  // both kinds are refused before any name is looked up.
  for (const json& v : {json(1), json(0), json(nullptr), json(true), json::array({"ONGOING"})}) {
    auto r = api::UnmarshalGQL<api::TaskStatus>(v);
    ASSERT_FALSE(r) << v.dump();
    EXPECT_EQ(r.error().Message(), "enums must be strings") << v.dump();
  }
}

TEST(Enums, TypedValuesRoundTrip) {
  EXPECT_EQ(api::UnmarshalGQL<api::PolicyStatusEnum>(json("AppliedWithError")).value(),
            api::PolicyStatusEnum::AppliedWithError);
  EXPECT_EQ(api::UnmarshalGQL<api::DeviceSortBy>(json("uvroCount_DESC")).value(), api::DeviceSortBy::uvroCount_DESC);
  EXPECT_TRUE(api::IsValid<api::TaskStatusV2>("NOT_STARTED"));
  EXPECT_FALSE(api::IsValid<api::TaskStatusV2>("not_started"));
  // A deprecated value is written like any other.
  EXPECT_EQ(api::MarshalGQL(api::DeviceStatus::NO_CREDENTIALS), json("NO_CREDENTIALS"));
  EXPECT_EQ(api::MarshalGQL(api::Operation::orl_viewer), json("orl_viewer"));
  EXPECT_EQ(api::EnumName(api::SystemLogWhyEnum::SITE_REMOTE_ACCESS_DISABLED), "SITE_REMOTE_ACCESS_DISABLED");
  EXPECT_EQ(nw::Sprintf("%v %s", api::FirmwareDeployState::WaitForOnline, api::DeviceColumn::ip), "WaitForOnline ip");
  // Every value of every enumeration reads back as itself.
  for (const auto& e : api::AllEnums()) {
    for (size_t i = 0; i < e.Values.size(); ++i) {
      auto r = api::UnmarshalEnumIndex(e, json(std::string(e.Values[i])));
      ASSERT_TRUE(r) << e.Name << " " << e.Values[i];
      // Comparing the position also catches a name listed twice in one enumeration, since a text
      // reads back as one index and the other entry would not match.
      EXPECT_EQ(*r, i);
    }
  }
}

namespace {

// The enumerations of a schema document: name to values in order. Reads the
// document as written here (one value per line, descriptions as block
// strings), which is enough to compare it with the program's tables.
std::vector<std::pair<std::string, std::vector<std::string>>> EnumsOfDocument(std::string_view doc) {
  // Walks the text line by line with two flags, one for being inside an enum body and one for
  // being inside a block description. Names and values end at the first space, so a line such as
  // "OLD @deprecated" yields OLD.
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  bool in_enum = false;
  bool in_description = false;
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t end = doc.find('\n', pos);
    // A last line without a newline runs to the end of the text. pos then becomes size + 1, which
    // ends the loop.
    if (end == std::string_view::npos) end = doc.size();
    std::string_view line = doc.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.starts_with("\"\"\"")) {
      // Quotes that open and close on one line leave the flag alone, while a line holding only the
      // three quotes flips it. The closing quotes of a longer description must therefore begin
      // their line.
      if (!(line.size() > 6 && line.ends_with("\"\"\""))) in_description = !in_description;
      continue;
    }
    if (in_description || line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("enum ")) {
      std::string_view rest = line.substr(5);
      out.emplace_back(std::string(rest.substr(0, rest.find(' '))), std::vector<std::string>{});
      in_enum = true;
      continue;
    }
    // Fields of types and inputs look much like values, so lines outside an enum body are passed
    // over.
    if (!in_enum) continue;
    if (line.starts_with("}")) {
      in_enum = false;
      continue;
    }
    out.back().second.emplace_back(line.substr(0, line.find(' ')));
  }
  return out;
}

}  // namespace

TEST(Enums, MatchTheSchemaDocument) {
  auto doc = EnumsOfDocument(api::SchemaText());
  // The fixed number keeps the comparison from passing on an empty list, and has to change when
  // the schema gains or loses an enumeration.
  ASSERT_EQ(doc.size(), 35u);
  auto all = api::AllEnums();
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(all.size(), doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ(all[i].Name, doc[i].first);
    std::vector<std::string> values(all[i].Values.begin(), all[i].Values.end());
    EXPECT_EQ(values, doc[i].second) << doc[i].first;
  }
  // The lookup by name heeds case too, so the lower-case form finds nothing.
  EXPECT_EQ(api::FindEnum("filterlogicaloperator"), nullptr);
  ASSERT_NE(api::FindEnum("filterLogicalOperator"), nullptr);
}
