// The member "cloud" of a settings file over the built-in table: whatever
// the text, the table either takes it whole or stays as it was.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/cloudenv/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  nw::cloudenv::Table t = nw::cloudenv::Table::Defaults();
  std::string before = t.Describe();
  auto r = t.Apply(doc);
  if (!r && t.Describe() != before) std::abort();
  if (r) {
    // Every URL the table hands out is one it checked.
    for (auto env : nw::cloudenv::kEnvironments) {
      auto u = t.ServiceURL(nw::cloudenv::service::HostProvisioning, env);
      if (!u || !nw::cloudenv::CheckURL(*u)) std::abort();
    }
    auto p = t.Fixed(nw::cloudenv::fixed::ConnectivityProbe);
    if (!p || !nw::cloudenv::CheckURL(*p)) std::abort();
  }
  return 0;
}
