#include "host/resourcename/resourcename.hpp"

#include <vector>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::resourcename {

namespace {

constexpr std::string_view kOrganization = "organization";
constexpr std::string_view kResourceGroup = "resource-group";

Result<std::vector<std::string>> Parts(std::string_view text, size_t want) {
  auto parts = Split(text, ":");
  if (parts.size() != want) return Err("invalid ARN: unexpected number of parts");
  if (parts[0] != "arn") return Err("invalid ARN: invalid prefix '%s' - expected 'arn'", parts[0]);
  return parts;
}

}  // namespace

std::string ARN::GetID() const {
  if (ResourceType == kOrganization) return OrganizationID;
  if (ResourceType == kResourceGroup && !ResourceGroupPath.empty()) {
    auto slash = ResourceGroupPath.rfind('/');
    return slash == std::string::npos ? ResourceGroupPath : ResourceGroupPath.substr(slash + 1);
  }
  return ResourceID;
}

Result<ARN> FromString(std::string_view text) {
  size_t n = Split(text, ":").size();
  if (n == 3) return FromStringV1(text);
  if (n == 5) return FromStringV2(text);
  return Err("invalid ARN: unexpected number of parts");
}

Result<ARN> FromStringV2(std::string_view text) {
  auto p = Parts(text, 5);
  if (!p) return Unexpected(p.error());
  ARN a{(*p)[1], (*p)[2], (*p)[3], (*p)[4], "2"};
  if (a.ResourceType == kOrganization) {
    if (a.OrganizationID.empty()) return Err("invalid ARN: a v2 ARN of type 'organization' must have an organization ID");
    if (!a.ResourceGroupPath.empty() || !a.ResourceID.empty())
      return Err("invalid ARN: a v2 ARN of type 'organization' must not have a resource group path or resource id");
  } else if (a.ResourceType == kResourceGroup) {
    if (a.ResourceGroupPath.empty() && a.ResourceID.empty())
      return Err("invalid ARN: a full v2 ARN of type 'resource-group' must have a resource group path");
  } else if (a.GetID().empty()) {
    return Err("invalid ARN: a v2 ARN of type '%s' must have a resource id", a.ResourceType);
  }
  return a;
}

Result<ARN> FromStringV1(std::string_view text) {
  auto p = Parts(text, 3);
  if (!p) return Unexpected(p.error());
  const std::string& type = (*p)[1];
  const std::string& rest = (*p)[2];
  auto slash = rest.find('/');
  std::string org = rest.substr(0, slash);
  std::string remainder = slash == std::string::npos ? "" : rest.substr(slash + 1);
  std::string group, id;
  if (type == kOrganization) {
    if (org.empty()) return Err("invalid ARN: a v1 ARN of type 'organization' must have an organization ID");
    if (!remainder.empty()) return Err("invalid ARN: a v1 ARN of type 'organization' must not have a resource group path");
  } else if (type == kResourceGroup) {
    if (remainder.empty()) return Err("invalid ARN: a v1 ARN of type 'resource-group' must have a resource group path");
    group = remainder;
  } else {
    if (remainder.empty()) return Err("invalid ARN: a v1 ARN of type '%s' must be complete", type);
    auto last = remainder.rfind('/');
    if (last == std::string::npos) {
      id = remainder;
    } else {
      group = remainder.substr(0, last);
      id = remainder.substr(last + 1);
    }
  }
  return ARN{type, std::move(org), std::move(group), std::move(id), std::string(1, '1')};
}

}  // namespace nw::resourcename
