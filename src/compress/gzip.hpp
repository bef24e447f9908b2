#pragma once
// gzip streams of whole payloads in memory (default compression level),
// for request bodies that senders compress before they go out.
//
//   auto gz = compress::GzipCompress(json);   // "Content-Encoding: gzip"

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::compress {

// The gzip stream of `data` at the default level, through a pool of
// reusable compressors (any thread).
Result<std::string> GzipCompress(std::string_view data);

}  // namespace nw::compress
