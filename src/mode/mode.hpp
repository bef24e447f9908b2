#pragma once
// The deployment mode, sleep prevention and the release version.

#include <string>
#include <string_view>

#include "util/context.hpp"

namespace nw::mode {

// The release version and the API schema version, fixed when the program is
// built (CMake passes them in).
inline constexpr std::string_view kVersion = NW_RELEASE_VERSION;
inline constexpr std::string_view kAPISchemaVersion = NW_API_SCHEMA_VERSION;
static_assert(!kVersion.empty() && !kAPISchemaVersion.empty(),
              "both the release version and the API schema version must be set when the program is built");

// "quaybox": the program runs as a service on a PC of the site's network;
// "cellbox": on a device of the site. This program always runs as quaybox.
class Mode {
 public:
  explicit Mode(std::string text) : text_(std::move(text)) {}
  bool Quaybox() const { return text_ == "quaybox"; }
  bool Cellbox() const { return text_ == "cellbox"; }
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

inline Mode Current() { return Mode("quaybox"); }

// The system-required call behind PreventSleep.
using SystemRequiredFunc = void (*)();

// Starts a thread that tells the system every 60 s (the first time 60 s
// after the call) that it is required, until ctx is done. Returns at once.
void PreventSleep(const Context& ctx);
// As PreventSleep, with the period and the call given (tests).
void PreventSleepWith(const Context& ctx, std::chrono::nanoseconds period, std::function<void()> system_required);

}  // namespace nw::mode
