// The heap profile: glibc's malloc_info statistics as a pprof profile, one
// sample per arena and one for the chunks the allocator mapped on their
// own. Each sample's one frame names its arena, so pprof's views list the
// arenas by the memory they hold.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <pugixml.hpp>

#include "compress/gzip.hpp"
#include "perftools/profile.pb.h"
#include "profiling/profiling.hpp"
#include "util/format.hpp"

namespace nw::profiling {

namespace {

// Index of every text in the profile's string table ("" first).
class Strings {
 public:
  explicit Strings(perftools::profiles::Profile& p) : p_(p) { (void)Of(""); }
  int64_t Of(const std::string& s) {
    auto [it, added] = index_.try_emplace(s, static_cast<int64_t>(index_.size()));
    if (added) p_.add_string_table(s);
    return it->second;
  }

 private:
  perftools::profiles::Profile& p_;
  std::map<std::string, int64_t> index_;
};

int64_t SizeOf(const pugi::xml_node& parent, const char* element, const char* type, const char* attr = "size") {
  for (auto n : parent.children(element)) {
    if (std::string_view(n.attribute("type").value()) == type) return n.attribute(attr).as_llong(0);
  }
  return 0;
}

struct Arena {
  std::string name;
  int64_t nr;
  int64_t inuse, free, system, freeChunks;
};

}  // namespace

Result<std::string> HeapProfileFromMallocInfo(std::string_view xml, TimePoint now) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Unexpected(Errorf("malloc_info: %s", parsed.description()));
  auto root = doc.child("malloc");
  if (!root) return Unexpected(Error("malloc_info: no malloc element"));

  std::vector<Arena> arenas;
  for (auto heap : root.children("heap")) {
    Arena a;
    a.nr = heap.attribute("nr").as_llong(-1);
    a.name = a.nr == 0 ? "main arena" : Sprintf("arena %d", a.nr);
    a.free = SizeOf(heap, "total", "fast") + SizeOf(heap, "total", "rest");
    a.freeChunks = SizeOf(heap, "total", "fast", "count") + SizeOf(heap, "total", "rest", "count");
    a.system = SizeOf(heap, "system", "current");
    a.inuse = std::max<int64_t>(0, a.system - a.free);
    arenas.push_back(std::move(a));
  }
  // Chunks beyond the mmap threshold belong to no arena.
  const int64_t mmapped = SizeOf(root, "total", "mmap");
  arenas.push_back({"mmapped chunks", -1, mmapped, 0, mmapped, 0});

  perftools::profiles::Profile p;
  Strings s(p);
  auto type = [&](const char* t, const char* unit) {
    auto* v = p.add_sample_type();
    v->set_type(s.Of(t));
    v->set_unit(s.Of(unit));
  };
  type("inuse_space", "bytes");
  type("free_space", "bytes");
  type("system_space", "bytes");
  type("free_chunks", "count");
  p.set_default_sample_type(s.Of("inuse_space"));
  p.mutable_period_type()->set_type(s.Of("space"));
  p.mutable_period_type()->set_unit(s.Of("bytes"));
  p.set_period(1);
  p.set_time_nanos(std::chrono::duration_cast<Nanos>(now.time_since_epoch()).count());
  p.add_comment(s.Of("glibc malloc_info, one sample per arena"));

  uint64_t id = 1;
  for (const auto& a : arenas) {
    auto* f = p.add_function();
    f->set_id(id);
    f->set_name(s.Of(a.name));
    f->set_system_name(f->name());
    auto* loc = p.add_location();
    loc->set_id(id);
    loc->add_line()->set_function_id(id);
    auto* sample = p.add_sample();
    sample->add_location_id(id);
    sample->add_value(a.inuse);
    sample->add_value(a.free);
    sample->add_value(a.system);
    sample->add_value(a.freeChunks);
    if (a.nr >= 0) {
      auto* l = sample->add_label();
      l->set_key(s.Of("arena"));
      l->set_num(a.nr);
    }
    ++id;
  }
  std::string raw;
  if (!p.SerializeToString(&raw)) return Unexpected(Error("could not encode the profile"));
  return compress::GzipCompress(raw);
}

Result<std::string> HeapProfile(TimePoint now) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return Unexpected(Error("could not open a memory stream"));
  const int rc = malloc_info(0, f);
  std::fclose(f);
  std::string xml(buf ? buf : "", len);
  std::free(buf);
  if (rc != 0) return Unexpected(Error("malloc_info failed"));
  return HeapProfileFromMallocInfo(xml, now);
}

}  // namespace nw::profiling
