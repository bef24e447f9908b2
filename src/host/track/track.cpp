/*
 * Turns track text into a Track and keeps it in the database. SetTrack parses before it writes, so
 * text that FromString rejects isn't stored, and GetTrack parses again on the way out because the
 * stored text may not be valid.
 */
#include "host/track/track.hpp"

#include "log/helpers.hpp"
#include "util/format.hpp"

namespace nw::track {

Result<Track> FromString(const std::string& text) {
  static const std::string kExperimental = "experimental-";
  // The size test lets the bare 13-character prefix through, so "experimental-" gets the
  // empty-suffix error and not the general one; "experimental-x" yields the name "x".
  if (text.size() > kExperimental.size() - 1 && text.rfind(kExperimental, 0) == 0) {
    std::string name = text.substr(kExperimental.size());
    if (name.empty()) return Err("empty name suffix: %q", text);
    return Track("experimental", std::move(name));
  }
  for (const char* t : {"beta", "alpha", "stable", "nightly"})
    if (text == t) return Track(text);
  return Err("invalid track name: %q", text);
}

Result<void> SetTrack(database::DB& db, const std::string& text) {
  auto tx = db.MustBegin(true);
  auto t = FromString(text);
  if (!t) {
    nw::log::RollbackLogError(tx, nw::log::LogLevel::Warn);
    return Err("parse track name, %w", t.error());
  }
  if (auto r = tx.SetValue(kTrackKey, t->String()); !r) {
    nw::log::RollbackLogError(tx, nw::log::LogLevel::Warn);
    return Err("write track: %w", r.error());
  }
  if (auto r = tx.Commit(); !r) return Err("commit transaction: %w", r.error());
  return {};
}

Track GetTrack(database::DB& db) {
  auto tx = db.MustBegin(false);
  auto v = tx.GetValue(kTrackKey);
  // Ending the read transaction before looking at the result covers every return below.
  tx.MustRollback();
  if (!v) {
    if (v.error().Is(database::ErrValueNotFound)) return Track{};
    nw::log::Errorf("Failed to obtain track from db: %s, fallback to stable", v.error());
    return Track("stable");
  }
  auto t = FromString(*v);
  if (!t) {
    nw::log::Errorf("No valid track in db, fallback to stable: %s", t.error());
    return Track("stable");
  }
  return *t;
}

}  // namespace nw::track
