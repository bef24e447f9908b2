#pragma once
// An in-memory pipe whose Write returns once the reader has taken all of
// it, so that each write reaches the reader as one piece (the tunnel sends
// one encoded RTSP request per body chunk).

#include <memory>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"
#include "util/sync.hpp"

namespace nw::metadataevents {

// A request body that the tunnel can close when its request ends.
class ClosableReader : public httpclient::BodyReader {
 public:
  virtual void Close() = 0;
};

// "io: read/write on closed pipe".
extern const Error ErrClosedPipe;

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // Waits until every byte is read; ErrClosedPipe once either end closed.
  Result<void> Write(std::string_view data) NW_EXCLUDES(mu_);
  // Ends the stream: the reader sees its end after the bytes in flight.
  void CloseWrite() NW_EXCLUDES(mu_);
  // The reading end (one reader).
  std::shared_ptr<ClosableReader> Reader();

 private:
  class ReadEnd;
  friend class ReadEnd;
  Result<size_t> Read(char* buf, size_t n) NW_EXCLUDES(mu_);
  void CloseRead() NW_EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::string_view pending_ NW_GUARDED_BY(mu_);
  uint64_t writes_ NW_GUARDED_BY(mu_) = 0;
  bool writerClosed_ NW_GUARDED_BY(mu_) = false;
  bool readerClosed_ NW_GUARDED_BY(mu_) = false;
  Mutex writeMu_;  // one write at a time
};

std::shared_ptr<Pipe> NewPipe();

}  // namespace nw::metadataevents
