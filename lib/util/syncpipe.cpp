#include "util/syncpipe.hpp"

#include <algorithm>

namespace nw {

const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

Result<void> SyncPipe::Write(std::string_view data) {
  MutexLock serial(writeMu_);
  MutexLock l(mu_);
  if (writerClosed_ || readerClosed_) return Unexpected(ErrClosedPipe);
  if (data.empty()) return {};
  pending_ = data;
  cv_.NotifyAll();
  cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return pending_.empty() || readerClosed_; });
  bool all = pending_.empty();
  pending_ = {};
  if (!all) return Unexpected(ErrClosedPipe);
  return {};
}

Result<size_t> SyncPipe::Read(char* buf, size_t n) {
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return !pending_.empty() || writerClosed_ || readerClosed_; });
  if (readerClosed_) return Unexpected(ErrClosedPipe);
  if (pending_.empty()) return size_t{0};
  size_t k = std::min(n, pending_.size());
  std::copy_n(pending_.data(), k, buf);
  pending_.remove_prefix(k);
  if (pending_.empty()) cv_.NotifyAll();
  return k;
}

void SyncPipe::CloseRead() {
  MutexLock l(mu_);
  readerClosed_ = true;
  cv_.NotifyAll();
}

void SyncPipe::CloseWrite() {
  MutexLock l(mu_);
  writerClosed_ = true;
  cv_.NotifyAll();
}

}  // namespace nw
