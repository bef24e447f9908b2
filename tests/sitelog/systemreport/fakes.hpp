#pragma once
// Fixed host facts, a runner of canned tool outputs, and a reader of the
// archive's entries, for the system report's tests.

#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/process.hpp"
#include "sitelog/systemreport/facts.hpp"
#include "util/format.hpp"

namespace nwtest {

struct FakeFacts : nw::systemreport::Facts {
  std::optional<nw::Error> processesErr, memoryErr, diskErr, cpuErr, utilErr, hostErr, ifErr;
  std::vector<nw::platform::ProcessFacts> processes;
  nw::platform::MemoryStats memory{.Total = 8000, .Free = 2000, .Available = 3000, .UsedPercent = 62.5};
  nw::platform::DiskStats disk{.Total = 1000, .Free = 400, .Used = 600, .UsedPercent = 60};
  std::vector<nw::platform::CPUInfo> cpus{{.VendorID = "GenuineIntel", .Family = "6", .ModelName = "Test CPU", .Mhz = 2400}};
  std::vector<double> util{12.5, 50};
  nw::platform::HostFacts host{.Hostname = "site-pc", .HostID = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4",
                               .Platform = "Debian GNU/Linux 12 (bookworm)", .UptimeSeconds = 3725, .Procs = 42};
  std::vector<nw::platform::NetInterface> interfaces;

  template <class T>
  nw::Result<T> Or(const std::optional<nw::Error>& e, const T& v) {
    if (e) return nw::Unexpected(*e);
    return v;
  }
  nw::Result<std::vector<nw::platform::ProcessFacts>> Processes() override { return Or(processesErr, processes); }
  nw::Result<nw::platform::MemoryStats> Memory() override { return Or(memoryErr, memory); }
  nw::Result<nw::platform::DiskStats> Disk(const std::string&) override { return Or(diskErr, disk); }
  nw::Result<std::vector<nw::platform::CPUInfo>> CPUs() override { return Or(cpuErr, cpus); }
  nw::Result<std::vector<double>> CPUPercent(const nw::Context&, nw::Nanos) override { return Or(utilErr, util); }
  nw::Result<nw::platform::HostFacts> Host() override { return Or(hostErr, host); }
  nw::Result<std::vector<nw::platform::NetInterface>> Interfaces() override { return Or(ifErr, interfaces); }
};

// Answers by the program's path: its output and exit status; unknown
// programs cannot be started.
struct FakeRunner : nw::platform::CommandRunner {
  std::map<std::string, nw::platform::CommandOutput> answers;
  std::mutex mu;
  std::vector<std::vector<std::string>> ran;
  std::vector<nw::Nanos> limits;
  nw::Result<nw::platform::CommandOutput> Run(const std::vector<std::string>& argv) override {
    return RunWithLimit(argv, nw::Nanos::max());
  }
  nw::Result<nw::platform::CommandOutput> RunWithLimit(const std::vector<std::string>& argv, nw::Nanos limit) override {
    std::lock_guard l(mu);
    ran.push_back(argv);
    limits.push_back(limit);
    auto it = answers.find(argv[0]);
    if (it == answers.end()) return nw::Err("exec: %q: no such file or directory", argv[0]);
    return it->second;
  }
  void AnswerAll(const std::string& out = "output\n") {
    for (const char* p : {"/usr/sbin/ip", "/usr/bin/ss", "/usr/bin/timedatectl", "/usr/bin/journalctl"})
      answers[p] = {.ExitCode = 0, .Stdout = std::string(p) + " " + out, .Stderr = ""};
  }
};

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  time_t mtime = 0;
  unsigned mode = 0;  // Unix mode from the external attributes
  std::string data;
};

inline std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_uint8_t opsys;
    zip_uint32_t attr;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    e.mode = attr >> 16;
    e.data.resize(st.size);
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

inline std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace nwtest
