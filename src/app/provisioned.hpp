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
#include "cloudenv/table.hpp"
#include "config/config.hpp"
#include "crypto/x509.hpp"
#include "database/db.hpp"
#include "eventsource/store.hpp"
#include "http/tls.hpp"
#include "httpclient/http.hpp"
#include "provisioning/handler.hpp"
#include "track/track.hpp"

namespace nw::app {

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

  provisioning::State state{};
  track::Track track{};
  // Absent on a test site: no local API and no cloud side then.
  std::shared_ptr<const crypto::Certificate> orgCA{};
  std::optional<http::TLSConfig> serverTLS{};
  std::string dsdBaseURL{};
  // Set when a test publication ended the start-up.
  bool testPublication = false;
};

// The steps in their order; the phase of those that need the organisation
// CA certificate is decided by the step that reads it.
std::vector<Step> ProvisionedSteps(ProvisionedFrame& f);

// Logs once (INFO) that a step's component is not part of this build.
void NotInThisBuild(const std::string& step);

}  // namespace nw::app
