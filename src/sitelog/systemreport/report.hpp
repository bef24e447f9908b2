#pragma once
// The system report: a zip archive of diagnostic material for support:
// host facts, the configuration (its proxy password masked), the database
// (a snapshot without private keys) or a note of its sizes, the operator's
// text and as many log files as fit a size budget.
//
//   auto gen = systemreport::Generator::New({.Folder = dataDir, .Version = v});
//   auto path = gen->Generate(ctx, "", INT64_MAX, true);      // command line
//   auto b64 = gen->GenerateFromAPI(ctx, text, std::nullopt); // the API
//
// Reports are serialised within the process, and each keeps its temporary
// files in a folder of its own (0700), so that a command-line report beside
// the running service never meets the service's. The key file of the
// sealed fields and "settings.json" are never packed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/process.hpp"
#include "sitelog/systemreport/facts.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::systemreport {

// The API's maximum when it names none: 100 MiB.
inline constexpr int64_t kDefaultMaxFileSize = 104857600;

struct Options {
  // The data folder: configuration, database and logs are read here and
  // the archive is written here. "" is the working folder.
  std::string Folder;
  std::string Version;  // the program's, for the configuration sheet
  TimeSourcePtr Time;   // default: the system's clocks
  std::shared_ptr<systemreport::Facts> Facts;           // default: SystemFacts(Time)
  std::shared_ptr<platform::CommandRunner> Runner;      // default: the process runner
  // Whether the host's diagnostic tools are run (ip, ss, timedatectl,
  // journalctl).
  bool DiagnosticTools = true;
  // The folder of the running program; default: from the executable path.
  std::function<Result<std::string>()> InstallPath;
  std::string ServiceName = "NodewardSrv";  // whose journal is packed
  Nanos ToolLimit = std::chrono::seconds(30);
  Nanos CPUSample = std::chrono::seconds(2);
  Nanos LogWait = std::chrono::seconds(1);  // before the logs are packed
  // The key/value rows that hold key material or a secret, as their owners
  // list them beside their definitions; the snapshot of the database erases
  // them, and whatever else SecretBucketKey names.
  std::vector<std::string> SecretKeys;
};

class Generator {
 public:
  static std::shared_ptr<Generator> New(Options o);

  // Writes the archive into the data folder and returns its absolute path.
  // A report that fails after packing began leaves its partial archive.
  Result<std::string> Generate(const Context& ctx, const std::string& userText, int64_t maxSize, bool includeDatabase);
  // The archive of a report without the database, in standard base64; the
  // archive is removed again, and so is a partial one of a failed report.
  // Archives this call did not make stay.
  Result<std::string> GenerateFromAPI(const Context& ctx, const std::string& userText, std::optional<int64_t> maxFileSize);

  struct Outcome {
    std::string archive;  // absolute path of what was left in the folder, or ""
    Result<void> result;
  };

 private:
  explicit Generator(Options o);
  Outcome run(const Context& ctx, const std::string& userText, int64_t maxSize, bool includeDatabase);
  // Packs the archive at `archive`; `work` holds this report's own files.
  Result<void> createZip(const Context& ctx, const std::string& work, const std::string& archive, int64_t maxSize,
                         bool includeDatabase);
  struct DatabaseFiles {
    std::vector<std::pair<std::string, std::string>> files;  // (path to read, name under "Server/")
    double share = 0;
  };
  DatabaseFiles handleDatabaseFiles(const std::string& work, int64_t maxSize, bool includeDatabase);
  std::vector<std::string> handleLogFiles(int64_t maxSize, double databaseShare);
  std::string folder() const { return o_.Folder.empty() ? "." : o_.Folder; }

  Options o_;
};

// "nodeward_YYYY-MM-DD_HH-MM-SS.zip" for `now` in local time.
std::string createSystemReportFilename(TimePoint now);
// The paths under `folder` (relative to it) that begin with `prefix`, in
// walk order: each folder's entries in lexical order, a folder before what
// it holds; folders that cannot be read are skipped.
Result<std::vector<std::string>> walkFiles(const std::string& folder, const std::string& prefix);
// The log budget: maxSize x (0.95 - databaseShare) in single precision.
int64_t LogLimit(int64_t maxSize, double databaseShare);
// Whether a database of `total` bytes is packed under `maxSize`: below 40 %.
bool DatabaseFits(int64_t total, int64_t maxSize);

// Whether the snapshot erases a key/value row: the keys in `listed`, the
// certificates' private keys ("privateKey.*"), and keys named like a secret
// (IsSecretKey, or holding "privateKey", "secret", "password", "token" or
// "passphrase" in any case).
bool SecretBucketKey(std::string_view key, const std::vector<std::string>& listed);
// A consistent copy of the database at `live` into `copy`, read through a
// read-only connection (safe beside the running service), with the
// key/value rows of private keys and other secrets (SecretBucketKey) erased
// and the file vacuumed, so that no freed page keeps them.
Result<void> SnapshotDatabase(const std::string& live, const std::string& copy,
                              const std::vector<std::string>& secretKeys = {});

}  // namespace nw::systemreport
