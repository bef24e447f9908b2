#pragma once
// Stand-ins of the policy engine's reading side and of the device-account
// policy for the API over a real registry and event store.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/devicemanagement/api.hpp"
#include "api/devicemanagement/interfaces.hpp"
#include "graphql/json.hpp"
#include "storage/eventsource/store.hpp"

namespace nwtest::dm {

namespace dm = nw::devicemanagement;

// The engine's policies, read as the engine reads them.
class StorePolicies : public dm::PolicySource {
 public:
  explicit StorePolicies(std::shared_ptr<nw::eventsource::Handler> store) : store_(std::move(store)) {}
  std::vector<nw::types::Policy> All(const std::optional<std::string>& id, const std::vector<std::string>& tags) override {
    auto tx = store_->MustBegin(false);
    std::vector<nw::types::Policy> out;
    for (auto& [key, p] : tx.MustValueMap<nw::types::Policy>())
      if ((!id || p.ID == *id) && p.HasAllTags(tags)) out.push_back(std::move(p));
    tx.MustRollback();
    return out;
  }
  // As the engine decides it: a visible policy with a root password.
  bool ZMOCompatible() override {
    for (const auto& p : All(std::nullopt, {}))
      if (!p.Hidden.value_or(false) && p.Settings && p.Settings->RootPassword) return false;
    return true;
  }

 private:
  std::shared_ptr<nw::eventsource::Handler> store_;
};

struct Accounts : dm::DeviceAccountPolicy {
  nw::Result<std::vector<dm::DeviceAccountStatus>> ListAccountsInPasswordPolicy(const nw::Context&) override {
    if (fail) return nw::Err("store closed");
    return std::vector<dm::DeviceAccountStatus>{{"op", 3, 1}};
  }
  nw::Result<void> SetAccountInPasswordPolicy(const nw::Context&, const std::string& username,
                                              const std::string& password) override {
    std::lock_guard l(mu);
    if (username == "root") return nw::Err("operation on root account is not allowed");
    set.emplace_back(username, password);
    return {};
  }
  bool fail = false;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> set;
};

// One request to the handler's server under the grants `ops`; the answer's
// text is added to `answers`.
inline nlohmann::json RunOn(dm::Handler& h, const nw::Context& ctx, std::string& answers, const std::string& query,
                            const nlohmann::json& variables = nullptr, std::vector<std::string> ops = {"orl_admin"}) {
  nw::graphql::GraphQLRequest req;
  req.query = query;
  if (!variables.is_null()) req.variables = nw::graphql::FromNlohmann(variables);
  std::string text = h.Server()->Run(req, dm::IdentityContext({"user-1", std::move(ops)}), ctx);
  answers += text;
  return nlohmann::json::parse(text);
}

// The first error's message, or "no error".
inline std::string Msg(const nlohmann::json& r) {
  return r.contains("errors") ? r["errors"][0]["message"].get<std::string>() : std::string("no error");
}

}  // namespace nwtest::dm
