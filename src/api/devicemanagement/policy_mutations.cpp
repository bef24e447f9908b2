#include "api/devicemanagement/policy_mutations.hpp"

#include "api/devicemanagement/convert.hpp"
#include "api/devicemanagement/device_queries.hpp"
#include "cloudlink/site/handler.hpp"
#include "log/log.hpp"
#include "policies/policy/handler.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/uuid.hpp"

namespace nw::devicemanagement {

using graphql::Value;

namespace {

constexpr size_t kMaxNotesBytes = 256;

bool TooLong(const std::optional<std::string>& s) { return s && s->size() > kMaxInputBytes; }
// The canonical text of a UUID input (lower case, hyphens), as policies
// are stored; nullopt when it is too long or no UUID.
std::optional<std::string> CanonicalUUID(const std::string& s) {
  if (s.size() > kMaxInputBytes) return std::nullopt;
  auto u = types::UUID::Parse(s);
  if (!u) return std::nullopt;
  return u->String();
}

const Error ErrNotUUID = Error::Sentinel("policy id is not in a valid UUID format");

// A refusal answered in the payload: {policy: null, error: {kind}}.
Outcome Refused(std::string_view kind) {
  Value error = Value::MakeObject();
  error.Set("kind", Value::Enum(std::string(kind)));
  Value v = Value::MakeObject();
  v.Set("policy", Value());
  v.Set("error", std::move(error));
  return Outcome{std::move(v), {}};
}

Outcome PolicyAnswer(const Call& c, const types::Policy& p) {
  Value v = Value::MakeObject();
  v.Set("policy", Value::Native(newGQLPolicy(SourcesOf(c.r), true, p)));
  v.Set("error", Value());
  return Outcome{std::move(v), {}};
}

// "HH:MM" as the schema's DayTime coercion gives it.
types::DayTime DayTimeOf(const Value* v) {
  types::DayTime t;
  const std::string s = v != nullptr && v->IsString() ? v->AsString() : std::string();
  const auto colon = s.find(':');
  if (colon == std::string::npos) return t;
  t.Hour = static_cast<unsigned>(std::stoul(s.substr(0, colon)));
  t.Minute = static_cast<unsigned>(std::stoul(s.substr(colon + 1)));
  return t;
}

template <class E>
E EnumOf(const Value* v) {
  const std::string name = v->Text();
  for (const auto& [e, n] : types::EnumNames<E>::kNames)
    if (n == name) return e;
  // The schema lets no other value through.
  throw std::invalid_argument("Unknown value");
}

// The site record in the write transaction; "no site present" without one.
Result<types::Site> SiteIn(const Call& c, eventsource::Transaction& tx) {
  types::Site s;
  if (auto r = tx.Get(c.r.siteHandler->SiteID(), &s); !r) {
    if (r.error().Is(eventsource::ErrNotFound)) return Err("no site present");
    return Unexpected(r.error());
  }
  return s;
}

bool SetsRootPassword(const types::Policy& p) { return p.Settings && p.Settings->RootPassword.has_value(); }

// Writes the policy in one write transaction with the site's Zmo rule
// checked inside it: a policy that sets a root password while the site
// runs in Zmo mode is answered with the refusal and nothing is stored. None
// once `write` succeeded and the transaction committed.
Result<std::optional<Outcome>> WriteUnderZmoRule(const Call& c, const types::Policy& policy,
                                                 const std::function<Result<void>(eventsource::Transaction&)>& write) {
  auto tx = c.r.eventsource->MustBegin(true);
  auto site = SiteIn(c, tx);
  if (!site) {
    (void)tx.Rollback();
    return Unexpected(site.error());
  }
  if (site->ZmoCompat.value_or(false) && SetsRootPassword(policy)) {
    (void)tx.Rollback();
    return std::optional<Outcome>(Refused("ZMO_INCOMPATIBLE"));
  }
  if (auto r = write(tx); !r) {
    (void)tx.Rollback();
    return Unexpected(r.error());
  }
  // A commit that fails leaves the store in doubt: the request answers the
  // internal error.
  tx.MustCommit();
  return std::optional<Outcome>();
}

}  // namespace

std::optional<types::VexoSettings> convertVexoSettingsInput(const Value* in) {
  if (in == nullptr || !in->IsObject()) return std::nullopt;
  types::VexoSettings s;
  auto flag = [&](const char* name, std::optional<bool>& out) {
    if (const Value* v = Member(in, name)) out = v->AsBool();
  };
  flag("bonjour", s.Bonjour);
  flag("ftp", s.Ftp);
  flag("ssh", s.SSH);
  flag("upnp", s.Upnp);
  flag("upnpNatTraversal", s.UpnpNatTraversal);
  flag("zeroConf", s.ZeroConf);
  flag("anonymousLogin", s.AnonymousLogin);
  flag("systemLog", s.SystemLog);
  flag("audio", s.Audio);
  if (const Value* v = Member(in, "korviV2")) s.KorviV2 = EnumOf<types::KorviSetting>(v);
  if (const Value* v = Member(in, "httpAuthentication"))
    s.HTTPAuthentication = EnumOf<types::HTTPAuthentication>(v);
  if (const Value* v = Member(in, "rootPassword")) s.RootPassword = v->AsString();
  if (const Value* deploy = Member(in, "applicationDeploy")) {
    types::ApplicationDeploySetting a;
    if (const Value* apps = Member(deploy, "applications"))
      for (const Value& id : apps->AsList()) a.Applications.push_back(static_cast<int>(id.AsInt()));
    s.ApplicationDeploy = std::move(a);
  }
  return s;
}

Result<types::Policy> convertPolicyInput(const Value* in, bool create) {
  types::Policy p;
  p.Name = OptText(Member(in, "name"));
  p.Notes = OptText(Member(in, "notes"));
  // The limit counts bytes; the text keeps its wording.
  if (create && p.Notes && p.Notes->size() > kMaxNotesBytes)
    return Err("the Notes field cannot be longer than 256 chars");
  if (const Value* tags = Member(in, "tags")) {
    p.Tags.emplace();
    for (const Value& t : tags->AsList()) p.Tags->push_back(t.AsString());
  } else if (create) {
    p.Tags = std::vector<std::string>{};
  }
  if (const Value* m = Member(in, "manual")) p.Manual = m->AsBool();
  if (const Value* sched = Member(in, "intervalSchedule")) {
    types::IntervalSchedule s;
    s.Start = DayTimeOf(Member(sched, "start"));
    s.End = DayTimeOf(Member(sched, "end"));
    p.IntervalSchedule = std::move(s);
  }
  p.Settings = convertVexoSettingsInput(Member(in, "settings"));
  if (!create) p.ID = OptText(Member(in, "id")).value_or("");
  return p;
}

std::optional<types::Policy> orloRecommendedPolicy(eventsource::Handler& store) {
  auto tx = store.MustBegin(false);
  std::optional<types::Policy> found;
  for (auto& [key, p] : tx.MustValueMap<types::Policy>())
    if (p.Settings && p.Settings->FirmwareDeploy &&
        p.Settings->FirmwareDeploy->FirmwarePolicyRule == types::firmwarepolicy::OrloRecommended) {
      found = std::move(p);
      break;
    }
  if (auto r = tx.Rollback(); !r) nw::log::Warnf("could not end the policy read: %v", r.error());
  return found;
}

Result<Outcome> resolveCreatePolicyV2(const Call& c) {
  const Value* in = c.input();
  if (TooLong(OptText(Member(in, "name"))) || TooLong(OptText(Member(in, "notes"))))
    return Refused("EXCEEDED_MAX_INPUT_LENGTH");
  if (const Value* pw = Member(Member(in, "settings"), "rootPassword"); pw != nullptr && pw->AsString().empty())
    return Refused("EMPTY_ROOT_PASSWORD");
  auto policy = convertPolicyInput(in, true);
  if (!policy) return Unexpected(policy.error());
  if (!c.r.policyEngine || !c.r.eventsource || !c.r.siteHandler) return Err("%w", ErrNotAvailable);
  std::string id;
  auto written = WriteUnderZmoRule(c, *policy, [&](eventsource::Transaction& tx) -> Result<void> {
    id = c.r.policyEngine->CreateWithTx(tx, *policy);
    return {};
  });
  if (!written) return Unexpected(written.error());
  if (*written) return std::move(**written);
  auto stored = c.r.policyEngine->Get(id);
  if (!stored) return Err("could not read out the policy just created");
  return PolicyAnswer(c, *stored);
}

Result<Outcome> resolveUpdatePolicyV2(const Call& c) {
  const Value* in = c.input();
  const auto id = OptText(Member(in, "id"));
  if (TooLong(id) || TooLong(OptText(Member(in, "name"))) || TooLong(OptText(Member(in, "notes"))))
    return Err("non valid policy update inputs");
  // Stored policies carry the canonical text: every accepted spelling of
  // the same UUID names the same policy.
  const auto canonical = id ? CanonicalUUID(*id) : std::nullopt;
  if (!canonical) return Unexpected(ErrNotUUID);
  if (hasDeviceConnectionFields(c.rc)) return Unexpected(ErrDeviceConnectionsInQuery);
  auto policy = convertPolicyInput(in, false);
  if (!policy) return Unexpected(policy.error());
  policy->ID = *canonical;
  if (!c.r.policyEngine || !c.r.eventsource || !c.r.siteHandler) return Err("%w", ErrNotAvailable);
  auto written = WriteUnderZmoRule(
      c, *policy, [&](eventsource::Transaction& tx) { return c.r.policyEngine->UpdateWithTx(tx, *policy); });
  if (!written) return Unexpected(written.error());
  if (*written) return std::move(**written);
  auto stored = c.r.policyEngine->Get(*canonical);
  if (!stored) return Err("could not read out the policy just updated");
  return PolicyAnswer(c, *stored);
}

namespace {

// The `id` of a policy-ID input: over the limit `tooLong`, else a UUID.
Result<std::string> PolicyIDInput(const Call& c, const char* tooLong) {
  const std::string id = OptText(c.Input("id")).value_or("");
  if (id.size() > kMaxInputBytes) return Err("%s", tooLong);
  auto canonical = CanonicalUUID(id);
  if (!canonical) return Unexpected(ErrNotUUID);
  return *canonical;
}

Outcome IDAnswer(const std::string& id) {
  Value v = Value::MakeObject();
  v.Set("id", Value(id));
  return Outcome{std::move(v), {}};
}

}  // namespace

Result<Outcome> resolveRemovePolicy(const Call& c) {
  auto id = PolicyIDInput(c, "non valid policy removal inputs");
  if (!id) return Unexpected(id.error());
  if (!c.r.policyEngine) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.policyEngine->Remove(*id); !r) return Unexpected(r.error());
  return IDAnswer(*id);
}

Result<Outcome> resolveApplySitePolicy(const Call& c) {
  auto id = PolicyIDInput(c, "non valid apply site policy inputs");
  if (!id) return Unexpected(id.error());
  if (hasDeviceConnectionFields(c.rc)) return Unexpected(ErrDeviceConnectionsInQuery);
  if (hasMoreThanOnePolicyConnectionsFields(c.rc)) return Unexpected(ErrMoreThanOnePolicyConnections);
  if (!c.r.policyEngine) return Err("%w", ErrNotAvailable);
  auto applied = c.r.policyEngine->MarkAsSiteApplied(*id);
  if (!applied) return Unexpected(applied.error());
  Value conn = Value::MakeObject();
  conn.Set("policy", Value::Native(newGQLPolicy(SourcesOf(c.r), true, *applied)));
  Value v = Value::MakeObject();
  v.Set("policyConnection", std::move(conn));
  return Outcome{std::move(v), {}};
}

Result<Outcome> resolveRemoveSitePolicy(const Call& c) {
  auto id = PolicyIDInput(c, "non valid remove site policy inputs");
  if (!id) return Unexpected(id.error());
  if (!c.r.policyEngine) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.policyEngine->RemoveSiteApplied(*id); !r) return Unexpected(r.error());
  return IDAnswer(*id);
}

Result<Outcome> SetDevicePolicyConnections(const Call& c) {
  auto devices = getDeviceIDsFromDeviceSelection(c.r, c.Input("deviceSelection"));
  if (!devices) return Unexpected(devices.error());
  auto ids = [&](const char* name, const char* invalid) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    if (const Value* list = c.Input(name))
      for (const Value& id : list->AsList()) {
        auto canonical = CanonicalUUID(id.AsString());
        if (!canonical) return Err("%s", invalid);
        out.push_back(*canonical);
      }
    return out;
  };
  auto remove = ids("removePolicyIds", "one or more removed policy IDs are not valid UUIDs");
  if (!remove) return Unexpected(remove.error());
  auto add = ids("addPolicyIds", "one or more added policy IDs are not valid UUIDs");
  if (!add) return Unexpected(add.error());
  if (!c.r.policyEngine) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.policyEngine->SetDeviceConnections(*remove, *add, *devices); !r) return Unexpected(r.error());
  std::vector<std::string> check = *add;
  check.insert(check.end(), remove->begin(), remove->end());
  // Returns once the engine's loop took the request.
  c.r.policyEngine->CheckPolicies(check, *devices, c.ctx());
  Value v = Value::MakeObject();
  v.Set("empty", Value(false));
  return Outcome{std::move(v), {}};
}

Result<Outcome> resolveCancelFirmwareDeployments(const Call& c) {
  auto devices = getDeviceIDsFromDeviceSelection(c.r, c.Input("selection"));
  if (!devices) return Unexpected(devices.error());
  if (!c.r.policyEngine || !c.r.eventsource) return Err("%w", ErrNotAvailable);
  auto policy = orloRecommendedPolicy(*c.r.eventsource);
  if (!policy) return Err("no Orlo Recommended policy defined");
  if (auto r = c.r.policyEngine->CancelPolicies(*devices, *policy); !r) return Unexpected(r.error());
  Value v = Value::MakeObject();
  v.Set("empty", Value());
  // The engine does not say which devices had something to cancel: every
  // selected device gets its event.
  return Outcome{std::move(v), std::move(*devices)};
}

void AddPolicyMutationSteps(ResolveSteps& steps) {
  steps.Set("createPolicyV2", resolveCreatePolicyV2);
  steps.Set("updatePolicyV2", resolveUpdatePolicyV2);
  steps.Set("removePolicy", resolveRemovePolicy);
  steps.Set("applySitePolicy", resolveApplySitePolicy);
  steps.Set("removeSitePolicy", resolveRemoveSitePolicy);
  steps.Set("setDevicePolicyConnections", SetDevicePolicyConnections);
  steps.Set("cancelFirmwareDeployments", resolveCancelFirmwareDeployments);
}

}  // namespace nw::devicemanagement
