#pragma once
// The update track: "stable", "beta", "alpha", "nightly", or "experimental"
// with a name of its own (written "experimental-<name>"), stored under the
// key "track".

#include <memory>
#include <string>

#include "database/db.hpp"
#include "util/error.hpp"

namespace nw::track {

inline constexpr const char* kTrackKey = "track";

struct Track {
  std::string Name;              // "" when none is stored
  std::string ExperimentalName;  // only for "experimental"
  std::string String() const { return Name == "experimental" ? Name + "-" + ExperimentalName : Name; }
  bool operator==(const Track&) const = default;
};

// Parses a track text; errors for anything outside the five forms.
Result<Track> ParseTrack(const std::string& text);

// Stores a valid track: "parse track name, %w", "write track: %w",
// "commit transaction: %w".
Result<void> SetTrack(database::DB& db, const std::string& text);

// The stored track; both names empty when none is stored; "stable" (with an
// ERROR line) when it cannot be read or is not valid. A read transaction that
// cannot begin raises.
Track GetTrack(database::DB& db);

}  // namespace nw::track
