#pragma once
// Profiles of the running process, for diagnostics sent to the cloud and
// the local profiling server:
//
//   auto cpu = profiling::CPUProfile(ctx, 30s, *time);   // gperftools CPU profile (google-pprof reads it)
//   auto heap = profiling::HeapProfile();               // pprof protobuf, gzip
//   auto dump = profiling::ThreadDump(1);                // text: 1 grouped, 2 every thread
//
// The processor profile samples by SIGPROF (gperftools' libprofiler) and
// leaves the allocator alone; the heap profile is built from glibc's own
// statistics (malloc_info), one sample per arena, for the same reason: a
// profiling allocator would change the memory the resource watchdog
// measures. Thread dumps interrupt every thread of the process with a
// real-time signal; each thread records its own stack with libunwind.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::profiling {

// "cpu profiling already in use": one processor profile runs at a time.
extern const Error ErrCPUProfileInUse;

// Samples the processor for `duration` (waited on `time`; an ended `ctx`
// ends the sampling early and fails) and returns the profile file's bytes.
Result<std::string> CPUProfile(const Context& ctx, Nanos duration, TimeSource& time);

// The allocator's statistics as a gzip-compressed pprof profile.
Result<std::string> HeapProfile(TimePoint now = SystemTime()->Now());
// The same from a malloc_info XML document (tests feed their own).
Result<std::string> HeapProfileFromMallocInfo(std::string_view xml, TimePoint now);

// The stacks of every thread of /proc/self/task. Level 1 groups identical
// stacks with their counts; level 2 lists every thread with its name and
// state. Other levels: "unknown thread dump level %d".
Result<std::string> ThreadDump(int level);

// "name+0x1c" (demangled) for a code address, or "module+0x1234" when the
// module exports no symbol there; "?" when no module holds it.
std::string Symbolize(uintptr_t pc);
// The function name alone (no offset), or "" when none is known.
std::string FunctionName(uintptr_t pc);

}  // namespace nw::profiling
