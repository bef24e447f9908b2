#pragma once
// The process's memory allocator (glibc malloc): how many arenas its
// threads share, and handing memory that was freed back to the system.
//
// glibc gives a thread that allocates while the others' arenas are busy an
// arena of its own, up to eight per core, and an arena keeps the pages of
// what was freed in it as long as a block above them lives. A process of a
// few hundred threads (pools that grew for a busy spell, the API's loops
// under load) then holds hundreds of megabytes of which half is free.
//
//   platform::LimitAllocatorArenas(platform::DefaultAllocatorArenas());  // first thing in main
//   RunEvery(ctx, time, 10s, [] { platform::ReturnFreedMemory(); });

#include <cstddef>

namespace nw::platform {

// Four per core, 8 to 128 (glibc's own cap is eight per core): half of
// what a process of a few hundred threads would make, and enough that the
// API's busy threads rarely wait on one another's arena (two per core cost
// the API a third of its throughput under 50 polling clients).
int DefaultAllocatorArenas();

// Caps the arenas at `n` unless the environment's MALLOC_ARENA_MAX says
// otherwise (the operator's choice stands). Call it before threads start.
// Whether the cap was set.
bool LimitAllocatorArenas(int n);

// Serves blocks of `threshold` bytes and more from mappings of their own,
// given back to the system when freed, unless the environment's
// MALLOC_MMAP_THRESHOLD_ says otherwise. glibc's own threshold slides up to
// the largest block freed so far (32 MiB at most): after the first big
// answer, every later one of its size lands in the arena of the thread
// that built it, whose pages stay resident after it is freed; with many
// threads (the API's loops under polling) that is the most of the
// process's memory. A fixed threshold stops the sliding. Call it before
// threads start; whether it was set.
bool KeepLargeBlocksMapped(size_t threshold = 128 * 1024);

// Gives the free pages of every arena back to the system (malloc_trim), also
// those below blocks still in use. Takes each arena's lock in turn for a
// few milliseconds at most. Whether any memory was released.
bool ReturnFreedMemory();

}  // namespace nw::platform
