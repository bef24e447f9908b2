#include "host/platform/sysinfo.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::platform {

uint64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

namespace {

// Pages of resident memory from a "Rss:" line of /proc/self/smaps.
uint64_t KbValue(const std::string& line) {
  std::istringstream in(line.substr(line.find(':') + 1));
  uint64_t kb = 0;
  in >> kb;
  return kb * 1024;
}

struct StackInfo {
  uint64_t reserved = 0, resident = 0;
};

// Thread stacks are the "[stack]" mapping of the main thread and the
// anonymous mappings that hold each thread's stack pointer.
Result<StackInfo> ReadStacks() {
  // Stack pointers of every thread, from /proc/self/task/*/stat (field 29).
  std::vector<uint64_t> sps;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto st = ReadFile(std::string("/proc/self/task/") + e->d_name + "/stat");
      if (!st) continue;
      size_t close = st->rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(st->substr(close + 2));
      std::string f;
      for (int i = 3; i <= 29 && in >> f; ++i)
        if (i == 29) sps.push_back(std::strtoull(f.c_str(), nullptr, 10));
    }
    ::closedir(d);
  }
  std::ifstream maps("/proc/self/smaps");
  if (!maps) return Err("open /proc/self/smaps: %s", ErrnoText(errno));
  StackInfo info;
  std::string line;
  bool in_stack = false;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      uint64_t lo = std::strtoull(line.c_str(), nullptr, 16);
      uint64_t hi = std::strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
      in_stack = line.find("[stack]") != std::string::npos;
      for (uint64_t sp : sps)
        if (sp >= lo && sp < hi) in_stack = true;
      if (in_stack) info.reserved += hi - lo;
    } else if (in_stack && line.rfind("Rss:", 0) == 0) {
      info.resident += KbValue(line);
    }
  }
  return info;
}

}  // namespace

Result<uint64_t> StackInUse() {
  auto s = ReadStacks();
  if (!s) return Unexpected(s.error());
  return s->resident;
}

Result<MemoryFigures> ReadMemoryFigures() {
  MemoryFigures m;
  struct mallinfo2 mi = mallinfo2();
  m.HeapAllocBytes = mi.uordblks + mi.hblkhd;
  m.HeapSysBytes = mi.arena + mi.hblkhd;
  m.HeapIdleBytes = mi.fordblks;
  m.HeapReleasedBytes = 0;
  auto status = ReadFile("/proc/self/status");
  if (!status) return Unexpected(status.error());
  for (const auto& line : Split(*status, "\n")) {
    if (line.rfind("VmRSS:", 0) == 0) m.SysBytes = KbValue(line);
    if (line.rfind("Threads:", 0) == 0) m.Threads = std::max(1, std::atoi(line.c_str() + 8));
  }
  if (auto s = ReadStacks()) {
    m.StackSysBytes = s->reserved;
    m.StackInuseBytes = s->resident;
  }
  uint64_t accounted = m.HeapSysBytes + m.StackInuseBytes;
  m.OtherSysBytes = m.SysBytes > accounted ? m.SysBytes - accounted : 0;
  return m;
}

Result<uint64_t> TotalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return Err("sysconf: physical memory unknown");
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

int NumCPU() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Result<int64_t> BootTime() {
  auto stat = ReadFile("/proc/stat");
  if (!stat) return Unexpected(stat.error());
  for (const auto& line : Split(*stat, "\n"))
    if (line.rfind("btime ", 0) == 0) return static_cast<int64_t>(std::strtoll(line.c_str() + 6, nullptr, 10));
  return Err("btime not found in /proc/stat");
}

namespace {

// One "cpu" line of /proc/stat: its name, then user, nice, system, idle,
// iowait, irq, softirq, steal (and guest times, already in user).
Result<CPUTimes> ParseCPULine(const std::string& line, std::string* name) {
  std::istringstream in(line);
  in >> *name;
  std::vector<uint64_t> v;
  uint64_t x;
  while (in >> x) v.push_back(x);
  if (v.size() < 4) return Err("unexpected /proc/stat line %q", line);
  CPUTimes t;
  for (size_t i = 0; i < v.size() && i < 8; ++i) t.total += v[i];
  uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
  t.busy = t.total - idle;
  return t;
}

}  // namespace

Result<CPUTimes> ReadCPUTimes() {
  auto stat = ReadFile("/proc/stat");
  if (!stat) return Unexpected(stat.error());
  std::string name;
  auto t = ParseCPULine(stat->substr(0, stat->find('\n')), &name);
  if (!t || name != "cpu") return Err("unexpected /proc/stat");
  return t;
}

Result<std::vector<CPUTimes>> ReadPerCPUTimes(const std::string& path) {
  auto stat = ReadFile(path);
  if (!stat) return Unexpected(stat.error());
  std::vector<CPUTimes> out;
  for (const auto& line : Split(*stat, "\n")) {
    if (line.size() < 4 || line.rfind("cpu", 0) != 0 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::string name;
    auto t = ParseCPULine(line, &name);
    if (!t) return Unexpected(t.error());
    out.push_back(*t);
  }
  if (out.empty()) return Err("no processor lines in %s", path);
  return out;
}

double CPULoadPercent(const CPUTimes& a, const CPUTimes& b) {
  if (b.total <= a.total) return 0;
  return 100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total);
}

Result<DiskStats> DiskUsage(const std::string& path) {
  struct statvfs s{};
  if (::statvfs(path.c_str(), &s) != 0) return Err("statvfs %s: %s", path, ErrnoText(errno));
  DiskStats d;
  d.Total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  d.Free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  uint64_t used = d.Total - static_cast<uint64_t>(s.f_bfree) * s.f_frsize;
  d.Used = used;
  // As df counts: of what users can have (used and still free to them); the
  // blocks kept for root are in neither.
  const uint64_t usable = used + d.Free;
  d.UsedPercent = usable ? 100.0 * static_cast<double>(used) / static_cast<double>(usable) : 0;
  return d;
}

OSFacts ReadOSFacts() {
  OSFacts f;
  f.OS = "linux";
  struct utsname u{};
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "x86_64") f.Architecture = "amd64";
    else if (m == "aarch64") f.Architecture = "arm64";
    else if (m == "i386" || m == "i686") f.Architecture = "386";
    else if (m.rfind("armv", 0) == 0) {
      f.Architecture = "arm";
      f.ARMLEVEL = m.substr(4, 1);
    } else f.Architecture = m;
    f.OSVersion = u.release;
  }
  return f;
}

std::chrono::nanoseconds BootClock() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Err("stat %s: %s", path, ErrnoText(errno));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace nw::platform
