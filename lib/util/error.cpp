/*
 * Errors are handles to a shared node, so a copy keeps the identity of its original and sees the
 * same causes. A default-made error has no node and reads as empty text without causes.
 */
#include "util/error.hpp"

namespace nw {

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error> none;
  return none;
}
}  // namespace

Error::Error() = default;

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  Error e(std::move(message));
  e.node_->causes = std::move(causes);
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].Message();
  }
  return Wrapping(std::move(text), std::move(errors));
}

const std::string& Error::Message() const { return node_ ? node_->message : EmptyText(); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }

// Compares node addresses, so two errors made from the same text differ. An error without a node
// matches nothing, not even another such error.
bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return false;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

// Looks at the error itself before its causes. The pointer belongs to the node and is valid only
// while some error still holds it.
const void* Error::FindPayload(const std::type_info& t) const {
  if (!node_) return nullptr;
  if (node_->payload_type && *node_->payload_type == t) return node_->payload.get();
  for (const auto& c : node_->causes)
    if (const void* p = c.FindPayload(t)) return p;
  return nullptr;
}

}  // namespace nw
