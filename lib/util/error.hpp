#pragma once
// Errors are values. An nw::Error carries its full message text, the causes it
// wraps (none, one, two, or a joined list), an optional typed payload (so a
// device error keeps its fields one level down) and an identity: a sentinel
// is an error made once and compared by identity anywhere in a cause chain.

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace nw {

class Error {
 public:
  // An error with an empty text. Only exists so that containers and the void
  // result work; real errors always come from the constructors below.
  Error();
  explicit Error(std::string message);

  // A new sentinel: an error whose identity is what callers test with Is.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error with the given text that wraps causes (used by Errorf's %w).
  static Error Wrapping(std::string message, std::vector<Error> causes);

  // Joins several errors into one; its text is one failure per line. Returns
  // an empty optional-like null error when the list is empty (test with
  // IsNull).
  static Error Join(std::vector<Error> errors);

  // An error that carries a typed value, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e = Wrapping(std::move(message), std::move(causes));
    e.node_->payload = std::make_shared<T>(std::move(payload));
    e.node_->payload_type = &typeid(T);
    return e;
  }

  const std::string& Message() const;
  // Go-like name used by formatting and by callers that want the text.
  const std::string& what() const { return Message(); }
  const std::vector<Error>& Causes() const;

  // True when this error or any error in its cause tree is `target` (same
  // identity, not just the same text).
  bool Is(const Error& target) const;

  // The first payload of type T in this error's tree (depth first), or null.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(typeid(T)));
  }

  bool SameIdentity(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  const void* FindPayload(const std::type_info& t) const;
  std::shared_ptr<Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an error. [[nodiscard]]: a result that is dropped unread is a
// failure nobody hears of; a call whose failure may be ignored says so with
// (void) and a comment on why.
template <class T>
class [[nodiscard]] Result : public expected<T, Error> {
  using Base = expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline unexpected<Error> Unexpected(Error e) { return unexpected<Error>(std::move(e)); }

// A raise from a Must... operation: the error travels inside the exception.
class MustError : public std::exception {
 public:
  explicit MustError(Error e) : err_(std::move(e)) {}
  const char* what() const noexcept override { return err_.Message().c_str(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// Unwraps a result or raises MustError.
template <class T>
T Must(Result<T> r) {
  if (!r) throw MustError(std::move(r).error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace nw
