#include "metadataevents/pipe.hpp"

#include <algorithm>

namespace nw::metadataevents {

const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

class Pipe::ReadEnd : public ClosableReader {
 public:
  explicit ReadEnd(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~ReadEnd() override { p_->CloseRead(); }
  Result<size_t> Read(char* buf, size_t n) override { return p_->Read(buf, n); }
  void Close() override { p_->CloseRead(); }

 private:
  std::shared_ptr<Pipe> p_;
};

std::shared_ptr<Pipe> NewPipe() { return std::make_shared<Pipe>(); }

std::shared_ptr<ClosableReader> Pipe::Reader() {
  return std::make_shared<ReadEnd>(shared_from_this());
}

Result<void> Pipe::Write(std::string_view data) {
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

void Pipe::CloseWrite() {
  MutexLock l(mu_);
  writerClosed_ = true;
  cv_.NotifyAll();
}

Result<size_t> Pipe::Read(char* buf, size_t n) {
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

void Pipe::CloseRead() {
  MutexLock l(mu_);
  readerClosed_ = true;
  cv_.NotifyAll();
}

}  // namespace nw::metadataevents
