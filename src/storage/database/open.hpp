#pragma once
// The program's own database file: opening it, its schema version, and the
// start-up maintenance.

#include <cstdint>
#include <memory>
#include <string>

#include "storage/database/db.hpp"

namespace nw::database {

inline constexpr const char* kDBFileName = "nodeward.sqlite3";
inline constexpr const char* kVacuumFolderPrefix = "temp_vac_nodeward_";
inline constexpr const char* kVacuumFileName = "vacuum.sqlite3";

// Opens "nodeward.sqlite3" in `folder` (the data folder, which is the
// working folder of the running program) with owner-only permissions, and
// gives a new file its tables. Raises MustError on every failure.
std::shared_ptr<DB> MustOpenCreateDB(const std::string& folder = ".");

// The program's schema version: -1 until set; only the first call counts.
void SetCurrentProgramDBVersion(int64_t v);
int64_t CurrentProgramDBVersion();

// The stored schema version (the key "version"), -1 when absent.
Result<int64_t> GetCurrentDBVersion(DB& db);
Result<void> SetCurrentDBVersion(Tx& tx, int64_t v);

// The free space from which a vacuum runs: 15 % of the file, at least 1 MiB
// and at most 64 MiB.
uint64_t VacuumThreshold(uint64_t pageCount, uint64_t pageSize);

// A file's size; 0 (and a WARN line) when it cannot be examined.
int64_t GetSize(const std::string& path);

namespace detail {
// Forgets the program's schema version, so that tests can set it again.
void ResetProgramDBVersion();
}  // namespace detail

}  // namespace nw::database
