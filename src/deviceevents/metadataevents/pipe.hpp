#pragma once
// An in-memory pipe whose Write returns once the reader has taken all of
// it, so that each write reaches the reader as one piece (the tunnel sends
// one encoded RTSP request per body chunk).

#include <memory>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"
#include "util/syncpipe.hpp"

namespace nw::metadataevents {

// A request body that the tunnel can close when its request ends.
class ClosableReader : public httpclient::BodyReader {
 public:
  virtual void Close() = 0;
};

// "io: read/write on closed pipe".
using nw::ErrClosedPipe;

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // Waits until every byte is read; ErrClosedPipe once either end closed.
  Result<void> Write(std::string_view data) { return pipe_.Write(data); }
  // Ends the stream: the reader sees its end after the bytes in flight.
  void CloseWrite() { pipe_.CloseWrite(); }
  // The reading end (one reader).
  std::shared_ptr<ClosableReader> Reader();

 private:
  class ReadEnd;
  friend class ReadEnd;
  SyncPipe pipe_;
};

std::shared_ptr<Pipe> NewPipe();

}  // namespace nw::metadataevents
