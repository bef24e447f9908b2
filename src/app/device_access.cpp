// The device-access proxy's start-up: made and started in every
// provisioned run, whether or not the site has an organisation CA
// certificate, and also when its port was found busy (it then says so and
// remote access still takes its transport).

#include "accessproxy/deviceaccess/authorization.hpp"
#include "app/device_access.hpp"
#include "app/device_proxy.hpp"
#include "host/telemetry/telemetry.hpp"
#include "log/log.hpp"

namespace nw::app {
namespace {

// The registry as the proxy's device look-up.
class RegistryDevices : public deviceaccess::DeviceGetter {
 public:
  explicit RegistryDevices(std::shared_ptr<devices::Handler> r) : r_(std::move(r)) {}
  std::pair<types::Device, bool> GetDevice(const std::string& serial) override {
    if (!r_) return {types::Device{}, false};
    return r_->GetDevice(serial);
  }

 private:
  std::shared_ptr<devices::Handler> r_;
};

}  // namespace

Result<void> StartDeviceAccess(ProvisionedFrame& f, const Context& root) {
  deviceaccess::ServiceOptions o = f.deviceAccessOptions;
  o.OrgID = f.siteHandler ? f.siteHandler->OrgID() : f.site.OrganizationID.value_or("");
  o.CloudEnv = f.state.CloudEnv;
  o.Ring = telemetry::DeploymentRing(f.track.Name(), f.track.ExperimentalName());
  if (f.cloud) {
    o.KeySetTrustAnchorsPEM = f.cloud->TrustAnchorsPEM();
    // The key sets of "dev" and "stage" are the staging authorizer's, every
    // other environment's the production one's.
    std::string staging = f.cloud->ServiceURL(cloudenv::service::TokenAuthorizer, "stage").value_or("");
    std::string production = f.cloud->ServiceURL(cloudenv::service::TokenAuthorizer, "prod").value_or("");
    o.Proxy.insert(o.Proxy.begin(), [staging, production](deviceaccess::ProxyOptions& p) {
      p.StagingAuthorizer = staging;
      p.ProductionAuthorizer = production;
    });
  }
  o.Proxy.insert(o.Proxy.begin(),
                 [](deviceaccess::ProxyOptions& p) { p.Authorization = deviceaccess::NewAuthorizationFactory(); });
  if (!o.DeviceRoundTripper) o.DeviceRoundTripper = DeviceProxyRoundTripper(f.cfg->MachineID());
  httpclient::Client cloudClient = f.cloudClient ? *f.cloudClient : httpclient::Client(httpclient::MustNewCurlTransport({}));
  f.deviceAccess = deviceaccess::NewService(root, f.cfg->MachineID(), std::make_shared<RegistryDevices>(f.registry),
                                            f.kelPort, f.site.GetDeviceManagement(), std::move(cloudClient),
                                            f.proxies ? f.proxies->ProxyFunc() : httpclient::ProxyFunc{}, std::move(o));
  return f.deviceAccess->Start(root);
}

void StopDeviceAccess(ProvisionedFrame& f, Nanos bound) {
  if (f.deviceAccess) (void)f.deviceAccess->Stop(bound);
}

}  // namespace nw::app
