#include "profiling/zip.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/format.hpp"

namespace nw::profiling {

struct ZipArchive::State {
  zip_source_t* out = nullptr;  // the archive's bytes; kept past zip_close
  zip_t* za = nullptr;
  zip_int64_t current = -1;  // the entry whose header came last
  time_t when = 0;
  bool finished = false;

  ~State() {
    if (za) zip_discard(za);
    if (out) zip_source_free(out);
  }
};

namespace {

// zlib's default level: the archive is built while the service waits to
// restart.
constexpr zip_uint32_t kDeflateLevel = 6;

Error ZipError(zip_t* za) { return Error(za ? zip_strerror(za) : "zip archive not open"); }

// Compression and time are entry changes that a replaced source keeps only
// when set again.
Result<void> Stamp(zip_t* za, zip_int64_t index, time_t when) {
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
      zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), when, 0) < 0)
    return Unexpected(ZipError(za));
  return {};
}

}  // namespace

ZipArchive::ZipArchive() : s_(std::make_unique<State>()) {
  zip_error_t err;
  zip_error_init(&err);
  s_->out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (s_->out) {
    // Held past zip_close, which would otherwise free it.
    zip_source_keep(s_->out);
    s_->za = zip_open_from_source(s_->out, ZIP_TRUNCATE, &err);
  }
  zip_error_fini(&err);
}

ZipArchive::~ZipArchive() = default;

Result<void> ZipArchive::AddHeader(std::string_view name, TimePoint when) {
  if (!s_->za || s_->finished) return Unexpected(ZipError(nullptr));
  if (name.empty() || name.find('\0') != std::string_view::npos) return Unexpected(Error("invalid entry name"));
  zip_source_t* empty = zip_source_buffer(s_->za, nullptr, 0, 0);
  if (!empty) return Unexpected(ZipError(s_->za));
  const std::string n(name);
  zip_int64_t index = zip_file_add(s_->za, n.c_str(), empty, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(empty);
    return Unexpected(ZipError(s_->za));
  }
  s_->current = index;
  s_->when = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  return Stamp(s_->za, index, s_->when);
}

Result<void> ZipArchive::Write(std::string_view data) {
  if (!s_->za || s_->finished) return Unexpected(ZipError(nullptr));
  if (s_->current < 0) return Unexpected(Error("no entry header"));
  // libzip reads the sources when the archive is closed: it gets its own
  // copy, which it frees (an empty one has no buffer: libzip would not free
  // it).
  zip_source_t* src = nullptr;
  if (data.empty()) {
    src = zip_source_buffer(s_->za, nullptr, 0, 0);
  } else {
    void* copy = std::malloc(data.size());
    if (!copy) return Unexpected(Error("out of memory"));
    std::memcpy(copy, data.data(), data.size());
    src = zip_source_buffer(s_->za, copy, data.size(), 1);
    if (!src) std::free(copy);
  }
  if (!src) return Unexpected(ZipError(s_->za));
  if (zip_file_replace(s_->za, static_cast<zip_uint64_t>(s_->current), src, 0) < 0) {
    zip_source_free(src);
    return Unexpected(ZipError(s_->za));
  }
  return Stamp(s_->za, s_->current, s_->when);
}

Result<void> ZipArchive::Add(std::string_view name, std::string_view data, TimePoint when) {
  if (auto r = AddHeader(name, when); !r) return r;
  return Write(data);
}

Result<std::string> ZipArchive::Finish() {
  if (!s_->za || s_->finished) return Unexpected(ZipError(nullptr));
  s_->finished = true;
  if (zip_close(s_->za) < 0) {
    Error e = ZipError(s_->za);
    return Unexpected(std::move(e));
  }
  s_->za = nullptr;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(s_->out, &st) < 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(s_->out) < 0)
    return Unexpected(Error(zip_error_strerror(zip_source_error(s_->out))));
  std::string bytes(st.size, '\0');
  zip_int64_t n = zip_source_read(s_->out, bytes.data(), st.size);
  zip_source_close(s_->out);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
    return Unexpected(Error(zip_error_strerror(zip_source_error(s_->out))));
  return bytes;
}

}  // namespace nw::profiling
