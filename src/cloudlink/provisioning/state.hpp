#pragma once
// The provisioning state: which organisation and site the nodeward belongs
// to, and the cloud environment it was provisioned for.

#include <string>

namespace nw::provisioning {

struct State {
  std::string OrgID;
  std::string SiteID;
  std::string CloudEnv;  // "dev", "stage" or "prod" when provisioned

  // Both IDs are set; the cloud environment does not count.
  bool IsProvisioned() const { return !OrgID.empty() && !SiteID.empty(); }
  bool operator==(const State&) const = default;
};

}  // namespace nw::provisioning
