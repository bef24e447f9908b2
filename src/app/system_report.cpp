// The system report of the command line: the archive goes into the working
// folder (the data folder once -datadir has been applied).

#include "app/program.hpp"
#include "app/services.hpp"
#include "cloudlink/nwupgraderuvro/nwupgraderuvro.hpp"
#include "cloudlink/provisioning/certid.hpp"
#include "host/mode/mode.hpp"
#include "remote/remoteaccess/handler.hpp"
#include "sitelog/systemreport/report.hpp"

namespace nw::app {

namespace {

class CommandLineReport : public SystemReport {
 public:
  Result<std::string> Generate(const std::string& userText, int64_t sizeLimit, bool includeDB) override {
    systemreport::Options o;
    o.Version = std::string(mode::kVersion);
    o.ServiceName = kServiceName;
    o.SecretKeys = SecretBucketKeys();
    auto gen = systemreport::Generator::New(std::move(o));
    return gen->Generate(Context::Background(), userText, sizeLimit, includeDB);
  }
};

}  // namespace

std::vector<std::string> SecretBucketKeys() {
  std::vector<std::string> out;
  for (provisioning::CertID id : provisioning::kKeyCertIDs)
    if (auto key = provisioning::PrivateKeyStorageKey(id)) out.emplace_back(*key);
  out.insert(out.end(), remoteaccess::kSecretBucketKeys.begin(), remoteaccess::kSecretBucketKeys.end());
  out.insert(out.end(), nwupgraderuvro::kSecretBucketKeys.begin(), nwupgraderuvro::kSecretBucketKeys.end());
  return out;
}

std::shared_ptr<SystemReport> NewSystemReport() { return std::make_shared<CommandLineReport>(); }

}  // namespace nw::app
