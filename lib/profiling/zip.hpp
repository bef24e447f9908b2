#pragma once
// A zip archive built in memory, every entry compressed with Deflate and
// stamped with the time it was added:
//
//   profiling::ZipArchive zip;
//   if (auto r = zip.Add("heap_profile.pprof", bytes, now); !r) ...
//   auto archive = zip.Finish();   // the archive's bytes
//
// Entries keep the order they were added in.

#include <memory>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace nw::profiling {

class ZipArchive {
 public:
  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The entry's header: name, Deflate and time. Fails with libzip's text.
  Result<void> AddHeader(std::string_view name, TimePoint when);
  // The content of the entry whose header came last (copied).
  Result<void> Write(std::string_view data);
  // Header and content in one.
  Result<void> Add(std::string_view name, std::string_view data, TimePoint when);
  // Compresses every entry and returns the archive; the archive cannot be
  // used afterwards.
  Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace nw::profiling
