/*
 * Compares two values of one described type by walking both in step and collects a Change for each
 * path where they differ. Walk recurses through optionals, records, lists and maps, extending the
 * path and carrying the masked flag downwards, and compares other kinds as a whole. PrettyDiff
 * then turns the list into text, in the order the walk found the changes.
 */
#include "record/diff.hpp"

#include <set>

namespace nw::record {

namespace {

std::string Join(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return path + "/" + std::string(name);
}

std::string Text(const TypeDesc& t, const void* v, bool masked) {
  // A masked value still tells whether it is empty, so a secret that gets set shows as nil turning
  // into the mask.
  if (masked) return IsEmpty(t, v) ? "<nil>" : std::string(fmtx::kMask);
  return ValueText(t, v);
}

void Walk(const TypeDesc& t, const void* a, const void* b, const std::string& path, bool masked,
          std::vector<Change>& out) {
  switch (t.kind) {
    case Kind::Optional: {
      bool ha = t.has(a), hb = t.has(b);
      if (!ha && !hb) return;
      if (ha && hb) return Walk(*t.elem, t.deref(a), t.deref(b), path, masked, out);
      if (hb)
        out.push_back({Change::Op::Added, path, "", Text(*t.elem, t.deref(b), masked)});
      else
        out.push_back({Change::Op::Removed, path, Text(*t.elem, t.deref(a), masked), ""});
      return;
    }
    case Kind::Record:
      for (const auto& f : t.record->fields) {
        if (f.skip) continue;
        // Once a field is masked, everything below it stays masked, even where an inner field
        // carries no mark itself.
        Walk(*f.type, f.In(a), f.In(b), Join(path, f.name), masked || f.Masked(), out);
      }
      return;
    case Kind::List: {
      size_t na = t.size(a), nb = t.size(b);
      // Lists are compared by position, not by content: going from [a b] to [b] gives 0 modified
      // from a to b, and 1 removed.
      for (size_t i = 0; i < std::max(na, nb); ++i) {
        std::string p = Join(path, std::to_string(i));
        if (i < na && i < nb)
          Walk(*t.elem, t.at(a, i), t.at(b, i), p, masked, out);
        else if (i < nb)
          out.push_back({Change::Op::Added, p, "", Text(*t.elem, t.at(b, i), masked)});
        else
          out.push_back({Change::Op::Removed, p, Text(*t.elem, t.at(a, i), masked), ""});
      }
      return;
    }
    case Kind::Map: {
      auto ea = t.entries(a), eb = t.entries(b);
      // Merges the keys of both sides in sorted order; a null pointer marks the side that lacks
      // the key. The views borrow the maps' own keys.
      std::map<std::string_view, std::pair<const void*, const void*>> keys;
      for (const auto& [k, v] : ea) keys[k].first = v;
      for (const auto& [k, v] : eb) keys[k].second = v;
      for (const auto& [k, ab] : keys) {
        std::string p = Join(path, k);
        if (ab.first && ab.second)
          Walk(*t.elem, ab.first, ab.second, p, masked, out);
        else if (ab.second)
          out.push_back({Change::Op::Added, p, "", Text(*t.elem, ab.second, masked)});
        else
          out.push_back({Change::Op::Removed, p, Text(*t.elem, ab.first, masked), ""});
      }
      return;
    }
    default:
      // A changed secret is still reported, with the mask on both sides when neither value is
      // empty.
      if (!Equal(t, a, b)) out.push_back({Change::Op::Modified, path, Text(t, a, masked), Text(t, b, masked)});
      return;
  }
}

}  // namespace

std::vector<Change> Diff(const TypeDesc& t, const void* a, const void* b) {
  std::vector<Change> out;
  Walk(t, a, b, "", false, out);
  return out;
}

std::string PrettyDiff(const std::vector<Change>& changes) {
  std::string out;
  for (const auto& c : changes) {
    switch (c.op) {
      case Change::Op::Added: out += "added " + c.path + ": " + c.to; break;
      case Change::Op::Removed: out += "removed " + c.path + ": " + c.from; break;
      case Change::Op::Modified: out += "modified " + c.path + ": " + c.from + " -> " + c.to; break;
    }
    out += '\n';
  }
  return out;
}

}  // namespace nw::record
