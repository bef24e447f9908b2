#pragma once
// The identity of a span as it travels between processes: trace ID, span ID,
// trace flags and the W3C trace state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace nw::tracing {

struct TraceID {
  std::array<uint8_t, 16> Bytes{};
  // Not all zeros.
  bool IsValid() const;
  // 32 lower-case hex digits.
  std::string String() const;
  // Exactly 32 lower-case hex digits (all zeros parses, but is not valid).
  static Result<TraceID> FromHex(std::string_view hex);
  bool operator==(const TraceID&) const = default;
};

struct SpanID {
  std::array<uint8_t, 8> Bytes{};
  bool IsValid() const;
  // 16 lower-case hex digits.
  std::string String() const;
  static Result<SpanID> FromHex(std::string_view hex);
  bool operator==(const SpanID&) const = default;
};

// Trace flags: only the sampled bit has a meaning here.
inline constexpr uint8_t FlagsSampled = 0x01;

// The W3C "tracestate": an ordered list of vendor key=value members (at most
// 32, unique keys, the newest first).
class TraceState {
 public:
  struct Member {
    std::string Key;
    std::string Value;
    bool operator==(const Member&) const = default;
  };

  TraceState() = default;
  // Parses a "tracestate" header value. Empty and white-space-only members
  // are skipped; a bad key or value, a repeated key or more than 32 members
  // make the whole text invalid.
  static Result<TraceState> Parse(std::string_view text);

  // "k1=v1,k2=v2"; empty when there are no members.
  std::string String() const;
  std::optional<std::string> Get(std::string_view key) const;
  // A copy with key=value as the first member (replacing an old member with
  // that key). Fails for a bad key or value or a 33rd member.
  Result<TraceState> Insert(std::string_view key, std::string_view value) const;
  TraceState Delete(std::string_view key) const;
  size_t Len() const { return members_.size(); }
  const std::vector<Member>& Members() const { return members_; }
  bool operator==(const TraceState&) const = default;

  static bool ValidKey(std::string_view key);
  static bool ValidValue(std::string_view value);

 private:
  std::vector<Member> members_;
};

struct SpanContext {
  tracing::TraceID TraceID;
  tracing::SpanID SpanID;
  uint8_t TraceFlags = 0;
  tracing::TraceState TraceState;
  // Extracted from another process.
  bool Remote = false;

  bool IsValid() const { return TraceID.IsValid() && SpanID.IsValid(); }
  bool IsSampled() const { return (TraceFlags & FlagsSampled) != 0; }
  bool operator==(const SpanContext&) const = default;
};

}  // namespace nw::tracing
