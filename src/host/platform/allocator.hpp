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

// Gives the free pages of every arena back to the system (malloc_trim), also
// those below blocks still in use. Takes each arena's lock in turn for a
// few milliseconds at most. Whether any memory was released.
bool ReturnFreedMemory();

}  // namespace nw::platform
