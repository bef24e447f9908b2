// The allocator settings of the process: the arena cap and the return of
// freed memory, against the live process's resident memory.

#include "support/sanitizers.hpp"
#include "host/platform/allocator.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host/platform/sysinfo.hpp"

namespace nw::platform {
namespace {

// Under a sanitizer its own allocator serves malloc: glibc's settings do
// nothing there.
constexpr bool kOwnAllocator = nwtest::kSanitized;

uint64_t Resident() {
  auto m = ReadMemoryFigures();
  EXPECT_TRUE(m) << m.error().Message();
  return m ? m->SysBytes : 0;
}

TEST(Allocator, LargeBlocksStayMappedAfterALargerOneWasFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator serves malloc";
  ASSERT_TRUE(KeepLargeBlocksMapped());
  // A freed mapped block would raise glibc's own threshold to its size:
  // the next block of that size would come from the arena.
  constexpr size_t kBig = 4 << 20;
  char* first = static_cast<char*>(std::malloc(kBig));
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, kBig);
  std::free(first);
  const size_t mappedBefore = mallinfo2().hblkhd;
  char* next = static_cast<char*>(std::malloc(kBig));
  ASSERT_NE(next, nullptr);
  std::memset(next, 1, kBig);
  EXPECT_GE(mallinfo2().hblkhd, mappedBefore + kBig) << "the block came from the arena";
  std::free(next);
}

TEST(Allocator, FreedMemoryBelowALiveBlockGoesBackToTheSystem) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator serves malloc";
  // Small blocks come from an arena, not from mappings of their own; the
  // last one stays, so that freeing the others does not shrink the arena
  // by itself. On a thread of its own: an arena other than the main one.
  constexpr size_t kBlock = 4096, kBlocks = 16384;  // 64 MiB
  uint64_t held = 0, afterFree = 0, afterReturn = 0;
  std::thread t([&] {
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; i++) {
      blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
      std::memset(blocks.back(), 1, kBlock);
    }
    held = Resident();
    for (size_t i = 0; i + 1 < kBlocks; i++) std::free(blocks[i]);
    afterFree = Resident();
    ReturnFreedMemory();
    afterReturn = Resident();
    std::free(blocks.back());
  });
  t.join();
  constexpr uint64_t kMiB = 1 << 20;
  EXPECT_GT(afterFree + 16 * kMiB, held) << "freeing alone kept the pages: the case the return is for";
  EXPECT_LT(afterReturn + 32 * kMiB, afterFree) << held / kMiB << " MiB held, " << afterFree / kMiB
                                                 << " MiB after the frees, " << afterReturn / kMiB
                                                 << " MiB after the return";
}

TEST(Allocator, ArenaCapDefaultsAndTheOperatorsChoice) {
  const int n = DefaultAllocatorArenas();
  EXPECT_GE(n, 8);
  EXPECT_LE(n, 128);
  EXPECT_FALSE(LimitAllocatorArenas(0));
  ::setenv("MALLOC_ARENA_MAX", "3", 1);
  EXPECT_FALSE(LimitAllocatorArenas(n)) << "the environment's cap stands";
  ::unsetenv("MALLOC_ARENA_MAX");
  if (!kOwnAllocator) {
    EXPECT_TRUE(LimitAllocatorArenas(n));
  }
}

}  // namespace
}  // namespace nw::platform
