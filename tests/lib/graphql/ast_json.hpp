#pragma once
// Our syntax tree in the plain JSON shape that js/oracle.mjs makes of
// graphql-js's, for the differential parser test.

#include <nlohmann/json.hpp>

#include "graphql/ast.hpp"

namespace nw::graphql::testing {

nlohmann::json AstJSON(const Document& doc);

}  // namespace nw::graphql::testing
