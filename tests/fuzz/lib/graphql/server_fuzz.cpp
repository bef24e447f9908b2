// The HTTP side of the GraphQL server runtime on arbitrary bytes: as a JSON
// body, as a multipart upload body and as a GET query string. Every input
// gets an answer with a status; none crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "graphql/schema_builder.hpp"
#include "graphql/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nw::graphql::Server* server = [] {
    auto schema = *nw::graphql::BuildSchema(
        "scalar Upload type Query { a(x: Int, s: [String]): Int b: String } type Mutation { up(f: Upload!, g: [Upload]): String }");
    return new nw::graphql::Server(*nw::graphql::Executor::Make(schema, nw::graphql::Resolvers{}));
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nw::graphql::RequestContext values;
  const auto ctx = nw::Context::Background();
  for (int kind = 0; kind < 3; ++kind) {
    nw::graphql::HTTPRequest r;
    r.method = kind == 2 ? "GET" : "POST";
    if (kind == 0) r.headers.emplace_back("Content-Type", "application/json");
    if (kind == 1) r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=X");
    if (kind == 2) {
      r.query = text;
    } else {
      r.body = text;
    }
    auto resp = server->ServeHTTP(r, values, ctx);
    if (resp.status < 200 || resp.status > 599) std::abort();
  }
  return 0;
}
