#pragma once
// Streamed bodies and raw duplex connections.
//
// A body is read piece by piece: Read blocks until at least one byte is
// there (or the end, or a failure) and returns how many it placed in the
// buffer; 0 means the end. Server request bodies have the shape of the
// outbound client's bodies, so a proxy passes one on as the other.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"
#include "util/error.hpp"

namespace nw::http {

// "http: request body too large": a body limit was passed.
extern const Error ErrBodyTooLarge;
// "unexpected EOF": the peer ended the connection inside a body.
extern const Error ErrUnexpectedEOF;
// "http: body closed": Read after the stream was closed.
extern const Error ErrBodyClosed;

// The body type of the outbound client: Read fills up to n bytes, 0 at the
// end.
using BodyReader = httpclient::BodyReader;

// Reads the whole body, failing with ErrBodyTooLarge once more than `limit`
// bytes come.
Result<std::string> ReadAll(BodyReader& r, size_t limit = SIZE_MAX);

// A raw two-way byte stream: what a connection becomes after a protocol
// upgrade (websocket relay, tunnels). Read and Write may run on two threads
// at once; Close unblocks both.
class DuplexStream {
 public:
  virtual ~DuplexStream() = default;
  // Reads up to `n` bytes; 0 when the peer has ended its side.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<void> Write(std::string_view data) = 0;
  // Ends our sending side (the peer reads the end), keeps reading open.
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
};

}  // namespace nw::http
