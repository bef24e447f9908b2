#include "storage/database/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "log/log.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace nw::database {

namespace {

Mutex g_versionMu;
bool g_versionSet NW_GUARDED_BY(g_versionMu) = false;
int64_t g_programVersion NW_GUARDED_BY(g_versionMu) = -1;

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  return (fs::path(folder) / name).string();
}

// The folder of the database file, where the vacuum makes its copy.
std::string FolderOf(const std::string& path) {
  fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

Result<uint64_t> QueryUint(DB& db, std::string_view sql) {
  auto v = db.Query(sql);
  if (!v) return Unexpected(v.error());
  if (v->empty()) return Err("%s gave no row", std::string(sql));
  return static_cast<uint64_t>((*v)[0].Int());
}

}  // namespace

void SetCurrentProgramDBVersion(int64_t v) {
  nw::log::Infof("Set current program db version to %d", v);
  MutexLock l(g_versionMu);
  if (g_versionSet) return;
  g_versionSet = true;
  g_programVersion = v;
}

int64_t CurrentProgramDBVersion() {
  MutexLock l(g_versionMu);
  return g_programVersion;
}

void detail::ResetProgramDBVersion() {
  MutexLock l(g_versionMu);
  g_versionSet = false;
  g_programVersion = -1;
}

Result<int64_t> GetCurrentDBVersion(DB& db) {
  auto tx = db.Begin(false);
  if (!tx) return Unexpected(tx.error());
  struct Guard {
    Tx& tx;
    ~Guard() noexcept(false) {
      if (auto r = tx.Rollback(); !r && std::uncaught_exceptions() == 0) throw MustError(r.error());
    }
  } guard{*tx};
  auto v = tx->GetValue("version");
  if (!v) return -1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (v->empty() || ec != std::errc() || p != v->data() + v->size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Err("strconv.ParseInt: parsing %q: %s", *v, why);
  }
  return n;
}

Result<void> SetCurrentDBVersion(Tx& tx, int64_t v) { return tx.SetValue("version", std::to_string(v)); }

std::shared_ptr<DB> MustOpenCreateDB(const std::string& folder) {
  std::string path = Join(folder, kDBFileName);
  // The file is made owner-only before SQLite first opens it, so that the
  // write-ahead log and its index, which take the file's permissions, never
  // exist with wider ones.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  auto db = DB::Open(path);
  if (!db) Raise("could not open sqlite database. Error was: %s", db.error().Message());
  if (::chmod(path.c_str(), 0600) != 0) {
    Error e(ErrnoText(errno));
    (void)(*db)->Close();  // gives back idle connections; cannot fail, and the raise follows
    nw::log::Warnf("could not change permissions on %s, (%v)", kDBFileName, e);
    // Callers expect a handle; none is better raised than returned empty.
    Raise("could not change permissions on %s, (%v)", kDBFileName, e);
  }
  int64_t version = Must(GetCurrentDBVersion(**db));
  if (version != -1) return *db;
  if (auto r = (*db)->Initialize(); !r) {
    nw::log::Errorf("could not migrate the sqlite database %v", r.error());
    throw MustError(r.error());
  }
  return *db;
}

uint64_t VacuumThreshold(uint64_t pageCount, uint64_t pageSize) {
  constexpr uint64_t kMin = 1048576, kMax = 67108864;
  auto t = static_cast<uint64_t>(static_cast<double>(pageCount) * static_cast<double>(pageSize) * 0.15);
  return std::min(std::max(t, kMin), kMax);
}

int64_t GetSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    nw::log::Warnf("Could not get file size for %s: %v", path, Error("stat " + path + ": " + ErrnoText(errno)));
    return 0;
  }
  return st.st_size;
}

void DB::PerformStartupMaintenance() {
  Must(Checkpoint());
  if (auto r = VacuumIfNeeded(); !r) nw::log::Error("could not perform a vacuum of the database: ", r.error());
}

Result<void> DB::Checkpoint() {
  if (auto r = Exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r) return r;
  nw::log::Debugf("Database WAL file was checkpointed.");
  std::string wal = path_ + "-wal";
  struct stat st{};
  if (::stat(wal.c_str(), &st) != 0)
    nw::log::Warnf("Could not get file size for %s: %v", wal, Error("stat " + wal + ": " + ErrnoText(errno)));
  else
    nw::log::Debugf("Checkpointed DB WAL file size is now: %d", static_cast<int64_t>(st.st_size));
  return {};
}

Result<void> DB::VacuumIfNeeded() {
  auto pages = QueryUint(*this, "PRAGMA page_count;");
  if (!pages) return Unexpected(pages.error());
  auto freePages = QueryUint(*this, "PRAGMA freelist_count;");
  if (!freePages) return Unexpected(freePages.error());
  auto pageSize = QueryUint(*this, "PRAGMA page_size;");
  if (!pageSize) return Unexpected(pageSize.error());
  if (*freePages * *pageSize < VacuumThreshold(*pages, *pageSize)) return {};
  return Vacuum();
}

Result<void> DB::Vacuum() {
  nw::log::Debugf("About to vacuum database");
  std::string tmpl = Join(FolderOf(path_), std::string(kVacuumFolderPrefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Err("mkdtemp %s: %s", tmpl, ErrnoText(errno));
  std::string dir(buf.data());
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) nw::log::Warnf("Could not remove temp directory used for vacuuming: %s", ec.message());
    }
  } cleanup{dir};
  std::string copy = (fs::path(dir) / kVacuumFileName).string();
  // The copy replaces the database file, so it is owner-only from its first
  // byte: SQLite would make it with the default mode, and the write-ahead
  // log and its index would then take that mode too. VACUUM INTO accepts an
  // empty file as its target.
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err("could not create the vacuum copy %s: %s", copy, ErrnoText(errno));
  ::close(fd);

  // The file is replaced only while no connection of this handle is open on
  // it, and nothing opens one until the copy is in place.
  return WithoutConnections([&]() -> Result<void> {
    auto second = DB::Open(path_);
    if (!second) return Err("could not open sqlite database. Error was: %v", second.error().Message());
    // The copy's path is bound, never written into the statement.
    auto r = (*second)->Exec("VACUUM INTO ?;", {copy});
    auto closed = (*second)->Close();
    second->reset();
    if (!r) return r;
    if (!closed) return closed;
    if (::chmod(copy.c_str(), 0600) != 0)
      return Err("could not change permissions on the vacuum copy %s: %s", copy, ErrnoText(errno));
    if (::rename(copy.c_str(), path_.c_str()) != 0)
      return Err("could not move vacuumed database %s into nodeward.sqlite3, err: %w", copy,
                 Error("rename " + copy + " " + path_ + ": " + ErrnoText(errno)));
    ::unlink((path_ + "-shm").c_str());
    ::unlink((path_ + "-wal").c_str());
    nw::log::Debugf("Database was vacuumed");
    return {};
  });
}

uint64_t DB::Size() {
  auto ps = PageSize();
  if (!ps) return 0;
  auto pc = PageCount();
  if (!pc) return 0;
  return *ps * *pc;
}

Result<int64_t> DB::QueryIntPragma(std::string_view name) {
  auto v = Query(Sprintf("PRAGMA %s;", name));
  if (!v) return Unexpected(v.error());
  if (v->empty()) return Err("PRAGMA %s; gave no row", name);
  return (*v)[0].Int();
}

Result<int64_t> DB::JournalSizeLimit() { return QueryIntPragma("journal_size_limit"); }
Result<int64_t> DB::WALAutoCheckpoint() { return QueryIntPragma("wal_autocheckpoint"); }
Result<uint64_t> DB::PageSize() { return QueryUint(*this, "PRAGMA page_size;"); }
Result<uint64_t> DB::PageCount() { return QueryUint(*this, "PRAGMA page_count;"); }

}  // namespace nw::database
