/*
 * Gives each test a temporary folder with its own database, an event store on top of it and
 * provisioning handlers built on both. Open fills the shared pointers that Make passes on, so Make
 * needs an open fixture, and Close lets them go again. A test may call Close and then Open to
 * start over in the same folder. The file and shell helpers work in that folder too, while PutSite
 * and SetRaw write to storage without going through a handler.
 */
#pragma once
// A data folder with a database, an event store that knows the site record,
// and the openssl and sqlite3 command lines run inside that folder.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cloudlink/provisioning/handler.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/policy_connections.hpp"
#include "storage/types/site.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::provisioning::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  void Open() {
    // Made once and kept across Close and Open, so a reopened fixture has the same machine ID and
    // host name.
    if (!cfg) cfg = config::Handler::NewWith("AABBCCDDEEFF", "nwhost", {}, dir.path);
    db = database::MustOpenCreateDB(dir.path);
    es = eventsource::Handler::New(db);
    types::MustAddEntityTypes(*es);
  }
  void Close() {
    // Users go before what they use: the handler, then the event store, then the database. The
    // test on db allows a second Close.
    handler.reset();
    es.reset();
    if (db) (void)db->Close();
    db.reset();
  }
  std::shared_ptr<Handler> Make(TimeSourcePtr t = SystemTime(), HandlerOptions o = {},
                                std::shared_ptr<httpproxy::Handler> proxy = nullptr) {
    // The clock argument replaces any Time already set in the options.
    o.Time = std::move(t);
    auto h = Handler::Create(db, es, cfg, std::move(proxy), std::move(o));
    // Throws because gtest's ASSERT macros only work in functions that return void.
    if (!h) throw std::runtime_error(h.error().Message());
    handler = *h;
    return handler;
  }

  std::string Write(const std::string& name, const std::string& data) {
    std::ofstream(dir.File(name), std::ios::binary) << data;
    return dir.File(name);
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir.File(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string Shell(const std::string& cmd, int* status = nullptr) {
    return nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && " + cmd + " 2>&1", status);
  }
  // The raw value of a key of the table `bucket`, through sqlite3.
  std::string Bucket(const std::string& key) {
    std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) +
                                  " \"select value from bucket where key='" + key + "'\"");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool NeedTools() {
    return nwtest::HaveTool("openssl") && nwtest::HaveTool("sqlite3");
  }

  void PutSite(std::optional<std::string> org, std::string id = "site1") {
    types::Site s;
    s.ID = id;
    s.OrganizationID = std::move(org);
    s.Name = "n";
    auto tx = es->MustBegin(true);
    tx.MustPut(s);
    tx.MustCommit();
  }
  void SetRaw(const std::string& key, const std::string& value) {
    auto tx = db->MustBegin(true);
    // The value is stored exactly as given, so a setting kept as JSON needs its quotes in the
    // argument.
    ASSERT_TRUE(tx.SetValue(key, value));
    tx.MustCommit();
  }

  nwtest::TempDir dir;
  std::shared_ptr<config::Handler> cfg;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::Handler> es;
  std::shared_ptr<Handler> handler;
};

#define NEED_TOOLS()                                                               \
  do {                                                                             \
    if (!NeedTools()) NW_PEER_MISSING("openssl and sqlite3 are needed as peers"); \
  } while (0)

}  // namespace nw::provisioning::testing
