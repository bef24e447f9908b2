#pragma once
// One change of one stored record, as observers receive it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "record/fields.hpp"
#include "util/timeutil.hpp"

namespace nw::eventsource {

enum class eventOperation : int { Created = 0, Updated = 1, Deleted = 2 };
std::string_view EnumName(eventOperation op);  // "created", "updated", "deleted"

// A stored record of some registered type, shared and never changed.
class RecordRef {
 public:
  RecordRef() = default;
  RecordRef(const record::TypeDesc* t, std::shared_ptr<const void> p) : type_(t), p_(std::move(p)) {}
  template <record::Record R>
  static RecordRef Of(R value) {
    return RecordRef(&record::Describe<R>(), std::make_shared<const R>(std::move(value)));
  }

  // The record when it is of type R, else null.
  template <record::Record R>
  const R* As() const {
    return type_ == &record::Describe<R>() ? static_cast<const R*>(p_.get()) : nullptr;
  }
  const record::TypeDesc* Type() const { return type_; }
  const void* Get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  const record::TypeDesc* type_ = nullptr;
  std::shared_ptr<const void> p_;
};

struct Event {
  std::array<uint8_t, 16> ID{};  // random (version 4) UUID
  std::string EntityTypeName;
  TimePoint Timestamp;  // when the write was prepared, not the commit
  eventOperation EventOperation = eventOperation::Created;
  // Created: a zero record, then the record as written. Updated: the stored
  // record before, then as written. Deleted: the stored record, then a zero
  // record. Personal fields travel in them; text forms mask them.
  RecordRef Before;
  RecordRef After;

  template <record::Record R>
  const R* BeforeAs() const {
    return Before.As<R>();
  }
  template <record::Record R>
  const R* AfterAs() const {
    return After.As<R>();
  }

  std::string IDString() const;  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
  // One line per changed field path from Before to After; secret and
  // personal values masked.
  std::string PrettyDiff() const;
};

// A new random version 4 UUID; raises when the random source fails.
std::array<uint8_t, 16> NewUUID();

}  // namespace nw::eventsource

namespace nw::fmtx {
// {ID EntityTypeName Timestamp EventOperation Before After}, with personal
// and secret fields of the records masked.
template <>
struct Printer<nw::eventsource::Event> {
  static void Print(std::string& out, const Spec& spec, const nw::eventsource::Event& e);
};
}  // namespace nw::fmtx
