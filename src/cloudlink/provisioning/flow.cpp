// The frame every provisioning flow runs in, the commit step they end with,
// and the wait for the first success.

#include "cloudlink/provisioning/handler.hpp"
#include "host/config/config.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::provisioning {

namespace {

// One provisioning at a time in the whole process, whatever handler object
// runs it; flows take it without waiting.
std::mutex& ProvisioningLock() {
  // A function-local static is built on first use, and the language makes that thread-safe.
  // RunFlow and ProvisionTestSite share this one mutex, so they exclude each other even across two
  // Handler objects.
  static std::mutex m;
  return m;
}

}  // namespace

// Reads the state once and, if the nodeward has no site yet, sleeps until RaiseCompleted sets
// completed_ or ctx ends. It waits on this handler's own flag and does not poll the store.
Result<void> Handler::EnsureProvisioned(const Context& ctx) {
  auto st = GetState();
  if (!st) nw::log::Panicf("Inconsistent provisioning state: %v", st.error());
  if (st->IsProvisioned()) return {};
  nw::log::Infof("NW needs to be provisioned...");
  // Registered before the lock is taken: it runs at once when ctx has ended.
  auto wake = ctx.OnDone([this] {
    // The mutex is needed although no field changes here. Without it the notification could fall
    // between the waiter's check of ctx.Done() and its going to sleep, and the wait would miss the
    // end of ctx.
    std::lock_guard l(completedMu_);
    completedCv_.notify_all();
  });
  {
    std::unique_lock l(completedMu_);
    completedCv_.wait(l, [&] { return completed_ || ctx.Done(); });
    // Tests the flag rather than ctx, so completion wins when both happen together: a flow that
    // succeeded just as ctx ended still counts as success. ErrCanceled stands in when ctx carries
    // no error of its own.
    if (!completed_) return Unexpected(ctx.Err().value_or(ErrCanceled));
  }
  nw::log::Infof("NW is successfully provisioned");
  return {};
}

// Sets the flag under the mutex the waiter holds while testing it, so the wake-up cannot be lost.
// The flag stays set, and a wait that starts later returns without sleeping.
void Handler::RaiseCompleted() {
  std::lock_guard l(completedMu_);
  completed_ = true;
  completedCv_.notify_all();
}

AnnounceInfo Handler::GetAnnounceInfo() const { return {preProvisioningSiteID_, siteName_, siteVersion_}; }

// The state is checked after the lock is taken, so a flow that committed just before is seen here
// and the second one gets ErrAlreadyProvisioned instead of running its steps. Waiters are
// signalled only when the steps succeed; a failed flow leaves them asleep and lets another be
// tried.
Result<void> Handler::RunFlow(const std::function<Result<void>()>& steps) {
  // The lock is held until the steps return. They must not enter RunFlow or ProvisionTestSite
  // again on the same thread, since try_lock on a std::mutex the thread already owns is undefined
  // behaviour.
  std::unique_lock lock(ProvisioningLock(), std::try_to_lock);
  if (!lock.owns_lock()) return Unexpected(ErrOngoingOperation);
  auto st = GetState();
  if (!st) return Err("%w: get state: %w", ErrInternal, st.error());
  if (st->IsProvisioned()) return Unexpected(ErrAlreadyProvisioned);
  auto r = steps();
  if (r) RaiseCompleted();
  return r;
}

// The two inputs are treated differently on purpose of blame: a bad requested track is the
// caller's error, while a bad or empty stored one falls back. Requested "" with stored "nightly"
// gives nightly; requested "" with stored "" gives stable.
Result<track::Track> Handler::resolveTrack(std::string_view requested, std::string_view stored) {
  if (!requested.empty()) {
    auto t = track::FromString(std::string(requested));
    if (!t) return Err("%w: invalid track %q", ErrInvalidParameters, requested);
    return t;
  }
  auto t = track::FromString(std::string(stored));
  if (!t) return track::Track("stable");
  return t;
}

types::Site Handler::generateSite(std::string_view orgID, std::string_view siteID, std::string_view orgName,
                                  std::string_view siteName, std::string_view siteComment) const {
  types::Site s;
  s.ID = std::string(siteID);
  s.OrganizationID = std::string(orgID);
  s.OrganizationName = std::string(orgName);
  // An empty name falls back to the configured host name, or to siteName_ when the handler has no
  // config. An empty comment, by contrast, leaves the field unset.
  s.Name = siteName.empty() ? (config_ ? config_->HostName() : siteName_) : std::string(siteName);
  if (!siteComment.empty()) s.Comment = std::string(siteComment);
  if (config_) s.MachineID = config_->MachineID();
  s.ProvisionTime = config::ProcessStartTime();
  s.Connected = true;
  s.AutomaticDeviceDiscovery = true;
  return s;
}

// Works in one write transaction of the event store. dbtx is the database transaction beneath it,
// so the key/value writes and the site record commit or roll back together.
Result<void> Handler::provision(std::string_view orgID, std::string_view siteID, const PEMByID& certs,
                                std::string_view cloudEnv, std::string_view orgName, std::string_view track,
                                std::string_view siteName, std::string_view siteComment) {
  auto tx = es_->MustBegin(true);
  auto fail = [&](Error e) -> Result<void> {
    tx.MustRollback();
    return Unexpected(std::move(e));
  };
  database::Tx& dbtx = tx.GetDBTransaction();
  PEMByID keys;
  for (CertID id : kKeyCertIDs) {
    auto pem = readPrivateKey(dbtx, *sealer_, id);
    if (!pem) return fail(Errorf("read private key %q: %w", id, pem.error()));
    keys[id] = std::move(*pem);
  }
  // Checks against the keys read in this same transaction and before the first write, so a
  // certificate that does not belong to a stored key is refused before anything changes.
  if (auto ok = verifyCertificates(certs, keys, time_->Now()); !ok)
    return fail(Errorf("verify certificates: %w", ok.error()));
  if (auto r = tx.Put(generateSite(orgID, siteID, orgName, siteName, siteComment)); !r)
    return fail(Errorf("could not put site into eventstream: %w", r.error()));
  std::string env = cloudenv::NormalizeEnv(cloudEnv);
  if (auto r = writeCloudEnv(dbtx, env); !r) return fail(Errorf("write cloud env %q: %w", env, r.error()));
  auto stored = readTrack(dbtx);
  // A track that cannot be read counts as an empty one, so a first provisioning without a
  // requested track resolves to "stable" instead of failing.
  auto resolved = resolveTrack(track, stored ? *stored : "");
  if (!resolved) return fail(Errorf("resolve track %q: %w", track, resolved.error()));
  if (auto r = writeTrack(dbtx, resolved->String()); !r)
    return fail(Errorf("write track %q: %w", resolved->String(), r.error()));
  for (const auto& [id, pem] : certs)
    if (auto r = writeCert(dbtx, id, pem); !r) return fail(Errorf("write cert: %w", r.error()));
  if (auto r = tx.Commit(); !r) return Err("commit event stream tx: %w", r.error());
  return {};
}

// Takes the flow lock itself instead of going through RunFlow, so it neither checks the state nor
// signals waiters. No certificates are verified or written; the site, environment and track still
// share one transaction.
Result<void> Handler::ProvisionTestSite(std::string_view cloudEnv) {
  std::unique_lock lock(ProvisioningLock(), std::try_to_lock);
  if (!lock.owns_lock()) return Unexpected(ErrOngoingOperation);
  types::Site site = generateSite("test_org_org_id", "test_org_site_id", "test_org_org_name", "", "");
  auto tx = es_->MustBegin(true);
  auto fail = [&](Error e) -> Result<void> {
    tx.MustRollback();
    return Unexpected(std::move(e));
  };
  if (auto r = tx.Put(site); !r) return fail(Errorf("put site in event stream: %w", r.error()));
  std::string env = cloudenv::NormalizeEnv(cloudEnv);
  if (auto r = writeCloudEnv(tx.GetDBTransaction(), env); !r)
    return fail(Errorf("write cloud env %q: %w", env, r.error()));
  if (auto r = writeTrack(tx.GetDBTransaction(), "nightly"); !r)
    return fail(Errorf("write track %q: %w", "nightly", r.error()));
  if (auto r = tx.Commit(); !r) return Err("commit event stream: %w", r.error());
  return {};
}

}  // namespace nw::provisioning
