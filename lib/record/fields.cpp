/*
 * Compares, tests, clears, looks up and prints values known only by their TypeDesc. Apart from
 * Lookup, which follows field names, these operations switch on the kind and reach the data
 * through a cast or the type's function pointers, recursing where they need to go deeper. The
 * record tables they walk are filled by BuildRecord in the header, which ends by calling
 * FinishRecordDesc here to sort and index the fields.
 */
#include "record/fields.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace nw::record {

namespace {

const Error ErrObjectFieldNotFound = Error::Sentinel("object field not found");

std::vector<size_t> SortedBy(const std::vector<FieldDesc>& fields, std::string FieldDesc::*key);
void AppendValue(std::string& out, const TypeDesc& t, const void* v, bool mask);

}  // namespace

// The header depends on the length, and longer lengths go most significant byte first: Name
// becomes a4 and its four bytes, while a key of 300 bytes starts with da 01 2c.
std::string EncodedKey(std::string_view s) {
  std::string out;
  size_t n = s.size();
  if (n < 32) {
    out += static_cast<char>(0xa0 | n);
  } else if (n < 256) {
    out += '\xd9';
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += '\xda';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += '\xdb';
    for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>(n >> sh);
  }
  out += s;
  return out;
}

namespace {

// Sorts positions, not the fields, which keep their declared order. The encoded key starts with
// its length, so shorter keys come before longer ones: Zip (a3) before Name (a4).
std::vector<size_t> SortedBy(const std::vector<FieldDesc>& fields, std::string FieldDesc::*key) {
  std::vector<size_t> idx(fields.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return EncodedKey(fields[a].*key) < EncodedKey(fields[b].*key);
  });
  return idx;
}

// Appends to out, so nested values build one string. The mask flag is passed down unchanged and
// acts only at record fields, where the marks are; a bare text value prints in full.
void AppendValue(std::string& out, const TypeDesc& t, const void* v, bool mask) {
  switch (t.kind) {
    case Kind::Bool: out += *static_cast<const bool*>(v) ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(t.getInt(v)); return;
    case Kind::Uint: out += std::to_string(t.getUint(v)); return;
    case Kind::Float: out += Sprintf("%v", t.getFloat(v)); return;
    case Kind::Text: out += *static_cast<const std::string*>(v); return;
    case Kind::Bytes: out += Sprintf("%v", *static_cast<const std::vector<uint8_t>*>(v)); return;
    case Kind::Time: out += Sprintf("%v", *static_cast<const TimePoint*>(v)); return;
    case Kind::Json: out += static_cast<const nlohmann::json*>(v)->dump(); return;
    case Kind::Optional:
      if (!t.has(v))
        out += "<nil>";
      else
        AppendValue(out, *t.elem, t.deref(v), mask);
      return;
    case Kind::List: {
      out += '[';
      size_t n = t.size(v);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        AppendValue(out, *t.elem, t.at(v, i), mask);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : t.entries(v)) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, *t.elem, e, mask);
      }
      out += ']';
      return;
    }
    case Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& f : t.record->fields) {
        if (!first) out += ' ';
        first = false;
        out += f.name;
        out += ':';
        // An empty masked field prints as nil, which tells an unset secret from a set one; a
        // masked 0 or false counts as unset too.
        if (mask && f.Masked())
          out += IsEmpty(*f.type, f.In(v)) ? "<nil>" : std::string(fmtx::kMask);
        else
          AppendValue(out, *f.type, f.In(v), mask);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::vector<std::string> TagWords(std::string_view tag) {
  std::vector<std::string> out;
  if (tag.empty()) return out;
  for (auto& w : Split(tag, ",")) out.emplace_back(TrimSpace(w));
  return out;
}

// Compares whole words, case included: GDPR is found in "ifield, GDPR" but not in "GDPRx".
bool HasTagWord(std::string_view tag, std::string_view word) {
  for (const auto& w : TagWords(tag))
    if (w == word) return true;
  return false;
}

bool FieldDesc::Masked() const { return secret || mask || HasTagWord(tag, "GDPR"); }

namespace detail {

RecordDesc* NewRecordDesc(std::string name) {
  auto* r = new RecordDesc;
  r->name = std::move(name);
  return r;
}

// Must run after the last field is added: the index keys are views into strings held in r.fields,
// and a later push_back could move those and leave the views dangling. Of two fields with the same
// key, emplace keeps the first.
void FinishRecordDesc(RecordDesc& r) {
  r.byNameKey = SortedBy(r.fields, &FieldDesc::name);
  r.byJsonKey = SortedBy(r.fields, &FieldDesc::json);
  for (size_t i = 0; i < r.fields.size(); ++i) {
    r.nameIndex.emplace(r.fields[i].name, i);
    r.jsonIndex.emplace(r.fields[i].json, i);
  }
}

}  // namespace detail

bool Equal(const TypeDesc& t, const void* a, const void* b) {
  switch (t.kind) {
    case Kind::Bool: return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
    case Kind::Int: return t.getInt(a) == t.getInt(b);
    case Kind::Uint: return t.getUint(a) == t.getUint(b);
    // NaN is unequal to itself, so two copies of a value with NaN in a compared field count as
    // different.
    case Kind::Float: return t.getFloat(a) == t.getFloat(b);
    case Kind::Text: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case Kind::Bytes:
      return *static_cast<const std::vector<uint8_t>*>(a) == *static_cast<const std::vector<uint8_t>*>(b);
    case Kind::Time: return *static_cast<const TimePoint*>(a) == *static_cast<const TimePoint*>(b);
    case Kind::Json: return *static_cast<const nlohmann::json*>(a) == *static_cast<const nlohmann::json*>(b);
    case Kind::Optional:
      if (t.has(a) != t.has(b)) return false;
      return !t.has(a) || Equal(*t.elem, t.deref(a), t.deref(b));
    case Kind::List: {
      size_t n = t.size(a);
      if (n != t.size(b)) return false;
      for (size_t i = 0; i < n; ++i)
        if (!Equal(*t.elem, t.at(a, i), t.at(b, i))) return false;
      return true;
    }
    case Kind::Map: {
      auto ea = t.entries(a), eb = t.entries(b);
      if (ea.size() != eb.size()) return false;
      // Entries come in the map's key order, so equal maps line up position by position.
      for (size_t i = 0; i < ea.size(); ++i)
        if (ea[i].first != eb[i].first || !Equal(*t.elem, ea[i].second, eb[i].second)) return false;
      return true;
    }
    case Kind::Record:
      for (const auto& f : t.record->fields) {
        if (f.skip) continue;
        if (!Equal(*f.type, f.In(a), f.In(b))) return false;
      }
      return true;
  }
  return false;
}

bool IsEmpty(const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::Bool: return !*static_cast<const bool*>(v);
    case Kind::Int: return t.getInt(v) == 0;
    case Kind::Uint: return t.getUint(v) == 0;
    case Kind::Float: return t.getFloat(v) == 0;
    case Kind::Text: return static_cast<const std::string*>(v)->empty();
    case Kind::Bytes: return static_cast<const std::vector<uint8_t>*>(v)->empty();
    case Kind::Json: return static_cast<const nlohmann::json*>(v)->is_null();
    // Only presence counts: an optional that holds 0 or an empty text is not empty.
    case Kind::Optional: return !t.has(v);
    case Kind::List:
    case Kind::Map: return t.size(v) == 0;
    case Kind::Time:
    case Kind::Record: return false;
  }
  return false;
}

void ClearSkipped(const TypeDesc& t, void* v) {
  switch (t.kind) {
    case Kind::Optional:
      // The check comes first because emplace would create a missing value; on a present one it
      // only returns the pointer to it.
      if (t.has(v)) ClearSkipped(*t.elem, t.emplace(v));
      return;
    case Kind::List:
      for (size_t i = 0, n = t.size(v); i < n; ++i) ClearSkipped(*t.elem, t.mutAt(v, i));
      return;
    case Kind::Map:
      // The entries are const pointers, but they lead into the map behind v, which is not const,
      // so writing through them is allowed.
      for (const auto& [k, e] : t.entries(v)) ClearSkipped(*t.elem, const_cast<void*>(e));
      return;
    case Kind::Record:
      for (const auto& f : t.record->fields) {
        if (f.skip)
          f.type->clear(f.In(v));
        else
          ClearSkipped(*f.type, f.In(v));
      }
      return;
    default: return;
  }
}

Result<FieldValue> Lookup(const RecordDesc& r, const void* rec, std::string_view path) {
  const RecordDesc* cur = &r;
  const void* at = rec;
  FieldValue out;
  auto names = Split(path, "/");
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = std::find_if(cur->fields.begin(), cur->fields.end(), [&](const FieldDesc& f) { return f.name == names[i]; });
    if (it == cur->fields.end()) return Unexpected(ErrObjectFieldNotFound);
    const TypeDesc* t = it->type;
    // Once a record on the way is absent, this stays null but the walk goes on through the types:
    // a wrong name still fails, while a right one returns its type with a null value.
    const void* v = at ? it->In(at) : nullptr;
    if (t->kind == Kind::Optional) {
      v = (v && t->has(v)) ? t->deref(v) : nullptr;
      t = t->elem;
    }
    if (i + 1 == names.size()) {
      out.type = t;
      out.value = v;
      return out;
    }
    // More names follow, and only a record has fields to match them.
    if (t->kind != Kind::Record) return Unexpected(ErrObjectFieldNotFound);
    cur = t->record;
    at = v;
  }
  return Unexpected(ErrObjectFieldNotFound);
}

std::string ValueText(const TypeDesc& t, const void* v) {
  std::string out;
  // Passes true, so callers of ValueText cannot switch the masking off.
  AppendValue(out, t, v, true);
  return out;
}

}  // namespace nw::record
