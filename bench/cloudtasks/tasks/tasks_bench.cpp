// The task store and the dispatcher, side by side with the same work done by
// raw prepared SQLite statements on a file of the same schema, with the same
// connection settings, in the same run.
//
//   tasks.add1000   AddLocalTasks of 1000 add-device tasks with sealed
//                   passwords, against the same 2000 rows (tasks and
//                   markers) inserted in one IMMEDIATE transaction
//   tasks.fetch     the dispatch FindTasks(100, 0) over 100,000 mixed rows,
//                   10 % waiting, against the same SELECT with its window
//                   count and a plain JSON parse of each payload
//   tasks.dispatch  10,000 no-op tasks at concurrency 10 through the real
//                   loop and store: tasks per second, and the most tasks
//                   that ever ran at once (must stay within the limit)
//
// The two sides of a figure run in turns, one right after the other; the
// times printed are the medians of each side's runs and the ratio is the
// median of the ratios of the pairs, so that a busy machine slows both sides
// of a pair alike.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudtasks/tasks/credentials.hpp"
#include "cloudtasks/tasks/dispatcher.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "log/log.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/sealing.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace nw;

namespace {

constexpr int kAddTasks = 1000;
constexpr int kAddRuns = 25;
constexpr int kFetchRows = 100000;
constexpr int kFetchRuns = 40;
constexpr int kDispatchTasks = 10000;
constexpr int kConcurrency = 10;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double Micros(F f) {
  auto t0 = SteadyClock::now();
  f();
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A connection of our own with the settings the database layer gives its
// connections.
sqlite3* RawOpen(const std::string& file) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db, "open");
  sqlite3_busy_timeout(db, 5000);
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA locking_mode=NORMAL", "PRAGMA synchronous=NORMAL",
                        "PRAGMA journal_size_limit=4194304", "PRAGMA wal_autocheckpoint=1000"})
    Check(sqlite3_exec(db, p, nullptr, nullptr, nullptr), db, p);
  return db;
}

void Exec(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

struct Folder {
  explicit Folder(const std::string& tag) {
    path = fs::temp_directory_path() / ("nwbench-tasks-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string File() const { return path + "/" + database::kDBFileName; }
  std::string path;
};

std::string Serial(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "ACCC8E%06X", i);
  return b;
}

// A data folder with the database, the sealing key and the task service.
struct Store {
  explicit Store(const std::string& tag)
      : dir(tag),
        db(database::MustOpenCreateDB(dir.path)),
        sealer(std::make_shared<eventsource::KeyFileSealer>(dir.path + "/" + eventsource::kSealingKeyFileName)),
        tasks(db, sealer) {}
  ~Store() { (void)db->Close(); }

  // `n` local tasks, the payload of the i-th from `make(i)`, stored a
  // thousand at a time.
  template <class Make>
  void Fill(int n, Make make) {
    std::vector<types::LocalTask> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back({Serial(i), make(i)});
      if (batch.size() == 1000 || i == n - 1) {
        if (!tasks.AddLocalTasks(batch)) std::exit(1);
        batch.clear();
      }
    }
  }

  Folder dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::KeyFileSealer> sealer;
  tasks::TaskService tasks;
};

std::shared_ptr<types::AddDeviceV2TaskPayload> AddDevice(int i) {
  auto p = std::make_shared<types::AddDeviceV2TaskPayload>();
  p->UserID = "auth0|5f3c2a1b9d8e7f6a5b4c3d2e";
  p->Username = "root";
  p->Password = "Pa55-word-" + std::to_string(i);
  p->FactoryDefaultPassword = "factory-" + std::to_string(i);
  return p;
}

// `ours` and `ref` hold the times of the pairs of runs, in order.
void Print(const char* name, const std::vector<double>& ours, const std::vector<double>& ref, const char* unit,
           const char* goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / ref[i]);
  std::printf("BENCH %s %.1f %s reference=%.1f ratio=%.3f goal=%s\n", name, Median(ours), unit, Median(ref),
              Median(ratios), goal);
  std::fflush(stdout);
}

// --- tasks.add1000 ------------------------------------------------------------------

void Add1000() {
  Store st("add");
  Folder ref("addref");
  auto& db = st.db;
  auto& sealer = st.sealer;
  auto& svc = st.tasks;
  std::vector<types::LocalTask> batch;
  for (int i = 0; i < kAddTasks; ++i) batch.push_back({Serial(i), AddDevice(i)});
  // The reference's rows: the very bytes the store writes, IDs made ahead.
  (void)database::MustOpenCreateDB(ref.path)->Close();
  sqlite3* raw = RawOpen(ref.File());
  sqlite3_stmt *task = nullptr, *marker = nullptr;
  Check(sqlite3_prepare_v2(raw,
                           "INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, "
                           "task_status_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &task, nullptr),
        raw, "prepare");
  Check(sqlite3_prepare_v2(raw, "INSERT INTO task_unsynchronized (id) VALUES (?)", -1, &marker, nullptr), raw,
        "prepare");
  std::vector<std::string> payloads, ids;
  for (int i = 0; i < kAddTasks; ++i) {
    auto j = batch[i].Payload->ToJSON();
    (void)tasks::SealCredentials(types::TaskType::ADD_DEVICE_TO_SITE_V2, j, sealer.get());
    payloads.push_back(JSONText(j));
  }
  std::vector<double> a, b;
  for (int run = 0; run < kAddRuns; ++run) {
    a.push_back(Micros([&] {
      if (!svc.AddLocalTasks(batch)) std::exit(1);
    }));
    ids.clear();
    for (int i = 0; i < kAddTasks; ++i) ids.push_back(Must(types::NewRandomUUID()).String());
    std::string group = Must(types::NewRandomUUID()).String();
    std::string at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Clock::now()), true);
    b.push_back(Micros([&] {
      Exec(raw, "BEGIN IMMEDIATE");
      for (int i = 0; i < kAddTasks; ++i) {
        BindText(task, 1, ids[i]);
        sqlite3_bind_int(task, 2, 10);
        sqlite3_bind_int(task, 3, 2);
        BindText(task, 4, group);
        std::string target = Serial(i);
        BindText(task, 5, target);
        BindText(task, 6, payloads[i]);
        sqlite3_bind_int(task, 7, 1);
        BindText(task, 8, at);
        BindText(task, 9, at);
        Check(sqlite3_step(task), raw, "insert");
        sqlite3_reset(task);
        BindText(marker, 1, ids[i]);
        Check(sqlite3_step(marker), raw, "marker");
        sqlite3_reset(marker);
      }
      Exec(raw, "COMMIT");
    }));
    // Both tables back to empty before the next run, outside the timing.
    auto tx = db->MustBegin(true);
    Must(tx.Exec("DELETE FROM task"));
    Must(tx.Exec("DELETE FROM task_unsynchronized"));
    tx.MustCommit();
    Exec(raw, "DELETE FROM task; DELETE FROM task_unsynchronized;");
  }
  sqlite3_finalize(task);
  sqlite3_finalize(marker);
  sqlite3_close(raw);
  Print("tasks.add1000", a, b, "us", "<=2");
}

// --- tasks.fetch --------------------------------------------------------------------

void Fetch() {
  Store st("fetch");
  auto& db = st.db;
  // Half add-device tasks with sealed passwords, half of other types; one in
  // ten still waiting, the others ended.
  st.Fill(kFetchRows, [](int i) -> types::PayloadPtr {
    if (i % 2 == 0) return AddDevice(i);
    auto p = std::make_shared<types::UpgradeFirmwareTaskPayload>();
    p->Version = "11.9.60";
    return p;
  });
  {
    auto tx = db->MustBegin(true);
    Must(tx.Exec("UPDATE task SET task_status_id = 2 + abs(random()) % 4 WHERE abs(random()) % 10 != 0"));
    tx.MustCommit();
  }
  tasks::DispatchTaskService<types::AddDeviceV2TaskPayload> dispatch(db, st.sealer);
  sqlite3* raw = RawOpen(st.dir.File());
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(raw, tasks::DispatchStore::Statement(100, 0).c_str(), -1, &select, nullptr), raw,
        "prepare");
  std::vector<double> a, b;
  size_t got = 0, gotRef = 0;
  int64_t total = 0, totalRef = 0;
  for (int run = 0; run < kFetchRuns; ++run) {
    a.push_back(Micros([&] {
      auto f = dispatch.FindTasks(100, 0);
      if (!f) std::exit(1);
      got = f->Items.size();
      total = f->Total;
    }));
    b.push_back(Micros([&] {
      Exec(raw, "BEGIN");
      sqlite3_bind_int(select, 1, 10);
      sqlite3_bind_int(select, 2, 1);
      struct Row {
        std::string id, target;
        nlohmann::json payload;
      };
      std::vector<Row> rows;
      while (sqlite3_step(select) == SQLITE_ROW) {
        Row r;
        r.id = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        r.target = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
        r.payload = nlohmann::json::parse(p, p + sqlite3_column_bytes(select, 2));
        totalRef = sqlite3_column_int64(select, 3);
        rows.push_back(std::move(r));
      }
      sqlite3_reset(select);
      Exec(raw, "COMMIT");
      gotRef = rows.size();
    }));
  }
  if (got != gotRef || total != totalRef) {
    std::fprintf(stderr, "fetch: %zu of %lld against %zu of %lld\n", got, static_cast<long long>(total), gotRef,
                 static_cast<long long>(totalRef));
    std::exit(1);
  }
  sqlite3_finalize(select);
  sqlite3_close(raw);
  std::fprintf(stderr, "fetch: %zu tasks of %lld waiting add-device tasks\n", got, static_cast<long long>(total));
  Print("tasks.fetch", a, b, "us", "<=2");
}

// --- tasks.dispatch -----------------------------------------------------------------

using Payload = types::SetTaskStatusTaskPayload;

class NoOpWorker : public types::TaskWorker<Payload> {
 public:
  types::TaskEndStatus Perform(const types::DispatchedTask<Payload>&) override {
    int now = ++running_;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    --running_;
    if (++done_ == kDispatchTasks) {
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
    return types::TaskEndStatus::Done;
  }
  void WaitAll() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_.load() >= kDispatchTasks; });
  }
  int Max() const { return max_.load(); }

 private:
  std::atomic<int> running_{0}, max_{0}, done_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

void Dispatch() {
  Store st("dispatch");
  auto& db = st.db;
  st.Fill(kDispatchTasks, [](int) { return std::make_shared<Payload>(); });
  auto worker = std::make_shared<NoOpWorker>();
  auto store = std::make_shared<tasks::DispatchTaskService<Payload>>(db, st.sealer);
  tasks::Dispatch<Payload> d(worker, store,
                             {.RetrieveLimit = 100, .RetrieveInterval = std::chrono::microseconds(1),
                              .ConcurrencyLimit = kConcurrency, .Time = SystemTime(), .Fatal = {}});
  auto t0 = SteadyClock::now();
  if (!d.Start(Context::Background())) std::exit(1);
  worker->WaitAll();
  d.Stop();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  auto tx = db->MustBegin(false);
  auto doneRows = Must(tx.QueryRow("SELECT COUNT(*) FROM task WHERE task_status_id = 2")).Int();
  tx.MustRollback();
  std::printf("BENCH tasks.dispatch %.0f tasks/s reference=- ratio=- goal=max_running<=%d max_running=%d done=%lld\n",
              kDispatchTasks / secs, kConcurrency, worker->Max(), static_cast<long long>(doneRows));
  std::fflush(stdout);
  if (worker->Max() > kConcurrency || doneRows != kDispatchTasks) {
    std::fprintf(stderr, "dispatch: %d tasks ran at once (limit %d), %lld of %d stored done\n", worker->Max(),
                 kConcurrency, static_cast<long long>(doneRows), kDispatchTasks);
    std::exit(1);
  }
}

}  // namespace

int main() {
  log::SetDefault(log::Handler::New(log::LogLevel::Error, {}));
  database::SetCurrentProgramDBVersion(40);
  Add1000();
  Fetch();
  Dispatch();
  return 0;
}
