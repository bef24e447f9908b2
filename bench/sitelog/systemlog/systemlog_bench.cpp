// The system log under a burst of device changes, and its paging at the
// size the retention keeps, each beside a reference on the same machine.
//
// Burst: 1000 site devices, then 10,000 device updates (offline, online and
// address flaps, one entry each) committed by one writer thread as fast as
// it can, one transaction each, while the handler runs. Measured: the time
// from the first commit until the handler has stored all 10,000 entries.
// Reference: the same 10,000 device rows and the 10,000 stored entry rows
// (the same bytes) written by raw prepared statements, one transaction
// each, on a database of the same shape and settings.
//
// Paging (report only): SkipAndTakeLogs at 100,000 entries, skip 0 and
// 10,000, against the sqlite3 tool running the same query.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/config/config.hpp"
#include "host/httpproxy/handler.hpp"
#include "log/log.hpp"
#include "sitelog/systemlog/handler.hpp"
#include "sitelog/systemlog/translate.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/eventsource/tables.hpp"
#include "storage/eventsource/typeinfo.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy_connections.hpp"
#include "storage/types/site.hpp"

namespace fs = std::filesystem;
using nw::types::Device;
using nw::types::LogEntry;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 1000;
// Ten rounds over the 1000 devices, so each device changes ten times.
constexpr int kUpdates = 10000;
// The stored site row and the handler must carry the same ID, so both take it from here.
constexpr const char* kSiteID = "8f0c2a3e-1d4b-4c5a-9e6f-7a8b9c0d1e2f";

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The result depends on i alone. RunBurst relies on this: it calls the function again for the
// starting state of the updates and for the first rows of the reference database, and gets the
// same records as in the store.
Device MakeDevice(int i) {
  Device d;
  char id[16];
  std::snprintf(id, sizeof id, "ACCC8E%06X", i);
  d.DeviceID = id;
  d.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  d.PresentationURL = "http://" + *d.IP + "/";
  d.HardwareID = "9A1.1";
  d.FirmwareVersion = "11.8.61";
  d.Name = "Camera " + std::to_string(i);
  d.Username = "root";
  d.Password = "correct horse battery " + std::to_string(i);
  d.NetworkStatus = nw::types::NetworkStatus::Reachable;
  d.CredentialsStatus = true;
  d.IsPartOfSite = true;
  return d;
}

// Creates the directory, opens a database in it and registers the entity types before anyone uses
// the store. The burst, its reference and the paging each get a directory of their own.
std::shared_ptr<nw::eventsource::Handler> OpenStore(const std::string& dir) {
  fs::create_directories(dir);
  auto db = nw::database::MustOpenCreateDB(dir);
  auto store = nw::eventsource::Handler::New(db);
  nw::types::MustAddEntityTypes(*store);
  return store;
}

// An error ends the program with status 1, so no timing is taken on a connection that is only
// partly set up.
void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

// Only the WAL mode is kept in the file; the other settings last as long as the connection, so
// each raw handle is set up here. The caller closes it.
sqlite3* OpenRaw(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA locking_mode=NORMAL", "PRAGMA synchronous=NORMAL",
                        "PRAGMA journal_size_limit=4194304", "PRAGMA wal_autocheckpoint=1000"})
    Exec(db, p);
  return db;
}

// Exits on bad SQL, so callers can use the result unchecked. They must finalize it before they
// close the connection.
sqlite3_stmt* Prepare(sqlite3* db, const std::string& q) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", q.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  return s;
}

// For statements that return no rows. The reset makes the statement ready for its next run and
// leaves its bindings in place.
void Step(sqlite3_stmt* s) {
  sqlite3_step(s);
  sqlite3_reset(s);
}

// i counts from 1, as sqlite's parameters do. Text is copied through SQLITE_TRANSIENT, so v need
// not live until the statement runs; BindRaw does not copy.
void Bind(sqlite3_stmt* s, int i, const nw::database::Value& v) {
  switch (v.type()) {
    case nw::database::Value::Type::Null: sqlite3_bind_null(s, i); break;
    case nw::database::Value::Type::Int: sqlite3_bind_int64(s, i, v.Int()); break;
    case nw::database::Value::Type::Real: sqlite3_bind_double(s, i, v.Real()); break;
    default: sqlite3_bind_text(s, i, v.Bytes().data(), static_cast<int>(v.Bytes().size()), SQLITE_TRANSIENT);
  }
}

// One stored row, column by column, as sqlite gives it.
struct RawRow {
  // The two vectors run in parallel: type[c] says how the bytes in text[c] are to be bound again.
  std::vector<std::string> text;
  std::vector<int> type;
};

// Every value is read as bytes with its sqlite type beside it, so BindRaw can write the row again
// without knowing the table. The column names are appended to columns, which should be empty on
// entry.
std::vector<RawRow> ReadRows(const std::string& file, const std::string& table, std::vector<std::string>* columns) {
  sqlite3* db = OpenRaw(file);
  auto* s = Prepare(db, "SELECT * FROM \"" + table + "\" ORDER BY id");
  std::vector<RawRow> rows;
  const int n = sqlite3_column_count(s);
  for (int c = 0; c < n; ++c) columns->push_back(sqlite3_column_name(s, c));
  while (sqlite3_step(s) == SQLITE_ROW) {
    RawRow r;
    for (int c = 0; c < n; ++c) {
      // The type is read before the bytes, because reading a number as a blob converts it and
      // sqlite no longer defines the type after that.
      r.type.push_back(sqlite3_column_type(s, c));
      // sqlite returns a null pointer for NULL and for an empty blob. The empty literal stands in,
      // since a string must not be built from a null pointer. An integer 42 arrives as the text
      // "42".
      const void* p = sqlite3_column_blob(s, c);
      r.text.emplace_back(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(s, c)));
    }
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// Undoes ReadRows: column c goes to parameter c + 1, and numbers are parsed back from their text,
// so "42" is bound as the integer 42. Text and blobs are bound in place, so r must stay unchanged
// until the statement has run.
void BindRaw(sqlite3_stmt* s, const RawRow& r) {
  for (size_t c = 0; c < r.text.size(); ++c) {
    const int i = static_cast<int>(c) + 1;
    const auto& t = r.text[c];
    switch (r.type[c]) {
      case SQLITE_NULL: sqlite3_bind_null(s, i); break;
      case SQLITE_INTEGER: sqlite3_bind_int64(s, i, std::stoll(t)); break;
      case SQLITE_FLOAT: sqlite3_bind_double(s, i, std::stod(t)); break;
      case SQLITE_BLOB: sqlite3_bind_blob(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC); break;
      default: sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
  }
}

// Sorts a copy and picks by position: for 10,000 values 0.50 gives index 5000 and 0.99 index 9900.
// The min keeps p = 1 inside the vector, and an empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The two run times are in seconds, the lags in milliseconds and the backlog in events.
struct Burst {
  double ours = 0, reference = 0;
  double lagP50 = 0, lagP99 = 0;
  uint64_t backlog = 0;
};

// Builds all updates first, then lets a writer commit them while a follower counts the entries
// that come out. Afterwards it reads the stored entries back and replays both kinds of row through
// raw statements. The stored entries are thus input to the reference, which has to run second.
Burst RunBurst(const std::string& root) {
  Burst b;
  const std::string ourDir = root + "/burst", refDir = root + "/reference";
  auto store = OpenStore(ourDir);
  {
    // Committed before the handler starts, so this load is outside the timing; the check further
    // down expects entries for the updates alone.
    auto tx = store->MustBegin(true);
    nw::types::Site s;
    s.ID = kSiteID;
    s.Name = "Bench site";
    tx.MustPut(s);
    for (int i = 0; i < kDevices; ++i) tx.MustPut(MakeDevice(i));
    tx.MustCommit();
  }
  // The updates, each one entry: offline, online, a new address, again.
  std::vector<Device> updates;
  updates.reserve(kUpdates);
  std::vector<Device> current;
  for (int i = 0; i < kDevices; ++i) current.push_back(MakeDevice(i));
  for (int n = 0; n < kUpdates; ++n) {
    // current keeps each device's latest state, so an update differs from the one before it in a
    // single field.
    Device& d = current[static_cast<size_t>(n % kDevices)];
    // The round decides the change: updates 0 to 999 go offline, 1000 to 1999 online, 2000 to 2999
    // get a new address, and 3000 starts again with offline.
    switch ((n / kDevices) % 3) {
      case 0: d.NetworkStatus = nw::types::NetworkStatus::NotReachable; break;
      case 1: d.NetworkStatus = nw::types::NetworkStatus::Reachable; break;
      default: d.IP = "10.1." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1); break;
    }
    updates.push_back(d);
  }

  auto cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "bench", {}, ourDir);
  auto proxy = nw::httpproxy::Handler::New(cfg);
  auto handler = nw::systemlog::Handler::New(store, kSiteID, proxy);
  // Subscribed before the handler and the writer start, so the follower cannot miss an early
  // entry.
  auto entries = store->ObserveRealtime<LogEntry>();
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  if (!handler->Start(ctx)) std::exit(1);

  std::vector<double> lags;
  lags.reserve(kUpdates);
  std::atomic<bool> done{false};
  SteadyClock::time_point end;
  // Counts created entries until there is one for each update. The context is cancelled only after
  // this thread has been joined, so a normal run ends by the count.
  std::thread follower([&] {
    while (lags.size() < static_cast<size_t>(kUpdates)) {
      auto ev = entries.WaitNext(ctx);
      if (!ev) return;
      if (ev->EventOperation != nw::eventsource::eventOperation::Created) continue;
      const auto* e = ev->AfterAs<LogEntry>();
      // The time from the entry's When to the event that reports the entry as created.
      lags.push_back(std::chrono::duration<double, std::milli>(ev->Timestamp - *e->When).count());
    }
    // Taken as soon as the last entry is seen, so the work after the joins is not part of the
    // figure.
    end = SteadyClock::now();
    done = true;
  });
  // Read before the writer thread exists, so starting the thread counts towards the measured time.
  const auto start = SteadyClock::now();
  std::thread writer([&] {
    for (const auto& d : updates) {
      auto tx = store->MustBegin(true);
      tx.MustPut(d);
      tx.MustCommit();
    }
  });
  // Both joins come before lags and end are read. They make the follower's writes visible here, so
  // neither needs a lock.
  writer.join();
  follower.join();
  b.ours = Seconds(end - start);
  b.lagP50 = Percentile(lags, 0.50);
  b.lagP99 = Percentile(lags, 0.99);
  b.backlog = handler->MaxBacklog();
  cancel();
  (void)handler->Stop();

  // The reference writes the same bytes: the device rows as the store
  // encodes them, and the entry rows as they were stored.
  std::vector<std::string> deviceRows;
  std::vector<std::map<std::string, nw::database::Value>> deviceIndex;
  {
    auto table = nw::Must(nw::eventsource::MakeTableType(nw::Must(nw::eventsource::GetTypeInfo<Device>())));
    auto codec = store->Codecs().Get();
    for (const auto& d : updates) {
      deviceRows.push_back(nw::Must(codec->EncodeRow(d)));
      // The values come in a map, which iterates in key order. Every row therefore lists the same
      // columns in the same order, and the SQL built from the first row fits them all.
      deviceIndex.push_back(nw::Must(nw::eventsource::IndexValues(table, &d)));
    }
  }
  std::vector<std::string> entryColumns;
  auto entryRows = ReadRows(ourDir + "/nodeward.sqlite3", "LogEntry", &entryColumns);
  // The reference loop indexes entryRows with every update number, so a shorter result would read
  // past its end.
  if (entryRows.size() != static_cast<size_t>(kUpdates)) {
    std::fprintf(stderr, "expected %d stored entries, found %zu\n", kUpdates, entryRows.size());
    std::exit(1);
  }
  {
    // Loading the same devices first makes the reference's upserts update existing rows, as the
    // measured updates did. The store goes out of scope before the raw connection opens the file.
    auto refStore = OpenStore(refDir);
    auto tx = refStore->MustBegin(true);
    for (int i = 0; i < kDevices; ++i) tx.MustPut(MakeDevice(i));
    tx.MustCommit();
  }
  sqlite3* raw = OpenRaw(refDir + "/nodeward.sqlite3");
  std::string q = "INSERT INTO \"Device\" (id, serializedObj, deleted, lastUpdated";
  for (const auto& [c, v] : deviceIndex[0]) q += ", \"" + c + "\"";
  q += ") VALUES (?1, ?2, ?3, ?4";
  // Parameters 1 to 4 are the fixed columns, so the index columns start at 5: two of them would
  // become ?5 and ?6.
  for (size_t i = 0; i < deviceIndex[0].size(); ++i) q += ", ?" + std::to_string(5 + i);
  q += ") ON CONFLICT(id) DO UPDATE SET serializedObj = excluded.serializedObj, deleted = excluded.deleted, "
       "lastUpdated = excluded.lastUpdated";
  for (const auto& [c, v] : deviceIndex[0]) q += ", \"" + c + "\" = excluded.\"" + c + "\"";
  auto* upsert = Prepare(raw, q);
  std::string iq = "INSERT INTO \"LogEntry\" (";
  for (size_t c = 0; c < entryColumns.size(); ++c) iq += (c ? ", \"" : "\"") + entryColumns[c] + "\"";
  iq += ") VALUES (";
  // Numbered from 1 in the order ReadRows found the columns, which is the order BindRaw binds them
  // in.
  for (size_t c = 0; c < entryColumns.size(); ++c) iq += (c ? ", ?" : "?") + std::to_string(c + 1);
  iq += ")";
  auto* insert = Prepare(raw, iq);
  auto* begin = Prepare(raw, "BEGIN IMMEDIATE");
  auto* commit = Prepare(raw, "COMMIT");
  // Encoding, reading back and preparing are done by now, so only binding and running the
  // statements is timed.
  const auto refStart = SteadyClock::now();
  // Two transactions for each update, one for the device row and one for the entry: 20,000 commits
  // in all.
  for (int n = 0; n < kUpdates; ++n) {
    const auto& d = updates[static_cast<size_t>(n)];
    Step(begin);
    sqlite3_bind_text(upsert, 1, d.DeviceID.data(), static_cast<int>(d.DeviceID.size()), SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 2, deviceRows[static_cast<size_t>(n)].data(),
                      static_cast<int>(deviceRows[static_cast<size_t>(n)].size()), SQLITE_STATIC);
    sqlite3_bind_int(upsert, 3, 0);
    sqlite3_bind_int64(upsert, 4, nw::UnixNano(nw::Clock::now()));
    // Continues after the four fixed parameters, in the same map order the SQL was built with.
    int col = 5;
    for (const auto& [c, v] : deviceIndex[static_cast<size_t>(n)]) Bind(upsert, col++, v);
    Step(upsert);
    Step(commit);
    Step(begin);
    BindRaw(insert, entryRows[static_cast<size_t>(n)]);
    Step(insert);
    Step(commit);
  }
  b.reference = Seconds(SteadyClock::now() - refStart);
  for (auto* s : {upsert, insert, begin, commit}) sqlite3_finalize(s);
  sqlite3_close(raw);
  return b;
}

// Fills its own database, then times the same page through the repository and through the sqlite3
// tool. A page of the wrong size or total ends the program with status 1.
void RunPaging(const std::string& root) {
  const std::string dir = root + "/paging";
  auto store = OpenStore(dir);
  const auto base = nw::Must(nw::ParseRFC3339("2024-05-01T12:00:00Z"));
  constexpr int kEntries = 100000;
  // Ten transactions of 10,000 entries each. Entry i lies i seconds after the base time, so no two
  // share a time and the newest-first order is fixed: skip 0 begins at entry 99,999 and skip
  // 10,000 at entry 89,999.
  for (int batch = 0; batch < kEntries / 10000; ++batch) {
    auto tx = store->MustBegin(true);
    for (int i = batch * 10000; i < (batch + 1) * 10000; ++i)
      tx.MustPut(nw::systemlog::MakeEntry(nw::types::LogEntryWhy::DEVICE_OFFLINE, nw::types::LogLevel::WARNING,
                                          "Device", nw::systemlog::WhoSystem(),
                                          {{"deviceId", "ACCC8E000001"}, {"ip", "10.0.0." + std::to_string(i % 250)}},
                                          base + std::chrono::seconds(i)));
    tx.MustCommit();
  }
  nw::systemlog::repositoryHandler repo(store);
  for (int64_t skip : {int64_t{0}, int64_t{10000}}) {
    std::vector<double> ms;
    for (int k = 0; k < 20; ++k) {
      const auto t0 = SteadyClock::now();
      auto page = repo.SkipAndTakeLogs(skip, 50);
      ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      // Checked after the time has been taken, so the check does not add to it.
      if (page.Entries.size() != 50 || page.Total != kEntries) std::exit(1);
    }
    // Two statements, because the repository call returns the total along with the page. In this
    // form of LIMIT the number to skip comes first, then the number to take.
    const std::string sql = "SELECT count(*) FROM LogEntry; SELECT serializedObj FROM LogEntry ORDER BY \"When\" DESC "
                            "LIMIT " + std::to_string(skip) + ", 50;";
    std::vector<double> tool;
    for (int k = 0; k < 5; ++k) {
      // The tool times each statement; the page is the sum of both.
      // The tool times what it reads from its input, not an argument.
      const std::string cmd = "echo '" + sql + "' | sqlite3 -cmd '.timer on' '" + dir + "/nodeward.sqlite3' 2>&1";
      // The single quotes keep the shell from touching the double quotes around When, which sqlite
      // needs because WHEN is a keyword.
      FILE* p = ::popen(cmd.c_str(), "r");
      if (!p) break;
      char line[65536];
      double sum = 0;
      while (std::fgets(line, sizeof line, p)) {
        const char* at = std::strstr(line, "Run Time: real ");
        double real = 0;
        // The tool reports seconds, so 0.004 adds 4 ms. Lines without the marker are row data and
        // are passed over.
        if (at && std::sscanf(at, "Run Time: real %lf", &real) == 1) sum += real * 1000;
      }
      ::pclose(p);
      tool.push_back(sum);
    }
    // If the tool gave no times, its median is 0 and the ratio is printed as 0.000 instead of
    // being divided by zero.
    std::printf("BENCH systemlog_page_skip_%lld %.3f ms reference=%.3f ratio=%.3f goal=-\n",
                static_cast<long long>(skip), Percentile(ms, 0.5), Percentile(tool, 0.5),
                Percentile(tool, 0.5) > 0 ? Percentile(ms, 0.5) / Percentile(tool, 0.5) : 0.0);
  }
}

}  // namespace

int main() {
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
  nw::database::SetCurrentProgramDBVersion(40);
  const std::string root = fs::temp_directory_path() / ("nwbench-systemlog-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto b = RunBurst(root);
  // Throughput: the entries stored per second, ours against the reference
  // writing the same device and entry rows.
  const double ours = kUpdates / b.ours, ref = kUpdates / b.reference;
  std::printf("systemlog burst: %d updates stored as entries in %.3f s; reference %.3f s\n", kUpdates, b.ours,
              b.reference);
  std::printf("systemlog commit-to-entry lag p50=%.2f ms p99=%.2f ms; largest backlog %llu events\n", b.lagP50,
              b.lagP99, static_cast<unsigned long long>(b.backlog));
  std::printf("BENCH systemlog_burst_throughput %.0f entries/s reference=%.0f ratio=%.3f goal=>=0.5\n", ours, ref,
              ours / ref);
  // Runs after the burst lines are printed, so an exit in the paging part does not lose them.
  RunPaging(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
