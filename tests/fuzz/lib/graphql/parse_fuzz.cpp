// The GraphQL parser and the JSON reader on arbitrary bytes: every input is
// either a document or a syntax error with a location, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graphql/json.hpp"
#include "graphql/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = nw::graphql::Parse(text);
  if (!doc) {
    const auto* e = doc.error().As<nw::graphql::GraphQLError>();
    if (e == nullptr || e->locations.size() != 1 || e->locations[0].line == 0) std::abort();
  }
  auto json = nw::graphql::ParseJSON(text);
  if (json) {
    // What was read writes back to JSON that reads back to the same text.
    // (Not the same value: a number beyond a double reads as an infinity,
    // which JSON writes as null, as JavaScript does.)
    std::string once = nw::graphql::ToJSON(*json);
    auto again = nw::graphql::ParseJSON(once);
    if (!again || nw::graphql::ToJSON(*again) != once) std::abort();
  }
  return 0;
}
