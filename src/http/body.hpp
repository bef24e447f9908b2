#pragma once
// Streamed bodies and raw duplex connections.
//
// A BodyReader delivers a body piece by piece: Read blocks until at least one
// byte is there (or the end, or a failure) and returns how many it placed in
// the buffer; 0 means the end of the body. Request bodies of the server,
// request bodies handed to a round tripper and response bodies coming back
// from one all have this shape.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::http {

// "http: request body too large": a body limit was passed.
extern const Error ErrBodyTooLarge;
// "unexpected EOF": the peer ended the connection inside a body.
extern const Error ErrUnexpectedEOF;
// "http: body closed": Read after Close.
extern const Error ErrBodyClosed;

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Gives up the rest of the body; later reads fail with ErrBodyClosed.
  virtual void Close() {}
};

// Reads the whole body, failing once more than `limit` bytes come.
Result<std::string> ReadAll(BodyReader& r, size_t limit = SIZE_MAX);

// A body held in memory.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string s) : data_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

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
