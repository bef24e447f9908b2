// The event store's write and read paths over 1000 realistic device records,
// side by side with the same work done by raw prepared SQLite statements on
// a table of the same shape, with the same connection settings.
//
//   store_put_commit          Put + Commit of one changed device, no observer
//   store_put_commit_10obs    the same with 10 observer threads draining events
//   store_unchanged_put       Put of a device equal to the stored one + Commit
//   store_valuemapwhere_1000  MustValueMapWhere over 1000 devices, by address
//
// References: the upsert of the very same row bytes and index values in one
// transaction; the read of the stored row in one transaction; the query of
// the same 1000 rows without decoding.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"

namespace fs = std::filesystem;
using nw::record::F;

namespace bench {

// Device and the record types it nests hold plain data, and each FieldTable pairs a stored field
// name with a member pointer. The same Device values are put into the store, encoded by its codec
// and split into index values, so the tables here decide both the row bytes and the columns that
// the raw statements write. MakeDevice fills several of these types by position, so reordering
// members changes which value lands in which field.
struct FirmwareTrack {
  std::string Name;
  bool IsLatest = false;
  std::string LatestVersion;
  static constexpr std::string_view kTypeName = "FirmwareTrack";
  static auto FieldTable() {
    return std::tuple{F("Name", &FirmwareTrack::Name), F("IsLatest", &FirmwareTrack::IsLatest),
                      F("LatestVersion", &FirmwareTrack::LatestVersion)};
  }
};
struct FirmwareInformation {
  std::optional<FirmwareTrack> Track;
  bool IsLatest = false;
  std::optional<std::string> LatestVersion;
  bool IsUnknown = false;
  static constexpr std::string_view kTypeName = "FirmwareInformation";
  static auto FieldTable() {
    return std::tuple{F("Track", &FirmwareInformation::Track), F("IsLatest", &FirmwareInformation::IsLatest),
                      F("LatestVersion", &FirmwareInformation::LatestVersion),
                      F("IsUnknown", &FirmwareInformation::IsUnknown)};
  }
};
struct SelectableFirmware {
  std::string Version, URLToBin, APIKeyToBin, Hash, Track, Category;
  int64_t FirmwareID = 0;
  static constexpr std::string_view kTypeName = "SelectableFirmware";
  static auto FieldTable() {
    return std::tuple{F("Version", &SelectableFirmware::Version), F("URLToBin", &SelectableFirmware::URLToBin),
                      F("APIKeyToBin", &SelectableFirmware::APIKeyToBin), F("Hash", &SelectableFirmware::Hash),
                      F("Track", &SelectableFirmware::Track), F("Category", &SelectableFirmware::Category),
                      F("FirmwareID", &SelectableFirmware::FirmwareID)};
  }
};
struct Firmware {
  std::optional<SelectableFirmware> Selected;
  std::optional<nw::TimePoint> LastUpgradeAt;
  std::optional<SelectableFirmware> RecommendedSelectable;
  bool HasAvailableRecommendedUpgrade = false;
  static constexpr std::string_view kTypeName = "Firmware";
  static auto FieldTable() {
    return std::tuple{F("Selected", &Firmware::Selected), F("LastUpgradeAt", &Firmware::LastUpgradeAt),
                      F("RecommendedSelectable", &Firmware::RecommendedSelectable),
                      F("HasAvailableRecommendedUpgrade", &Firmware::HasAvailableRecommendedUpgrade)};
  }
};
struct InstalledApplication {
  int ID = 0;
  std::string Name, Version, Vendor, Status, License;
  bool Running = false;
  std::optional<nw::TimePoint> InstalledAt;
  static constexpr std::string_view kTypeName = "InstalledApplication";
  static auto FieldTable() {
    return std::tuple{F("ID", &InstalledApplication::ID), F("Name", &InstalledApplication::Name),
                      F("Version", &InstalledApplication::Version), F("Vendor", &InstalledApplication::Vendor),
                      F("Status", &InstalledApplication::Status), F("License", &InstalledApplication::License),
                      F("Running", &InstalledApplication::Running), F("InstalledAt", &InstalledApplication::InstalledAt)};
  }
};
// Json gives these two fields lower-case names that differ from the names in the table.
struct Warranty {
  std::optional<std::string> WarrantyDate;
  std::optional<bool> Registered;
  static constexpr std::string_view kTypeName = "Warranty";
  static auto FieldTable() {
    return std::tuple{F("WarrantyDate", &Warranty::WarrantyDate, "ifield").Json("warrantyDate"),
                      F("Registered", &Warranty::Registered, "ifield").Json("registered")};
  }
};
struct User {
  std::string Name;
  std::vector<std::string> Roles;
  static constexpr std::string_view kTypeName = "User";
  static auto FieldTable() { return std::tuple{F("Name", &User::Name), F("Roles", &User::Roles)}; }
};

// Apart from the key and the version, each field is optional, so an unset value stays distinct
// from zero, false or an empty string. The list query in E() and the one in StoreValueMapWhere
// name IP and IsPartOfSite as SQL columns, so both must remain columns of the Device table.
struct Device {
  std::string DeviceID;
  uint64_t Version = 0;
  std::optional<std::string> IP, PresentationURL, ExternalIP;
  std::optional<int> HTTPPort, HTTPSPort;
  std::optional<std::string> DeviceType, Manufacturer, ModelName, ModelNumber, HardwareID, FirmwareVersion;
  std::optional<FirmwareInformation> FirmwareInfo;
  std::optional<std::string> Name, Comment, Hostname;
  std::optional<int> NetworkStatus;
  std::optional<std::string> Username, Password;
  std::optional<bool> IsRootPasswordNotSet, CredentialsStatus, IsPartOfSite;
  std::optional<nw::TimePoint> LastSnapshotTime;
  std::optional<int64_t> DailyNetworkLoss, SalesUnitID;
  // The bench:: qualifier is needed because the member has the same name as its type and would
  // otherwise hide it inside the class. Warranty below needs it for the same reason.
  std::optional<bench::Firmware> Firmware;
  std::optional<std::vector<InstalledApplication>> InstalledApplications;
  std::optional<std::vector<int>> ManagedApplications;
  std::optional<bench::Warranty> Warranty;
  std::optional<std::vector<User>> Users;
  static constexpr std::string_view kTypeName = "Device";
  static auto FieldTable() {
    return std::tuple{F("DeviceID", &Device::DeviceID, "key"), F("Version", &Device::Version, "version"),
                      F("IP", &Device::IP, "mandatory,ifield"), F("PresentationURL", &Device::PresentationURL, "mandatory"),
                      F("ExternalIP", &Device::ExternalIP), F("HTTPPort", &Device::HTTPPort),
                      F("HTTPSPort", &Device::HTTPSPort), F("DeviceType", &Device::DeviceType),
                      F("Manufacturer", &Device::Manufacturer, "ifield"), F("ModelName", &Device::ModelName, "ifield"),
                      F("ModelNumber", &Device::ModelNumber), F("HardwareID", &Device::HardwareID, "ifield"),
                      F("FirmwareVersion", &Device::FirmwareVersion, "ifield"),
                      F("FirmwareInformation", &Device::FirmwareInfo), F("Name", &Device::Name, "ifield"),
                      F("Comment", &Device::Comment), F("Hostname", &Device::Hostname, "ifield"),
                      F("NetworkStatus", &Device::NetworkStatus, "ifield"), F("Username", &Device::Username),
                      F("Password", &Device::Password, "GDPR").Secret(),
                      F("IsRootPasswordNotSet", &Device::IsRootPasswordNotSet, "ifield"),
                      F("CredentialsStatus", &Device::CredentialsStatus, "ifield"),
                      F("IsPartOfSite", &Device::IsPartOfSite, "ifield"),
                      F("LastSnapshotTime", &Device::LastSnapshotTime, "local"),
                      F("DailyNetworkLoss", &Device::DailyNetworkLoss), F("SalesUnitID", &Device::SalesUnitID, "ifield"),
                      F("Firmware", &Device::Firmware), F("InstalledApplications", &Device::InstalledApplications, "ifield_count"),
                      F("ManagedApplications", &Device::ManagedApplications, "local"),
                      F("Warranty", &Device::Warranty, "follow"), F("Users", &Device::Users)};
  }
};

constexpr int kDevices = 1000;

// Builds device i from i alone, so two calls with the same number give equal records. The id,
// address, names, password and snapshot time vary with i, while the bulk of the nested data is the
// same for each device.
Device MakeDevice(int i) {
  Device d;
  char id[16];
  // Six fixed characters, six hex digits and the terminator take 13 of the 16 bytes. Device 255
  // becomes ACCC8E0000FF.
  std::snprintf(id, sizeof id, "ACCC8E%06X", i);
  d.DeviceID = id;
  // The last octet runs from 1 to 250 before the third one moves on, so addresses stay valid and
  // unique: device 999 gets 999 / 250 = 3 and 999 % 250 + 1 = 250, which is 10.0.3.250.
  d.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  d.PresentationURL = "http://" + *d.IP;
  d.HTTPPort = 80;
  d.HTTPSPort = 443;
  d.DeviceType = "Network Camera";
  d.Manufacturer = "Vexo";
  d.ModelName = "Q1656-LE Box Camera";
  d.ModelNumber = "Q1656-LE";
  d.HardwareID = "9A1.1";
  d.FirmwareVersion = "11.8.61";
  d.FirmwareInfo = FirmwareInformation{FirmwareTrack{"LTS 2022", true, "11.8.61"}, true, "11.9.60", false};
  d.Name = "Camera " + std::to_string(i);
  d.Comment = "Entrance, second floor";
  d.Hostname = "cam-" + std::to_string(i) + ".site.local";
  d.NetworkStatus = 0;
  d.Username = "root";
  d.Password = "correct horse battery " + std::to_string(i);
  d.IsRootPasswordNotSet = false;
  d.CredentialsStatus = true;
  d.IsPartOfSite = true;
  d.LastSnapshotTime = nw::FromUnixNano(1'700'000'000'000'000'000 + i);
  d.DailyNetworkLoss = 0;
  // Fifty distinct values, each shared by 20 of the 1000 devices.
  d.SalesUnitID = 100000 + i % 50;
  // The same value fills both Selected and RecommendedSelectable below, so each row carries it
  // twice.
  SelectableFirmware sel{"11.9.60", "https://downloads.example/fw/11.9.60.bin", "key-123", "sha256:ab12cd34ef56",
                         "LTS 2022", "RECOMMENDED", 4711};
  d.Firmware = bench::Firmware{sel, nw::FromUnixNano(1'690'000'000'000'000'000), sel, true};
  d.InstalledApplications = std::vector<InstalledApplication>{
      {1, "Motion Guard", "2.4.1", "Vexo", "Running", "Valid", true, nw::FromUnixNano(1'680'000'000'000'000'000)},
      {2, "Fence Guard", "2.4.1", "Vexo", "Idle", "Valid", false, std::nullopt},
      {3, "Remote Access", "1.0.7", "Vexo", "Running", "None", true, nw::FromUnixNano(1'681'000'000'000'000'000)}};
  d.ManagedApplications = std::vector<int>{1, 3};
  d.Warranty = bench::Warranty{"2027-05-01", true};
  d.Users = std::vector<User>{{"root", {"admin", "operator", "viewer"}}, {"nodeward", {"admin"}}};
  return d;
}

// State shared by all benchmarks, built once by E(). Writes made by one benchmark stay in the
// databases for the next, so a benchmark that depends on the stored contents has to set them up
// itself, as StoreUnchanged does.
struct Env {
  std::string dir;
  std::shared_ptr<nw::database::DB> db;
  std::shared_ptr<nw::eventsource::Handler> store;
  std::vector<Device> devices;
  // The changed form of each device and the row bytes it is written with.
  std::vector<Device> changed[2];
  // Indexed like changed: rowBytes[k][i] and rowIndex[k][i] belong to changed[k][i], and the three
  // must be filled together.
  std::vector<std::string> rowBytes[2];
  std::vector<std::map<std::string, nw::database::Value>> rowIndex[2];
  // Connection to the second database file; the statements below are prepared on it and stay
  // prepared for the life of the process.
  sqlite3* raw = nullptr;
  sqlite3_stmt *upsert = nullptr, *begin = nullptr, *commit = nullptr, *select = nullptr, *list = nullptr;
};

// The first call creates both databases and prepares the statements; later calls return the same
// object. Benchmarks call it ahead of their timed loop, which keeps the setup out of the
// measurements. The object is never deleted, so references to it hold until the process ends.
Env& E() {
  static Env* env = [] {
    auto* e = new Env;
    // The process id keeps benchmark processes running at the same time out of each other's files;
    // the removal below clears what an earlier process with the same id may have left.
    e->dir = fs::temp_directory_path() / ("nwbench-eventstore-" + std::to_string(::getpid()));
    fs::remove_all(e->dir);
    fs::create_directories(e->dir + "/store");
    fs::create_directories(e->dir + "/raw");
    nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
    nw::database::SetCurrentProgramDBVersion(40);
    e->db = nw::database::MustOpenCreateDB(e->dir + "/store");
    e->db = nw::database::MustOpenCreateDB(e->dir + "/store");
    e->store = nw::eventsource::Handler::New(e->db);
    e->store->MustAddEntityType<Device>();
    // One transaction seeds all the devices, so the setup pays for a single commit rather than
    // 1000.
    auto tx = e->store->MustBegin(true);
    for (int i = 0; i < kDevices; ++i) {
      e->devices.push_back(MakeDevice(i));
      tx.MustPut(e->devices.back());
    }
    tx.MustCommit();
    // Two alternating changes per device, so every write is a change.
    auto table = nw::Must(nw::eventsource::MakeTableType(nw::Must(nw::eventsource::GetTypeInfo<Device>())));
    // The store's own codec encodes the reference rows, and this is done ahead of time, so the raw
    // upsert writes ready-made bytes and its time includes no encoding.
    auto codec = e->store->Codecs().Get();
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < kDevices; ++i) {
        Device d = e->devices[i];
        // The seeded value is 0, so form 0 (value 1) and form 1 (value 2) differ from the seed and
        // from each other. Form 1 also changes the firmware version, while form 0 keeps the seeded
        // one.
        d.DailyNetworkLoss = k + 1;
        d.FirmwareVersion = k ? "11.9.60" : "11.8.61";
        e->changed[k].push_back(d);
        e->rowBytes[k].push_back(nw::Must(codec->EncodeRow(d)));
        e->rowIndex[k].push_back(nw::Must(nw::eventsource::IndexValues(table, &d)));
      }
    }
    // The reference: a second file with the same table, filled with the same
    // rows, and the same connection settings.
    auto refDB = nw::database::MustOpenCreateDB(e->dir + "/raw");
    refDB = nw::database::MustOpenCreateDB(e->dir + "/raw");
    {
      // A temporary store creates the table and its rows. The inner scope destroys the store and
      // its transaction before the database is closed and the file is reopened through plain
      // SQLite.
      auto refStore = nw::eventsource::Handler::New(refDB);
      refStore->MustAddEntityType<Device>();
      auto rtx = refStore->MustBegin(true);
      for (const auto& d : e->devices) rtx.MustPut(d);
      rtx.MustCommit();
    }
    (void)refDB->Close();
    sqlite3_open((e->dir + "/raw/nodeward.sqlite3").c_str(), &e->raw);
    sqlite3_busy_timeout(e->raw, 5000);
    // WAL mode is stored in the file, but settings such as synchronous belong to a connection and
    // must be made on this handle. In WAL mode, NORMAL skips the sync at each commit, so a
    // different level here would distort the comparison of commit times.
    for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA locking_mode=NORMAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA journal_size_limit=4194304", "PRAGMA wal_autocheckpoint=1000"})
      sqlite3_exec(e->raw, p, nullptr, nullptr, nullptr);
    // Index column names come from the first row's map, so the statement follows the field tables.
    // Parameters 1 to 4 are the fixed columns and the index columns start at 5: with columns A and
    // B, A is ?5 and B is ?6. RawUpsert binds in the same sorted map order, so each row's map must
    // have the same keys.
    std::string q = "INSERT INTO \"Device\" (id, serializedObj, deleted, lastUpdated";
    for (const auto& [c, v] : e->rowIndex[0][0]) q += ", \"" + c + "\"";
    q += ") VALUES (?1, ?2, ?3, ?4";
    for (size_t i = 0; i < e->rowIndex[0][0].size(); ++i) q += ", ?" + std::to_string(5 + i);
    q += ") ON CONFLICT(id) DO UPDATE SET serializedObj = excluded.serializedObj, deleted = excluded.deleted, "
         "lastUpdated = excluded.lastUpdated";
    // On a conflict, excluded names the row that was to be inserted, so the index columns are
    // replaced along with the bytes and need no second set of parameters.
    for (const auto& [c, v] : e->rowIndex[0][0]) q += ", \"" + c + "\" = excluded.\"" + c + "\"";
    sqlite3_prepare_v2(e->raw, q.c_str(), -1, &e->upsert, nullptr);
    // IMMEDIATE takes the write lock at the start instead of at the first write.
    sqlite3_prepare_v2(e->raw, "BEGIN IMMEDIATE", -1, &e->begin, nullptr);
    sqlite3_prepare_v2(e->raw, "COMMIT", -1, &e->commit, nullptr);
    sqlite3_prepare_v2(e->raw, "SELECT serializedObj, deleted FROM \"Device\" WHERE id=?1", -1, &e->select, nullptr);
    sqlite3_prepare_v2(e->raw,
                       "SELECT id, serializedObj FROM \"Device\" WHERE (deleted = 0) AND (IsPartOfSite = ?1) "
                       "ORDER BY IP",
                       -1, &e->list, nullptr);
    return e;
  }();
  return *env;
}

// Runs a statement whose rows, if it has any, are not needed. The reset makes it ready to run
// again and lets new values be bound, which SQLite refuses on a statement that has been stepped
// but not reset. Bound values survive the reset.
void Step(sqlite3_stmt* s) {
  sqlite3_step(s);
  sqlite3_reset(s);
}

void BindValue(sqlite3_stmt* s, int i, const nw::database::Value& v) {
  switch (v.type()) {
    case nw::database::Value::Type::Null: sqlite3_bind_null(s, i); break;
    case nw::database::Value::Type::Int: sqlite3_bind_int64(s, i, v.Int()); break;
    case nw::database::Value::Type::Real: sqlite3_bind_double(s, i, v.Real()); break;
    // Each remaining type is bound as text. SQLITE_TRANSIENT makes SQLite copy the bytes during
    // the call, so they need not outlive it.
    default: sqlite3_bind_text(s, i, v.Bytes().data(), static_cast<int>(v.Bytes().size()), SQLITE_TRANSIENT);
  }
}

// Times one write transaction per iteration while the given number of threads wait on their own
// event streams. The observers are set up before the loop and stopped after it, so thread start
// and join are not timed.
void StorePut(benchmark::State& state) {
  auto& e = E();
  int observers = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0};
  std::vector<std::thread> ts;
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  for (int i = 0; i < observers; ++i) {
    // The stream is created on this thread before the first put, not inside the new thread, so
    // observing does not depend on when that thread gets scheduled. The shared pointer keeps it
    // alive for as long as the thread uses it.
    auto stream = std::make_shared<nw::eventsource::EventStream>(e.store->ObserveRealtime<Device>());
    ts.emplace_back([stream, &seen, c = ctx] {
      while (auto ev = stream->WaitNext(c)) seen.fetch_add(1, std::memory_order_relaxed);
    });
  }
  size_t n = 0;
  for (auto _ : state) {
    // Walks all devices in one form, then all in the other: n = 1500 gives device 500 in form 1,
    // and n = 2000 returns to device 0 in form 0.
    size_t i = n % kDevices, k = (n / kDevices) % 2;
    auto tx = e.store->MustBegin(true);
    tx.MustPut(e.changed[k][i]);
    tx.MustCommit();
    ++n;
  }
  // Cancelling must come before the joins, since it is what ends the waits in the observer loops.
  // The joins must finish before the function returns because the threads hold a reference to
  // seen; they also make the relaxed counter complete when it is read.
  cancel();
  for (auto& t : ts) t.join();
  state.counters["events_seen"] = static_cast<double>(seen.load());
}
// The arguments are the observer counts and become part of the run names, StorePut/0/ and
// StorePut/10/, which main looks up. Wall time is used because CPU time would leave out waiting on
// the disk or on locks.
BENCHMARK(StorePut)->Arg(0)->Arg(10)->MinTime(2)->UseRealTime();

void RawUpsert(benchmark::State& state) {
  auto& e = E();
  size_t n = 0;
  for (auto _ : state) {
    size_t i = n % kDevices, k = (n / kDevices) % 2;
    Step(e.begin);
    const auto& d = e.changed[k][i];
    // SQLITE_STATIC avoids a copy here and for the blob below; it is allowed because both buffers
    // live in Env and stay unchanged until the statement has run.
    sqlite3_bind_text(e.upsert, 1, d.DeviceID.data(), static_cast<int>(d.DeviceID.size()), SQLITE_STATIC);
    sqlite3_bind_blob(e.upsert, 2, e.rowBytes[k][i].data(), static_cast<int>(e.rowBytes[k][i].size()), SQLITE_STATIC);
    sqlite3_bind_int(e.upsert, 3, 0);
    sqlite3_bind_int64(e.upsert, 4, nw::UnixNano(nw::Clock::now()));
    // Continues after the four fixed parameters, in the map order from which the statement was
    // built.
    int col = 5;
    for (const auto& [c, v] : e.rowIndex[k][i]) BindValue(e.upsert, col++, v);
    Step(e.upsert);
    Step(e.commit);
    ++n;
  }
}
BENCHMARK(RawUpsert)->MinTime(2)->UseRealTime();

void StoreUnchanged(benchmark::State& state) {
  auto& e = E();
  // Bring every stored device to the form that is put again below.
  {
    // Earlier benchmarks may have left either form in the store, so form 0 is written first,
    // outside the timed loop. Without this the first puts could be real changes.
    auto tx = e.store->MustBegin(true);
    for (const auto& d : e.changed[0]) tx.MustPut(d);
    tx.MustCommit();
  }
  size_t n = 0;
  for (auto _ : state) {
    auto tx = e.store->MustBegin(true);
    tx.MustPut(e.changed[0][n++ % kDevices]);
    tx.MustCommit();
  }
}
BENCHMARK(StoreUnchanged)->MinTime(1)->UseRealTime();

void RawRead(benchmark::State& state) {
  auto& e = E();
  size_t n = 0;
  for (auto _ : state) {
    const auto& id = e.devices[n++ % kDevices].DeviceID;
    Step(e.begin);
    sqlite3_bind_text(e.select, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_step(e.select);
    // The column pointer is valid only until the statement is stepped or reset, so it has to be
    // used before the reset.
    benchmark::DoNotOptimize(sqlite3_column_blob(e.select, 0));
    sqlite3_reset(e.select);
    Step(e.commit);
  }
}
BENCHMARK(RawRead)->MinTime(1)->UseRealTime();

void StoreValueMapWhere(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto tx = e.store->MustBegin(false);
    // MakeDevice sets IsPartOfSite on each device, so the filter keeps all 1000 and the time
    // covers the full set.
    auto m = tx.MustValueMapWhere<Device>(-1, -1, "", "IP", "IsPartOfSite = ?", {true});
    benchmark::DoNotOptimize(m.Len());
    tx.MustRollback();
  }
}
BENCHMARK(StoreValueMapWhere)->MinTime(1)->UseRealTime();

void RawList(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    sqlite3_exec(e.raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int(e.list, 1, 1);
    // Each row is copied into its own strings, because SQLite's column pointers stop being valid
    // at the next step. The reference therefore pays for fetching and copying the rows, but not
    // for decoding them.
    std::vector<std::pair<std::string, std::string>> rows;
    while (sqlite3_step(e.list) == SQLITE_ROW)
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(e.list, 0)),
                        std::string(static_cast<const char*>(sqlite3_column_blob(e.list, 1)),
                                    static_cast<size_t>(sqlite3_column_bytes(e.list, 1))));
    // Needed before the next iteration can bind the parameter again.
    sqlite3_reset(e.list);
    sqlite3_exec(e.raw, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(rows.size());
  }
}
BENCHMARK(RawList)->MinTime(1)->UseRealTime();

// Keeps the time per iteration of every run by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Converts to microseconds whatever unit a run reports in: 25000 ns is divided by 1e9 and
  // multiplied by 1e6, giving 25. The base class then prints the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      us[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> us;
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Collector c;
  // The table goes to standard error, so standard output carries only the BENCH lines printed
  // below.
  c.SetOutputStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&c);
  // Run names carry suffixes such as the minimum time, so the lookup goes by prefix and takes the
  // first match in name order. A result of 0 means that no such run was recorded.
  auto find = [&](const std::string& prefix) -> double {
    for (const auto& [name, v] : c.us)
      if (name.starts_with(prefix)) return v;
    return 0;
  };
  auto line = [&](const char* name, const std::string& ours, const std::string& ref, const char* goal) {
    double a = find(ours), b = find(ref);
    // A benchmark filter on the command line can leave out either side; the pair is then skipped,
    // which also avoids dividing by zero.
    if (a <= 0 || b <= 0) return;
    std::printf("BENCH %s %.2f us reference=%.2f ratio=%.3f goal=%s\n", name, a, b, a / b, goal);
  };
  // The slash after the argument keeps a prefix from matching a longer number, as StorePut/1 would
  // match StorePut/10/. The goal is only printed, not compared with the ratio.
  line("eventstore_put_commit", "StorePut/0/", "RawUpsert/", "<=2.0");
  line("eventstore_put_commit_10_observers", "StorePut/10/", "RawUpsert/", "<=2.0");
  line("eventstore_unchanged_put", "StoreUnchanged/", "RawRead/", "-");
  line("eventstore_valuemapwhere_1000", "StoreValueMapWhere/", "RawList/", "-");
  std::error_code ec;
  // With the error code overload, a file system error during cleanup does not throw, and the exit
  // status stays 0.
  fs::remove_all(bench::E().dir, ec);
  return 0;
}
