// The policy engine over a site of 1000 devices and 5 policies connected to
// every one of them (5000 queue entries), side by side with the least work
// each figure needs:
//
//   sweep        one full sweep, every entry due and every device refused by
//                the access test (nothing starts); reference: Python's
//                sqlite3 and msgpack reading and decoding each policy and
//                each device row once (reference.py)
//   status       one status write (Applying, then Applied, device after
//                device) on a policy with 1000 connections; reference: a raw
//                prepared upsert of the same row bytes, same pragmas
//   latency      CheckPolicies to the start of the job it asks for, on the
//                running engine with the system clock
//
// Usage: bench_policy <reference.py> [sweep|status|latency]: all, or one.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/policy_testing.hpp"

namespace fs = std::filesystem;
using nw::policy::testing::FakeHandler;
using nw::policy::testing::Probe;
using nw::types::Device;
using nw::types::Policy;
namespace vs = nw::types::vexosettings;

namespace {

constexpr int kDevices = 1000;
// The order ties three things together: policy k, its setting and its handler share index k. The
// latency part relies on it, as it checks policy 0 and waits on the handler for kind 0.
const std::vector<nw::types::VexoSettingsEnum> kKinds{vs::Bonjour, vs::Ftp, vs::SSH, vs::Upnp, vs::ZeroConf};

// Six hex digits after a fixed prefix, so 255 becomes ACCC8E0000FF. The 12 characters and the
// terminator fit the 16 byte buffer.
std::string DeviceID(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "ACCC8E%06X", i);
  return id;
}

// A device record as the registry keeps it.
Device MakeDevice(int i) {
  Device d;
  d.DeviceID = DeviceID(i);
  d.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  d.PresentationURL = "http://" + *d.IP + "/";
  d.HTTPPort = 80;
  d.HTTPSPort = 443;
  d.DeviceType = "Network Camera";
  d.Manufacturer = "Vexo";
  d.ModelName = "P7101 Network Camera";
  d.ModelNumber = "P7101";
  d.HardwareID = "7A1.1";
  d.FirmwareVersion = "11.8.61";
  d.FirmwareInformation = nw::types::FirmwareInformation{nw::types::FirmwareTrack{"LTS 2022", true, "11.8.61"}, true,
                                                         "11.9.60", false};
  d.Name = "Camera " + std::to_string(i);
  d.Comment = "Entrance, second floor";
  d.Hostname = "cam-" + std::to_string(i) + ".site.local";
  d.NetworkStatus = nw::types::NetworkStatus::Reachable;
  d.Username = "root";
  d.Password = "correct horse battery " + std::to_string(i);
  d.IsRootPasswordNotSet = false;
  d.CredentialsStatus = false;  // refused by the access test
  d.IsPartOfSite = true;
  d.IsSupported = true;
  d.DailyNetworkLoss = 0;
  d.SalesUnitID = 100000 + i % 50;
  d.SystemOnChip = "Vexo V8";
  nw::types::SelectableFirmware sel;
  sel.Version = "11.9.60";
  sel.URLToBin = "https://downloads.example/fw/11.9.60.bin";
  sel.APIKeyToBin = "key-123";
  sel.Hash = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  sel.Track = "LTS 2022";
  sel.Category = "RECOMMENDED";
  sel.FirmwareID = 4711;
  d.Firmware = nw::types::Firmware{sel, nw::FromUnixNano(1'690'000'000'000'000'000), sel, true, false};
  d.InstalledApplications = std::vector<nw::types::InstalledApplication>{
      {"motionguard", "Motion Guard", "2.4.1", 1, "Running", "/local/motionguard/index.html", false, false},
      {"fenceguard", "Fence Guard", "2.4.1", 2, "Idle", "", false, false},
      {"remoteaccess", "Remote Access", "1.0.7", 3, "Running", "", false, true}};
  d.ManagedApplications = std::vector<int>{1, 3};
  nw::types::Warranty w;
  w.WarrantyStartDate = "2024-05-01";
  w.WarrantyDate = "2027-05-01";
  w.WarrantyYears = 3;
  w.Registered = true;
  d.Warranty = w;
  d.Users = std::vector<nw::types::User>{{"root", "Administrator"}, {"nodeward", "Administrator"}};
  return d;
}

// Takes a copy, so the caller's order is kept. With an even count it returns the upper of the two
// middle values: 30 samples give index 15. The input must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The mean time of one call over n calls, with the call's index passed to f. For n = 0 nothing
// runs and the division gives NaN, so a caller that may pass 0 has to hold back the result.
template <class F>
double MicrosPer(int n, F f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

// A ratio below 1 means less time than the reference. The goal is printed as text and not
// compared.
void Line(const char* name, double ours, double ref, const char* goal) {
  std::printf("BENCH %s %.1f us reference=%.1f ratio=%.3f goal=%s\n", name, ours, ref, ours / ref, goal);
}

}  // namespace

// The setup runs whichever part is chosen; a part that is not wanted just gets zero rounds. The
// order matters: the sweep needs all devices refused, while the latency part at the end lets
// device 0 through.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <reference.py> [sweep|status|latency]\n", argv[0]);
    return 2;
  }
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  // The process id keeps runs at the same time apart. The next line clears what an earlier process
  // with the same id may have left.
  const std::string dir = fs::temp_directory_path() / ("nwbench-policy-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The reference database has its own directory, so its writes do not compete with the engine's
  // store for a lock.
  fs::create_directories(dir + "/store");
  fs::create_directories(dir + "/raw");
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
  nw::database::SetCurrentProgramDBVersion(40);
  auto db = nw::database::MustOpenCreateDB(dir + "/store");
  auto store = nw::eventsource::Handler::New(db, {nullptr});
  nw::types::MustAddEntityTypes(*store);
  std::vector<std::string> policyIDs;
  {
    auto tx = store->MustBegin(true);
    for (int i = 0; i < kDevices; ++i) tx.MustPut(MakeDevice(i));
    for (size_t k = 0; k < kKinds.size(); ++k) {
      Policy p;
      // The index supplies the last digit, so the ID keeps its usual length only while there are
      // at most ten policies; here k ends at 4.
      p.ID = "00000000-0000-4000-8000-00000000000" + std::to_string(k);
      p.Name = "policy " + std::to_string(k);
      p.Settings = nw::policy::testing::Template(kKinds[k]);
      p.DeviceConnections = std::vector<nw::types::DevicePolicyConnection>{};
      for (int i = 0; i < kDevices; ++i) p.DeviceConnections->push_back(nw::types::NewDevicePolicyConnection(DeviceID(i)));
      tx.MustPut(p);
      policyIDs.push_back(p.ID);
    }
    tx.MustCommit();
  }

  // This engine is never started. The sweeps and status writes below are called directly through
  // Probe, so no loop of its own runs beside the timing.
  auto engine = nw::policy::Handler::New(store, nullptr, nullptr, nullptr, "quaybox");
  std::vector<std::shared_ptr<FakeHandler>> handlers;
  for (const auto& k : kKinds) {
    handlers.push_back(std::make_shared<FakeHandler>(k, 1000));
    engine->RegisterHandler(handlers.back(), nw::policy::testing::Template(k));
  }

  // --- sweep -------------------------------------------------------------------------
  Probe::Queue(*engine).schedulePersistedDeviceConnections();
  // 1000 devices times 5 policies must give 5000 entries. With fewer, the sweep would look faster
  // than it is.
  if (Probe::Entries(*engine).size() != kDevices * kKinds.size()) {
    std::fprintf(stderr, "expected %zu entries, have %zu\n", kDevices * kKinds.size(), Probe::Entries(*engine).size());
    return 1;
  }
  std::vector<double> sweeps;
  // Each sweep is timed by itself with n = 1, so the median of the 15 can leave out a slow
  // outlier; a mean over one long run could not.
  for (int r = 0; r < (wanted("sweep") ? 15 : 0); ++r) sweeps.push_back(MicrosPer(1, [&](int) { Probe::Sweep(*engine); }));
  // Every device has CredentialsStatus false. A running job would mean that the sweeps also timed
  // the start of work.
  if (!Probe::RunningDevices(*engine).empty()) {
    std::fprintf(stderr, "a job started in the sweep benchmark\n");
    return 1;
  }
  std::string cmd = "/usr/bin/python3 " + std::string(argv[1]) + " " + dir + "/store/nodeward.sqlite3";
  double ref = 0;
  // The empty branch keeps the script from running when the sweep is not wanted.
  if (!wanted("sweep")) {
  } else if (FILE* f = ::popen(cmd.c_str(), "r")) {
    // Output that is not a number leaves 0, which the check below treats as a reference that did
    // not run. It also keeps Line from dividing by zero.
    if (std::fscanf(f, "%lf", &ref) != 1) ref = 0;
    ::pclose(f);
  }
  if (wanted("sweep")) {
    if (ref <= 0) {
      std::fprintf(stderr, "the reference did not run: %s\n", cmd.c_str());
      return 1;
    }
    Line("policy_sweep_5000_entries", Median(sweeps), ref, "<=1.0");
  }

  // --- status writes -----------------------------------------------------------------
  const std::string& target = policyIDs[0];
  // Two writes for each device: 2000 in all, or none when this part is not wanted.
  const int writes = wanted("status") ? 2 * kDevices : 0;
  // n / 2 picks the device and n % 2 the status: calls 0 and 1 set device 0 to Applying and then
  // Applied, call 2 goes on to device 1.
  auto status = [&](int n) {
    Probe::UpdateStatus(*engine, target, DeviceID((n / 2) % kDevices),
                        n % 2 ? nw::types::PolicyStatus::Applied : nw::types::PolicyStatus::Applying, {});
  };
  double ours = MicrosPer(writes, status);
  // The reference: the same rows, as they stand after each write, upserted
  // into a copy of the table with the same connection settings.
  std::vector<std::string> rows;
  {
    auto codec = store->Codecs().Get();
    auto tx = store->MustBegin(false);
    // The policy is read once and the read transaction ended; the loop then replays the status
    // changes on this copy in the order the engine made them. Encoding happens here, outside the
    // timed reference.
    Policy p;
    tx.MustGet(target, &p);
    nw::Must(tx.Rollback());
    for (int n = 0; n < writes; ++n) {
      (*p.DeviceConnections)[(n / 2) % kDevices].Status =
          n % 2 ? nw::types::PolicyStatus::Applied : nw::types::PolicyStatus::Applying;
      p.Version++;
      rows.push_back(nw::Must(codec->EncodeRow(p)));
    }
  }
  {
    // Opened so that the tables exist, then closed before the raw connection writes to the same
    // file.
    auto refDB = nw::database::MustOpenCreateDB(dir + "/raw");
    auto refStore = nw::eventsource::Handler::New(refDB, {nullptr});
    nw::types::MustAddEntityTypes(*refStore);
    (void)refDB->Close();
  }
  sqlite3* raw = nullptr;
  sqlite3_open((dir + "/raw/nodeward.sqlite3").c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  // WAL mode is stored in the database file, but the other settings belong to a connection, so
  // this handle has to set them itself.
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA locking_mode=NORMAL", "PRAGMA synchronous=NORMAL",
                        "PRAGMA journal_size_limit=4194304", "PRAGMA wal_autocheckpoint=1000"})
    sqlite3_exec(raw, p, nullptr, nullptr, nullptr);
  // Prepared once before the timing, so the reference pays for running the statements and not for
  // parsing them.
  sqlite3_stmt *upsert = nullptr, *begin = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO \"Policy\" (id, serializedObj, deleted, lastUpdated) VALUES (?1, ?2, 0, ?3) "
                     "ON CONFLICT(id) DO UPDATE SET serializedObj = excluded.serializedObj, deleted = excluded.deleted, "
                     "lastUpdated = excluded.lastUpdated",
                     -1, &upsert, nullptr);
  sqlite3_prepare_v2(raw, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(raw, "COMMIT", -1, &commit, nullptr);
  // A statement must be reset before it can be bound or run again. The reset keeps its bindings.
  auto step = [](sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  };
  double rawUs = MicrosPer(writes, [&](int n) {
    step(begin);
    // SQLITE_STATIC makes sqlite use the bytes in place. That holds because target and rows
    // outlive the step and do not change during the loop.
    sqlite3_bind_text(upsert, 1, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 2, rows[n].data(), static_cast<int>(rows[n].size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 3, nw::UnixNano(nw::Clock::now()));
    step(upsert);
    step(commit);
  });
  // Statements are finalized first, as sqlite3_close refuses to close a connection that still has
  // any.
  sqlite3_finalize(upsert);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(raw);
  if (writes > 0) Line("policy_status_write_1000_connections", ours, rawUs, "<=2");

  // --- latency from CheckPolicies to the job's start ------------------------------------
  {
    // Device 0 is now accepted and becomes the one device that can get a job. This is committed
    // before the second engine starts.
    auto tx = store->MustBegin(true);
    Device d;
    d.DeviceID = DeviceID(0);
    d.CredentialsStatus = true;
    tx.MustPut(d);
    tx.MustCommit();
  }
  auto live = nw::policy::Handler::New(store, nullptr, nullptr, nullptr, "quaybox");
  // Kept in a variable because the rounds below count its calls. Its kind is that of policy 0, the
  // one they ask for.
  auto probe = std::make_shared<FakeHandler>(kKinds[0], 1000);
  live->RegisterHandler(probe, nw::policy::testing::Template(kKinds[0]));
  for (size_t k = 1; k < kKinds.size(); ++k)
    live->RegisterHandler(std::make_shared<FakeHandler>(kKinds[k], 1000), nw::policy::testing::Template(kKinds[k]));
  if (!live->Start(nw::Context::Background())) return 1;
  // The start's first jobs on the one reachable device run out first.
  probe->WaitCalls(1);
  while (!Probe::RunningDevices(*live).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> latencies;
  // Each round ends only when no device is running, so the next request does not meet a job left
  // over from the one before.
  for (int r = 0; r < (wanted("latency") ? 30 : 0); ++r) {
    // Read before the request goes out. With 7 calls so far the round waits for the 8th; read
    // afterwards, the count could already include the new call and the wait would be for one too
    // many.
    size_t before = probe->Calls().size();
    auto t0 = std::chrono::steady_clock::now();
    live->CheckPolicies({target}, {DeviceID(0)});
    probe->WaitCalls(before + 1);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    while (!Probe::RunningDevices(*live).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)live->Stop();
  // Sorted for the p90, which is read by position: with 30 samples index 27, the 28th smallest.
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty())
    std::printf("BENCH policy_checkpolicies_to_job_start %.1f us reference=- ratio=- goal=- (p90 %.1f us)\n",
              Median(latencies), latencies[latencies.size() * 9 / 10]);

  // The engines go before the store they use, the store before its database, and the files last.
  engine.reset();
  live.reset();
  store.reset();
  db.reset();
  // With an error code the removal does not throw, so a file that cannot be deleted does not fail
  // a finished run.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
