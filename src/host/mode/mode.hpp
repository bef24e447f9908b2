#pragma once
// The deployment mode, sleep prevention and the release version.

#include <string>
#include <string_view>

#include <chrono>
#include <functional>

#include "util/clock.hpp"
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

struct SleepPreventionOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds Period = std::chrono::seconds(60);
  // The call that tells the system it is required; null: the platform's.
  std::function<void()> SystemRequired;
};

// Keeps the computer awake: every 60 s, the first time 60 s after Start,
// tells the system that it is required, until the context ends or Stop. The
// calls run on the timer thread; no thread of its own.
class SleepPrevention {
 public:
  explicit SleepPrevention(SleepPreventionOptions options = {});
  void Start(const Context& ctx);
  void Stop() { ticker_.Stop(); }

 private:
  SleepPreventionOptions options_;
  Ticker ticker_;
};

}  // namespace nw::mode
