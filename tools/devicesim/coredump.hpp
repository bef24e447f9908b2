#pragma once
// Core dumps of a simulated device: the long poll on
// "vexo-cgi/debug/debug.tgz?listen" is held until a dump is injected through
// the control endpoint, then answered with a real gzip-compressed tar file
// made as it streams (one member of the asked size), never held whole.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nw::devicesim {

struct InjectedDump {
  std::string filename;
  uint64_t size = 0;  // bytes of the one file inside the archive
};

struct SentDump {
  std::string filename;
  uint64_t bytes = 0;  // of the compressed archive that went out
  std::string sha256;  // of those bytes, hex
  bool complete = false;
};

// Under the device's lock.
struct CoreDumpState {
  std::deque<InjectedDump> pending;
  std::vector<SentDump> sent;
  int open = 0;              // polls held now
  uint64_t polls = 0;        // polls received
  int64_t answer504_ms = -1;  // >= 0: a held poll is answered 504 after this long

  nlohmann::ordered_json JSON() const;
};

// The archive of one dump, piece by piece: tar header, the file's bytes
// (pseudo-random, so that the archive is about as large as the dump),
// padding and the end blocks, all gzip-compressed.
class TarGzStream {
 public:
  TarGzStream(std::string member, uint64_t size);
  ~TarGzStream();
  TarGzStream(const TarGzStream&) = delete;
  TarGzStream& operator=(const TarGzStream&) = delete;
  // The next compressed piece; empty at the end.
  std::string Next();
  uint64_t Bytes() const { return out_bytes_; }
  std::string Sha256Hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t out_bytes_ = 0;
};

}  // namespace nw::devicesim
