#pragma once
// File, folder and environment helpers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw {

// True when `path` names an existing entry that is not a folder.
bool FileExists(const std::string& path);

// Makes `dir` the working folder; raises "Couldn't change working directory
// to %s: %v" on failure.
void MustChdir(const std::string& dir);
Result<std::string> Getwd();

// The full path of the running program file; raises "Could not get path of
// currently executing binary: %s" on failure.
std::string MustGetExecutablePath();
Result<std::string> ExecutablePath();

// Writes the proxy hand-over file ".vexo_nw_proxy_from_installer" in the
// working folder, exactly the given text, mode 0600 (it may hold a password).
Result<void> CreateProxyFile(std::string_view proxy);
inline constexpr const char* kProxyFileName = ".vexo_nw_proxy_from_installer";

// Reads a whole file. Errors name the path and the system's reason.
Result<std::string> ReadFile(const std::string& path);
// Writes a whole file (created or truncated) with the given mode; the mode is
// applied to an existing file as well.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Reads a whole file; nullopt when there is none.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);
// Replaces a file as a whole: the data goes to "<path>.tmp" (parent folders
// made as needed), reaches the disk, and is renamed over the file, so a
// reader or a crash sees the old content or the new, never a part.
Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// "open x: no such file or directory": the system's text for errno.
std::string ErrnoText(int err);

// Duration from an environment variable (set, even empty: parsed; unset:
// the default).
Result<std::chrono::nanoseconds> EnvVarTime(const char* name, std::chrono::nanoseconds def);
// As EnvVarTime; raises "Couldn't parse string '%s' as a duration: %v".
std::chrono::nanoseconds MustEnvVarTime(const char* name, std::chrono::nanoseconds def);

}  // namespace nw
