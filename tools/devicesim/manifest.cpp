/*
 * Extracts the JSON line from an upload that arrives in chunks of whatever size. Feed looks at two
 * bytes to tell gzip from plain data, Content gathers 512 bytes to tell a tar archive from a bare
 * line, and Tar walks the archive up to sim.json. Progress is kept in members between calls, so a
 * chunk may end in the middle of a header or a line. Once the inner state is kDone, further input
 * is dropped.
 */
#include "devicesim/manifest.hpp"

#include <algorithm>

namespace nw::devicesim {

namespace {

constexpr size_t kMaxLine = 4096;
constexpr size_t kBlock = 512;

// Reads a tar number field: leading spaces are skipped and the first other non-octal character
// ends it, so "00000001274" followed by a NUL gives 700. The early return keeps v from
// overflowing, and the rounding in Tar with it.
uint64_t Octal(std::string_view f) {
  uint64_t v = 0;
  for (char c : f) {
    if (c == ' ' && v == 0) continue;
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 40)) return v;  // far beyond any upload
  }
  return v;
}

// A field that fills its whole width has no NUL; find then returns npos and all of it is kept.
std::string Field(std::string_view h, size_t at, size_t len) {
  std::string_view f = h.substr(at, len);
  return std::string(f.substr(0, f.find('\0')));
}

}  // namespace

ManifestReader::ManifestReader() = default;

ManifestReader::~ManifestReader() {
  // z_ may be released only if inflateInit2 succeeded.
  if (z_init_) inflateEnd(&z_);
}

void ManifestReader::Feed(std::string_view data) {
  while (!data.empty() && inner_ != Inner::kDone) {
    switch (outer_) {
      case Outer::kSniff: {
        size_t take = std::min(data.size(), 2 - magic_.size());
        magic_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (magic_.size() < 2) return;
        // 15 is zlib's largest window, and the added 32 makes it recognise the header by itself.
        if (magic_ == "\x1f\x8b" && inflateInit2(&z_, 15 + 32) == Z_OK) {
          z_init_ = true;
          outer_ = Outer::kGzip;
          std::string m = std::move(magic_);
          // The two sniffed bytes belong to the gzip header, so they go through the decompressor
          // before the rest of data, which the loop feeds next.
          Feed(m);
        } else {
          outer_ = Outer::kPlain;
          Content(magic_);
        }
        magic_.clear();
        break;
      }
      case Outer::kPlain:
        Content(data);
        return;
      case Outer::kGzip: {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(data.size());
        char out[16384];
        // Until the input is used up and no output is pending.
        do {
          z_.next_out = reinterpret_cast<Bytef*>(out);
          z_.avail_out = sizeof out;
          int rc = inflate(&z_, Z_NO_FLUSH);
          // Output is passed on before rc is examined, so what was decompressed ahead of an error
          // still counts.
          Content(std::string_view(out, sizeof out - z_.avail_out));
          if (rc == Z_BUF_ERROR) break;  // nothing more to do with this input
          if (rc == Z_STREAM_END) {
            // A gzip file may consist of several members in a row; the reset lets the next one
            // continue with the input that is left.
            if (inflateReset(&z_) != Z_OK) outer_ = Outer::kBroken;
          } else if (rc != Z_OK) {
            outer_ = Outer::kBroken;
          }
        } while (outer_ == Outer::kGzip && (z_.avail_in > 0 || z_.avail_out == 0) && inner_ != Inner::kDone);
        return;
      }
      case Outer::kBroken:
        return;
    }
  }
}

void ManifestReader::Content(std::string_view data) {
  if (inner_ == Inner::kPrefix) {
    size_t take = std::min(data.size(), kBlock - prefix_.size());
    prefix_.append(data.substr(0, take));
    data.remove_prefix(take);
    // Content shorter than one block stays in this state, and Line reads it from prefix_.
    if (prefix_.size() < kBlock) return;
    // A tar header carries "ustar" at offset 257.
    if (prefix_.compare(257, 5, "ustar") == 0) {
      inner_ = Inner::kTar;
      std::string p = std::move(prefix_);
      prefix_.clear();
      // The prefix is exactly one header block; the data left over follows through the call below.
      Tar(p);
    } else {
      inner_ = Inner::kLine;
      line_ = std::move(prefix_);
      prefix_.clear();
      if (line_.find('\n') != std::string::npos) inner_ = Inner::kDone;
    }
  }
  if (inner_ == Inner::kTar) {
    Tar(data);
  } else if (inner_ == Inner::kLine) {
    // The inner min keeps the subtraction from wrapping. With 4000 bytes held and 1000 arriving,
    // 96 are taken and the limit ends the reading.
    size_t take = std::min(data.size(), kMaxLine - std::min(line_.size(), kMaxLine));
    line_.append(data.substr(0, take));
    if (line_.find('\n') != std::string::npos || line_.size() >= kMaxLine) inner_ = Inner::kDone;
  }
}

void ManifestReader::Tar(std::string_view data) {
  while (!data.empty() && inner_ == Inner::kTar) {
    // skip_ bytes belong to the current member's body; at 0 the next bytes are a header.
    if (skip_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, data.size()));
      if (in_sim_) {
        line_.append(data.substr(0, std::min(take, kMaxLine - std::min(line_.size(), kMaxLine))));
        if (line_.find('\n') != std::string::npos || line_.size() >= kMaxLine) {
          inner_ = Inner::kDone;
          return;
        }
      }
      skip_ -= take;
      data.remove_prefix(take);
      // The member ended without a line feed, so its whole content is the line.
      if (skip_ == 0 && in_sim_) {
        inner_ = Inner::kDone;
        return;
      }
      continue;
    }
    size_t take = std::min(data.size(), kBlock - header_.size());
    header_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (header_.size() < kBlock) return;
    std::string h = std::move(header_);
    header_.clear();
    if (h.find_first_not_of('\0') == std::string::npos) {  // the end blocks
      inner_ = Inner::kDone;
      return;
    }
    std::string name = Field(h, 0, 100);
    std::string prefix = Field(h, 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    // Archives made from "." name the member "./sim.json".
    if (name.rfind("./", 0) == 0) name = name.substr(2);
    uint64_t size = Octal(std::string_view(h).substr(124, 12));
    char type = h[156];
    // Both type values mark a regular file, NUL being the older form.
    in_sim_ = name == "sim.json" && (type == '0' || type == '\0');
    // Bodies are padded to whole blocks: a size of 700 skips 1024 bytes.
    skip_ = (size + kBlock - 1) / kBlock * kBlock;
    if (in_sim_) {
      // Only the member's own bytes; its padding is never reached.
      skip_ = size;
      if (size == 0) inner_ = Inner::kDone;
    }
  }
}

std::string ManifestReader::Line() const {
  // While the kind is undecided the text is still in prefix_. In an archive line_ stays empty
  // until sim.json is reached.
  const std::string& s = inner_ == Inner::kPrefix ? prefix_ : line_;
  return s.substr(0, s.find('\n'));
}

}  // namespace nw::devicesim
