#pragma once
// Redaction of texts that leave the process beyond RedactURL's: one URL
// whole, and command lines.

#include <string>
#include <string_view>
#include <vector>

namespace nw {

// One URL whole (not a message that quotes one): the text from the first
// ":" of its user information up to its last "@" replaced by "xxxxx",
// whatever characters the password holds (spaces included).
std::string RedactUserInfo(std::string_view url);
// Any text (a log message): the passwords of the user information of every
// URL it quotes masked, as RedactURL does, and nothing else changed.
std::string RedactUserInfoInText(std::string_view text);
// A command line for a log line: the values of the options named in
// `secretOptions` or named like a secret (IsSecretKey), as "-name value",
// "-name=value" or with "--", replaced by "xxxxx", and passwords of URLs in
// any other argument masked (RedactURL). argv[0] is the program.
std::string RedactArgs(const std::vector<std::string>& argv, const std::vector<std::string>& secretOptions);

}  // namespace nw
