#pragma once
// An in-memory pipe whose Write returns only once the reader has taken every
// byte of it: the writer is held back by the reader's pace, and nothing is
// buffered beyond the one write in flight.
//
//   auto p = std::make_shared<nw::SyncPipe>();
//   // writer thread:  p->Write(message);        // waits for the reader
//   // reader thread:  auto n = p->Read(buf, sizeof buf);   // 0 = end
//   p->CloseRead(); p->CloseWrite();

#include <cstddef>
#include <string_view>

#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw {

// "io: read/write on closed pipe".
extern const Error ErrClosedPipe;

class SyncPipe {
 public:
  // Waits until every byte is read; ErrClosedPipe once either end is
  // closed, or when the read end closes while it waits. Writes of several
  // threads go one at a time.
  Result<void> Write(std::string_view data) NW_EXCLUDES(mu_, writeMu_);
  // Up to `n` bytes of the write in flight, waiting for one; 0 once the
  // write end is closed; ErrClosedPipe once the read end is.
  Result<size_t> Read(char* buf, size_t n) NW_EXCLUDES(mu_);
  // Ends reading: pending and later reads and writes fail.
  void CloseRead() NW_EXCLUDES(mu_);
  // Ends writing: the reader sees the end after the write in flight; later
  // writes fail.
  void CloseWrite() NW_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::string_view pending_ NW_GUARDED_BY(mu_);
  bool writerClosed_ NW_GUARDED_BY(mu_) = false;
  bool readerClosed_ NW_GUARDED_BY(mu_) = false;
  Mutex writeMu_;  // one write at a time
};

}  // namespace nw
