#include "sitelog/systemreport/report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/cloudenv/table.hpp"
#include "host/config/config.hpp"
#include "host/platform/sysinfo.hpp"
#include "log/log.hpp"
#include "sitelog/systemreport/info_files.hpp"
#include "storage/database/open.hpp"
#include "storage/database/sqlite.hpp"
#include "storage/eventsource/sealing.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::systemreport {

namespace {

constexpr const char* kLogFileName = "nodeward.log";
constexpr const char* kUserInputFile = "user_input.txt";
constexpr const char* kDatabaseInfoFile = "db_info.txt";
constexpr const char* kEntryPrefix = "Server/";

// One report at a time in this process.
std::mutex& ReportMutex() {
  static std::mutex mu;
  return mu;
}

// Files that hold the keys to everything else; no report carries them,
// whatever a walk finds.
bool NeverPacked(const std::string& rel) {
  std::string base = rel.substr(rel.rfind('/') + 1);
  return base == eventsource::kSealingKeyFileName || base == cloudenv::kSettingsFileName;
}

std::string Join2(const std::string& dir, const std::string& rel) { return dir.empty() ? rel : dir + "/" + rel; }

// The archive's writer: entries are read from their files when it closes.
class ZipWriter {
 public:
  ~ZipWriter() {
    if (za_) zip_discard(za_);
  }

  Result<void> Open(const std::string& path) {
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_TRUNCATE, &err);
    if (!za_) {
      zip_error_t e;
      zip_error_init_with_code(&e, err);
      Error out(zip_error_strerror(&e));
      zip_error_fini(&e);
      return Unexpected(std::move(out));
    }
    return {};
  }

  // addFileToZip: the entry "Server/" + rel, Deflate, with the file's size
  // (when added), modification time and mode.
  Result<void> Add(const std::string& source, const std::string& rel) {
    if (NeverPacked(rel)) return Err("%s is never packed", rel);
    // A link planted in the folder is not followed out of it.
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Err("open %s: %s", rel, ErrnoText(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return Err("stat %s: %s", rel, ErrnoText(e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Err("%s is not a regular file", rel);
    }
    FILE* fp = ::fdopen(fd, "rb");
    if (!fp) {
      int e = errno;
      ::close(fd);
      return Err("open %s: %s", rel, ErrnoText(e));
    }
    // The size as it is now: a log that grows while the archive is written
    // is packed as it was (a length of 0 would read to the end).
    zip_source_t* src = nullptr;
    if (st.st_size == 0) {
      std::fclose(fp);
      src = zip_source_buffer(za_, nullptr, 0, 0);
    } else {
      src = zip_source_filep(za_, fp, 0, static_cast<zip_int64_t>(st.st_size));
      if (!src) std::fclose(fp);
    }
    if (!src) return Unexpected(Failure());
    const std::string name = kEntryPrefix + rel;
    zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      return Unexpected(Failure());
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) < 0 || zip_file_set_mtime(za_, i, st.st_mtime, 0) < 0 ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(st.st_mode & 0xffff) << 16) < 0) {
      Error e = Failure();
      zip_delete(za_, i);
      return Unexpected(std::move(e));
    }
    return {};
  }

  // Writes the directory: until then the archive is not one.
  Result<void> Close() {
    if (!za_) return Err("zip archive not open");
    if (zip_close(za_) < 0) {
      Error e = Failure();
      zip_discard(za_);
      za_ = nullptr;
      return Unexpected(std::move(e));
    }
    za_ = nullptr;
    return {};
  }

 private:
  Error Failure() const { return Error(za_ ? zip_strerror(za_) : "zip archive not open"); }
  zip_t* za_ = nullptr;
};

Result<uint64_t> totalFileSize(const std::string& folder, const std::vector<std::string>& rels) {
  uint64_t total = 0;
  for (const auto& r : rels) {
    auto size = platform::FileSize(Join2(folder, r));
    if (!size) return Unexpected(size.error());
    total += *size;
  }
  return total;
}

// Reports end with ctx, but no wait is needed for their result.
void Wait(TimeSource& time, const Context& ctx, Nanos d) {
  if (d > Nanos::zero()) (void)time.Sleep(ctx, d);
}

// The names in a folder (without "." and ".."), in lexical order; errno
// is left set when it cannot be read.
std::optional<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walkInto(const std::string& folder, const std::string& rel, std::vector<std::string>& out) {
  auto names = SortedNames(Join2(folder, rel));
  if (!names) return;
  for (const auto& n : *names) {
    std::string child = rel + "/" + n;
    out.push_back(child);
    if (IsFolder(Join2(folder, child))) walkInto(folder, child, out);
  }
}

}  // namespace

std::string createSystemReportFilename(TimePoint now) {
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  tm l{};
  ::localtime_r(&t, &l);
  return Sprintf("%s_%02d-%02d-%02d_%02d-%02d-%02d.zip", "nodeward", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour,
                 l.tm_min, l.tm_sec);
}

Result<std::vector<std::string>> walkFiles(const std::string& folder, const std::string& prefix) {
  const std::string root = folder.empty() ? "." : folder;
  auto names = SortedNames(root);
  if (!names) return Err("open %s: %s", root, ErrnoText(errno));
  std::vector<std::string> out;
  // A path below a folder begins with the folder's name: only the entries
  // at the top can begin with a prefix that has no "/".
  for (const auto& n : *names) {
    if (n.rfind(prefix, 0) != 0) continue;
    out.push_back(n);
    if (IsFolder(Join2(root, n))) walkInto(root, n, out);
  }
  return out;
}

int64_t LogLimit(int64_t maxSize, double databaseShare) {
  float limit = static_cast<float>(maxSize) * (0.95f - static_cast<float>(databaseShare));
  // float(INT64_MAX) rounds up past the largest int64: clamp before the cast.
  if (limit >= 9.2233720368547758e18f) return INT64_MAX;
  if (limit <= -9.2233720368547758e18f) return INT64_MIN;
  return static_cast<int64_t>(limit);
}

bool DatabaseFits(int64_t total, int64_t maxSize) {
  float bound = 0.4f * static_cast<float>(maxSize);
  if (bound >= 9.2233720368547758e18f) return true;
  return total < static_cast<int64_t>(bound);
}

bool SecretBucketKey(std::string_view key, const std::vector<std::string>& listed) {
  if (std::find(listed.begin(), listed.end(), key) != listed.end()) return true;
  if (key.rfind("privateKey.", 0) == 0 || IsSecretKey(key)) return true;
  // Key material and secrets by name, whatever component owns them.
  std::string l = ToLower(key);
  for (const char* part : {"privatekey", "secret", "password", "token", "passphrase"})
    if (l.find(part) != std::string::npos) return true;
  return false;
}

Result<void> SnapshotDatabase(const std::string& live, const std::string& copy, const std::vector<std::string>& secretKeys) {
  {
    auto src = database::Conn::OpenReadOnly(live);
    if (!src) return Err("open %s: %w", live, src.error());
    if (auto r = (*src)->Exec("PRAGMA busy_timeout = 10000"); !r) return r;
    if (auto r = (*src)->Exec("VACUUM INTO ?", {copy}); !r) return Err("copy %s: %w", live, r.error());
  }
  auto dst = database::Conn::Open(copy);
  if (!dst) return Err("open copy: %w", dst.error());
  auto& c = **dst;
  // Erased rows are overwritten, and the vacuum leaves no free page behind.
  if (auto r = c.Exec("PRAGMA journal_mode = DELETE"); !r) return r;
  if (auto r = c.Exec("PRAGMA secure_delete = ON"); !r) return r;
  std::vector<std::string> secret;
  {
    auto rows = c.Query("SELECT key FROM bucket");
    if (!rows) return Err("read key/value rows: %w", rows.error());
    while (rows->Next()) {
      std::string key = rows->Text(0);
      if (SecretBucketKey(key, secretKeys)) secret.push_back(std::move(key));
    }
    if (auto r = rows->Err(); !r) return Err("read key/value rows: %w", r.error());
  }
  for (const auto& key : secret)
    if (auto r = c.Exec("DELETE FROM bucket WHERE key = ?", {key}); !r) return Err("erase a secret row: %w", r.error());
  if (auto r = c.Exec("VACUUM"); !r) return Err("vacuum copy: %w", r.error());
  ::chmod(copy.c_str(), 0600);
  return {};
}

Generator::Generator(Options o) : o_(std::move(o)) {
  if (!o_.Time) o_.Time = SystemTime();
  if (!o_.Facts) o_.Facts = SystemFacts(o_.Time);
  if (!o_.Runner) o_.Runner = platform::DefaultCommandRunner();
  if (!o_.InstallPath)
    o_.InstallPath = []() -> Result<std::string> {
      auto exe = ExecutablePath();
      if (!exe) return Unexpected(exe.error());
      return exe->substr(0, exe->rfind('/'));
    };
}

std::shared_ptr<Generator> Generator::New(Options o) { return std::shared_ptr<Generator>(new Generator(std::move(o))); }

Result<std::string> Generator::Generate(const Context& ctx, const std::string& userText, int64_t maxSize,
                                        bool includeDatabase) {
  auto out = run(ctx, userText, maxSize, includeDatabase);
  if (!out.result) return Unexpected(out.result.error());
  return out.archive;
}

Result<std::string> Generator::GenerateFromAPI(const Context& ctx, const std::string& userText,
                                               std::optional<int64_t> maxFileSize) {
  const int64_t max = maxFileSize.value_or(kDefaultMaxFileSize);
  auto out = run(ctx, userText, max, false);
  // Only this report's archive goes, whatever the outcome.
  struct Remove {
    const std::string& path;
    ~Remove() {
      if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        nw::log::Warnf("could not remove %s due to %s", path, ErrnoText(errno));
    }
  } remove{out.archive};
  if (!out.result) return Err("could not create zip file");
  struct stat st{};
  if (::stat(out.archive.c_str(), &st) != 0) return Err("unable to access the system report zip file");
  const int64_t size = st.st_size;
  if (size > max) return Err("encoded file too large: %d bytes, %d maximum", size, max);
  nw::log::Debugf("Encoded .zip file to %d bytes", size);
  auto bytes = ReadFile(out.archive);
  if (!bytes) return Err("unable to copy report file contents to base64 encoding");
  return Base64Encode(*bytes);
}

Generator::Outcome Generator::run(const Context& ctx, const std::string& userText, int64_t maxSize, bool includeDatabase) {
  std::lock_guard lock(ReportMutex());
  Outcome out;
  const std::string folder = this->folder();
  nw::log::Debugf("Running system report generator... ");

  // Every temporary file of this report lives in its own folder, which
  // goes at the end with everything in it.
  std::string tmpl = Join2(folder, ".systemreport-XXXXXX");
  if (!::mkdtemp(tmpl.data())) {
    out.result = Err("unable to create a folder for the report files: %s", ErrnoText(errno));
    return out;
  }
  const std::string work = tmpl;
  struct RemoveAll {
    const std::string& dir;
    ~RemoveAll() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeWork{work};

  CreateProcessInformationFile(GatherProcessInfo(*o_.Facts, o_.Time->Now()), Join2(work, kProcessInformationFile));
  auto hw = GatherHardwareInfo(ctx, *o_.Facts, o_.CPUSample);
  CreateHardwareInformationFile(hw, Join2(work, kHardwareInformationFile), o_.Time->Now());
  CreateServerConfigurationSheetFile(hw, work, o_.Version, o_.InstallPath());
  if (o_.DiagnosticTools) {
    ToolRun tools{*o_.Runner, o_.ToolLimit};
    CreateIPFile(tools, work);
    CreateSocketsFile(tools, work);
    CreateTimeInformationFile(tools, work);
    GetSystemAndServiceJournalFiles(tools, work, o_.ServiceName);
  }
  if (!userText.empty())
    if (auto r = WriteFile(Join2(work, kUserInputFile), userText, 0600); !r)
      nw::log::Warnf("Unable to add user input to system report: %v", r.error());

  // The name is taken in the data folder at once, so that a report of
  // another process in the same second cannot take it too.
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    name = createSystemReportFilename(o_.Time->Now());
    fd = ::open(Join2(folder, name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    Wait(*o_.Time, ctx, std::chrono::seconds(1));
  }
  if (fd < 0) {
    out.result = Err("unable to create zip file at %s: %v", name, Error(ErrnoText(errno)));
    return out;
  }
  ::close(fd);
  const std::string placed = Join2(folder, name);
  const std::string built = Join2(work, name);

  out.result = createZip(ctx, work, built, maxSize, includeDatabase);

  // What was written, whole or partial, takes the reserved name; nothing
  // written leaves nothing.
  if (::access(built.c_str(), F_OK) == 0) {
    ::chmod(built.c_str(), 0600);
    if (::rename(built.c_str(), placed.c_str()) != 0) {
      if (out.result) out.result = Err("unable to create zip file at %s: %v", name, Error(ErrnoText(errno)));
      ::unlink(placed.c_str());
      return out;
    }
  } else {
    ::unlink(placed.c_str());
    return out;
  }
  char abs[PATH_MAX];
  if (!::realpath(placed.c_str(), abs)) {
    Error e(Sprintf("realpath %s: %s", placed, ErrnoText(errno)));
    nw::log::Warnf("Unable to save system report as .zip: %v", e);
    // The caller cannot name the archive: none is left behind.
    ::unlink(placed.c_str());
    if (out.result) out.result = Unexpected(std::move(e));
    return out;
  }
  out.archive = abs;
  if (!out.result) return out;
  nw::log::Debugf("Report generation complete. Report saved to: %s", out.archive);
  return out;
}

namespace {

// "nodeward.json" as packed: the proxy's password masked, the file's time
// kept.
Result<void> CopyConfiguration(const std::string& folder, const std::string& work) {
  const std::string live = Join2(folder, config::kConfigFileName);
  auto text = ReadFile(live);
  if (!text) return Unexpected(text.error());
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Err("%s is not a JSON object", config::kConfigFileName);
  for (auto& [key, value] : doc.items())
    if (EqualFold(key, "ProxyURL") && value.is_string()) value = RedactURL(value.get<std::string>());
  const std::string copy = Join2(work, config::kConfigFileName);
  if (auto r = WriteFile(copy, JSONText(doc, 4), 0600); !r) return r;
  struct stat st{};
  if (::stat(live.c_str(), &st) == 0) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
  }
  return {};
}

}  // namespace

Generator::DatabaseFiles Generator::handleDatabaseFiles(const std::string& work, int64_t maxSize, bool includeDatabase) {
  const std::string dir = folder();
  auto files = walkFiles(dir, database::kDBFileName);
  if (!files) {
    nw::log::Warnf("Unable to find the database files for the system report: %v", files.error());
    return {};
  }
  auto total = totalFileSize(dir, *files);
  if (!total) {
    nw::log::Warnf("Unable to get the size of the database files for the system report: %v", total.error());
    return {};
  }
  if (includeDatabase && DatabaseFits(static_cast<int64_t>(*total), maxSize)) {
    if (files->empty()) return {};
    // A consistent snapshot, not the live files that the service writes
    // while they are copied.
    const std::string copy = Join2(work, database::kDBFileName);
    if (auto r = SnapshotDatabase(Join2(dir, database::kDBFileName), copy, o_.SecretKeys); !r) {
      nw::log::Warnf("Unable to add a database file %s to .zip file: %v", database::kDBFileName, r.error());
      return {};
    }
    return {{{copy, database::kDBFileName}}, static_cast<double>(*total) / static_cast<double>(maxSize)};
  }
  const std::string info = Join2(work, kDatabaseInfoFile);
  int fd = ::open(info.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    nw::log::Warnf("unable to create databaseInfoFile in system report: %v", Error(Sprintf("open %s: %s", kDatabaseInfoFile, ErrnoText(errno))));
    return {};
  }
  std::string text = "Database files were not added to report, files sizes were:\n";
  for (const auto& f : *files) {
    auto size = platform::FileSize(Join2(dir, f));
    text += size ? Sprintf("%s --- %d bytes\n", f, *size) : Sprintf("Could not get information on %s\n", f);
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      nw::log::Errorf("Unable to write database info to file: %v", Error(Sprintf("write %s: %s", kDatabaseInfoFile, ErrnoText(errno))));
      ::close(fd);
      return {};
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {{{info, kDatabaseInfoFile}}, 0};
}

std::vector<std::string> Generator::handleLogFiles(int64_t maxSize, double databaseShare) {
  const std::string dir = folder();
  auto files = walkFiles(dir, kLogFileName);
  if (!files) {
    nw::log::Warnf("Unable to find log files for the system report: %v", files.error());
    return {};
  }
  if (auto total = totalFileSize(dir, *files); !total)
    nw::log::Warnf("Unable to get logs files size for the system report: %v", total.error());
  const int64_t limit = LogLimit(maxSize, databaseShare);
  std::vector<std::string> accepted;
  int64_t sum = 0;
  for (const auto& f : *files) {
    auto size = platform::FileSize(Join2(dir, f));
    if (!size) {
      nw::log::Warnf("Could not get file size for %s, omitting from system report: %v", f, size.error());
      continue;
    }
    int64_t t = sum + static_cast<int64_t>(*size);
    if (t > limit) break;
    accepted.push_back(f);
    sum = t;
  }
  return accepted;
}

Result<void> Generator::createZip(const Context& ctx, const std::string& work, const std::string& archive, int64_t maxSize,
                                  bool includeDatabase) {
  const std::string name = archive.substr(archive.rfind('/') + 1);
  int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err("unable to create zip file at %s: %v", name, Error(ErrnoText(errno)));
  ::close(fd);
  ZipWriter zip;
  if (auto r = zip.Open(archive); !r) {
    ::unlink(archive.c_str());
    return Err("unable to create zip file at %s: %v", name, r.error());
  }
  auto own = [&](const char* rel, const char* failure) {
    if (auto r = zip.Add(Join2(work, rel), rel); !r) nw::log::Warnf(nw::log::RuntimeFmt(failure), r.error());
  };
  own(kHardwareInformationFile, "Unable to add hardware information file to .zip file: %v");
  own(kProcessInformationFile, "Unable to add process information file to .zip file: %v");
  if (auto r = CopyConfiguration(folder(), work); !r)
    nw::log::Warnf("Unable to add config file to .zip file: %v", r.error());
  else
    own(config::kConfigFileName, "Unable to add config file to .zip file: %v");
  own(kServerConfigurationSheetFile, "Unable to add server configuration sheet file to .zip file: %v");
  if (o_.DiagnosticTools) {
    own(kIPFile, "Unable to add ip file to .zip file: %v");
    own(kSocketsFile, "Unable to add ss file to .zip file: %v");
    own(kTimeInformationFile, "Unable to add time information file to .zip file: %v");
    own(kSystemJournalFile, "Unable to add system event file to .zip file: %v");
    own(kServiceJournalFile, "Unable to add service event file to .zip file: %v");
  }
  auto db = handleDatabaseFiles(work, maxSize, includeDatabase);
  for (const auto& [path, rel] : db.files)
    if (auto r = zip.Add(path, rel); !r) nw::log::Warnf("Unable to add a database file %s to .zip file: %v", rel, r.error());
  own(kUserInputFile, "Unable to add user input file to .zip file: %v");

  Wait(*o_.Time, ctx, o_.LogWait);

  for (const auto& rel : handleLogFiles(maxSize, db.share)) {
    auto r = zip.Add(Join2(folder(), rel), rel);
    if (!r && rel == kLogFileName) {
      // What was packed so far stays a readable archive.
      if (auto c = zip.Close(); !c) ::unlink(archive.c_str());
      return Err("unable to add %s to .zip file: %v", rel, r.error());
    }
  }
  if (auto r = zip.Close(); !r) {
    // Without its directory the file is no archive: it is not handed out.
    ::unlink(archive.c_str());
    return Err("unable to close zip file %s: %v", name, r.error());
  }
  return {};
}

}  // namespace nw::systemreport
