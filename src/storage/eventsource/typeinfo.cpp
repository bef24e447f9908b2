#include "storage/eventsource/typeinfo.hpp"

#include <cctype>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::eventsource {

using record::Kind;
using record::TypeDesc;

const record::RecordDesc* FollowType(const TypeDesc& declared) {
  if (declared.kind != Kind::Optional) return nullptr;
  const TypeDesc* e = declared.elem;
  if (e->kind == Kind::Record) return e->record;
  if (e->kind == Kind::List && e->elem->kind == Kind::Record) return e->elem->record;
  return nullptr;
}

bool SliceOrPointerToSlice(const TypeDesc& declared) {
  if (declared.kind == Kind::List) return true;
  return declared.kind == Kind::Optional && declared.elem->kind == Kind::List;
}

Result<std::string> ToSQLType(const TypeDesc& declared) {
  const TypeDesc* t = declared.kind == Kind::Optional ? declared.elem : &declared;
  switch (t->kind) {
    case Kind::Text: return std::string("TEXT");
    case Kind::Int:
    case Kind::Uint:
    case Kind::Bool:
    case Kind::Time: return std::string("INTEGER");
    case Kind::Float: return std::string("REAL");
    default: return Err("could not find SQL type for %v", declared.name);
  }
}

Result<TypeInfo> GetTypeInfoHelper(const TypeDesc& sample, int depth) {
  if (sample.kind != Kind::Record) return Err("you can only add struct types to the database");
  const record::RecordDesc& rec = *sample.record;
  const std::string& typeName = rec.name;
  TypeInfo info;
  info.record = &rec;
  bool hasKey = false, hasVersion = false;
  for (const auto& f : rec.fields) {
    if (f.name.empty() || std::toupper(static_cast<unsigned char>(f.name[0])) != static_cast<unsigned char>(f.name[0]))
      return Err("the type %s contains an unexported field %s", typeName, f.name);
    FieldInfo& fi = info.fields[f.name];
    fi = FieldInfo{};
    fi.type = f.type;
    fi.secret = f.secret;
    auto words = record::TagWords(f.tag);
    for (const auto& w : words) {
      if (w == "key") {
        if (hasKey) return Err("duplicate primary key declaration in %s", typeName);
        if (f.type->kind != Kind::Text) return Err("key must be a string");
        hasKey = true;
        info.primaryKeyName = f.name;
      } else if (w == "GDPR") {
        fi.GDPR = true;
      } else if (w == "local") {
        fi.local = true;
      } else if (w == "ifield") {
        fi.ifield = true;
      } else if (w == "follow") {
        const record::RecordDesc* nested = FollowType(*f.type);
        if (!nested) return Err("follow on a non struct type %s ", typeName);
        auto inner = GetTypeInfoHelper(*nested->type, depth + 1);
        if (!inner) return Err("could not get typeinfo for %s.%s:%s", typeName, f.name, inner.error().Message());
        for (const auto& [name, nf] : inner->fields) info.fields[f.name + "/" + name] = nf;
      } else if (w == "version") {
        if (hasVersion) return Err("duplicate version field declaration in %s", typeName);
        if (f.type->kind != Kind::Uint || f.type->bits != 64) return Err("version must be an uint64");
        hasVersion = true;
        info.versionFieldName = f.name;
      } else if (w == "deletable") {
        info.deletable = true;
      } else if (w == "mandatory") {
        if (f.type->kind != Kind::Optional) return Err("mandatory field %s is not a pointer in %s", f.name, typeName);
        fi.mandatory = true;
      } else if (w == "ifield_count") {
        if (!SliceOrPointerToSlice(*f.type)) return Err("ifield_count field %s is not a slice in %s", f.name, typeName);
        fi.ifieldCount = true;
      } else if (w == "autoincrement") {
        if (!hasKey) return Err("autoincrement should follow the key attribute");
        info.autoIncrementKey = true;
      } else {
        return Err("unknown struct tag %s on %s", w, typeName);
      }
    }
    if (words.empty() && depth == 0 && f.type->kind != Kind::Optional)
      return Err("field %s.%s is not a pointer", typeName, f.name);
    // A secret has no place in a key, a version or an index column, which
    // all hold their values in the clear.
    FieldInfo& now = info.fields[f.name];
    if (f.secret && (now.ifield || info.primaryKeyName == f.name || info.versionFieldName == f.name))
      return Err("secret field %s of %s cannot be a key, version or index field", f.name, typeName);
  }
  if (depth == 0) {
    if (!hasKey) return Err("the type %s has no primary key", typeName);
    if (!hasVersion) return Err("the type %s has no uint64 version field", typeName);
  }
  return info;
}

Result<std::vector<IndexColumn>> IndexColumns(const std::string& typeName, const TypeInfo& info) {
  std::vector<IndexColumn> out;
  for (const auto& [name, fi] : info.fields) {
    if (fi.ifield) {
      auto t = ToSQLType(*fi.type);
      if (!t) return Err("could not build SQL definition for %s:%s", typeName, t.error().Message());
      out.push_back({name, ReplaceAll(name, "/", "_"), *t, false});
    } else if (fi.ifieldCount) {
      out.push_back({name, ReplaceAll(name, "/", "_") + "_count", "INTEGER", true});
    }
  }
  return out;
}

}  // namespace nw::eventsource
