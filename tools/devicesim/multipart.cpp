/*
 * Splits an upload into parts as its bytes arrive, in chunks of any size. Feed appends each chunk
 * to a buffer and runs a state machine over it: preamble, rest of the boundary line, part headers,
 * content, and round again until the closing boundary. Content leaves the buffer through Emit,
 * which updates the newest part's size, kept head, running SHA-256 and, for files, manifest line.
 * A malformed body ends in a failed state that ignores further input.
 */
#include "devicesim/multipart.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "devicesim/text.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

constexpr size_t kMaxHeaderBlock = 16 * 1024;

// The value of a parameter such as name="file" inside a header value.
std::string HeaderParam(std::string_view value, std::string_view param) {
  // Walks the pieces between semicolons. In `form-data; name="file"` the first piece has no '='
  // and is skipped, the second yields `file`. The whole name is compared, so "name" does not match
  // "filename". An absent parameter and an empty one both give "".
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    std::string_view piece = TrimSpace(value.substr(pos, semi == std::string_view::npos ? semi : semi - pos));
    pos = semi == std::string_view::npos ? value.size() : semi + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFold(TrimSpace(piece.substr(0, eq)), param)) continue;
    std::string_view v = TrimSpace(piece.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

}  // namespace

MultipartParser::MultipartParser(std::string boundary, size_t keep)
    : delimiter_("\r\n--" + boundary), keep_(keep) {
  // The first delimiter may open the body without a line end before it.
  buf_ = "\r\n";
}

std::optional<std::string> MultipartParser::BoundaryOf(std::string_view content_type) {
  if (!HasPrefixFold(TrimSpace(content_type), "multipart/")) return std::nullopt;
  std::string b = HeaderParam(content_type, "boundary");
  if (b.empty() || b.size() > 200) return std::nullopt;
  return b;
}

// The first part of that name wins. The pointer goes into parts_, so a later Feed that adds a part
// can invalidate it.
const Part* MultipartParser::Find(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Part* MultipartParser::FilePart() const {
  if (const Part* f = Find("file")) return f;
  const Part* file = nullptr;
  for (const auto& p : parts_) {
    // No break here: a later file replaces an earlier one.
    if (!p.filename.empty()) file = &p;
  }
  return file;
}

// Parts read before the failure stay in parts_; only the unread bytes are dropped.
void MultipartParser::Fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  buf_.clear();
}

namespace {

EVP_MD_CTX* Digest(const std::shared_ptr<void>& d) { return static_cast<EVP_MD_CTX*>(d.get()); }

// The deleter travels with the shared_ptr<void>, so the header can hold the context without naming
// an OpenSSL type.
std::shared_ptr<void> NewDigest() {
  std::shared_ptr<void> d(EVP_MD_CTX_new(), [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); });
  EVP_DigestInit_ex(Digest(d), EVP_sha256(), nullptr);
  return d;
}

std::string FinishDigest(const std::shared_ptr<void>& d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(Digest(d), md, &n);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xA7 becomes "a7", and a SHA-256 gives 64 digits.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

// Needs a part in parts_, which ParseHeaders adds before the state becomes kBody. The data may be
// empty, as for a part without content.
void MultipartParser::Emit(std::string_view data) {
  Part& p = parts_.back();
  p.size += data.size();
  if (digest_) EVP_DigestUpdate(Digest(digest_), data.data(), data.size());
  // The size test keeps the subtraction from wrapping. With keep_ 10 and 7 bytes held, a chunk of
  // 5 adds 3.
  if (p.head.size() < keep_) p.head.append(data.substr(0, std::min(data.size(), keep_ - p.head.size())));
  if (manifest_) {
    manifest_->Feed(data);
    p.manifest = manifest_->Line();
  }
}

bool MultipartParser::ParseHeaders(std::string_view block) {
  Part p;
  for (const auto& line : Split(block, "\r\n")) {
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string_view name = TrimSpace(std::string_view(line).substr(0, colon));
    std::string_view value = TrimSpace(std::string_view(line).substr(colon + 1));
    if (EqualFold(name, "Content-Disposition")) {
      p.name = HeaderParam(value, "name");
      p.filename = HeaderParam(value, "filename");
    } else if (EqualFold(name, "Content-Type")) {
      p.content_type = std::string(value);
    }
  }
  // The part is moved away here, so the file name is tested on parts_.back() below. Only parts
  // with a file name get a manifest reader; reset() drops the previous part's.
  parts_.push_back(std::move(p));
  digest_ = NewDigest();
  manifest_.reset();
  if (!parts_.back().filename.empty()) manifest_ = std::make_unique<ManifestReader>();
  return true;
}

void MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kFailed || state_ == State::kDone) return;
  buf_.append(data);
  // A `break` leaves the switch and goes on with the next state on the bytes left over; a `return`
  // waits for more input.
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          if (buf_.size() > kMaxHeaderBlock) return Fail("no opening boundary");
          return;
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from a line end. Whatever follows the
        // closing boundary is discarded.
        if (buf_.size() < 2) return;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;
          buf_.clear();
          return;
        }
        size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (buf_.size() > 256) return Fail("malformed boundary line");
          return;
        }
        // Only transport padding may follow a boundary on its line.
        if (!TrimSpace(std::string_view(buf_).substr(0, eol)).empty()) return Fail("malformed boundary line");
        buf_.erase(0, eol + 2);
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        size_t end = buf_.find("\r\n\r\n");
        if (buf_.compare(0, 2, "\r\n") == 0) end = 0;  // a part without headers
        if (end == std::string::npos) {
          if (buf_.size() > kMaxHeaderBlock) return Fail("part headers too large");
          return;
        }
        if (!ParseHeaders(std::string_view(buf_).substr(0, end))) return Fail("malformed part header");
        // Without headers only one CR LF is removed, since the next one may already begin the
        // delimiter of an empty part.
        buf_.erase(0, end == 0 ? 2 : end + 4);
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter split across reads.
          if (buf_.size() > delimiter_.size()) {
            // With boundary "abc" the delimiter has 7 bytes, so of 100 buffered bytes 93 go out
            // and 7 wait.
            size_t n = buf_.size() - delimiter_.size();
            Emit(std::string_view(buf_).substr(0, n));
            buf_.erase(0, n);
          }
          return;
        }
        Emit(std::string_view(buf_).substr(0, at));
        // The hash is finished only after the last content went through Emit; a part cut off
        // before its delimiter keeps an empty sha256.
        if (digest_) parts_.back().sha256 = FinishDigest(digest_);
        digest_.reset();
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
      case State::kFailed:
        return;
    }
  }
}

}  // namespace nw::devicesim
