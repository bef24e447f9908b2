#pragma once
// The update track: the release line the nodeward follows. One of "stable",
// "beta", "alpha", "nightly", or "experimental" with a name of its own
// (written "experimental-<name>"); the zero value means no track is set.
// Stored as its text under the key "track" of the key/value table (raw
// bytes, not JSON).

#include <memory>
#include <string>

#include "storage/database/db.hpp"
#include "util/error.hpp"

namespace nw::track {

inline constexpr const char* kTrackKey = "track";

class Track {
 public:
  Track() = default;
  // A track of a known name; only FromString checks the name.
  explicit Track(std::string name, std::string experimentalName = {})
      : name_(std::move(name)), experimentalName_(name_ == "experimental" ? std::move(experimentalName) : "") {}

  // "experimental-<name>" for an experimental track, else the name; "" for
  // the zero value.
  std::string String() const { return name_ == "experimental" ? name_ + "-" + experimentalName_ : name_; }
  const std::string& Name() const { return name_; }
  // The experimental name, "" on every other track.
  std::string ExperimentalName() const { return name_ == "experimental" ? experimentalName_ : ""; }

  bool Stable() const { return name_ == "stable"; }
  bool Beta() const { return name_ == "beta"; }
  bool Alpha() const { return name_ == "alpha"; }
  bool Nightly() const { return name_ == "nightly"; }
  bool Experimental() const { return name_ == "experimental"; }
  // One of the five names (the experimental name is not looked at).
  bool AutoUpdateAvailable() const { return Stable() || Beta() || Alpha() || Nightly() || Experimental(); }

  bool operator==(const Track&) const = default;

 private:
  std::string name_;
  std::string experimentalName_;
};

// Parses a track text, byte for byte: "empty name suffix: %q" for
// "experimental-" alone, "invalid track name: %q" for anything else that is
// not one of the five forms.
Result<Track> FromString(const std::string& text);
// The same; kept for the callers that know it by this name.
inline Result<Track> ParseTrack(const std::string& text) { return FromString(text); }

// Stores a valid track: "parse track name, %w" (nothing stored), "write
// track: %w", "commit transaction: %w". A write transaction that cannot
// begin raises.
Result<void> SetTrack(database::DB& db, const std::string& text);

// The stored track; the zero value when none is stored; "stable" (with an
// ERROR line) when it cannot be read or is not valid. Never fails; a read
// transaction that cannot begin raises.
Track GetTrack(database::DB& db);

}  // namespace nw::track
