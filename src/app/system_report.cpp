// The system report of the command line: the archive goes into the working
// folder (the data folder once -datadir has been applied).

#include "app/program.hpp"
#include "app/services.hpp"
#include "host/mode/mode.hpp"
#include "sitelog/systemreport/report.hpp"

namespace nw::app {

namespace {

class CommandLineReport : public SystemReport {
 public:
  Result<std::string> Generate(const std::string& userText, int64_t sizeLimit, bool includeDB) override {
    systemreport::Options o;
    o.Version = std::string(mode::kVersion);
    o.ServiceName = kServiceName;
    auto gen = systemreport::Generator::New(std::move(o));
    return gen->Generate(Context::Background(), userText, sizeLimit, includeDB);
  }
};

}  // namespace

std::shared_ptr<SystemReport> NewSystemReport() { return std::make_shared<CommandLineReport>(); }

}  // namespace nw::app
