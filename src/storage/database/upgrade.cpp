/*
 * Raises the schema version of an on-disk SQLite database by walking a table of step functions,
 * where entry v takes the data from version v to v + 1. Start-up and the one-shot command both
 * read the stored version, close that handle and then give only the folder to the step runner.
 * Each working step opens the file itself, writes its changes and the new version in one
 * transaction, and closes its handle before the next step begins. Failures travel either as a
 * returned Result or as a raised MustError; the command turns the second into the first, while
 * start-up raises for both.
 */
#include "storage/database/upgrade.hpp"

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "log/log.hpp"
#include "storage/database/open.hpp"
#include "storage/database/schema33.hpp"
#include "storage/database/schema35.hpp"
#include "storage/eventsource/store.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::database {

namespace {

// An empty folder and "." both give the bare file name, relative to the working folder; "data"
// gives "data/" plus the name on POSIX.
std::string PathIn(const std::string& folder, const char* name) {
  if (folder.empty() || folder == ".") return name;
  return (std::filesystem::path(folder) / name).string();
}

// The event-store handlers of the steps live only as long as their step and
// are never started.
std::shared_ptr<eventsource::Handler> StepStore(std::shared_ptr<DB> db) { return eventsource::Handler::New(std::move(db)); }

// Closes a step's handle on every way out; a failure raises when the step
// asks for it and nothing else is being raised.
class HandleCloser {
 public:
  // Shares ownership, so the handle stays alive until the destructor has closed it.
  HandleCloser(std::shared_ptr<DB> db, bool raise) : db_(std::move(db)), raise_(raise) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  // Destructors are noexcept by default, and a throw from such a one would end the process, hence
  // the explicit noexcept(false).
  ~HandleCloser() noexcept(false) {
    auto r = db_->Close();
    // Throwing while another exception unwinds the stack would call std::terminate, so a close
    // error is dropped then. It is also dropped when raise_ is false.
    if (!r && raise_ && std::uncaught_exceptions() == 0) throw MustError(r.error());
  }

 private:
  std::shared_ptr<DB> db_;
  bool raise_;
};

// --- the refused versions --------------------------------------------------------------

Result<void> InvalidUpgrade(const std::string&, int64_t version) {
  // The parameter is the version the step should reach, so the stored one is one lower: a database
  // at 12 arrives here with 13 and the text names 12.
  Raise(
      "The database has version %d. A database of this version has to be upgraded with the embedded key/value "
      "store it was written with, not with SQLite; support for that store has been removed from this program. The "
      "last nodeward version that supports it is 0.271.0.",
      version - 1);
}

// --- the task-type steps --------------------------------------------------------------------

struct Statement {
  // Neither view owns its text, so both must point at storage that outlives the RunSQLStep call;
  // the tables here use literals and constant arrays.
  std::string_view sql;
  std::string_view failure;  // with one %w for the cause
};

struct StepTexts {
  std::string_view begin;  // empty: the cause is returned unchanged
  std::string_view version;
  std::string_view commit;
};

// Used by every SQL-only step except 30 to 31, which has its own wording and returns a begin
// failure unwrapped.
constexpr StepTexts kStepTexts{"failed to begin transaction: %w", "failed to set new db version: %w",
                               "failed to commit the transaction: %w"};

// Runs the statements and stores the version in one write transaction of a
// handle of the step's own, so that both are committed or neither.
Result<void> RunSQLStep(const std::string& folder, int64_t version, std::span<const Statement> statements,
                        const StepTexts& texts) {
  auto db = MustOpenCreateDB(folder);
  // Declared before the transaction, so that on every return the transaction is destroyed first
  // and the handle closes after it.
  HandleCloser closer(db, false);
  auto tx = db->Begin(true);
  if (!tx) {
    if (texts.begin.empty()) return Unexpected(tx.error());
    return Err(texts.begin, tx.error());
  }
  // The lambda lets each failure leave early while all of them still reach the rollback below.
  Result<void> result = [&]() -> Result<void> {
    for (const auto& s : statements)
      if (auto r = tx->Exec(s.sql); !r) return Err(s.failure, r.error());
    // Stored in the same transaction as the statements. If the second insert of 37 to 38 fails,
    // the first is undone too and the file still says 37, so the step can be run again.
    if (auto r = SetCurrentDBVersion(*tx, version); !r) return Err(texts.version, r.error());
    if (auto r = tx->Commit(); !r) return Err(texts.commit, r.error());
    return {};
  }();
  // A no-op once committed.
  if (auto r = tx->Rollback(); !r) throw MustError(r.error());
  return result;
}

Result<void> Upgrade30To31(const std::string& folder, int64_t version) {
  static constexpr Statement s[] = {
      {"INSERT INTO task_type(id, type_text) VALUES\n\t\t(11, 'UPDATE_DEVICE_SOFTWARE');",
       "[Upgrade] db migration failed to update task type table, %w"}};
  static constexpr StepTexts texts{"", "[Upgrade] db migration failed to set new db version, %w",
                                   "[Upgrade] db migration failed to commit the transaction, %w"};
  return RunSQLStep(folder, version, s, texts);
}

// The steps that add one task type.
template <const char* kSQL>
Result<void> AddTaskType(const std::string& folder, int64_t version) {
  // The SQL is a template argument, not a parameter, so that each instance has exactly the Step
  // signature and fits the table.
  const Statement s[] = {{kSQL, "failed to update task type table: %w"}};
  return RunSQLStep(folder, version, s, kStepTexts);
}
// Named arrays with static storage are needed here, because a string literal cannot be a template
// argument for a pointer.
constexpr char k31To32[] = "INSERT INTO task_type(id, type_text) VALUES\n\t\t(12, 'SET_MAINTENANCE_WINDOW');";
constexpr char k32To33[] = "INSERT INTO task_type(id, type_text) VALUES\n\t\t(13, 'REMOVE_DEVICE_FROM_SITE');";
constexpr char k34To35[] = "INSERT INTO task_type(id, type_text) VALUES\n\t\t(14, 'RESTORE_DEVICE');";
constexpr char k36To37[] = "INSERT INTO task_type(id, type_text) VALUES\n\t\t(15, 'REMOVE_MAINTENANCE_WINDOW');";

// Tolerates rows that are already there.
Result<void> Upgrade37To38(const std::string& folder, int64_t version) {
  // Step 36 to 37 already adds row 15, so a database that came through it meets that row again. OR
  // IGNORE skips a row that would break a uniqueness constraint instead of failing the step.
  static constexpr Statement s[] = {
      {"INSERT OR IGNORE INTO task_type (id, type_text) VALUES (15, 'REMOVE_MAINTENANCE_WINDOW');",
       "failed to insert or ignore the REMOVE_MAINTENANCE_WINDOW task type in upgrade script: %w"},
      {"INSERT OR IGNORE INTO task_type(id, type_text) VALUES\n\t\t(16, 'SET_DEVICE_ACCOUNT');",
       "failed to insert or ignore task type table with SET_DEVICE_ACCOUNT: %w"}};
  return RunSQLStep(folder, version, s, kStepTexts);
}

Result<void> Upgrade38To39(const std::string& folder, int64_t version) {
  // One statement inserts both rows or neither, which is why the failure text names both types.
  static constexpr Statement s[] = {
      {"INSERT INTO task_type (id, type_text) VALUES (17, 'REMOVE_APPLICATION'), (18, 'ADD_MANAGED_APPLICATION');",
       "failed to insert the ADD_MANAGED_APPLICATION or REMOVE_APPLICATION task type in upgrade script: %w"}};
  return RunSQLStep(folder, version, s, kStepTexts);
}

Result<void> Upgrade39To40(const std::string& folder, int64_t version) {
  static constexpr Statement s[] = {{"INSERT INTO task_type (id, type_text) VALUES (19, 'REMOVE_DEVICE_ACCOUNT');",
                                     "failed to insert the REMOVE_DEVICE_ACCOUNT task type in upgrade script: %w"}};
  return RunSQLStep(folder, version, s, kStepTexts);
}

// --- 33 to 34: the onboarding state of the site -----------------------------------------

// The site in its schema-33 form, read through a handler of its own.
std::optional<type33::Site> GetOldSite(const std::shared_ptr<DB>& db) {
  // A separate handler keeps the schema-33 registration apart from the caller's, which registers
  // type34::Site on its own store.
  auto store = StepStore(db);
  store->MustAddEntityType<type33::Site>();
  auto tx = store->MustBegin(false);
  auto sites = tx.MustValueMap<type33::Site>();
  // Ends the read before the caller begins its write transaction on the same database.
  tx.MustRollback();
  if (sites.size() > 1) Raise("Multiple site object encountered");
  if (sites.empty()) return std::nullopt;
  return sites.begin()->second;
}

// Raises instead of returning the error, so the caller is left by unwinding with its transaction
// uncommitted.
void MustSetVersion(Tx& tx, int64_t version) {
  if (auto r = SetCurrentDBVersion(tx, version); !r)
    Raise("could not upgrade the database version to %d, %s", version, r.error().Message());
}

Result<void> Upgrade33To34(const std::string& folder, int64_t version) {
  auto db = MustOpenCreateDB(folder);
  // Unlike in the other steps, a failed close raises here, even when the step itself returned
  // success.
  HandleCloser closer(db, true);
  auto store = StepStore(db);
  // Only the presence of a site matters here, since the value is read again below in its schema-34
  // form. The call also raises when there is more than one site.
  if (GetOldSite(db)) {
    store->MustAddEntityType<type34::Site>();
    auto tx = store->MustBegin(true);
    auto sites = tx.MustValueMap<type34::Site>();
    if (!sites.empty()) {
      type34::Site site = sites.begin()->second;
      site.Onboarding = type34::Onboarding{"", "UNKNOWN"};
      tx.MustPut(site);
    }
    // Runs even when the schema-34 read found no site, so the version moves on in either case.
    MustSetVersion(tx.GetDBTransaction(), version);
    return tx.Commit();
  }
  // With no site to convert, only the version is stored, in a plain database transaction.
  auto tx = db->Begin(true);
  if (!tx) return Unexpected(tx.error());
  MustSetVersion(*tx, version);
  return tx->Commit();
}

// --- 35 to 36: devices at the loopback address ---------------------------------------------

// The device registry looks for a device on the nodeward's own host at this
// address (the range "127.0.0.3/32").
constexpr std::string_view kOwnHostDeviceIP = "127.0.0.3";

Result<void> Upgrade35To36(const std::string& folder, int64_t version) {
  auto db = MustOpenCreateDB(folder);
  HandleCloser closer(db, false);
  auto store = StepStore(db);
  store->MustAddEntityType<types35::Device>();
  auto tx = store->MustBegin(true);
  Result<void> result = [&]() -> Result<void> {
    auto devices = tx.MustValueMapWhere<types35::Device>(-1, -1, "", "", "IP = ?", {std::string("127.0.0.1")});
    for (const auto& [id, d] : devices.Map()) {
      // Tests the loaded value again, so only a device whose address is exactly the loopback one
      // is rewritten.
      if (d.IP != "127.0.0.1") continue;
      // Starts from a fresh record: the DeviceID is kept, the address and URL are set anew, and
      // other fields take their defaults.
      types35::Device moved;
      moved.DeviceID = d.DeviceID;
      moved.IP = std::string(kOwnHostDeviceIP);
      moved.PresentationURL = "http://" + std::string(kOwnHostDeviceIP) + "/";
      tx.MustPut(moved);
    }
    if (auto r = SetCurrentDBVersion(tx.GetDBTransaction(), version); !r)
      return Err("failed to set new db version: %w", r.error());
    if (auto r = tx.Commit(); !r) return Err("failed to commit the transaction: %w", r.error());
    return {};
  }();
  // Reached after success and after a returned error alike; a raise from one of the Must calls
  // above skips it.
  if (auto r = tx.Rollback(); !r) throw MustError(r.error());
  return result;
}

// --- the step table ----------------------------------------------------------------------------

using Step = Result<void> (*)(const std::string& folder, int64_t version);

// Entry v brings a database from version v to v + 1.
constexpr std::array<Step, kProgramDBVersion> kSteps = [] {
  std::array<Step, kProgramDBVersion> s{};
  // Filling every slot first leaves no null pointer in the table, and versions 0 to 29 keep this
  // refusal. Raising kProgramDBVersion to 41 would add slot 40, which refuses until a step is
  // assigned below.
  for (auto& e : s) e = InvalidUpgrade;
  s[30] = Upgrade30To31;
  s[31] = AddTaskType<k31To32>;
  s[32] = AddTaskType<k32To33>;
  s[33] = Upgrade33To34;
  s[34] = AddTaskType<k34To35>;
  s[35] = Upgrade35To36;
  s[36] = AddTaskType<k36To37>;
  s[37] = Upgrade37To38;
  s[38] = Upgrade38To39;
  s[39] = Upgrade39To40;
  return s;
}();

// Raises only when the read fails. A file without a stored version yields -1, which the caller has
// to test for.
int64_t MustReadVersion(DB& db) {
  auto v = GetCurrentDBVersion(db);
  if (!v)
    Raise("couldn't read database version from database file %s. The error was: %v", kDBFileName, v.error());
  return *v;
}

void MustClose(DB& db) {
  if (auto r = db.Close(); !r) Raise("couldn't close database. The error was: %v", r.error());
}

}  // namespace

Result<void> detail::RunUpgrades(const std::string& folder, int64_t from, int64_t to) {
  if (to <= from) {
    nw::log::Debugf("Trying to upgrade the database to version %d, but it's already at version %d, there is nothing "
                    "to do.",
                    to, from);
    return {};
  }
  nw::log::Infof("Will perform upgrades of the database from version %d to version %d.", from, to);
  // The upper bound is exclusive: from 38 to 40 runs entry 38 with target 39, then entry 39 with
  // target 40.
  for (int64_t v = from; v < to; ++v) {
    // Checked per step, not up front: from 39 to 41 first commits version 40 and raises only then.
    if (v < 0 || v >= static_cast<int64_t>(kSteps.size()))
      Raise("Upgrade logic to upgrade from database version %d to version %d missing! Can't proceed!", v, v + 1);
    nw::log::Debugf("Starting upgrade of database from version %d to %d.", v, v + 1);
    // Steps that already ran stay committed, so a failure in entry 38 leaves the file at version
    // 38 and a later run resumes there.
    if (auto r = kSteps[static_cast<size_t>(v)](folder, v + 1); !r) return r;
    nw::log::Infof("Upgraded the database from version %d to %d.", v, v + 1);
  }
  return {};
}

void MustUpgradeDBIfNeeded(const std::string& folder) {
  auto db = MustOpenCreateDB(folder);
  int64_t stored = MustReadVersion(*db);
  // No stored version means there is nothing to upgrade from, and none is written here.
  if (stored == -1) {
    (void)db->Close();  // gives back idle connections; cannot fail
    return;
  }
  int64_t program = CurrentProgramDBVersion();
  if (program == -1) Raise("current program version was not set");
  if (stored > program)
    Raise("The version in the on-disk database in file %s is %d, but this program only works with version %d. Can't "
          "proceed!",
          kDBFileName, stored, program);
  if (stored < program) {
    // The steps open the file themselves, so this handle is closed and released before they run.
    MustClose(*db);
    db.reset();
    if (auto r = detail::RunUpgrades(folder, stored, program); !r)
      Raise("Upgrade of the database in file %s from version %d to %d couldn't complete: %v", kDBFileName, stored,
            program, r.error());
    db = MustOpenCreateDB(folder);
    // Reads the version back through a new handle, to confirm what the steps really stored.
    int64_t now = MustReadVersion(*db);
    if (now != program)
      Raise("Database upgrade failed: version %d of the upgraded database differs from version %d of this program.",
            now, program);
  }
  MustClose(*db);
}

std::shared_ptr<DB> New(const std::string& folder) {
  // Must come before MustUpgradeDBIfNeeded, which raises while the program version is still -1.
  SetCurrentProgramDBVersion(kProgramDBVersion);
  {
    auto db = MustOpenCreateDB(folder);
    db->PerformStartupMaintenance();
    if (auto r = db->Close(); !r) throw MustError(r.error());
  }
  MustUpgradeDBIfNeeded(folder);
  return MustOpenCreateDB(folder);
}

Result<void> UpgradeDBToVersion(int64_t target, const std::string& folder) {
  // Logs the error and returns it, so each failing path below reports exactly once.
  auto fail = [](Error e) -> Result<void> {
    nw::log::Errorf("%s", e.Message());
    return Unexpected(std::move(e));
  };
  std::string path = PathIn(folder, kDBFileName);
  if (!FileExists(path))
    return fail(Errorf("Database file %s not found. Can't perform upgrade of database.", kDBFileName));
  int64_t stored = 0;
  {
    auto db = DB::Open(path);
    if (!db) return fail(Errorf("Can't open database file %s: %v", kDBFileName, db.error()));
    auto v = GetCurrentDBVersion(**db);
    // A failed close is only a warning, because the version has been read by then or its read
    // error is returned next. Closing before that check covers both outcomes.
    if (auto r = (*db)->Close(); !r) nw::log::Warn("Can't close database:", r.error());
    if (!v)
      return fail(Errorf("couldn't read database version from database file %s. The error was: %v", kDBFileName,
                         v.error()));
    stored = *v;
  }
  // Tested before the stored version is looked at, so target 41 fails even for a file without a
  // version.
  if (target > kProgramDBVersion)
    return fail(Errorf("You requested upgrade of the database to version %d, but this program can only upgrade to "
                       "version %d. Impossible to proceed",
                       target, kProgramDBVersion));
  if (stored == -1) return {};
  if (stored >= target) {
    nw::log::Debugf(
        "You requested upgrade of the database to version %d, but the database already has version %d. There's "
        "nothing to do.",
        target, stored);
    return {};
  }
  // A refused version or a failing event-store operation raises inside a
  // step; the command reports it like any failed step.
  Result<void> r;
  try {
    r = detail::RunUpgrades(folder, stored, target);
  } catch (const MustError& e) {
    // Brings raised failures into the same form as returned ones; exceptions of other types pass
    // through to the caller.
    r = Unexpected(e.error());
  }
  if (!r)
    return fail(Errorf("Upgrade of the database in file %s from version %d to %d couldn't complete: %w", kDBFileName,
                       stored, target, r.error()));
  return {};
}

}  // namespace nw::database
