/*
 * Collects facts about the machine and writes them as report files. The process list and the
 * hardware summary go through three steps: a Gather function fills plain structs from Facts, a
 * Text function formats them, and a Create function writes the result; the configuration sheet
 * starts from the same hardware struct. The tool files skip the structs and store what the host's
 * commands print, by way of ToolOutput. Failures end in the log and not in a return value, so a
 * caller learns of a missing file only by looking for it.
 */
#include "sitelog/systemreport/info_files.hpp"

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>

#include <pugixml.hpp>

#include "log/log.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::systemreport {

// The result reads as "it failed", so the callers below test the negation before they touch the
// value.
bool warnOnError(const Result<void>& err, std::string_view text) {
  if (err) return false;
  nw::log::Warnf("%s: %v", text, err.error());
  return true;
}

namespace {

// Lets results that carry a value share the logging above: the value is ignored and only the error
// is passed on.
template <class T>
bool warnOnError(const Result<T>& r, std::string_view text) {
  // The qualified name reaches the function in the enclosing namespace. The bare name would find
  // this template first, and it would call itself without end.
  return systemreport::warnOnError(r ? Result<void>() : Result<void>(Unexpected(r.error())), text);
}

// An empty folder gives the bare name, relative to the working directory; joining it with a slash
// would point at the root folder.
std::string Path(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// A CSV field in double quotes, inner quotes doubled (RFC 4180): a process
// names itself, so its name can hold anything.
std::string Quoted(const std::string& s) { return "\"" + ReplaceAll(s, "\"", "\"\"") + "\""; }

}  // namespace

// When the list cannot be read, procs stays empty and the result is an empty list, from which the
// CSV still gets its heading line.
std::vector<SystemProcess> GatherProcessInfo(Facts& facts, TimePoint now) {
  auto list = facts.Processes();
  std::vector<platform::ProcessFacts> procs;
  if (!warnOnError(list, "Unable to get system processes")) procs = std::move(*list);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::vector<SystemProcess> out;
  out.reserve(procs.size());
  for (const auto& p : procs) {
    SystemProcess s;
    s.PID = p.PID;
    s.ProcessName = p.Name.value_or("");
    s.ProcessPath = p.Executable.value_or("");
    // The shift by 20 turns bytes into whole MiB, rounded down: 1572864 bytes (1.5 MiB) give "1",
    // and anything below 1 MiB gives "0". An unknown size leaves the text empty, which keeps it
    // apart from "0".
    if (p.ResidentBytes) s.Memory = Sprintf("%d", *p.ResidentBytes >> 20);
    if (p.CPUPercent) s.CPUPercent = Sprintf("%.0f", *p.CPUPercent);
    // A process that started after `now` was taken would get a negative age, so the age stops at
    // 0. A process without a start time gets 0 as well.
    int64_t lived_ms = p.CreateTimeMs ? std::max<int64_t>(0, now_ms - *p.CreateTimeMs) : 0;
    // Whole seconds only: an age of 1999 ms counts as 1 s.
    s.Uptime = FormatDuration(std::chrono::seconds(lived_ms / 1000));
    out.push_back(std::move(s));
  }
  // Stable, so processes with the same name keep the order in which they were listed. In
  // descending order the nameless ones come last.
  std::stable_sort(out.begin(), out.end(), [](const SystemProcess& a, const SystemProcess& b) { return a.ProcessName > b.ProcessName; });
  return out;
}

std::string ProcessInformationText(const std::vector<SystemProcess>& processes) {
  std::string out = "PID,Process Name,Executable Path,Memory Usage (MiB),CPU Usage (%),Uptime\n";
  for (const auto& p : processes) {
    if (p.ProcessName.empty()) continue;
    // Name and path are quoted so that a comma or line break inside them stays within its field:
    // the name a"b,c is written as "a""b,c".
    out += Sprintf("%d,%s,%s,%s,%s,%s\n", p.PID, Quoted(p.ProcessName), Quoted(p.ProcessPath), p.Memory, p.CPUPercent, p.Uptime);
  }
  return out;
}

void CreateProcessInformationFile(const std::vector<SystemProcess>& processes, const std::string& path) {
  warnOnError(WriteFile(path, ProcessInformationText(processes), 0644), "Error creating processes information output file");
}

// Each source has its own block and its result lives only there, so one that fails leaves its
// fields at their defaults and the next is still asked. The call blocks for the length of the
// processor sample.
HardwareInformation GatherHardwareInfo(const Context& ctx, Facts& facts, Nanos cpuSample) {
  HardwareInformation hw;
  hw.OS = "linux";
  if (auto m = facts.Memory(); !warnOnError(m, "Unable to get system memory information")) {
    hw.TotalMem = m->Total;
    hw.FreeMem = m->Free;
    hw.PercentMemUsed = m->UsedPercent;
  }
  if (auto d = facts.Disk("/"); !warnOnError(d, "Unable to get system disk information")) {
    hw.TotDiskSpace = d->Total;
    hw.UsedDiskSpace = d->Used;
    hw.FreeDiskSpace = d->Free;
    hw.PercentUsedDisk = d->UsedPercent;
  }
  // An empty processor list is not an error but has no first element, so it is tested before
  // front(). The first processor's data stands for the whole machine.
  if (auto c = facts.CPUs(); !warnOnError(c, "Unable to get system CPU information") && !c->empty()) {
    hw.CPUVendor = c->front().VendorID;
    hw.CPUFamily = c->front().Family;
    hw.CPUModel = c->front().ModelName;
    hw.CPUSpeed = c->front().Mhz;
  }
  if (auto u = facts.CPUPercent(ctx, cpuSample); !warnOnError(u, "Unable to get system CPU utilization information"))
    hw.CPUUtilization = std::move(*u);
  if (auto h = facts.Host(); !warnOnError(h, "Unable to get system host information")) {
    hw.Hostname = h->Hostname;
    hw.HostID = h->HostID;
    hw.Platform = h->Platform;
    hw.Uptime = std::chrono::seconds(h->UptimeSeconds);
    hw.NumProcs = h->Procs;
  }
  if (auto n = facts.Interfaces(); !warnOnError(n, "Unable to get system network interfaces information"))
    hw.NetworkInterfaces = std::move(*n);
  return hw;
}

std::string InterfaceFlagsText(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
  };
  std::vector<std::string> set;
  // The order of the table, not of the bits, sets the order of the names: IFF_RUNNING and IFF_UP
  // together give "up|running".
  for (auto [bit, name] : kNames)
    if (flags & bit) set.emplace_back(name);
  // Bits that are not in the table are dropped, so flags made up only of such bits also give "0".
  return set.empty() ? "0" : Join(set, "|");
}

std::string HardwareInformationText(const HardwareInformation& hw, TimePoint now) {
  // to_time_t takes a time point in the system clock's own ticks, hence the cast first.
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  tm local{};
  ::localtime_r(&t, &local);
  char when[64];
  // Local time with the zone's abbreviation, so the reader can relate it to times from other
  // machines.
  std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S %Z", &local);

  std::string out = Sprintf("Generated %s\n\n", when);
  out += "OS : " + hw.OS + "\n";
  out += "Platform: " + hw.Platform + "\n";
  out += "Hostname: " + hw.Hostname + "\n";
  out += "Uptime: " + FormatDuration(hw.Uptime) + "\n";
  out += Sprintf("Number of processes running: %d\n", hw.NumProcs);
  out += "Host ID(uuid): " + hw.HostID + "\n";
  out += "\n-------- Memory information --------\n";
  out += Sprintf("Total memory: %d bytes \n", hw.TotalMem);
  out += Sprintf("Free memory: %d bytes\n", hw.FreeMem);
  out += Sprintf("Percentage used memory: %.2f%%\n", hw.PercentMemUsed);
  out += "\n-------- Disk information --------\n";
  out += Sprintf("Total disk space: %d bytes \n", hw.TotDiskSpace);
  out += Sprintf("Used disk space: %d bytes\n", hw.UsedDiskSpace);
  out += Sprintf("Free disk space: %d bytes\n", hw.FreeDiskSpace);
  out += Sprintf("Percentage disk space usage: %.2f%%\n", hw.PercentUsedDisk);
  out += "\n-------- CPU information --------\n";
  out += "Model Name: " + hw.CPUModel + "\n";
  out += "VendorID: " + hw.CPUVendor + "\n";
  out += "Family: " + hw.CPUFamily + "\n";
  out += Sprintf("Speed: %.2f MHz \n", hw.CPUSpeed);
  // One line per processor, counted from 0; a sample that failed left the list empty and gives no
  // lines.
  for (size_t i = 0; i < hw.CPUUtilization.size(); ++i)
    out += Sprintf("Current CPU utilization: [%d] %.2f%%\n", i, hw.CPUUtilization[i]);
  out += "\n-------- Network Interfaces --------\n";
  for (const auto& ni : hw.NetworkInterfaces) {
    out += "\nInterface Name: " + ni.Name + "\n";
    // An interface without a hardware address gets no such line. Each byte is padded to two hex
    // digits, so 0, 26 and 5 give "00:1a:05".
    if (!ni.HardwareAddr.empty()) {
      std::vector<std::string> bytes;
      for (uint8_t b : ni.HardwareAddr) bytes.push_back(Sprintf("%02x", b));
      out += "\tHardware(MAC) Address: " + Join(bytes, ":") + "\n";
    }
    out += "\tInterface behavior or flags: " + InterfaceFlagsText(ni.Flags) + "\n";
    for (const auto& a : platform::PrefixAddresses(ni)) out += "\tIPv6 or IPv4 addresses: " + a + "\n";
  }
  return out;
}

void CreateHardwareInformationFile(const HardwareInformation& hw, const std::string& path, TimePoint now) {
  warnOnError(WriteFile(path, HardwareInformationText(hw, now), 0644), "Error creating hardware information output file");
}

namespace {

// The sheet puts each value on its element's line: a line break inside a
// value would break the indentation, so control characters become blanks.
std::string OneLine(std::string s) {
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
  // negative, fall below 0x20 and be blanked. Tabs count as control characters and become blanks
  // too.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

// Gathers the document in memory, as pugixml saves to a writer. It may hand over the text in
// several pieces, so each call appends.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string ServerConfigurationSheetText(const HardwareInformation& hw, const std::string& version,
                                         const Result<std::string>& installPath) {
  pugi::xml_document doc;
  auto root = doc.append_child("Document");
  auto head = root.append_child("Head");
  head.append_child("Title").text().set("Server configuration sheet for Nodeward");
  head.append_child("Subtitle").text().set(OneLine(hw.Hostname).c_str());
  auto general = root.append_child("General");
  // addGeneralSettingsSection
  const std::string install = installPath ? *installPath : "Couldn't get install path: " + installPath.error().Message();
  // "Operating system" shows the platform the host reported, not hw.OS, which is a fixed word. If
  // the install path could not be found, the reason stands in its place and the sheet is still
  // made.
  const std::pair<const char*, std::string> settings[] = {
      {"Machine name", hw.Hostname}, {"Operating system", hw.Platform}, {"Nodeward version", version}, {"Install path", install}};
  for (const auto& [name, value] : settings) {
    auto s = general.append_child("Setting");
    s.append_child("Name").text().set(name);
    s.append_child("Value").text().set(OneLine(value).c_str());
  }
  StringWriter w;
  // No XML declaration is written, and an empty value keeps its separate opening and closing tags
  // instead of one short tag.
  doc.save(w, "  ", pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  // The line breaks at the end are removed before the indenting; otherwise the replacement would
  // leave a last line holding a single blank. The values went through OneLine, so the breaks that
  // remain are those between elements.
  std::string text = w.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Every line one blank in.
  return " " + ReplaceAll(text, "\n", "\n ");
}

void CreateServerConfigurationSheetFile(const HardwareInformation& hw, const std::string& dir, const std::string& version,
                                        const Result<std::string>& installPath) {
  std::string text = ServerConfigurationSheetText(hw, version, installPath);
  if (auto r = WriteFile(Path(dir, kServerConfigurationSheetFile), text, 0600); !r)
    nw::log::Warnf("Could not write to xml file: %v", r.error());
}

namespace {

// The tool's standard output, or the failure: it could not start, ended
// with a status other than 0, or ran out of time.
Result<std::string> ToolOutput(const ToolRun& run, const std::vector<std::string>& argv) {
  // Two kinds of failure meet here: the runner's own error is passed on as it is, while a run that
  // ended with another status than 0 is turned into an error below.
  auto out = run.runner.RunWithLimit(argv, run.limit);
  if (!out) return Unexpected(out.error());
  if (out->ExitCode != 0) {
    std::string why = Sprintf("exit status %d", out->ExitCode);
    // The tool's complaint, on the log line's one line.
    if (auto err = TrimSpace(out->Stderr); !err.empty()) why += ": " + ReplaceAll(UTF8Prefix(err, 500), "\n", " ");
    // The first argument names the tool, so the command must not be empty. A failed run reads like
    // "/usr/bin/ss: exit status 1: " followed by the complaint, or ends after the status when the
    // tool said nothing.
    return Err("%s: %s", argv[0], why);
  }
  // A member of a local is not moved by a plain return, and a journal's output can be long, so the
  // move is spelled out.
  return std::move(out->Stdout);
}

// One file of tool output: the tools' outputs in order, written only when
// all of them succeeded.
void ToolFile(const ToolRun& run, const std::string& path, const std::vector<std::vector<std::string>>& commands,
              std::string_view getFailure, std::string_view writeFailure) {
  // Everything is collected before the file is opened, so a second command that fails cannot leave
  // a file with only the first one's output.
  std::string text;
  for (const auto& argv : commands) {
    auto out = ToolOutput(run, argv);
    if (!out) {
      // The message is a parameter and not a literal, hence RuntimeFmt; each caller's text must
      // hold one %v for the error. The commands after the failed one are not run.
      nw::log::Errorf(nw::log::RuntimeFmt(getFailure), out.error());
      return;
    }
    text += *out;
  }
  if (auto r = WriteFile(path, text, 0600); !r) nw::log::Errorf(nw::log::RuntimeFmt(writeFailure), r.error());
}

}  // namespace

void CreateIPFile(const ToolRun& run, const std::string& dir) {
  // Both outputs share one file, so a failure to list the routes also costs the addresses.
  ToolFile(run, Path(dir, kIPFile), {{"/usr/sbin/ip", "-details", "address", "show"}, {"/usr/sbin/ip", "route", "show"}},
           "Could not get ip data: %v", "Could not write to ip file: %v");
}

void CreateSocketsFile(const ToolRun& run, const std::string& dir) {
  // The letters ask for TCP, UDP, numeric addresses and ports, and all sockets, listening ones
  // included.
  ToolFile(run, Path(dir, kSocketsFile), {{"/usr/bin/ss", "-tuna"}}, "Could not get ss data: %v",
           "Could not write to ss file: %v");
}

void CreateTimeInformationFile(const ToolRun& run, const std::string& dir) {
  // With --all, properties that have no value are listed too.
  ToolFile(run, Path(dir, kTimeInformationFile), {{"/usr/bin/timedatectl", "show-timesync", "--all"}},
           "Could not get time information data: %v", "Could not write to time information file: %v");
}

void GetSystemAndServiceJournalFiles(const ToolRun& run, const std::string& dir, const std::string& service) {
  // The folder is new to this report: one that is already there is not
  // written into.
  if (::mkdir(Path(dir, kEventLogsFolder).c_str(), 0700) != 0) {
    nw::log::Warnf("Could not create EventLogs folder: %v", Error(Sprintf("mkdir %s: %s", kEventLogsFolder, ErrnoText(errno))));
    return;
  }
  // Runs one command and writes one file. Each journal stands alone, so a failure of the first
  // does not stop the second, and a failed run and a failed write share one warning.
  auto journal = [&](const std::string& file, std::vector<std::string> argv, const char* failure) {
    auto out = ToolOutput(run, argv);
    Result<void> r = out ? WriteFile(Path(dir, file), *out, 0600) : Result<void>(Unexpected(out.error()));
    if (!r) nw::log::Warnf(nw::log::RuntimeFmt(failure), r.error());
  };
  // -b keeps to the current boot and -n to the newest 10000 lines, which bounds the file;
  // --no-pager sends the text straight to the output.
  journal(kSystemJournalFile, {"/usr/bin/journalctl", "--no-pager", "-b", "-n", "10000"}, "Could not create system event file: %v");
  // There is no -b here, so the service's lines can reach back to earlier boots, within the same
  // limit of 10000.
  journal(kServiceJournalFile, {"/usr/bin/journalctl", "--no-pager", "-u", service, "-n", "10000"},
          "Could not create service event file: %v");
}

}  // namespace nw::systemreport
