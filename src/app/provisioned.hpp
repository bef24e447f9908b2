#pragma once
// The provisioned start-up: the site-dependent components of every
// subsystem, made in a fixed order once the nodeward belongs to a site,
// with the cloud side only where the site has an organisation CA
// certificate (a test site has none). Each step that a component of this
// build serves is wired; the others say once that their component is not
// in this build. A later component is wired by filling in its step here.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/flags.hpp"
#include "app/steps.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/publisher.hpp"
#include "cloud/taskclient.hpp"
#include "cloudenv/table.hpp"
#include "config/config.hpp"
#include "crypto/x509.hpp"
#include "database/db.hpp"
#include "digitalsignature/signature.hpp"
#include "eventsource/store.hpp"
#include "http/tls.hpp"
#include "httpclient/http.hpp"
#include "httpproxy/handler.hpp"
#include "provisioning/handler.hpp"
#include "quiranew/quiranew.hpp"
#include "site/handler.hpp"
#include "systemlog/handler.hpp"
#include "track/track.hpp"
#include "types/site.hpp"

namespace nw::app {

// The port of the Kel component, which the site record and the LAN
// announcements carry.
inline constexpr int kKelPort = 4144;

// What the provisioned start-up takes from the steps before it (bound to
// the composition root's members, which those steps fill in) and what it
// keeps for the steps after it.
struct ProvisionedFrame {
  const Flags& flags;
  const bool& serviceMode;
  const std::shared_ptr<config::Handler>& cfg;
  const std::shared_ptr<database::DB>& db;
  const std::shared_ptr<eventsource::Handler>& store;
  const std::shared_ptr<provisioning::Handler>& prov;
  const std::shared_ptr<const cloudenv::Table>& cloud;
  const std::shared_ptr<httpclient::Client>& cloudClient;
  // May be null: no proxy changes to follow, requests go direct.
  const std::shared_ptr<httpproxy::Handler>& proxies;
  // The device API client of the nodeward's own calls; the site handler
  // sets its Basic-authentication switch. May be null.
  const std::shared_ptr<quiranew::Quira>& ownDevices;

  // The site handler's clock, periods and system facts (tests); its
  // endpoint table is `cloud` unless set.
  site::Handler::Options siteOptions{};
  // The error of this start's self-update check, when it failed.
  std::optional<std::string> updateError{};

  provisioning::State state{};
  track::Track track{};
  // Absent on a test site: no local API and no cloud side then.
  std::shared_ptr<const crypto::Certificate> orgCA{};
  std::optional<http::TLSConfig> serverTLS{};
  std::string dsdBaseURL{};
  // Set when a test publication ended the start-up.
  bool testPublication = false;

  // The components started here, kept for the steps after them and the
  // API; each is stopped by the step that started it.
  std::shared_ptr<site::Handler> siteHandler{};
  // The site record as the start-up last read or wrote it.
  types::Site site{};
  std::shared_ptr<systemlog::Handler> systemLog{};
  std::shared_ptr<digitalsignature::Handler> signer{};
  std::shared_ptr<cloud::Publisher> publisher{};
  std::shared_ptr<cloud::HeartbeatConnection> heartbeat{};
  std::optional<cloud::Client> tasks{};
};

// The steps in their order; the phase of those that need the organisation
// CA certificate is decided by the step that reads it.
std::vector<Step> ProvisionedSteps(ProvisionedFrame& f);

// The own-device client's Basic-authentication switch as the site handler
// sets it; null for a null client.
std::shared_ptr<site::BasicAuthSwitch> BasicAuthSwitchOf(std::shared_ptr<quiranew::Quira> devices);

// Logs once (INFO) that a step's component is not part of this build.
void NotInThisBuild(const std::string& step);

}  // namespace nw::app
