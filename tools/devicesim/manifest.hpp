#pragma once
// What a simulated firmware installer reads of an upload: the image's JSON
// line. An image is the line followed by its payload, or a tar archive whose
// member "sim.json" holds the line (as signed images of the newer container
// are), and either may come gzip-compressed. The reader is fed the upload as
// it arrives and keeps only a bounded prefix, a tar header and the
// decompressor's state.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nw::devicesim {

class ManifestReader {
 public:
  ManifestReader();
  ~ManifestReader();
  ManifestReader(const ManifestReader&) = delete;
  ManifestReader& operator=(const ManifestReader&) = delete;

  void Feed(std::string_view data);
  // The JSON line (without its line feed) as far as it is known: the first
  // line of the content, of its decompressed content, or of its member
  // "sim.json". Empty when the content is not readable so.
  std::string Line() const;

 private:
  enum class Outer { kSniff, kPlain, kGzip, kBroken };
  enum class Inner { kPrefix, kLine, kTar, kDone };
  void Content(std::string_view data);  // the (decompressed) content
  void Tar(std::string_view data);

  Outer outer_ = Outer::kSniff;
  std::string magic_;  // the first two bytes while sniffing
  z_stream z_{};
  bool z_init_ = false;
  Inner inner_ = Inner::kPrefix;
  std::string prefix_;  // the content's start, until its kind is known
  std::string line_;
  // tar walk
  std::string header_;
  uint64_t skip_ = 0;      // bytes left of the member being passed over
  bool in_sim_ = false;    // those bytes are sim.json's
};

}  // namespace nw::devicesim
