/*
 * Carries out the mutations on the site as a whole, one function per root field. Each checks its
 * input and the component it needs, calls that component and wraps the result in a payload, so a
 * missing required component ends the request before anything is changed. Only the site update
 * opens a store transaction here; the others leave storing to the component they call. The
 * functions share no state and register no user events, and AddSiteMutationSteps is what ties them
 * to their field names.
 */
#include "api/devicemanagement/site_mutations.hpp"

#include "api/devicemanagement/system_queries.hpp"
#include "cloudlink/site/handler.hpp"
#include "host/httpproxy/handler.hpp"
#include "inventory/devices/handler.hpp"
#include "storage/eventsource/store.hpp"
#include "util/strings.hpp"

namespace nw::devicemanagement {

using graphql::Value;

namespace {

// Both bounds are allowed values: 1 and 100 pass, 0 and 101 answer EXCEED_MAX_PARALLEL_FW_DEPLOY.
constexpr int64_t kMinParallelFirmwareDeployments = 1;
constexpr int64_t kMaxParallelFirmwareDeployments = 100;

// The payload of a mutation with nothing to report: one member, "empty", which is null unless the
// caller passes a value.
Outcome EmptyAnswer(Value empty = Value()) {
  Value v = Value::MakeObject();
  v.Set("empty", std::move(empty));
  return Outcome{std::move(v), {}};
}

// A refusal is ordinary payload data and not a field error: "site" is null and "error" holds the
// kind as an enum value. A success has the same two members with the roles reversed.
Value SiteRefused(std::string_view kind) {
  Value error = Value::MakeObject();
  error.Set("kind", Value::Enum(std::string(kind)));
  Value v = Value::MakeObject();
  v.Set("site", Value());
  v.Set("error", std::move(error));
  return v;
}

}  // namespace

// `current` wins only when masking really changes it and `given` equals the masked text. With a
// new password typed in, the two texts differ and `given` is stored. An absent `given` comes back
// absent, whatever is stored now.
std::optional<std::string> ProxyToStore(const std::optional<std::string>& given,
                                        const std::optional<std::string>& current) {
  if (given && current) {
    const std::string shown = RedactURL(*current);
    if (shown != *current && *given == shown) return current;
  }
  return given;
}

// The input is checked before the components, so a bad request gets its own error even where a
// component is null. All given fields then go to the site handler as one change in one
// transaction.
Result<Outcome> resolveUpdateSiteV2(const Call& c) {
  const auto name = OptText(c.Input("name"));
  const auto comment = OptText(c.Input("comment"));
  if ((name && name->size() > kMaxInputBytes) || (comment && comment->size() > kMaxInputBytes))
    return Err("EXCEED_MAX_INPUT_LENGTH");
  // Stays empty when the field is absent or null, so the range check applies only to a number that
  // was really given.
  std::optional<int64_t> maxParallel;
  if (const Value* m = c.Input("maxParallelFirmwareDeployments")) {
    maxParallel = m->AsInt();
    if (*maxParallel < kMinParallelFirmwareDeployments || *maxParallel > kMaxParallelFirmwareDeployments)
      return Err("EXCEED_MAX_PARALLEL_FW_DEPLOY");
  }
  if (!c.r.siteHandler || !c.r.eventsource || !c.r.policyHandler) return Err("%w", ErrNotAvailable);
  const Value* automatic = c.Input("automaticDeviceDiscovery");
  const Value* zmo = c.Input("zmoCompat");
  {
    // The block ends the transaction's scope before the site is read again for the answer. Every
    // early return inside it after a successful Begin rolls back first.
    auto tx = c.r.eventsource->Begin(true);
    if (!tx) return Unexpected(tx.error());
    // The check reads the policies in a read transaction of its own. A
    // refusal stores none of the request's fields.
    if (zmo != nullptr && zmo->AsBool() && !c.r.policyHandler->ZMOCompatible()) {
      (void)tx->Rollback();
      return Outcome{SiteRefused("ZMO_INCOMPATIBLE_POLICIES"), {}};
    }
    // Fields the request did not give stay unset in the change, which keeps "not given" apart from
    // a given false or empty text.
    types::Site change;
    change.Name = name;
    change.Comment = comment;
    change.MaxParallelFirmwareDeployments = maxParallel;
    if (automatic) change.AutomaticDeviceDiscovery = automatic->AsBool();
    if (zmo) change.ZmoCompat = zmo->AsBool();
    if (auto r = c.r.siteHandler->UpdateSiteWithTx(*tx, std::move(change)); !r) {
      (void)tx->Rollback();
      return Unexpected(r.error());
    }
    // A commit that fails leaves the store in doubt: the request answers
    // the internal error.
    tx->MustCommit();
  }
  // Read after the commit, so the answer shows what was stored, limited to the subfields selected
  // under "site". If this read fails the request answers an error although the update stays
  // committed.
  auto site = siteValue(c, SelectionsOfSubfield(c.rc, "site"));
  if (!site) return Unexpected(site.error());
  Value v = Value::MakeObject();
  v.Set("site", std::move(*site));
  v.Set("error", Value());
  return Outcome{std::move(v), {}};
}

// An absent URL is not an error: it reaches the proxy handler as an empty optional. Only a given
// text is measured against the length limit.
Result<Outcome> resolveSetSiteProxy(const Call& c) {
  const auto url = OptText(c.Input("proxyUrl"));
  if (url && url->size() > kMaxInputBytes) return Err("non valid site proxy input");
  if (!c.r.httpProxyHandler) return Err("%w", ErrNotAvailable);
  // A UI that saves the masked URL it was shown keeps the stored password.
  if (auto r = c.r.httpProxyHandler->SetProxy(ProxyToStore(url, c.r.httpProxyHandler->ProxyURLString())); !r)
    return Unexpected(r.error());
  return EmptyAnswer();
}

// The ranges are stored first and scanned second, so a refused addition starts no scan. A null
// devicesHandler only skips the scan; the ranges are still added and answered.
Result<Outcome> resolveAddIPRange(const Call& c) {
  std::vector<std::string> ranges;
  if (const Value* list = c.Input("ipRanges"))
    for (const Value& r : list->AsList()) ranges.push_back(r.AsString());
  if (ranges.empty()) return Err("the IPs list can not be empty");
  if (!c.r.siteHandler) return Err("%w", ErrNotAvailable);
  // An absent name becomes the empty text, and that same text is echoed in the answer.
  const std::string name = OptText(c.Input("name")).value_or("");
  types::IPRangeAddition added = c.r.siteHandler->AddIPRange(name, ranges);
  if (added.Err) return Unexpected(*added.Err);
  // The scan of the new set is asked for at once; whether the registry
  // takes it does not change the answer.
  if (c.r.devicesHandler) (void)c.r.devicesHandler->DiscoverOnce(c.ctx(), ranges);
  Value v = Value::MakeObject();
  v.Set("id", Value(added.ID));
  v.Set("name", Value(name));
  v.Set("ipCount", Value(added.Count));
  return Outcome{std::move(v), {}};
}

Result<Outcome> resolveDeleteIPRange(const Call& c) {
  if (!c.r.siteHandler) return Err("%w", ErrNotAvailable);
  // Cannot fail: an unknown ID changes nothing, a failure to store is
  // logged by the site handler.
  c.r.siteHandler->DeleteIPRange(OptText(c.Input("id")).value_or(""));
  // This field's "empty" member carries false, where the other mutations here answer null.
  return EmptyAnswer(Value(false));
}

Result<Outcome> resolveSetBasicAuthAllowed(const Call& c) {
  if (!c.r.siteHandler) return Err("%w", ErrNotAvailable);
  // An absent or null "allowed" counts as false, so such a request turns Basic authentication off.
  const Value* allowed = c.Input("allowed");
  if (auto r = c.r.siteHandler->SetBasicAuthAllowed(allowed != nullptr && allowed->AsBool()); !r)
    return Unexpected(r.error());
  return EmptyAnswer();
}

Result<Outcome> resolveResetNodeward(const Call& c) {
  if (!c.r.siteHandler) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.siteHandler->ResetNodeward(); !r) return Unexpected(r.error());
  return EmptyAnswer();
}

// Success tells that the restart was taken on, not that it has happened, since the handler is
// given a delay to wait first.
Result<Outcome> resolveRestartNodeward(const Call& c) {
  if (!c.r.siteHandler) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.siteHandler->RestartNodeward(kRestartDelay); !r) return Unexpected(r.error());
  return EmptyAnswer();
}

// Works in two calls. Without a registered key it provisions new keys and answers the public one;
// with "registeredPublicKey" it enables that key and answers a null publicKey.
Result<Outcome> resolveEnableSiteRemoteAccess(const Call& c) {
  if (!c.r.remoteAccess) return Err("remote access is not in this build");
  const auto key = OptText(c.Input("registeredPublicKey"));
  Value v = Value::MakeObject();
  if (!key) {
    auto pub = c.r.remoteAccess->ProvisionNewKeys();
    if (!pub) return Unexpected(pub.error());
    v.Set("publicKey", Value(std::move(*pub)));
    return Outcome{std::move(v), {}};
  }
  c.r.remoteAccess->Stop();
  // The key is changed only while remote access is stopped. The result is kept and looked at after
  // Start, because returning on a failure here would leave remote access stopped.
  auto enabled = c.r.remoteAccess->EnableKey(*key);
  // Remote access runs again whatever the confirmation answered.
  c.r.remoteAccess->Start();
  if (!enabled) return Unexpected(enabled.error());
  v.Set("publicKey", Value());
  return Outcome{std::move(v), {}};
}

Result<Outcome> resolveDisableSiteRemoteAccess(const Call& c) {
  if (!c.r.remoteAccess) return Err("remote access is not in this build");
  if (auto r = c.r.remoteAccess->DisableKey(); !r) return Unexpected(r.error());
  return EmptyAnswer();
}

// The names must be spelled as the schema's root fields, "addIpRange" and not "addIPRange"; a
// field that finds no step under its name answers that it is not available.
void AddSiteMutationSteps(ResolveSteps& steps) {
  steps.Set("updateSiteV2", resolveUpdateSiteV2);
  steps.Set("setSiteProxy", resolveSetSiteProxy);
  steps.Set("addIpRange", resolveAddIPRange);
  steps.Set("deleteIpRange", resolveDeleteIPRange);
  steps.Set("setBasicAuthAllowed", resolveSetBasicAuthAllowed);
  steps.Set("resetNodeward", resolveResetNodeward);
  steps.Set("restartNodeward", resolveRestartNodeward);
  steps.Set("enableSiteRemoteAccess", resolveEnableSiteRemoteAccess);
  steps.Set("disableSiteRemoteAccess", resolveDisableSiteRemoteAccess);
}

}  // namespace nw::devicemanagement
