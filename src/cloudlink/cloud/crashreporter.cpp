#include "cloudlink/cloud/crashreporter.hpp"

#include "cloudlink/cloud/panicpublisher.hpp"
#include "cloudlink/cloud/publisher.hpp"
#include "cloudlink/digitalsignature/signature.hpp"
#include "crypto/key.hpp"

namespace nw::cloud {

CrashReporter::CrashReporter(std::shared_ptr<provisioning::Handler> prov, httpclient::Client client,
                             std::shared_ptr<httpproxy::Handler> proxy, track::Track track,
                             std::shared_ptr<const cloudenv::Table> cloud)
    : prov_(std::move(prov)), client_(std::move(client)), proxy_(std::move(proxy)), track_(std::move(track)),
      cloud_(std::move(cloud)) {}

Result<watchdog::ProvisionedState> CrashReporter::GetState(watchdog::ProvisionedState* partial) {
  auto s = prov_->GetState();
  if (!s) return Unexpected(s.error());
  watchdog::ProvisionedState out{s->OrgID, s->SiteID, s->CloudEnv};
  if (partial) *partial = out;
  return out;
}

Result<std::string> CrashReporter::MQTTPrivateKey() {
  auto key = prov_->RSAPrivateKey(provisioning::CertID::MQTT);
  if (!key) return Unexpected(key.error());
  return key->PKCS1PEM();
}

std::string CrashReporter::Track() { return track_.String(); }

Result<void> CrashReporter::PublishPanic(const watchdog::ProvisionedState& state, const std::string& keyID,
                                         const std::string& keyPEM, const std::string& /*track*/,
                                         const std::string& version, const std::string& text) {
  auto key = crypto::ParsePrivateKeyPEM(keyPEM);
  if (!key) return Unexpected(key.error());
  auto signer = digitalsignature::Handler::New(keyID, std::move(*key));
  auto p = Publisher::New(track_.Name(), track_.ExperimentalName(), state.CloudEnv, signer, state.OrgID, state.SiteID,
                          "unknown", version, proxy_, nullptr, client_, {.Cloud = cloud_});
  return PanicPublisher(p->TLSPublisher(), track_, version).PublishPanic(text);
}

}  // namespace nw::cloud
