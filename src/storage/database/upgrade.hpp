#pragma once
// The schema upgrades and the start-up of the database layer.
//
// A database written by an older release is brought to this program's
// schema version (40) one version at a time, before the event store and the
// components use it. Versions 30 to 39 are upgraded; 0 to 29 belong to an
// earlier storage engine and are refused; a newer version is refused and
// left unchanged. Each step commits its changes together with the version it
// reaches, so an interrupted run leaves the last version reached.
//
// The start-up (once per process, before the event store registers its
// types):
//
//   std::shared_ptr<nw::database::DB> db = nw::database::New();  // raises on failure
//
// The one-shot command "upgradedb N" (the working folder is the data
// folder):
//
//   int code = nw::database::UpgradeDBToVersion(n) ? 0 : 1;
//
// This library is apart from the database handle's own because its steps use
// the event store, which is built on the handle.

#include <cstdint>
#include <memory>
#include <string>

#include "storage/database/db.hpp"
#include "util/error.hpp"

namespace nw::database {

// The schema version of this program: the number of upgrade steps, each
// indexed by the version it starts from.
inline constexpr int64_t kProgramDBVersion = 40;
// The first version that can be upgraded.
inline constexpr int64_t kFirstUpgradableVersion = 30;

// The database layer's start-up, in its fixed order: sets the program's
// schema version, opens (or creates) "nodeward.sqlite3" in `folder`, runs the
// start-up maintenance, closes it, upgrades it when it is older, and opens it
// again for the rest of the program. Raises MustError on every failure.
std::shared_ptr<DB> New(const std::string& folder = ".");

// Opens the database and compares its version with the program's (which
// must be set): returns when they agree or the file holds no version, runs
// the upgrade steps when it is older, raises when it is newer or a step
// fails.
void MustUpgradeDBIfNeeded(const std::string& folder = ".");

// The "upgradedb" command: upgrades the database in `folder` up to `target`
// only. Every outcome is logged. Returns an error (already logged at ERROR)
// when the command must end with a non-zero exit code: the file is missing
// or cannot be opened, its version cannot be read, the target is beyond this
// program's version, or a step fails or is refused. A database without a
// stored version, or already at or beyond the target, is left alone and the
// command succeeds.
Result<void> UpgradeDBToVersion(int64_t target, const std::string& folder = ".");

namespace detail {
// The step runner: runs the steps from `from` up to `to`, each storing its
// own target version; stops at the first error. Raises for a version that
// has no step and for the refused versions.
Result<void> RunUpgrades(const std::string& folder, int64_t from, int64_t to);
}  // namespace detail

}  // namespace nw::database
