#pragma once
// W3C baggage: name/value pairs, each with optional properties, that travel
// with a request across processes in the "baggage" header.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::tracing {

class Baggage {
 public:
  struct Property {
    std::string Key;
    std::optional<std::string> Value;
    bool operator==(const Property&) const = default;
  };
  struct Member {
    std::string Key;
    std::string Value;  // decoded
    std::vector<Property> Properties;
    bool operator==(const Member&) const = default;
  };

  // Limits of one header: at most 180 members, 4096 bytes per member and
  // 8192 bytes in all.
  static constexpr size_t kMaxMembers = 180;
  static constexpr size_t kMaxBytesPerMember = 4096;
  static constexpr size_t kMaxBytes = 8192;

  Baggage() = default;
  // Parses a "baggage" header value. Keys are tokens, values are
  // percent-decoded; a malformed member or a header over the limits makes
  // the whole text invalid. A repeated key keeps its first place and its last
  // value.
  static Result<Baggage> Parse(std::string_view text);

  // The header text, values percent-encoded. Members that would break the
  // limits are left out.
  std::string String() const;

  std::optional<Member> Get(std::string_view key) const;
  // A copy with the member set (replacing one with the same key). Fails for
  // a key that is not a token or a bad property.
  Result<Baggage> SetMember(Member m) const;
  Baggage DeleteMember(std::string_view key) const;
  const std::vector<Member>& Members() const { return members_; }
  size_t Len() const { return members_.size(); }
  bool operator==(const Baggage&) const = default;

  static bool ValidKey(std::string_view key);

 private:
  std::vector<Member> members_;
};

}  // namespace nw::tracing
