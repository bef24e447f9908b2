// Throughput of the GraphQL engine, printed as "<case> <document> <ops per
// second>" lines for run.sh to set beside graphql-js's figures.
//
//   bench_graphql --schema schema.graphql name=query.graphql ...
//     cases "parse", "validate" (of a parsed document), "parse_validate"
//   bench_graphql --exec --schema bench_schema.graphql name=query.graphql
//     cases "execute" (parsed and validated once) and "cold" (parse,
//     validate and execute), over the data of bench_data.hpp

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "graphql/execution.hpp"
#include "graphql/parser.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/validation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Operations per second: the best of five rounds of about 0.2 s each, after
// a warm-up round.
double Rate(const std::function<void()>& op) {
  auto round = [&] {
    size_t n = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      for (int i = 0; i < 16; ++i) op();
      n += 16;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(200));
    return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
  };
  round();
  double best = 0;
  for (int r = 0; r < 5; ++r) best = std::max(best, round());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string schema_path;
  bool exec = false;
  std::vector<std::pair<std::string, std::string>> docs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exec") == 0) {
      exec = true;
    } else if (std::strcmp(argv[i], "--schema") == 0 && i + 1 < argc) {
      schema_path = argv[++i];
    } else if (const char* eq = std::strchr(argv[i], '=')) {
      docs.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])), Read(eq + 1));
    }
  }
  auto schema = nw::graphql::BuildSchema(Read(schema_path));
  if (!schema) {
    std::fprintf(stderr, "schema: %s\n", schema.error().Message().c_str());
    return 1;
  }
  for (const auto& [name, text] : docs) {
    auto doc = nw::graphql::Parse(text);
    if (!doc) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), doc.error().Message().c_str());
      return 1;
    }
    if (!nw::graphql::Validate(**schema, *doc).empty()) {
      std::fprintf(stderr, "%s: not valid\n", name.c_str());
      return 1;
    }
    const auto& s = **schema;
    if (exec) {
      auto ex = nw::graphql::Executor::Make(*schema, nw::graphql::Resolvers{});
      const nw::graphql::Value data = nw::graphql::bench::Data();
      nw::graphql::ExecuteParams p;
      p.document = &*doc;
      p.root_value = data;
      size_t bytes = 0;
      std::printf("execute %s %.0f\n", name.c_str(), Rate([&] { bytes += (*ex)->Execute(p).ToJSON().size(); }));
      std::printf("cold %s %.0f\n", name.c_str(), Rate([&] {
                    auto d = nw::graphql::Parse(text);
                    if (!nw::graphql::Validate(s, *d).empty()) return;
                    nw::graphql::ExecuteParams q;
                    q.document = &*d;
                    q.root_value = data;
                    bytes += (*ex)->Execute(q).ToJSON().size();
                  }));
      std::fflush(stdout);
      continue;
    }
    std::printf("parse %s %.0f\n", name.c_str(), Rate([&] { (void)nw::graphql::Parse(text); }));
    std::printf("validate %s %.0f\n", name.c_str(), Rate([&] { (void)nw::graphql::Validate(s, *doc); }));
    std::printf("parse_validate %s %.0f\n", name.c_str(), Rate([&] {
                  auto d = nw::graphql::Parse(text);
                  (void)nw::graphql::Validate(s, *d);
                }));
    std::fflush(stdout);
  }
  return 0;
}
