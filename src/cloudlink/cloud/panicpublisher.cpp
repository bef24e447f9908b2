#include "cloudlink/cloud/panicpublisher.hpp"

#include <algorithm>

#include "host/cloudenv/table.hpp"
#include "util/timeutil.hpp"

namespace nw::cloud {

bool ShouldPublishPanic(std::string_view text) {
  const auto lines = std::count(text.begin(), text.end(), '\n');
  const bool stopNotice = lines <= 1 && text.find("is stopping") != std::string_view::npos &&
                          text.find("panic") == std::string_view::npos;
  return !stopNotice;
}

std::string PanicFileName(TimePoint now, std::string_view version, std::string_view track) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::to_string(secs) + "." + std::string(version) + "-" + std::string(track) + ".txt";
}

PanicPublisher::PanicPublisher(TLSPublisher publisher, track::Track track, std::string version, TimeSourcePtr time)
    : publisher_(std::move(publisher)), track_(std::move(track)), version_(std::move(version)),
      time_(time ? std::move(time) : SystemTime()) {}

Result<void> PanicPublisher::PublishPanic(std::string_view text) {
  if (!ShouldPublishPanic(text)) return {};
  std::string url = publisher_.publisher()->ServiceURL(cloudenv::service::Uploader) + "/panic/" +
                    PanicFileName(time_->Now(), version_, track_.String());
  return Upload(publisher_, std::move(url), "PUT", "application/octet-stream", text,
                {"could not publish panic, err: %v", "could not publish panic, status code : %d returned"});
}

}  // namespace nw::cloud
