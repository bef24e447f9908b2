#include "cloudlink/provisioning/certid.hpp"

namespace nw::provisioning {

std::string_view EnumName(CertID id) {
  switch (id) {
    case CertID::Cloud: return "Cloud";
    case CertID::MQTT: return "MQTT";
    case CertID::OrgCA: return "Org CA";
    case CertID::Server: return "Server";
    case CertID::SiteCA: return "Site CA";
  }
  return "unknown";
}

std::optional<std::string_view> PrivateKeyStorageKey(CertID id) {
  switch (id) {
    case CertID::Cloud: return "privateKey.Cloud";
    case CertID::MQTT: return "privateKey.MQTT";
    case CertID::Server: return "privateKey.Server";
    case CertID::SiteCA: return "privateKey.CA";
    case CertID::OrgCA: break;
  }
  return std::nullopt;
}

std::string_view CertStorageKey(CertID id) {
  switch (id) {
    case CertID::Cloud: return "cert.Cloud";
    case CertID::MQTT: return "cert.MQTT";
    case CertID::OrgCA: return "cert.OrgCA";
    case CertID::Server: return "cert.Server";
    case CertID::SiteCA: return "cert.CACert";
  }
  return "cert.unknown";
}

}  // namespace nw::provisioning
