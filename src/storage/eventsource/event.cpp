#include "storage/eventsource/event.hpp"

#include <openssl/rand.h>

#include "record/diff.hpp"

namespace nw::eventsource {

std::string_view EnumName(eventOperation op) {
  switch (op) {
    case eventOperation::Created: return "created";
    case eventOperation::Updated: return "updated";
    case eventOperation::Deleted: return "deleted";
  }
  return "unknown";
}

std::array<uint8_t, 16> NewUUID() {
  std::array<uint8_t, 16> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) Raise("could not make an event ID: no random bytes");
  id[6] = (id[6] & 0x0f) | 0x40;
  id[8] = (id[8] & 0x3f) | 0x80;
  return id;
}

std::string Event::IDString() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < ID.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[ID[i] >> 4];
    out += hex[ID[i] & 15];
  }
  return out;
}

std::string Event::PrettyDiff() const {
  const record::TypeDesc* t = Before ? Before.Type() : After.Type();
  if (!t || !Before || !After || Before.Type() != After.Type()) return "";
  return record::PrettyDiff(record::Diff(*t, Before.Get(), After.Get()));
}

}  // namespace nw::eventsource

namespace nw::fmtx {

void Printer<nw::eventsource::Event>::Print(std::string& out, const Spec& spec, const nw::eventsource::Event& e) {
  auto text = [](const nw::eventsource::RecordRef& r) {
    return r ? nw::record::ValueText(*r.Type(), r.Get()) : std::string("<nil>");
  };
  RecordWriter w(out, spec);
  w.Field("ID", e.IDString());
  w.Field("EntityTypeName", e.EntityTypeName);
  w.Field("Timestamp", e.Timestamp);
  w.Field("EventOperation", e.EventOperation);
  w.Field("Before", text(e.Before));
  w.Field("After", text(e.After));
}

}  // namespace nw::fmtx
