#include "deviceapi/quira/multipart.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

#include "util/format.hpp"

namespace nw::quira {

std::string RandomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The boundary needs to be unlikely in the content, not secret.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string QuoteHeaderParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartBody::AppendText(std::string s) {
  if (!segments_.empty() && !segments_.back().stream) {
    segments_.back().text += s;
  } else {
    Segment seg;
    seg.text = std::move(s);
    segments_.push_back(std::move(seg));
  }
}

void MultipartBody::BeginPart(const Headers& headers) {
  std::string head = anyPart_ ? "\r\n--" + boundary_ + "\r\n" : "--" + boundary_ + "\r\n";
  anyPart_ = true;
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  AppendText(std::move(head));
}

void MultipartBody::AddPart(const Headers& headers, std::string content) {
  BeginPart(headers);
  AppendText(std::move(content));
}

void MultipartBody::AddStreamPart(const Headers& headers, std::shared_ptr<httpclient::BodyReader> stream, int64_t size,
                                  StreamSize mode) {
  BeginPart(headers);
  Segment seg;
  seg.stream = std::move(stream);
  seg.size = size;
  seg.mode = mode;
  segments_.push_back(std::move(seg));
}

void MultipartBody::Close() { AppendText("\r\n--" + boundary_ + "--\r\n"); }

int64_t MultipartBody::ContentLength() const {
  int64_t n = 0;
  for (const auto& seg : segments_) {
    if (seg.stream) {
      if (seg.mode != StreamSize::Exact) return -1;
      n += seg.size;
    } else {
      n += static_cast<int64_t>(seg.text.size());
    }
  }
  return n;
}

std::optional<nw::Error> MultipartBody::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

Result<size_t> MultipartBody::ReadStream(Segment& seg, char* buf, size_t n) {
  if (seg.mode == StreamSize::Exact) {
    int64_t left = seg.size - copied_;
    if (left <= 0) {
      // The stream must end where its size says.
      char extra;
      auto more = seg.stream->Read(&extra, 1);
      if (!more) return Err("failed to read the upload stream: %w", more.error());
      if (*more > 0) return Err("the upload stream is longer than its size of %d bytes", seg.size);
      return size_t{0};
    }
    n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
  }
  auto got = seg.stream->Read(buf, n);
  if (!got) return Err("failed to read the upload stream: %w", got.error());
  if (*got == 0 && copied_ < seg.size) return Err("the upload stream ended after %d of %d bytes", copied_, seg.size);
  copied_ += static_cast<int64_t>(*got);
  return *got;
}

Result<size_t> MultipartBody::Read(char* buf, size_t n) {
  if (auto f = Failure()) return Unexpected(*f);
  while (current_ < segments_.size() && n > 0) {
    Segment& seg = segments_[current_];
    if (!seg.stream) {
      size_t k = std::min(n, seg.text.size() - offset_);
      if (k == 0) {
        ++current_;
        offset_ = 0;
        continue;
      }
      std::memcpy(buf, seg.text.data() + offset_, k);
      offset_ += k;
      return k;
    }
    auto got = ReadStream(seg, buf, n);
    if (!got) {
      std::lock_guard lock(mu_);
      failure_ = got.error();
      return Unexpected(got.error());
    }
    if (*got > 0) return *got;
    ++current_;
    copied_ = 0;
  }
  return size_t{0};
}

}  // namespace nw::quira
