#include "host/platform/hostfacts.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::platform {

namespace {

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// The fields after the command name of /proc/<pid>/stat, numbered as the
// kernel documents them (the state is field 3). The name may hold blanks
// and parentheses: it ends at the last ')'.
std::vector<std::string> StatFields(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> out{"", "", ""};  // out[N] is field N
  std::istringstream in(stat.substr(close + 1));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

Result<std::vector<ProcessFacts>> ListProcesses(const std::string& proc) {
  DIR* d = ::opendir(proc.c_str());
  if (!d) return Err("open %s: %s", proc, ErrnoText(errno));
  std::vector<int32_t> pids;
  while (dirent* e = ::readdir(d))
    if (AllDigits(e->d_name)) pids.push_back(static_cast<int32_t>(std::atoi(e->d_name)));
  ::closedir(d);

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE) > 0 ? ::sysconf(_SC_PAGE_SIZE) : 4096);
  auto boot = BootTime();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double now_s = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;

  std::vector<ProcessFacts> out;
  out.reserve(pids.size());
  for (int32_t pid : pids) {
    ProcessFacts p;
    p.PID = pid;
    const std::string dir = proc + "/" + std::to_string(pid);
    if (auto comm = ReadFile(dir + "/comm")) {
      std::string name = *comm;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      p.Name = std::move(name);
    }
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
    if (n > 0) p.Executable = std::string(target, static_cast<size_t>(n));
    if (auto statm = ReadFile(dir + "/statm")) {
      std::istringstream in(*statm);
      uint64_t size = 0, resident = 0;
      if (in >> size >> resident) p.ResidentBytes = resident * page;
    }
    if (auto stat = ReadFile(dir + "/stat")) {
      auto f = StatFields(*stat);
      // utime 14, stime 15, starttime 22 (clock ticks after boot).
      if (f.size() > 22 && boot) {
        double cpu_s = (std::strtod(f[14].c_str(), nullptr) + std::strtod(f[15].c_str(), nullptr)) / ticks;
        double start_s = static_cast<double>(*boot) + std::strtod(f[22].c_str(), nullptr) / ticks;
        p.CreateTimeMs = static_cast<int64_t>(start_s * 1000);
        double lived = now_s - start_s;
        p.CPUPercent = lived > 0 ? 100 * cpu_s / lived : 0;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<MemoryStats> ReadMemoryStats(const std::string& meminfo) {
  auto text = ReadFile(meminfo);
  if (!text) return Unexpected(text.error());
  MemoryStats m;
  bool total = false, avail = false;
  for (const auto& line : Split(*text, "\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    uint64_t kb = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    if (key == "MemTotal") m.Total = kb * 1024, total = true;
    else if (key == "MemFree") m.Free = kb * 1024;
    else if (key == "MemAvailable") m.Available = kb * 1024, avail = true;
  }
  if (!total) return Err("MemTotal not found in %s", meminfo);
  if (!avail) m.Available = m.Free;
  m.UsedPercent = m.Total ? 100.0 * static_cast<double>(m.Total - std::min(m.Total, m.Available)) / static_cast<double>(m.Total) : 0;
  return m;
}

Result<std::vector<CPUInfo>> ReadCPUInfo(const std::string& cpuinfo) {
  auto text = ReadFile(cpuinfo);
  if (!text) return Unexpected(text.error());
  std::vector<CPUInfo> out;
  for (const auto& line : Split(*text, "\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    if (key == "processor") {
      out.emplace_back();
      continue;
    }
    if (out.empty()) continue;
    if (key == "vendor_id" || key == "CPU implementer") {
      if (out.back().VendorID.empty()) out.back().VendorID = value;
    } else if (key == "cpu family" || key == "CPU architecture") {
      if (out.back().Family.empty()) out.back().Family = value;
    } else if (key == "model name") {
      out.back().ModelName = value;
    } else if (key == "cpu MHz") {
      out.back().Mhz = std::strtod(value.c_str(), nullptr);
    }
  }
  // Processors without a speed line (ARM) report their highest frequency.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].Mhz != 0) continue;
    auto khz = ReadFile(Sprintf("/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", i));
    if (khz) out[i].Mhz = std::strtod(khz->c_str(), nullptr) / 1000;
  }
  return out;
}

Result<std::string> MachineIDAsUUID(std::string_view text) {
  std::string_view id = TrimSpace(text);
  if (id.size() != 32) return Err("machine ID %q is not 32 hexadecimal digits", std::string(id));
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Err("machine ID %q is not 32 hexadecimal digits", std::string(id));
  std::string s = ToLower(std::string(id));
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

std::string OSReleaseValue(std::string_view text, std::string_view key) {
  for (const auto& line : Split(std::string(text), "\n")) {
    std::string_view l = TrimSpace(line);
    if (l.size() <= key.size() || l.substr(0, key.size()) != key || l[key.size()] != '=') continue;
    std::string_view v = l.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

Result<HostFacts> ReadHostFacts() {
  HostFacts h;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Err("gethostname: %s", ErrnoText(errno));
  h.Hostname = name;
  struct sysinfo si{};
  if (::sysinfo(&si) != 0) return Err("sysinfo: %s", ErrnoText(errno));
  h.UptimeSeconds = static_cast<uint64_t>(si.uptime);
  auto procs = ListProcesses();
  if (!procs) return Unexpected(procs.error());
  h.Procs = procs->size();
  // A container may lack these two: the other facts still count.
  auto release = ReadFile("/etc/os-release");
  if (!release) release = ReadFile("/usr/lib/os-release");
  if (release) h.Platform = OSReleaseValue(*release, "PRETTY_NAME");
  if (auto id = ReadFile("/etc/machine-id"))
    if (auto uuid = MachineIDAsUUID(*id)) h.HostID = *uuid;
  return h;
}

}  // namespace nw::platform
