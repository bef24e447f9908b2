#pragma once
// Permission tokens as the cloud issues them for a user of a site's local
// API: a JWT signed with the organisation CA's key (RS256 for an RSA CA,
// ES256 for an EC P-256 one), made with OpenSSL directly.

#include <string>

#include <nlohmann/json.hpp>

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

// `request`: {"organization", "sub", "operations": [...], "expiresInSeconds"}
// ("operations" default ["orl_admin"], "expiresInSeconds" default 3600; 0:
// no "exp"). Answers {"token", "alg", "organization", "sub", "operations",
// "exp"}.
Expected<nlohmann::json> MintPermissionToken(const Organization& org, const nlohmann::json& request);

}  // namespace nw::cloudsim
