// Mediator provisioning: a client on the LAN fetches the certificate
// requests, has them signed on its own account, and returns the signed
// certificates with the organisation CA and its onboarding settings.

#include "cloudlink/provisioning/handler.hpp"
#include "log/log.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/devicemodel.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::provisioning {

Result<csrResponseBody> Handler::handleCSRRequest(std::string_view orgID, std::string_view siteID) {
  auto keys = getPrivateKeys({kKeyCertIDs.begin(), kKeyCertIDs.end()});
  if (!keys) return Err("failed to obtain private keys: %w", keys.error());
  csrResponseBody out;
  for (const auto& [id, pem] : *keys) {
    auto csr = generateCSR(id, pem, orgID, siteID);
    if (!csr) return Err("failed to generate CSR: %w", csr.error());
    std::string b64 = Base64Encode(*csr);
    switch (id) {
      case CertID::Server: out.ServerCSRPem = std::move(b64); break;
      case CertID::MQTT: out.MQTTCSRPem = std::move(b64); break;
      case CertID::SiteCA: out.CACSRPem = std::move(b64); break;
      case CertID::Cloud: out.CloudCSRPem = std::move(b64); break;
      case CertID::OrgCA: break;
    }
  }
  return out;
}

Result<void> Handler::handleProvisionRequest(const Context&, const provisionRequest& r) {
  return RunFlow([&]() -> Result<void> {
    auto metric = createFieldsMetric(r);
    if (!metric)
      nw::log::Errorf("Failed to create provision metric: %v", metric.error());
    else if (!metric->empty())
      nw::log::Metric({{"Provision_Metric", *metric}});
    if (r.ProbeCEP) {
      std::optional<std::string> proxy = proxy_ ? proxy_->ProxyURL() : std::nullopt;
      if (proxy)
        nw::log::Infof("Using proxy %q to verify network connectivity", RedactURL(*proxy));
      else
        nw::log::Infof("No proxy configured, checking connectivity directly");
      // The check's own cause stays out of the answer.
      if (!validateURLConnectivity(networkCheckURLs(), proxy))
        return Err("could not reach CEP. Check network settings and proxy configuration: %w", ErrFailedPrecondition);
    }
    auto certs = parseCerts(r);
    if (!certs) return Err("%w: parse certs from request data: %w", ErrInvalidParameters, certs.error());
    if (auto s = storeLegacyProvisioningData(r.DeviceIAMID, r.RecommendedFirmwareRule, r.UseTrackedVexoOs); !s)
      return Err("%w: store additional data: %w", ErrInternal, s.error());
    auto siteCA = certs->find(CertID::SiteCA);
    auto ids = parseIDs(siteCA == certs->end() ? std::string_view() : std::string_view(siteCA->second));
    if (!ids) return Err("parse IDs from site CA: %w", ids.error());
    if (auto p = provision(ids->first, ids->second, *certs, r.CloudEnv, r.OrgName, r.Track, r.SiteName, r.SiteComment);
        !p)
      return Err("%w: provision failed: %w", ErrInternal, p.error());
    return {};
  });
}

Result<void> Handler::saveDeviceIAMID(const std::string& id) {
  auto tx = db_->Begin(true);
  if (!tx) return Err("begin write tx: %w", tx.error());
  if (auto r = tx->SetJSONValue(kDeviceIAMIDKey, id); !r) {
    tx->MustRollback();
    return Err("set JSON value %q: %w", kDeviceIAMIDKey, r.error());
  }
  return tx->Commit();
}

Result<void> Handler::storeLegacyProvisioningData(const std::string& deviceIAMID, const std::string& rule,
                                                  std::optional<bool> useTracked) {
  if (!deviceIAMID.empty()) {
    nw::log::Infof("Save device IAM ID as %q", deviceIAMID);
    if (auto r = saveDeviceIAMID(deviceIAMID); !r) return Err("failed to persist device IAM ID: %v", r.error());
  }
  if (useTracked) {
    nw::log::Infof("Save use tracked VexoOS as %t", *useTracked);
    dsddbsettings::saveDBSetting(*db_, dsddbsettings::kUseTrackedVexoOsKey, *useTracked);
  }
  if (!rule.empty()) {
    std::string normalised = types::ConvertStringToRecommendedFirmwareRule(rule).str();
    nw::log::Infof("Save recommended firmware rule as %q", normalised);
    if (normalised == "LTS" || normalised == "LATEST" || normalised == "LATEST_LTS")
      dsddbsettings::SaveRecommendedFirmwareRule(*db_, normalised);
    else
      nw::log::Errorf("Onboarding template tried to set firmware policy rule %q which is not supported", normalised);
  }
  return {};
}

}  // namespace nw::provisioning
