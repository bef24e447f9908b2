#pragma once
// Runs the graphql-js side of the differential tests (js/oracle.mjs) on a
// batch of requests and returns its answers, one per request.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nw::graphql::testing {

// Fails the calling test (and returns an empty list) when node or the npm
// packages of tests/package.json are missing.
std::vector<nlohmann::json> RunOracle(const std::vector<nlohmann::json>& requests);

// The path of a file under tests/lib/graphql/.
std::string TestDataPath(const std::string& name);
std::string ReadTestFile(const std::string& name);

}  // namespace nw::graphql::testing
