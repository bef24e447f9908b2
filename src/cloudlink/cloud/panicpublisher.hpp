#pragma once
// The crash publisher: uploads a crash text (what the previous run left on
// its standard error, or the start-up's test text) to the uploader service
// as "<unix seconds>.<version>-<track>.txt".
//
//   cloud::PanicPublisher pp(publisher->TLSPublisher(), track, "3.272.0");
//   if (auto r = pp.PublishPanic(text); !r) ...

#include <string>
#include <string_view>

#include "cloudlink/cloud/publisher.hpp"
#include "host/track/track.hpp"
#include "util/clock.hpp"

namespace nw::cloud {

// False for a stop notice: at most one line feed, "is stopping" and no
// "panic". Every text with a stack (two or more line feeds) goes.
bool ShouldPublishPanic(std::string_view text);

// "<unix seconds>.<version>-<track>.txt".
std::string PanicFileName(TimePoint now, std::string_view version, std::string_view track);

class PanicPublisher {
 public:
  PanicPublisher(TLSPublisher publisher, track::Track track, std::string version, TimeSourcePtr time = SystemTime());
  Result<void> PublishPanic(std::string_view text);

 private:
  TLSPublisher publisher_;
  track::Track track_;
  std::string version_;
  TimeSourcePtr time_;
};

}  // namespace nw::cloud
