#include "cloudlink/cloud/profilingpublisher.hpp"

#include "host/cloudenv/table.hpp"
#include "profiling/profiling.hpp"
#include "profiling/zip.hpp"
#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace nw::cloud {

std::string ProfilingFileName(TimePoint now, std::string_view version) {
  const CivilTime c = ToCivil(now, false);
  return Sprintf("%04d%02d%02d%02d%02d%02d.%s.zip", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 std::string(version));
}

std::shared_ptr<ProfilingPublisher> ProfilingPublisher::New(TLSPublisher publisher, std::shared_ptr<database::DB> db,
                                                            std::string version, Options o) {
  return std::make_shared<ProfilingPublisher>(std::move(publisher), std::move(db), std::move(version), std::move(o));
}

ProfilingPublisher::ProfilingPublisher(TLSPublisher publisher, std::shared_ptr<database::DB> db, std::string version,
                                       Options o)
    : publisher_(std::move(publisher)), db_(std::move(db)), version_(std::move(version)), o_(std::move(o)) {
  if (!o_.Time) o_.Time = SystemTime();
}

namespace {

// One entry of a profile: taken, then its header, then its content, each
// failure with the step's own text.
struct EntryTexts {
  const char* take;  // null: taking cannot fail
  const char* header;
  const char* write;
};

Result<void> AddEntry(profiling::ZipArchive& zip, TimeSource& time, const char* name, const EntryTexts& t,
                      const Result<std::string>& content) {
  if (!content) return Unexpected(Errorf(t.take, content.error().Message()));
  if (auto r = zip.AddHeader(name, time.Now()); !r) return Unexpected(Errorf(t.header, r.error().Message()));
  if (auto r = zip.Write(*content); !r) return Unexpected(Errorf(t.write, r.error().Message()));
  return {};
}

}  // namespace

Result<std::string> ProfilingPublisher::Archive(const std::string& reason) {
  profiling::ZipArchive zip;
  TimeSource& time = *o_.Time;
  if (auto r = AddEntry(zip, time, kHeapProfileEntry,
                        {"could not create heap profile due to: %s", "could not create heap profile header due to: %s",
                         "could not write heap profile to zip due to: %s"},
                        profiling::HeapProfile(time.Now()));
      !r)
    return Unexpected(r.error());
  const EntryTexts threads{"could not create thread dump due to: %s", "could not create thread dump header due to: %s",
                           "could not write thread dump to zip due to: %s"};
  if (auto r = AddEntry(zip, time, kThreadsGroupedEntry, threads, profiling::ThreadDump(1)); !r)
    return Unexpected(r.error());
  if (auto r = AddEntry(zip, time, kThreadsFullEntry, threads, profiling::ThreadDump(2)); !r)
    return Unexpected(r.error());
  // The transaction dump is empty when it fails.
  std::string txDump;
  if (db_) {
    if (auto d = db_->TxMapDump()) txDump = std::move(*d);
  }
  if (auto r = AddEntry(zip, time, kDatabaseTxEntry,
                        {nullptr, "could not create database TX header due to: %s",
                         "could not write database TX data to zip due to: %s"},
                        txDump);
      !r)
    return Unexpected(r.error());
  if (auto r = AddEntry(zip, time, kCPUProfileEntry,
                        {"could not start CPU profile due to: %s", "could not create CPU profile header due to: %s",
                         "could not write CPU profile to zip due to: %s"},
                        profiling::CPUProfile(Context::Background(), o_.CPUSampling, time));
      !r)
    return Unexpected(r.error());
  const auto& p = publisher_.publisher();
  std::string readMe = reason + "\norgID: " + (p ? p->OrgID() : "") + "\nsiteID: " + (p ? p->SiteID() : "") + "\n";
  if (auto r = AddEntry(zip, time, kReadMeEntry,
                        {nullptr, "could not create readMe text file header due to: %s",
                         "could not write readMe txt file to zip due to: %s"},
                        readMe);
      !r)
    return Unexpected(r.error());
  auto bytes = zip.Finish();
  if (!bytes) return Unexpected(Errorf("could not write the zip archive due to: %s", bytes.error().Message()));
  return bytes;
}

Result<void> ProfilingPublisher::GenerateAndPublishProfiles(const std::string& reason) {
  auto archive = Archive(reason);
  if (!archive) return Unexpected(Errorf("could not generate pprof profiles due to: %s", archive.error().Message()));
  std::string url = publisher_.publisher()->ServiceURL(cloudenv::service::Uploader) + "/profiling/" +
                    ProfilingFileName(o_.Time->Now(), version_);
  return Upload(publisher_, std::move(url), "PUT", "application/octet-stream", *archive,
                {"could not publish profiling data, err: %v",
                 "could not publish profiling data, status code : %d returned"});
}

}  // namespace nw::cloud
