// The fixed tables of a new database file.

#include "log/helpers.hpp"
#include "storage/database/db.hpp"
#include "storage/database/open.hpp"

namespace nw::database {

namespace {

constexpr std::string_view kInitializeEventSource = R"(CREATE TABLE snapshots (
    id VARCHAR NOT NULL,
    type VARCHAR NOT NULL,
    data BLOB NOT NULL,
    lastUpdated INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX snapshots_type_id ON snapshots (type, id);
DELETE FROM snapshots;
CREATE TABLE bucket (
    key VARCHAR NOT NULL,
    value BLOB
);
CREATE UNIQUE INDEX bucket_key ON bucket (key);
DELETE FROM bucket;
)";

constexpr std::string_view kInitializeDailyNetworkLoss = R"(CREATE TABLE projection_deviceDailyNetworkLoss (
    device_id VARCHAR NOT NULL,
    time TEXT,
    counter INTEGER
);
CREATE UNIQUE INDEX projection_deviceDailyNetworkLoss_deviceId_counter ON projection_deviceDailyNetworkLoss (device_id, time);
DELETE FROM projection_deviceDailyNetworkLoss;
)";

constexpr std::string_view kInitializeTaskSchema = R"(CREATE TABLE task_source (
    id INTEGER NOT NULL PRIMARY KEY,
    source_text TEXT
);
INSERT INTO task_source (id, source_text) VALUES
    (1, 'CLOUD'),
    (2, 'LOCAL');
CREATE TABLE task_type (
    id INTEGER NOT NULL PRIMARY KEY,
    type_text TEXT
);
INSERT INTO task_type (id, type_text) VALUES
    (1, 'UNKNOWN'),
    (2, 'TEST_TYPE'),
    (3, 'UPGRADE_FIRMWARE'),
    (4, 'CLEAR_UPDATE_WINDOW'),
    (5, 'SET_UPDATE_WINDOW'),
    (6, 'ADD_DEVICE_TO_SITE'),
    (7, 'DISCOVER_AND_ADD_DEVICE'),
    (8, 'CONFIGURE_DEVICE'),
    (9, 'RESTART_APP'),
    (10, 'ADD_DEVICE_TO_SITE_V2'),
    (11, 'UPDATE_DEVICE_SOFTWARE'),
    (12, 'SET_MAINTENANCE_WINDOW'),
    (13, 'REMOVE_DEVICE_FROM_SITE'),
    (14, 'RESTORE_DEVICE'),
    (15, 'REMOVE_MAINTENANCE_WINDOW'),
    (16, 'SET_DEVICE_ACCOUNT'),
    (17, 'REMOVE_APPLICATION'),
    (18, 'ADD_MANAGED_APPLICATION'),
    (19, 'REMOVE_DEVICE_ACCOUNT');
CREATE TABLE task_status (
    id INTEGER NOT NULL PRIMARY KEY,
    status_text TEXT
);
INSERT INTO task_status (id, status_text) VALUES
    (1, 'DISPATCHED'),
    (2, 'DONE'),
    (3, 'FAILED'),
    (4, 'CANCELED'),
    (5, 'UNSUPPORTED');
CREATE TABLE task (
    id TEXT NOT NULL PRIMARY KEY,
    task_type_id INTEGER NOT NULL REFERENCES task_type (id) ON DELETE CASCADE,
    task_source_id INTEGER NOT NULL REFERENCES task_source (id) ON DELETE CASCADE,
    task_group TEXT NOT NULL,
    target TEXT NOT NULL,
    payload TEXT NOT NULL,
    task_status_id INTEGER NOT NULL REFERENCES task_status (id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX task_task_type_id_task_status_id_idx ON task (task_type_id, task_status_id);
CREATE INDEX task_task_source_id_task_status_id_idx ON task (task_source_id, task_status_id);
CREATE INDEX task_task_group_idx ON task (task_group);
CREATE TABLE task_unsynchronized (
    id TEXT NOT NULL PRIMARY KEY REFERENCES task (id) ON DELETE RESTRICT
);
)";

constexpr std::string_view kInitializeUserEvents = R"(CREATE TABLE user_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    user_operation TEXT NOT NULL,
    timestamp INTEGER NOT NULL, -- Unix Time with microsecond precision.
    data BLOB -- Extra info associated with the event.
);
)";

// Rolls back on every way out; a rollback that fails raises.
struct RollbackGuard {
  Tx& tx;
  ~RollbackGuard() noexcept(false) {
    if (auto r = tx.Rollback(); !r && std::uncaught_exceptions() == 0) throw MustError(r.error());
  }
};

}  // namespace

Result<void> DB::Initialize() {
  auto version = Query("Select value from bucket where key =?", {"version"});
  if (!version) {
    // A new, empty file: no table yet. The version follows at the next open.
    auto tx = Begin(true);
    if (!tx) return Unexpected(tx.error());
    RollbackGuard guard{*tx};
    for (auto group : {kInitializeEventSource, kInitializeDailyNetworkLoss, kInitializeTaskSchema}) {
      if (auto r = tx->Exec(group); !r) return r;
    }
    if (auto r = tx->Exec(kInitializeUserEvents); !r) return Err("failed to create user events table: %w", r.error());
    return tx->Commit();
  }
  std::string text = version->empty() ? std::string() : (*version)[0].Text();
  if (text != "1") {
    auto tx = Begin(true);
    if (!tx) return Unexpected(tx.error());
    RollbackGuard guard{*tx};
    if (auto r = tx->SetValue("version", Sprintf("%d", CurrentProgramDBVersion())); !r) return r;
    tx->MustCommit();
  }
  return {};
}

}  // namespace nw::database
