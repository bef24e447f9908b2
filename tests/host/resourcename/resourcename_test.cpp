#include <gtest/gtest.h>

#include "host/resourcename/resourcename.hpp"

namespace rn = nw::resourcename;

namespace {

struct Case {
  const char* text;
  rn::ARN want;       // when err is empty
  const char* id;     // GetID
  const char* err;    // expected error text, or ""
};

TEST(ResourceName, FromString) {
  const Case cases[] = {
      {"arn:device:org1/groupA/groupB/dev42", {"device", "org1", "groupA/groupB", "dev42", "1"}, "dev42", ""},
      {"arn:device:org1/dev42", {"device", "org1", "", "dev42", "1"}, "dev42", ""},
      {"arn:device:/dev42", {"device", "", "", "dev42", "1"}, "dev42", ""},
      {"arn:device:org1", {}, "", "invalid ARN: a v1 ARN of type 'device' must be complete"},
      {"arn:device:org1/", {}, "", "invalid ARN: a v1 ARN of type 'device' must be complete"},
      {"arn:resource-group:org1/a/b", {"resource-group", "org1", "a/b", "", "1"}, "b", ""},
      {"arn:resource-group:org1", {}, "", "invalid ARN: a v1 ARN of type 'resource-group' must have a resource group path"},
      {"arn:organization:org1", {"organization", "org1", "", "", "1"}, "org1", ""},
      {"arn:organization:org1/x", {}, "", "invalid ARN: a v1 ARN of type 'organization' must not have a resource group path"},
      {"arn:organization:/x", {}, "", "invalid ARN: a v1 ARN of type 'organization' must have an organization ID"},
      {"arn:device:org1:g:dev42", {"device", "org1", "g", "dev42", "2"}, "dev42", ""},
      {"arn:device::g:dev42", {"device", "", "g", "dev42", "2"}, "dev42", ""},
      {"arn:device:org1:g:", {}, "", "invalid ARN: a v2 ARN of type 'device' must have a resource id"},
      {"arn:resource-group:org1::x", {"resource-group", "org1", "", "x", "2"}, "x", ""},
      {"arn:resource-group:org1:a/b:", {"resource-group", "org1", "a/b", "", "2"}, "b", ""},
      {"arn:resource-group:org1::", {}, "", "invalid ARN: a full v2 ARN of type 'resource-group' must have a resource group path"},
      {"arn:organization:org1::", {"organization", "org1", "", "", "2"}, "org1", ""},
      {"arn:organization:org1:g:", {}, "", "invalid ARN: a v2 ARN of type 'organization' must not have a resource group path or resource id"},
      {"arn:organization:org1::r", {}, "", "invalid ARN: a v2 ARN of type 'organization' must not have a resource group path or resource id"},
      {"arn:organization:::", {}, "", "invalid ARN: a v2 ARN of type 'organization' must have an organization ID"},
      {"urn:device:org1/dev42", {}, "", "invalid ARN: invalid prefix 'urn' - expected 'arn'"},
      {"ARN:device:org1/dev42", {}, "", "invalid ARN: invalid prefix 'ARN' - expected 'arn'"},
      {"urn:device:org1:g:dev42", {}, "", "invalid ARN: invalid prefix 'urn' - expected 'arn'"},
      {"arn:device", {}, "", "invalid ARN: unexpected number of parts"},
      {"arn:device:o:g", {}, "", "invalid ARN: unexpected number of parts"},
      {"arn:device:o:g:r:x", {}, "", "invalid ARN: unexpected number of parts"},
      {"", {}, "", "invalid ARN: unexpected number of parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = rn::FromString(c.text);
    if (*c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->GetID(), c.id);
  }
}

TEST(ResourceName, EachFormChecksItsOwnPartCount) {
  EXPECT_EQ(rn::FromStringV1("arn:device:o:g:r").error().Message(), "invalid ARN: unexpected number of parts");
  EXPECT_EQ(rn::FromStringV2("arn:device:o/r").error().Message(), "invalid ARN: unexpected number of parts");
  EXPECT_EQ(rn::FromStringV2("arn:device:o:g:r")->Version, "2");
}

}  // namespace
