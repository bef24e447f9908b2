#pragma once
// The profile publisher: a zip archive of the process's profiles (heap,
// thread dumps, open database transactions, 30 s of processor sampling, a
// read-me with the reason) uploaded to the uploader service as
// "<local yyyymmddhhmmss>.<version>.zip". The resource watchdog calls it
// before it restarts the service.
//
//   auto pp = cloud::ProfilingPublisher::New(publisher->TLSPublisher(), db, "3.272.0-stable");
//   if (auto r = pp->GenerateAndPublishProfiles(reason); !r) ...

#include <memory>
#include <string>
#include <string_view>

#include "cloudlink/cloud/publisher.hpp"
#include "host/watchdog/watchdog.hpp"
#include "storage/database/db.hpp"
#include "util/clock.hpp"

namespace nw::cloud {

// The archive's entries, in their order.
inline constexpr const char* kHeapProfileEntry = "heap_profile.pprof";
inline constexpr const char* kThreadsGroupedEntry = "threads_grouped.txt";
inline constexpr const char* kThreadsFullEntry = "threads_full.txt";
inline constexpr const char* kDatabaseTxEntry = "database_tx_profile.txt";
inline constexpr const char* kCPUProfileEntry = "cpu_profile.pprof";
inline constexpr const char* kReadMeEntry = "readMe_profile.txt";

// "<yyyymmddhhmmss local>.<version>.zip".
std::string ProfilingFileName(TimePoint now, std::string_view version);

struct ProfilingPublisherOptions {
  TimeSourcePtr Time = SystemTime();
  Nanos CPUSampling = std::chrono::seconds(30);
};

class ProfilingPublisher : public watchdog::Profiler {
 public:
  using Options = ProfilingPublisherOptions;
  // `version`: the program version, "-" and the track text.
  static std::shared_ptr<ProfilingPublisher> New(TLSPublisher publisher, std::shared_ptr<database::DB> db,
                                                 std::string version, Options o = {});
  ProfilingPublisher(TLSPublisher publisher, std::shared_ptr<database::DB> db, std::string version, Options o);

  // Builds the archive (blocks for the processor sampling) and uploads it.
  Result<void> GenerateAndPublishProfiles(const std::string& reason) override;
  // The archive alone.
  Result<std::string> Archive(const std::string& reason);

 private:
  TLSPublisher publisher_;
  std::shared_ptr<database::DB> db_;
  std::string version_;
  Options o_;
};

}  // namespace nw::cloud
