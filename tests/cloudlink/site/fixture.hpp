#pragma once
// A site handler on a site provisioned against the simulated cloud, on the
// fake clock, with a Basic-authentication switch and restarts that are only
// counted.

#include "cloudlink/cloud/fixture.hpp"
#include "cloudlink/site/handler.hpp"
#include "util/timeutil.hpp"

namespace nw::site::testing {

using cloud::testing::SiteFixture;

struct Switch : BasicAuthSwitch {
  void AllowBasicAuth(bool allowed) override { value = allowed; }
  std::atomic<int> value{-1};
};

class Site : public SiteFixture {
 protected:
  std::shared_ptr<Handler> Make(HandlerOptions o = {}) {
    o.Time = time;
    o.Cloud = table;
    o.WorkDir = dir.path;
    o.StartTime = FromUnixNano(1700000000LL * 1000000000LL);
    if (!o.Restart) o.Restart = [this](const nw::Context&, std::chrono::nanoseconds d) { restarts.push_back(d); };
    if (!o.Interfaces) o.Interfaces = [] { return Result<std::vector<network::Interface>>(std::vector<network::Interface>{}); };
    auto h = Handler::New(db, es, proxies, cfg, "quaybox", 37443, 4144, 1000, prov, basic, std::move(o));
    return h;
  }
  types::Site Stored() {
    auto tx = es->MustBegin(false);
    types::Site s;
    Must(tx.Get(siteID, &s));
    tx.MustRollback();
    return s;
  }
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<Switch> basic = std::make_shared<Switch>();
  std::vector<std::chrono::nanoseconds> restarts;
  nwtest::LogCapture log;
};

}  // namespace nw::site::testing
