#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "api/schema/schema.hpp"

namespace api = nw::apischema;

TEST(Schema, EmbedsTheDocumentByteForByte) {
  std::ifstream in(std::string(NW_SOURCE_DIR) + "/src/api/schema/schema.graphql", std::ios::binary);
  ASSERT_TRUE(in) << "schema.graphql not found";
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(api::SchemaText(), file.str());
}

TEST(Schema, NamesItsVersion) {
  EXPECT_EQ(api::kSchemaVersion, "10.0.2");
  EXPECT_NE(api::SchemaText().find("Schema version " + std::string(api::kSchemaVersion) + "."), std::string_view::npos);
}
