/*
 * Sets up a new database for a test in a temporary folder and takes it down again. SetUp opens the
 * database first, because the services are built on that one handle, two of them with the same
 * sealer as well. Query and One go past the services and read the tables in a transaction that
 * they roll back, while Exec and InsertRow commit, so a service sees rows a test has planted and a
 * test sees what a service stored.
 */
#pragma once
// A data folder with the program's database, the sealing key beside it and
// the four task services; helpers to read and write the task tables as
// another program would.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudtasks/tasks/store.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/sealing.hpp"
#include "storage/types/payloads.hpp"
#include "support/support.hpp"

namespace nw::tasks::testing {

using Table = std::vector<std::vector<std::string>>;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db = database::MustOpenCreateDB(dir.path);
    sealer = std::make_shared<eventsource::KeyFileSealer>(dir.File(eventsource::kSealingKeyFileName));
    tasks = std::make_shared<TaskService>(db, sealer);
    cloud = std::make_shared<CloudTaskService>(db, sealer);
    unsynced = std::make_shared<UnSynchronizedTaskService>(db);
  }
  void TearDown() override {
    // The services share the database handle, so they are dropped before it is closed. The check
    // on db covers a SetUp that failed before the handle was assigned, since GoogleTest still runs
    // TearDown then.
    tasks.reset();
    cloud.reset();
    unsynced.reset();
    if (db) (void)db->Close();
  }

  std::string File() const { return dir.File(database::kDBFileName); }

  // Every row of a query, each column as text ("NULL" for null).
  Table Query(const std::string& sql, std::vector<database::Value> args = {}) {
    auto tx = db->MustBegin(false);
    auto rows = Must(tx.QueryRows(sql, args));
    Table out;
    while (rows.Next()) {
      std::vector<std::string> row;
      for (int i = 0; i < rows.ColumnCount(); ++i) row.push_back(rows.IsNull(i) ? "NULL" : rows.Text(i));
      out.push_back(std::move(row));
    }
    Must(rows.Err());
    (void)rows.Close();
    tx.MustRollback();
    return out;
  }
  // The first column of the first row. A query without rows gives a text of its own, so a test can
  // tell a missing row from a null column.
  std::string One(const std::string& sql, std::vector<database::Value> args = {}) {
    auto t = Query(sql, std::move(args));
    return t.empty() || t[0].empty() ? "<none>" : t[0][0];
  }
  void Exec(const std::string& sql, std::vector<database::Value> args = {}) {
    auto tx = db->MustBegin(true);
    Must(tx.Exec(sql, args));
    tx.MustCommit();
  }

  // A task row and its marker written directly, as another program would.
  void InsertRow(const std::string& id, int type, int source, int status, const std::string& payload,
                 const std::string& created = "2024-05-01T08:30:00Z", const std::string& group = kGroup,
                 const std::string& target = "ACCC8E000001") {
    // The creation time also fills updated_at. The row and its marker are committed in two
    // transactions, the row first.
    Exec("INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, task_status_id, "
         "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {id, type, source, group, target, payload, status, created, created});
    Exec("INSERT INTO task_unsynchronized (id) VALUES (?)", {id});
  }

  static std::shared_ptr<types::AddDeviceV2TaskPayload> AddDevice(std::string user, std::string password,
                                                                   std::string factory = "") {
    auto p = std::make_shared<types::AddDeviceV2TaskPayload>();
    p->UserID = "user-1";
    p->Username = std::move(user);
    p->Password = std::move(password);
    p->FactoryDefaultPassword = std::move(factory);
    return p;
  }
  // A valid UUID made from a small number, padded with zeros to twelve digits: Id(42) ends in
  // 000000000042. The number must not be negative, as a minus sign would end up among the digits.
  static types::UUID Id(int n) {
    std::string digits = std::to_string(n);
    return Must(types::UUID::Parse("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits));
  }

  static constexpr const char* kGroup = "11111111-1111-4111-8111-111111111111";

  // Declared before the handles, so it is destroyed after them.
  nwtest::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::KeyFileSealer> sealer;
  std::shared_ptr<TaskService> tasks;
  std::shared_ptr<CloudTaskService> cloud;
  std::shared_ptr<UnSynchronizedTaskService> unsynced;
};

}  // namespace nw::tasks::testing
