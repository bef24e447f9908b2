#pragma once
// Cloud resource names: colon-separated names that begin with "arn", in two
// forms.
//
//   version 1: arn:<type>:<organization ID>/<group path>/<resource ID>
//   version 2: arn:<type>:<organization ID>:<group path>:<resource ID>
//
// No part can hold a colon (there is no escaping). The types "organization"
// and "resource-group" have rules of their own.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::resourcename {

struct ARN {
  std::string ResourceType;
  std::string OrganizationID;
  // Resource-group segments separated by "/".
  std::string ResourceGroupPath;
  std::string ResourceID;
  // "1" or "2": the form it was parsed from.
  std::string Version;

  // The ID the name stands for: the organisation ID for "organization", the
  // last segment of the group path for "resource-group" (when it has one),
  // else the resource ID.
  std::string GetID() const;
  bool operator==(const ARN&) const = default;
};

// 3 parts: FromStringV1; 5 parts: FromStringV2; else "invalid ARN: unexpected
// number of parts".
Result<ARN> FromString(std::string_view text);
Result<ARN> FromStringV1(std::string_view text);
Result<ARN> FromStringV2(std::string_view text);

}  // namespace nw::resourcename
