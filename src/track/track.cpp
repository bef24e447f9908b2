#include "track/track.hpp"

#include "log/helpers.hpp"
#include "util/format.hpp"

namespace nw::track {

Result<Track> ParseTrack(const std::string& text) {
  for (const char* t : {"stable", "beta", "alpha", "nightly"})
    if (text == t) return Track{text, ""};
  const std::string prefix = "experimental-";
  if (text.rfind(prefix, 0) == 0 && text.size() > prefix.size()) return Track{"experimental", text.substr(prefix.size())};
  return Err("invalid track %q: must be one of stable, beta, alpha, nightly or experimental-<name>", text);
}

Result<void> SetTrack(database::DB& db, const std::string& text) {
  auto t = ParseTrack(text);
  if (!t) return Err("parse track name, %w", t.error());
  auto tx = db.Begin(true);
  if (!tx) return Err("write track: %w", tx.error());
  if (auto r = tx->SetValue(kTrackKey, t->String()); !r) {
    nw::log::RollbackLogError(*tx, nw::log::LogLevel::Warn);
    return Err("write track: %w", r.error());
  }
  if (auto r = tx->Commit(); !r) return Err("commit transaction: %w", r.error());
  return {};
}

Track GetTrack(database::DB& db) {
  auto tx = db.MustBegin(false);
  auto v = tx.GetValue(kTrackKey);
  (void)tx.Rollback();  // a read transaction: nothing to undo, the value is read
  if (!v) {
    if (v.error().Is(database::ErrValueNotFound)) return Track{};
    nw::log::Errorf("Failed to obtain track from db: %s, fallback to stable", v.error());
    return Track{"stable", ""};
  }
  auto t = ParseTrack(*v);
  if (!t) {
    nw::log::Errorf("No valid track in db, fallback to stable: %s", t.error());
    return Track{"stable", ""};
  }
  return *t;
}

}  // namespace nw::track
