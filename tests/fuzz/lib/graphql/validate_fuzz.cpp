// Validation of arbitrary documents against a schema with every kind of
// type, execution of those that pass over a small data set, and schema
// building from arbitrary SDL: errors, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graphql/execution.hpp"
#include "graphql/json.hpp"
#include "graphql/parser.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/validation.hpp"

namespace {
// Parses each input once and uses the document in two ways: as a query, validated against this
// schema and executed only if no errors come back, and as SDL for building a schema of its own.
// Schema, executor and root data are made on the first input and shared by later ones.
const char* kSchema = R"(
  interface Being { name(surname: Boolean): String }
  interface Pet implements Being { name(surname: Boolean): String }
  enum Command { SIT HEEL }
  scalar Custom
  type Dog implements Being & Pet { name(surname: Boolean): String barks: Boolean knows(c: Command): Boolean
    mother: Dog friends(first: Int = 10, filter: Filter): [Dog!]! }
  type Cat implements Being & Pet { name(surname: Boolean): String meows: Boolean }
  union CatOrDog = Cat | Dog
  input Filter { name: String! tags: [String] nested: Filter c: Custom cmd: Command = SIT }
  type Query { dog: Dog pet: Pet catOrDog: CatOrDog search(f: Filter!, ids: [ID!]): [Being] }
  type Mutation { rename(name: String!): Dog }
  type Subscription { barked: Dog }
  directive @flag(on: Boolean = true) repeatable on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT | QUERY
)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The result is dereferenced unchecked, so an edit to kSchema must keep it buildable.
  static const auto schema = *nw::graphql::BuildSchema(kSchema);
  static const auto executor = *nw::graphql::Executor::Make(schema, nw::graphql::Resolvers{});
  // Several values do not fit their declared types: "meows" is 1 for a Boolean, "friends" holds a
  // null though its type is [Dog!]!, and "search" has an unknown "__typename" and an entry with
  // none.
  static const nw::graphql::Value root = *nw::graphql::ParseJSON(R"({
    "dog": {"__typename": "Dog", "name": "Rex", "barks": true, "mother": {"name": null}, "friends": [{"name": "A"}, null]},
    "pet": {"__typename": "Cat", "name": "Tom", "meows": 1},
    "catOrDog": {"__typename": "Dog", "name": 5},
    "search": [{"__typename": "Cat"}, {"__typename": "Nope"}, {"name": "x"}]
  })");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = nw::graphql::Parse(text);
  if (!doc) return 0;
  auto errors = nw::graphql::Validate(*schema, *doc);
  for (const auto& e : errors) {
    if (e.message.empty()) std::abort();
  }
  if (errors.empty()) {
    nw::graphql::ExecuteParams p;
    // Only a pointer is stored, so doc must outlive the Execute call.
    p.document = &*doc;
    p.root_value = root;
    auto r = executor->Execute(p);
    if (r.has_data() && !nw::graphql::ParseJSON(r.data)) std::abort();  // the response is valid JSON
  }
  // Documents that failed validation get here too, since errors skip only the execution.
  auto built = nw::graphql::BuildSchema(*doc);
  (void)built;
  return 0;
}
