#pragma once
// gzip streams of whole payloads in memory (default compression level),
// for request bodies that senders compress before they go out.
//
//   auto gz = compress::GzipCompress(json);   // "Content-Encoding: gzip"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::compress {

// The gzip stream of `data` at the default level, through a pool of
// reusable compressors (any thread).
Result<std::string> GzipCompress(std::string_view data);

// "gzip: output exceeds the limit": GunzipStream stopped at its bound.
extern const Error ErrGunzipLimit;

// Decompresses a gzip stream from `read` (bytes put into the buffer, 0 at the
// end) into `write`, through fixed buffers, never holding the whole. Members
// that follow one another are read as one stream, as gzip -d does. Fails on
// a malformed or truncated stream, and with ErrGunzipLimit once more than
// `maxOut` bytes would come out. Returns the bytes written.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
using WriteFunc = std::function<Result<void>(std::string_view data)>;
Result<uint64_t> GunzipStream(const ReadFunc& read, const WriteFunc& write, uint64_t maxOut);

}  // namespace nw::compress
