#include "host/platform/allocator.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "util/cores.hpp"

namespace nw::platform {

int DefaultAllocatorArenas() {
  int cores = UsableCores();
  return std::clamp(4 * cores, 8, 128);
}

bool LimitAllocatorArenas(int n) {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || n < 1) return false;
  return mallopt(M_ARENA_MAX, n) == 1;
}

bool KeepLargeBlocksMapped(size_t threshold) {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return false;
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold)) == 1;
}

bool ReturnFreedMemory() { return malloc_trim(0) == 1; }

}  // namespace nw::platform
