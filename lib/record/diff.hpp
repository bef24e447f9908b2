#pragma once
// The structural difference of two values of one described type: one entry
// per field path that was added, removed or modified. Secret and personal
// fields show the mask instead of their values.

#include <string>
#include <vector>

#include "record/fields.hpp"

namespace nw::record {

struct Change {
  enum class Op { Added, Removed, Modified };
  Op op;
  std::string path;  // field names and list positions joined by "/"
  std::string from;  // text of the old value ("" when added)
  std::string to;    // text of the new value ("" when removed)
};

std::vector<Change> Diff(const TypeDesc& t, const void* a, const void* b);

// One line per change: "modified Name: old -> new", "added Warranty: {...}",
// "removed SDCards/1: {...}".
std::string PrettyDiff(const std::vector<Change>& changes);

template <Record R>
std::vector<Change> Diff(const R& a, const R& b) {
  return Diff(Describe<R>(), &a, &b);
}

}  // namespace nw::record
