#pragma once
// The nodeward's certificates and private keys, by identifier.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nw::provisioning {

enum class CertID : int {
  Cloud = 1,   // client certificate of the mutual-TLS calls to the cloud
  MQTT = 2,    // its key also signs the site's requests
  OrgCA = 3,   // the organisation's CA: certificate only, the trust root
  Server = 4,  // TLS server certificate of the API host
  SiteCA = 5,  // carries the organisation and site IDs in its subject
};

// "Cloud", "MQTT", "Org CA", "Server", "Site CA"; messages print it quoted.
std::string_view EnumName(CertID id);

// The identifiers that own a private key, in the order every operation on
// all keys walks them.
inline constexpr std::array<CertID, 4> kKeyCertIDs = {CertID::Cloud, CertID::MQTT, CertID::Server, CertID::SiteCA};
// The certificates that must chain to the organisation CA.
inline constexpr std::array<CertID, 2> kChainCheckedCertIDs = {CertID::Server, CertID::SiteCA};

// "privateKey.Cloud", "privateKey.MQTT", "privateKey.Server", "privateKey.CA";
// none for the organisation CA.
std::optional<std::string_view> PrivateKeyStorageKey(CertID id);
// "cert.Cloud", "cert.MQTT", "cert.OrgCA", "cert.Server", "cert.CACert".
std::string_view CertStorageKey(CertID id);

}  // namespace nw::provisioning
