// Log calls per second into the rotating file sink, and the caller's latency
// while the writer keeps up, side by side with spdlog's asynchronous
// rotating file logger writing the same lines.

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/sinks.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 400000;
constexpr int kLatencyLines = 100000;
constexpr auto kLatencyGap = std::chrono::microseconds(20);  // 50k lines/s: the writer keeps up

std::string TempDir(const char* tag) {
  std::string d = fs::temp_directory_path() / (std::string("nwbench-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

struct Figures {
  double lines_per_s;
  double p50_ns, p99_ns;
};

template <class LogOne, class Flush>
Figures Measure(LogOne log_one, Flush flush) {
  auto t0 = Clock::now();
  for (int i = 0; i < kLines; ++i) log_one(i);
  flush();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> lat;
  lat.reserve(kLatencyLines);
  auto next = Clock::now();
  for (int i = 0; i < kLatencyLines; ++i) {
    next += kLatencyGap;
    while (Clock::now() < next) {
    }
    auto a = Clock::now();
    log_one(i);
    lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
  }
  flush();
  std::sort(lat.begin(), lat.end());
  return {kLines / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

void Print(const char* name, double ours, double ref, const char* unit, const char* goal) {
  std::printf("BENCH %s %.0f %s reference=%.0f ratio=%.3f goal=%s\n", name, ours, unit, ref, ours / ref, goal);
}

}  // namespace

int main() {
  // Ours: the process-wide handler with the file sink alone.
  std::string ours_dir = TempDir("ours");
  auto file = nw::log::FileLogger::New(ours_dir, "nodeward.log", 10'000'000, 10);
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Info, {file}));
  Figures ours = Measure([](int i) { nw::log::Infof("[ACCC8E000001] device inspected, firmware %s, round %d", "11.8.61", i); },
                         [] { nw::log::Default()->Drain(std::chrono::minutes(1)); });
  nw::log::Close();

  // spdlog: asynchronous rotating file logger, same size limit and file
  // count, a pattern that writes the same line form.
  std::string ref_dir = TempDir("spdlog");
  spdlog::init_thread_pool(1000, 1);
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(ref_dir + "/nodeward.log", 10'000'000, 9);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern("%Y-%m-%d %H:%M:%S,%e  %^%l%$  [-]  [-] bench/lib/log/log_bench(60),  - <-> -  %v", spdlog::pattern_time_type::utc);
  Figures ref = Measure([&](int i) { logger->info("[ACCC8E000001] device inspected, firmware {}, round {}", "11.8.61", i); },
                        [&] {
                          logger->flush();
                          while (spdlog::thread_pool()->queue_size() > 0) std::this_thread::yield();
                        });
  spdlog::shutdown();

  Print("log_lines_per_second", ours.lines_per_s, ref.lines_per_s, "lines/s", ">=0.5");
  Print("log_caller_latency_p50", ours.p50_ns, ref.p50_ns, "ns", "<=2.0");
  Print("log_caller_latency_p99", ours.p99_ns, ref.p99_ns, "ns", "<=2.0");
  fs::remove_all(ours_dir);
  fs::remove_all(ref_dir);
  return 0;
}
