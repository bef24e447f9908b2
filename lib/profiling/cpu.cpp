// The processor profile: gperftools' profiler samples every thread by
// SIGPROF into a file of its own format, which google-pprof reads with the
// executable beside it.

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "profiling/profiling.hpp"
#include "util/format.hpp"

namespace nw::profiling {

const Error ErrCPUProfileInUse = Error::Sentinel("cpu profiling already in use");

namespace {

// The profiler is one per process.
std::atomic<bool> cpuBusy{false};

// A folder only this user can read, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "nw-cpuprofile-XXXXXX").string();
    if (ec) tmpl = "/tmp/nw-cpuprofile-XXXXXX";
    if (char* p = mkdtemp(tmpl.data())) path_ = p;
    else err_ = std::strerror(errno);
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return err_; }

 private:
  std::string path_;
  std::string err_;
};

// The profiler reports its counts on standard error when it stops. In
// service mode standard error is the file that the next start reports to
// the cloud as the previous run's crash text: the line goes to /dev/null
// instead (other writes to standard error in that moment go with it).
void StopQuietly() {
  std::fflush(stderr);
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  ProfilerStop();
  std::fflush(stderr);
  if (saved >= 0) {
    if (null >= 0) dup2(saved, STDERR_FILENO);
    close(saved);
  }
  if (null >= 0) close(null);
}

}  // namespace

Result<std::string> CPUProfile(const Context& ctx, Nanos duration, TimeSource& time) {
  bool expected = false;
  if (!cpuBusy.compare_exchange_strong(expected, true)) return Unexpected(ErrCPUProfileInUse);
  struct Release {
    ~Release() { cpuBusy.store(false); }
  } release;

  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // Started from outside (the CPUPROFILE environment variable).
  if (state.enabled) return Unexpected(ErrCPUProfileInUse);

  TempDir dir;
  if (dir.path().empty()) return Unexpected(Errorf("could not create a temporary folder: %s", dir.error()));
  const std::string file = dir.path() + "/cpu.prof";
  if (!ProfilerStart(file.c_str())) return Unexpected(Errorf("could not start the profiler writing to %s", file));
  const bool slept = time.Sleep(ctx, duration);
  StopQuietly();
  if (!slept) return Unexpected(Error("cpu profiling cancelled"));

  std::ifstream in(file, std::ios::binary);
  if (!in) return Unexpected(Errorf("could not read the profile: %s", std::strerror(errno)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace nw::profiling
