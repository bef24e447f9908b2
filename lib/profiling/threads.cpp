// Thread dumps: every thread of /proc/self/task is sent a real-time signal
// in turn; its handler records the thread's own stack with libunwind into
// one shared slot and posts a semaphore. One dump runs at a time; the slot
// is the only state the handler touches, through atomics, so it stays
// async-signal-safe. Symbols are resolved afterwards, outside the handler.

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "profiling/profiling.hpp"
#include "util/format.hpp"
#include "util/sync.hpp"

namespace nw::profiling {

namespace {

constexpr int kMaxFrames = 128;
// How long a thread may take to answer; a thread that does not (stopped
// under a debugger, say) is listed without its stack.
constexpr auto kAnswerTime = std::chrono::milliseconds(500);

enum SlotState : int { kIdle, kArmed, kWriting, kDone };

struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  int depth = 0;
  std::array<uintptr_t, kMaxFrames> pcs{};
  sem_t done;
};

// Signal handlers reach no object; this slot is the one that they fill.
Slot slot;
std::once_flag installed;
Mutex dumpLock;  // one dump at a time: it owns the slot
int dumpSignal() { return SIGRTMIN + 4; }

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Unwinds from the caller; from a signal handler, the frames up to the
// signal frame (the handler and the kernel's trampoline) are left out.
int Unwind(std::array<uintptr_t, kMaxFrames>& pcs, bool fromSignal) {
  unw_context_t uc;
  unw_cursor_t cursor;
  if (unw_getcontext(&uc) != 0 || unw_init_local(&cursor, &uc) != 0) return 0;
  int n = 0;
  bool keep = !fromSignal;
  while (n < kMaxFrames && unw_step(&cursor) > 0) {
    if (!keep) {
      if (unw_is_signal_frame(&cursor) > 0) keep = true;
      continue;
    }
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    pcs[static_cast<size_t>(n++)] = static_cast<uintptr_t>(ip);
  }
  return n;
}

void OnDumpSignal(int, siginfo_t*, void*) {
  const int savedErrno = errno;
  if (slot.tid.load() == ThisThread()) {
    int armed = kArmed;
    if (slot.state.compare_exchange_strong(armed, kWriting)) {
      slot.depth = Unwind(slot.pcs, true);
      slot.state.store(kDone);
      sem_post(&slot.done);
    }
  }
  errno = savedErrno;
}

void Install() {
  sem_init(&slot.done, 0, 0);
  struct sigaction sa {};
  sa.sa_sigaction = OnDumpSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(dumpSignal(), &sa, nullptr);
}

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  std::string state;
  std::vector<uintptr_t> pcs;
  std::string unavailable;  // why there is no stack
};

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of /proc/<tid>/stat (after the name in parentheses).
std::string StateOf(pid_t tid) {
  std::string stat = ReadLine(Sprintf("/proc/self/task/%d/stat", tid));
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "?";
  return stat.substr(close + 2, 1);
}

// True when the thread blocks `sig` (SigBlk of its status): it would never
// answer.
bool Blocks(pid_t tid, int sig) {
  std::ifstream in(Sprintf("/proc/self/task/%d/status", tid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (sig - 1)) & 1ULL;
  }
  return false;
}

std::vector<pid_t> Tasks() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Asks one other thread for its stack.
void Ask(ThreadInfo& t) {
  const int sig = dumpSignal();
  if (Blocks(t.tid, sig)) {
    t.unavailable = "the thread blocks the dump signal";
    return;
  }
  slot.tid.store(t.tid);
  slot.state.store(kArmed);
  if (syscall(SYS_tgkill, getpid(), t.tid, sig) != 0) {
    slot.state.store(kIdle);
    t.unavailable = "the thread has ended";
    return;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kAnswerTime).count();
  deadline.tv_nsec += ns % 1'000'000'000;
  deadline.tv_sec += ns / 1'000'000'000 + deadline.tv_nsec / 1'000'000'000;
  deadline.tv_nsec %= 1'000'000'000;
  int rc;
  while ((rc = sem_clockwait(&slot.done, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int armed = kArmed;
    if (slot.state.compare_exchange_strong(armed, kIdle)) {
      t.unavailable = "the thread did not answer";
      return;
    }
    // The handler is writing: it posts when done.
    while (sem_wait(&slot.done) != 0 && errno == EINTR) {
    }
  }
  // The handler's store of kDone publishes what it wrote; this load takes
  // it (the semaphore alone is no ordering the race detector knows of).
  if (slot.state.load(std::memory_order_acquire) != kDone) {
    t.unavailable = "the thread did not answer";
    slot.state.store(kIdle);
    return;
  }
  t.pcs.assign(slot.pcs.begin(), slot.pcs.begin() + slot.depth);
  slot.state.store(kIdle);
}

std::vector<ThreadInfo> Collect() {
  std::call_once(installed, Install);
  MutexLock lock(dumpLock);
  const pid_t self = ThisThread();
  std::vector<ThreadInfo> threads;
  for (pid_t tid : Tasks()) {
    ThreadInfo t;
    t.tid = tid;
    t.name = ReadLine(Sprintf("/proc/self/task/%d/comm", tid));
    t.state = StateOf(tid);
    if (tid == self) {
      std::array<uintptr_t, kMaxFrames> pcs{};
      int n = Unwind(pcs, false);
      t.pcs.assign(pcs.begin(), pcs.begin() + n);
    } else {
      Ask(t);
    }
    threads.push_back(std::move(t));
  }
  slot.tid.store(0);
  return threads;
}

// A return address points after its call: the call's own line is one
// byte before it. The first frame is where the thread was interrupted.
uintptr_t LookupPC(const std::vector<uintptr_t>& pcs, size_t i) { return i == 0 ? pcs[i] : pcs[i] - 1; }

std::string Frames(const std::vector<uintptr_t>& pcs, const char* prefix) {
  std::string out;
  for (size_t i = 0; i < pcs.size(); ++i)
    out += Sprintf("%s%#x\t%s\n", prefix, pcs[i], Symbolize(LookupPC(pcs, i)));
  return out;
}

}  // namespace

Result<std::string> ThreadDump(int level) {
  if (level != 1 && level != 2) return Unexpected(Errorf("unknown thread dump level %d", level));
  auto threads = Collect();
  std::ostringstream out;
  if (level == 1) {
    // Identical stacks once, the most common first; threads without a
    // stack are grouped by the reason.
    struct Group {
      std::vector<uintptr_t> pcs;
      std::string unavailable;
      std::vector<std::string> names;
    };
    std::map<std::pair<std::vector<uintptr_t>, std::string>, Group> groups;
    for (auto& t : threads) {
      auto& g = groups[{t.pcs, t.unavailable}];
      g.pcs = t.pcs;
      g.unavailable = t.unavailable;
      g.names.push_back(t.name);
    }
    std::vector<const Group*> order;
    for (auto& [k, g] : groups) order.push_back(&g);
    std::stable_sort(order.begin(), order.end(),
                     [](const Group* a, const Group* b) { return a->names.size() > b->names.size(); });
    out << "threads profile: total " << threads.size() << "\n";
    for (const Group* g : order) {
      out << "\n" << g->names.size() << " @";
      for (uintptr_t pc : g->pcs) out << Sprintf(" %#x", pc);
      out << "\n# threads: " << Sprintf("%v", g->names) << "\n";
      if (!g->unavailable.empty()) out << "# stack not available: " << g->unavailable << "\n";
      out << Frames(g->pcs, "#\t");
    }
  } else {
    for (auto& t : threads) {
      out << Sprintf("thread %d %q [%s]:\n", t.tid, t.name, t.state);
      if (!t.unavailable.empty()) out << "\tstack not available: " << t.unavailable << "\n";
      out << Frames(t.pcs, "\t") << "\n";
    }
  }
  return out.str();
}

}  // namespace nw::profiling
