/*
 * Implements the pipe's reading end, which shares ownership of the Pipe and closes the read side
 * on Close or destruction; shared_from_this needs the Pipe to be held by a shared_ptr, as NewPipe
 * makes it.
 */
#include "deviceevents/metadataevents/pipe.hpp"

namespace nw::metadataevents {

class Pipe::ReadEnd : public ClosableReader {
 public:
  explicit ReadEnd(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~ReadEnd() override { p_->pipe_.CloseRead(); }
  Result<size_t> Read(char* buf, size_t n) override { return p_->pipe_.Read(buf, n); }
  void Close() override { p_->pipe_.CloseRead(); }

 private:
  std::shared_ptr<Pipe> p_;
};

std::shared_ptr<Pipe> NewPipe() { return std::make_shared<Pipe>(); }

std::shared_ptr<ClosableReader> Pipe::Reader() {
  return std::make_shared<ReadEnd>(shared_from_this());
}

}  // namespace nw::metadataevents
