#pragma once
// The command-line options of the nodeward. Single or double dash both
// work; a boolean is set by its bare name or name=true/false; text and number
// options take the value after "=" or as the next argument. Parsing stops at
// the first argument that is not an option.

#include <cstdint>
#include <string>
#include <vector>

namespace nw::app {

inline constexpr const char* kNoValue = "_NO_VALUE_";

struct Flags {
  std::string internalListenAddress;
  bool autoupdate = true;
  bool d = false, discover = false;
  bool i = false, install = false;
  bool u = false, uninstall = false;
  bool start = false, stop = false, restart = false;
  bool report = false, includedb = false;
  bool vercheck = false;
  int64_t upgradedb = 0;
  int64_t deltapublishtimeoute = 10;
  std::string datadir;
  bool version = false;
  bool check_network = false;
  std::string proxy;
  std::string set_proxy = kNoValue;
  std::string recommended_fw_rule = kNoValue;
  std::string use_tracked_vexoos = kNoValue;
  std::string publish_log = kNoValue;
  std::string publish_panic = kNoValue;
  bool mdns = false, ssdp = false;
  std::string cloudenv = "prod";
  std::string cloudproxy;
  std::string name;
  std::string otp;
  std::string track;
  std::vector<std::string> rest;  // arguments after the options
};

struct ParseOutcome {
  enum Kind { Ok, Help, Bad } kind = Ok;
  std::string message;  // for Bad: what was wrong ("flag provided but not defined: -x")
};

// Parses args (without the program name) into flags.
// The options whose values are secrets: a log line that shows the command
// line masks them.
std::vector<std::string> SecretFlagNames();

ParseOutcome ParseFlags(const std::vector<std::string>& args, Flags* flags);

// Every option with its help text, in the layout of the usage text.
std::string Usage(const std::string& program);

}  // namespace nw::app
