#include "graphql/error.hpp"

#include "graphql/json.hpp"

namespace nw::graphql {

const Error ErrGraphQL = Error::Sentinel("graphql error");

Error ToError(GraphQLError e) {
  std::string msg = e.message;
  std::vector<Error> causes{ErrGraphQL};
  if (e.cause) causes.push_back(*e.cause);
  return Error::WithPayload(std::move(msg), std::move(e), std::move(causes));
}

std::string ErrorJSON(const GraphQLError& e) {
  std::string out = "{\"message\":";
  AppendJSONString(out, e.message);
  if (!e.locations.empty()) {
    out += ",\"locations\":[";
    for (size_t i = 0; i < e.locations.size(); ++i) {
      if (i) out += ',';
      out += "{\"line\":" + std::to_string(e.locations[i].line) + ",\"column\":" + std::to_string(e.locations[i].column) +
             "}";
    }
    out += ']';
  }
  if (!e.path.empty()) {
    out += ",\"path\":[";
    for (size_t i = 0; i < e.path.size(); ++i) {
      if (i) out += ',';
      if (const auto* s = std::get_if<std::string>(&e.path[i])) {
        AppendJSONString(out, *s);
      } else {
        out += std::to_string(std::get<int64_t>(e.path[i]));
      }
    }
    out += ']';
  }
  if (e.extensions.IsObject()) {
    out += ",\"extensions\":";
    AppendJSON(out, e.extensions);
  }
  out += '}';
  return out;
}

std::string ErrorText(const GraphQLError& e) {
  std::string out = e.message;
  for (const SourceLocation& l : e.locations) out += " (" + std::to_string(l.line) + ":" + std::to_string(l.column) + ")";
  return out;
}

}  // namespace nw::graphql
