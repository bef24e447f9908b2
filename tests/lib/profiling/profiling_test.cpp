// The profiles and the profiling server, read back by the tools that read
// them in the field: google-pprof for the processor profile, npm
// pprof-format for the heap profile, unzip and zipinfo for the archive,
// curl for the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "perftools/profile.pb.h"
#include "profiling/profiling.hpp"
#include "profiling/server.hpp"
#include "profiling/zip.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "util/timeutil.hpp"

namespace nw::profiling {

// Outside the anonymous namespace: the test binary exports its name to the
// dumps.
// Threads parked in one place, so that their stacks are identical.
struct Parked {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  std::atomic<int> waiting{0};

  __attribute__((noinline)) void ParkedHere() {
    std::unique_lock l(m);
    waiting++;
    cv.wait(l, [this] { return release; });
  }
  void Start(int n, bool blockSignals = false) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this, blockSignals] {
        if (blockSignals) {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        pthread_setname_np(pthread_self(), blockSignals ? "masked" : "parked");
        ParkedHere();
      });
  }
  void Wait(int n) {
    while (waiting.load() < n) std::this_thread::yield();
  }
  ~Parked() {
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
};

namespace {

using json = nlohmann::json;
const Context bg = Context::Background();

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

std::string Gunzip(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  size_t have = 0;
  int rc;
  do {
    if (have == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    rc = inflate(&z, Z_NO_FLUSH);
    have = out.size() - z.avail_out;
  } while (rc == Z_OK);
  inflateEnd(&z);
  out.resize(rc == Z_STREAM_END ? have : 0);
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool HaveNodePprofFormat() {
  return nwtest::HaveTool("node") && std::ifstream(Source("tests/node_modules/pprof-format/package.json")).good();
}

json DecodeWithPprofFormat(const std::string& file) {
  int st = 0;
  std::string out = nwtest::Run("cd " + nwtest::ShellQuote(Source("tests")) + " && node " +
                                    nwtest::ShellQuote(Source("tests/lib/profiling/pprof_decode.mjs")) + " " +
                                    nwtest::ShellQuote(file) + " 2>&1",
                                &st);
  EXPECT_EQ(st, 0) << out;
  return json::parse(out, nullptr, false);
}

// --- the heap profile ---------------------------------------------------------------

constexpr const char* kTwoArenas = R"(<malloc version="1">
<heap nr="0">
<sizes>
</sizes>
<total type="fast" count="2" size="96"/>
<total type="rest" count="1" size="43296"/>
<system type="current" size="544768"/>
<system type="max" size="544768"/>
<aspace type="total" size="544768"/>
<aspace type="mprotect" size="544768"/>
</heap>
<heap nr="1">
<sizes>
  <unsorted from="657" to="657" total="657" count="1"/>
</sizes>
<total type="fast" count="0" size="0"/>
<total type="rest" count="2" size="131905"/>
<system type="current" size="135168"/>
<system type="max" size="135168"/>
<aspace type="total" size="135168"/>
<aspace type="mprotect" size="135168"/>
<aspace type="subheaps" size="1"/>
</heap>
<total type="fast" count="2" size="96"/>
<total type="rest" count="3" size="175201"/>
<total type="mmap" count="1" size="1052672"/>
<system type="current" size="679936"/>
<system type="max" size="679936"/>
<aspace type="total" size="679936"/>
<aspace type="mprotect" size="679936"/>
</malloc>)";

TEST(Heap, OneSamplePerArenaAndOneForMappedChunksReadByPprofFormat) {
  const TimePoint now = FromUnixNano(1767603600123456789LL);
  auto gz = HeapProfileFromMallocInfo(kTwoArenas, now);
  ASSERT_TRUE(gz) << gz.error().Message();
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(Gunzip(*gz)));
  ASSERT_EQ(p.string_table(0), "");

  if (!HaveNodePprofFormat()) NW_PEER_MISSING("node with npm pprof-format (tests/node_modules) is not installed");
  nwtest::TempDir dir;
  WriteFile(dir.File("heap.pb.gz"), *gz);
  json d = DecodeWithPprofFormat(dir.File("heap.pb.gz"));
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["sampleTypes"], json({"inuse_space/bytes", "free_space/bytes", "system_space/bytes", "free_chunks/count"}));
  EXPECT_EQ(d["defaultSampleType"], "inuse_space");
  EXPECT_EQ(d["timeNanos"], "1767603600123456789");
  struct Want {
    const char* function;
    std::vector<int64_t> values;  // in use, free, system, free chunks
    int arena;                    // -1: no label
  } want[] = {
      {"main arena", {544768 - 43392, 43392, 544768, 3}, 0},
      {"arena 1", {135168 - 131905, 131905, 135168, 2}, 1},
      {"mmapped chunks", {1052672, 0, 1052672, 0}, -1},
  };
  ASSERT_EQ(d["samples"].size(), std::size(want)) << d.dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& s = d["samples"][i];
    EXPECT_EQ(s["functions"], json({want[i].function})) << i;
    EXPECT_EQ(s["values"], json(want[i].values)) << i;
    if (want[i].arena >= 0) EXPECT_EQ(s["labels"]["arena"], want[i].arena) << i;
    else EXPECT_TRUE(s["labels"].empty()) << i;
  }
}

TEST(Heap, TheRunningProcessAndMalformedStatistics) {
  // Memory in use beyond the threshold of a mapping of its own.
  std::vector<char> big(4 << 20, 'x');
  auto gz = HeapProfile();
  ASSERT_TRUE(gz) << gz.error().Message();
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(Gunzip(*gz)));
  ASSERT_GE(p.sample_size(), 1);
  // The last sample is the mapped chunks, the first the main arena.
  EXPECT_EQ(p.string_table(p.function(0).name()), "main arena");

  for (const char* bad : {"", "<malloc", "<other/>", "not xml at all"}) {
    EXPECT_FALSE(HeapProfileFromMallocInfo(bad, SystemTime()->Now())) << bad;
  }
  if (HaveNodePprofFormat()) {
    nwtest::TempDir dir;
    WriteFile(dir.File("heap.pb.gz"), *gz);
    json d = DecodeWithPprofFormat(dir.File("heap.pb.gz"));
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["samples"].size(), static_cast<size_t>(p.sample_size()));
  }
  EXPECT_EQ(big[123], 'x');
}

// --- thread dumps -------------------------------------------------------------------

std::vector<std::string> TaskIDs() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  return out;
}

TEST(Threads, EveryThreadIsListedAndIdenticalStacksAreGrouped) {
  Parked parked;
  parked.Start(4);
  parked.Start(1, true);
  parked.Wait(5);

  auto full = ThreadDump(2);
  ASSERT_TRUE(full) << full.error().Message();
  for (const auto& tid : TaskIDs()) EXPECT_NE(full->find("thread " + tid + " "), std::string::npos) << tid << "\n" << *full;
  // Each parked thread's stack goes through the parking function (the test
  // binary exports its symbols) and the waiting in the C library.
  size_t parkedFrames = 0;
  for (size_t at = 0; (at = full->find("ParkedHere", at)) != std::string::npos; ++at) ++parkedFrames;
  EXPECT_GE(parkedFrames, 4u) << *full;
  EXPECT_NE(full->find("\"masked\""), std::string::npos);
  EXPECT_NE(full->find("stack not available: the thread blocks the dump signal"), std::string::npos) << *full;
  // The dumping thread itself.
  EXPECT_NE(full->find("ThreadDump"), std::string::npos) << *full;

  auto grouped = ThreadDump(1);
  ASSERT_TRUE(grouped) << grouped.error().Message();
  EXPECT_NE(grouped->find("threads profile: total " + std::to_string(TaskIDs().size()) + "\n"), std::string::npos)
      << *grouped;
  // The four parked threads share one stack (the first group: the most
  // common).
  EXPECT_NE(grouped->find("\n4 @ 0x"), std::string::npos) << *grouped;
  EXPECT_NE(grouped->find("# threads: [parked parked parked parked]"), std::string::npos) << *grouped;

  EXPECT_EQ(ThreadDump(3).error().Message(), "unknown thread dump level 3");
}

TEST(Threads, DumpsFromSeveralThreadsAtOnceDoNotMix) {
  Parked parked;
  parked.Start(3);
  parked.Wait(3);
  std::vector<std::thread> dumpers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    dumpers.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        auto d = ThreadDump(2);
        if (d && d->find("ParkedHere") != std::string::npos) ok++;
      }
    });
  for (auto& t : dumpers) t.join();
  EXPECT_EQ(ok.load(), 12);
}

TEST(Threads, SymbolsAreDemangledWithOffsets) {
  auto pc = reinterpret_cast<uintptr_t>(&Enabled);
  EXPECT_EQ(Symbolize(pc + 4), "nw::profiling::Enabled()+0x4");
  EXPECT_EQ(FunctionName(pc + 4), "nw::profiling::Enabled()");
  EXPECT_EQ(Symbolize(8), "?");
  EXPECT_EQ(FunctionName(8), "");
}

// --- the processor profile ----------------------------------------------------------

__attribute__((noinline)) uint64_t BurnCPU(const std::atomic<bool>& stop) {
  uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed))
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

TEST(CPU, SamplesForTheGivenTimeOnTheClockAndGooglePprofReadsIt) {
  auto time = std::make_shared<nwtest::FakeTime>();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sink{0};
  std::thread burner([&] { sink = BurnCPU(stop); });
  Result<std::string> profile = Unexpected(Error("not run"));
  std::thread sampler([&] { profile = CPUProfile(bg, std::chrono::seconds(30), *time); });
  ASSERT_TRUE(time->WaitForTimers(1));
  // One at a time.
  EXPECT_TRUE(CPUProfile(bg, std::chrono::seconds(1), *time).error().Is(ErrCPUProfileInUse));
  // Real time passes for the samples; the profile ends when its clock says.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  time->Advance(std::chrono::seconds(30));
  sampler.join();
  stop = true;
  burner.join();
  ASSERT_TRUE(profile) << profile.error().Message();
  ASSERT_GT(profile->size(), 0u);

  if (!nwtest::HaveTool("google-pprof")) NW_PEER_MISSING("google-pprof (google-perftools) is not installed");
  nwtest::TempDir dir;
  WriteFile(dir.File("cpu.prof"), *profile);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  int st = 0;
  std::string out = nwtest::Run("google-pprof --text " + nwtest::ShellQuote(exe) + " " +
                                    nwtest::ShellQuote(dir.File("cpu.prof")) + " 2>&1",
                                &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Total:"), std::string::npos) << out;
  EXPECT_NE(out.find("BurnCPU"), std::string::npos) << out;
}

TEST(CPU, AnEndedContextEndsTheSampling) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto [ctx, cancel] = WithCancel(bg);
  Result<std::string> profile = Unexpected(Error("not run"));
  std::thread sampler([&, c = ctx] { profile = CPUProfile(c, std::chrono::seconds(30), *time); });
  ASSERT_TRUE(time->WaitForTimers(1));
  cancel();
  sampler.join();
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().Message(), "cpu profiling cancelled");
  // The profiler is free again.
  std::thread again([&] { profile = CPUProfile(bg, std::chrono::milliseconds(10), *time); });
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::milliseconds(10)));
  again.join();
  EXPECT_TRUE(profile) << profile.error().Message();
}

// --- the zip archive ----------------------------------------------------------------

TEST(Zip, EntriesKeepTheirOrderAndAreDeflatedAsUnzipSees) {
  ZipArchive zip;
  const TimePoint t1 = FromUnixNano(1767603600LL * 1000000000LL);
  std::string big(100000, 'a');
  ASSERT_TRUE(zip.Add("zeta.txt", big, t1));
  ASSERT_TRUE(zip.AddHeader("alpha.pprof", t1 + std::chrono::seconds(61)));
  ASSERT_TRUE(zip.Write("first"));
  ASSERT_TRUE(zip.Write("second write replaces"));  // the last content counts
  ASSERT_TRUE(zip.Add("empty.txt", "", t1));
  EXPECT_FALSE(zip.Add("zeta.txt", "twice", t1));  // names are unique
  EXPECT_FALSE(zip.AddHeader("", t1));
  auto bytes = zip.Finish();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_LT(bytes->size(), big.size() / 10);
  EXPECT_FALSE(zip.Add("late.txt", "x", t1));
  EXPECT_FALSE(zip.Finish());

  if (!nwtest::HaveTool("unzip") || !nwtest::HaveTool("zipinfo")) NW_PEER_MISSING("unzip is not installed");
  nwtest::TempDir dir;
  WriteFile(dir.File("a.zip"), *bytes);
  int st = 0;
  std::string names = nwtest::Run("zipinfo -1 " + nwtest::ShellQuote(dir.File("a.zip")), &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(names, "zeta.txt\nalpha.pprof\nempty.txt\n");
  std::string info = nwtest::Run("zipinfo " + nwtest::ShellQuote(dir.File("a.zip")));
  size_t deflated = 0;
  for (size_t at = 0; (at = info.find(" defN ", at)) != std::string::npos; ++at) ++deflated;
  EXPECT_EQ(deflated, 3u) << info;
  EXPECT_EQ(nwtest::Run("unzip -p " + nwtest::ShellQuote(dir.File("a.zip")) + " alpha.pprof"), "second write replaces");
  EXPECT_EQ(nwtest::Run("unzip -p " + nwtest::ShellQuote(dir.File("a.zip")) + " zeta.txt"), big);
  std::string listing = nwtest::Run("TZ=UTC unzip -l " + nwtest::ShellQuote(dir.File("a.zip")));
  // DOS times are local and even-second: 09:01 of the second entry.
  EXPECT_NE(listing.find("100000"), std::string::npos) << listing;
  EXPECT_EQ(nwtest::Run("unzip -tq " + nwtest::ShellQuote(dir.File("a.zip")) + " >/dev/null; echo $?"), "0\n");
}

// --- the server ---------------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
    auto s = Server::Listen("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
    ASSERT_TRUE(srv->Serve());
    base = "http://127.0.0.1:" + std::to_string(srv->Port());
  }
  void TearDown() override {
    if (srv) (void)srv->Shutdown(std::chrono::seconds(2));
  }
  // Status line, then the body.
  std::string Curl(const std::string& args) {
    return nwtest::Run("curl -s -m 20 -o - -w '\\n%{http_code}' " + args + " 2>&1");
  }
  std::unique_ptr<Server> srv;
  std::string base;
};

TEST_F(ServerTest, PagesAnswerAsGooglePprofExpects) {
  struct Case {
    std::string args;
    std::string contains;
    std::string status;
  } cases[] = {
      {"'" + base + "/debug/pprof/'", "profile?seconds=30", "200"},
      {"'" + base + "/debug/pprof/cmdline'", "profiling_test", "200"},
      {"'" + base + "/debug/pprof/symbol'", "num_symbols: 1\n", "200"},
      {"'" + base + "/debug/pprof/trace'", "not available\n", "404"},
      {"'" + base + "/debug/pprof/profile?seconds=0'", "seconds must be a whole number from 1 to 120", "400"},
      {"'" + base + "/debug/pprof/profile?seconds=121'", "seconds must be a whole number from 1 to 120", "400"},
      {"'" + base + "/debug/pprof/profile?seconds=abc'", "seconds must be a whole number", "400"},
      {"'" + base + "/debug/pprof/profile?seconds=-1'", "seconds must be a whole number", "400"},
      {"'" + base + "/debug/pprof/heap'", "404 page not found", "404"},
  };
  for (const auto& c : cases) {
    std::string out = Curl(c.args);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.contains), std::string::npos) << c.args << "\n" << out;
  }
  // The lookup: known functions by name, unknown addresses left out.
  char body[128];
  std::snprintf(body, sizeof body, "%#lx+0x8+%#lx", reinterpret_cast<unsigned long>(&Enabled),
                reinterpret_cast<unsigned long>(&Symbolize));
  std::string out = Curl("--data-binary '" + std::string(body) + "' '" + base + "/debug/pprof/symbol'");
  char want[64];
  std::snprintf(want, sizeof want, "%#lx\tnw::profiling::Enabled()\n", reinterpret_cast<unsigned long>(&Enabled));
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(out.find("0x8\t"), std::string::npos) << out;
  // Oversized and malformed lookups.
  nwtest::TempDir dir;
  WriteFile(dir.File("big"), std::string(2 << 20, '+'));
  out = Curl("--data-binary @" + nwtest::ShellQuote(dir.File("big")) + " '" + base + "/debug/pprof/symbol'");
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "413") << out.substr(0, 200);
  out = Curl("--data-binary '0xzz+++0x+0x12345678901234567890' '" + base + "/debug/pprof/symbol'");
  EXPECT_EQ(out, "\n200");
}

TEST_F(ServerTest, AProcessorProfileOverCurlAndOnlyOnLoopbackOne) {
  nwtest::TempDir dir;
  int st = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sink{0};
  std::thread burner([&] { sink = BurnCPU(stop); });
  std::string code = nwtest::Run("curl -s -m 20 -o " + nwtest::ShellQuote(dir.File("profile")) + " -w '%{http_code}' '" +
                                     base + "/debug/pprof/profile?seconds=1'",
                                 &st);
  stop = true;
  burner.join();
  EXPECT_EQ(code, "200");
  if (nwtest::HaveTool("google-pprof")) {
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string out = nwtest::Run("google-pprof --text " + nwtest::ShellQuote(exe) + " " +
                                      nwtest::ShellQuote(dir.File("profile")) + " 2>&1",
                                  &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("Total:"), std::string::npos) << out;
  } else {
    NW_PEER_MISSING("google-pprof (google-perftools) is not installed");
  }
  // Another loopback address of the same port: nothing listens there.
  std::string other = nwtest::Run("curl -s -m 5 -o /dev/null -w '%{http_code}' 'http://127.0.0.2:" +
                                  std::to_string(srv->Port()) + "/debug/pprof/'");
  EXPECT_EQ(other, "000");
  EXPECT_FALSE(Server::Listen("", 0));
}

TEST_F(ServerTest, IdleAndFloodingClientsLeaveItServing) {
  // An oversized request head.
  std::string out = Curl("-H 'X-Big: " + std::string(20000, 'a') + "' '" + base + "/debug/pprof/'");
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "431") << out.substr(0, 200);
  // Connections that send nothing, beyond the server's connection limit.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(fd);
    else close(fd);
  }
  EXPECT_GE(idle.size(), 16u);
  for (int fd : idle) close(fd);
  // Once they are gone it serves again.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    out = Curl("'" + base + "/debug/pprof/symbol'");
    served = out.find("num_symbols") != std::string::npos;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served) << out;
}

TEST(ServerEnv, OnlyTrueInAnyCaseTurnsItOn) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) setenv(kProfilingEnv, c.value, 1);
    else unsetenv(kProfilingEnv);
    EXPECT_EQ(Enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kProfilingEnv);
}

}  // namespace
}  // namespace nw::profiling
