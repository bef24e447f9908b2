/*
 * Hands a batch of JSON requests to a node script through a temporary file and reads the answers
 * back from its standard output. Problems are recorded as test failures, and a batch without a
 * usable answer comes back as an empty list, so callers compare sizes before they index.
 */
#include "lib/graphql/oracle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nw::graphql::testing {

std::string TestDataPath(const std::string& name) { return std::string(NW_SOURCE_DIR) + "/tests/lib/graphql/" + name; }

std::string ReadTestFile(const std::string& name) {
  std::ifstream in(TestDataPath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<nlohmann::json> RunOracle(const std::vector<nlohmann::json>& requests) {
  const std::string modules = std::string(NW_SOURCE_DIR) + "/tests/node_modules/graphql";
  if (!std::filesystem::exists(modules)) {
    ADD_FAILURE() << "npm package graphql is missing: run scripts/install-deps";
    return {};
  }
  // mkstemp writes the final name over the X's, so this must be a writable array.
  char in_path[] = "/tmp/nw-graphql-oracle-in-XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  // Without the replace handler, dump throws on a string that is not valid UTF-8.
  const std::string body = nlohmann::json(requests).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) ADD_FAILURE() << "write failed";
  close(fd);
  const std::string cmd = "node " + TestDataPath("js/oracle.mjs") + " " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (rc != 0) ADD_FAILURE() << "node oracle failed with status " << rc;
  } else {
    ADD_FAILURE() << "cannot run node";
  }
  std::remove(in_path);
  // Exceptions are off: unparsable output gives a discarded value, which fails the array check
  // below.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_array() || j.size() != requests.size()) {
    ADD_FAILURE() << "bad oracle answer: " << out.substr(0, 500);
    return {};
  }
  return j.get<std::vector<nlohmann::json>>();
}

}  // namespace nw::graphql::testing
