#pragma once
// An event store over a fresh database with the stored types of the domain
// records registered, and a builder of policy connections.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/support.hpp"

namespace nwtest {

inline nw::types::DevicePolicyConnection Conn(const std::string& device,
                                              nw::types::PolicyStatus status = nw::types::PolicyStatus::Pending,
                                              const char* changed = "2024-03-01T10:00:00Z") {
  nw::types::DevicePolicyConnection c;
  c.DeviceID = device;
  c.Status = status;
  c.StatusChanged = nw::Must(nw::ParseRFC3339(changed));
  return c;
}

class TypesStore : public ::testing::Test {
 protected:
  void SetUp() override {
    nw::database::SetCurrentProgramDBVersion(40);
    db = nw::database::MustOpenCreateDB(dir.path);
    store = nw::eventsource::Handler::New(db, storeOptions);
    nw::types::MustAddEntityTypes(*store);
  }

  // Options of the store that SetUp makes.
  nw::eventsource::HandlerOptions storeOptions{};

  TempDir dir;
  std::shared_ptr<nw::database::DB> db;
  std::shared_ptr<nw::eventsource::Handler> store;
};

}  // namespace nwtest
