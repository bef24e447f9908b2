#pragma once
// The type information of a stored record type, read once from the storage
// role words of its field table:
//
//   "key"            the one text field whose value is the record's key
//   "autoincrement"  after "key": the store assigns keys in sort-key form
//   "version"        the one uint64 field counting the record's changes
//   "deletable"      records can be removed (marked deleted)
//   "mandatory"      an optional field that new and replacing writes must set
//   "GDPR", "local"  personal or local data: changes of these alone do not
//                    move the row's change time
//   "follow"         an optional nested record or list of records whose
//                    fields are analysed too, as "Outer/Inner"
//   "ifield"         the value gets an indexed column of its own
//   "ifield_count"   the element count of a list gets an indexed column

#include <map>
#include <string>
#include <vector>

#include "record/fields.hpp"
#include "util/error.hpp"

namespace nw::eventsource {

struct FieldInfo {
  bool mandatory = false;
  bool ifield = false;
  bool GDPR = false;
  bool local = false;
  bool ifieldCount = false;
  bool secret = false;
  const record::TypeDesc* type = nullptr;  // the declared type, optional included
};

struct TypeInfo {
  std::string primaryKeyName;
  bool autoIncrementKey = false;
  bool deletable = false;
  std::string versionFieldName;
  std::map<std::string, FieldInfo> fields;
  const record::RecordDesc* record = nullptr;
};

// Analyses a record type (depth 0 for a stored type, one more per nested
// record reached through "follow"); a declaration that breaks a rule is
// refused with its message.
Result<TypeInfo> GetTypeInfoHelper(const record::TypeDesc& sample, int depth);

template <class T>
Result<TypeInfo> GetTypeInfo() {
  return GetTypeInfoHelper(record::Describe<T>(), 0);
}

// The nested record of an optional record or an optional list of records.
const record::RecordDesc* FollowType(const record::TypeDesc& declared);
bool SliceOrPointerToSlice(const record::TypeDesc& declared);

// The column type of an index field: TEXT, INTEGER or REAL.
Result<std::string> ToSQLType(const record::TypeDesc& declared);

// One index or count column of a type's table.
struct IndexColumn {
  std::string field;   // name in the field map ("Warranty/WarrantyDate")
  std::string column;  // "Warranty_WarrantyDate", "InstalledApplications_count"
  std::string sqlType;
  bool count = false;
};

// The index and count columns, in field-name order.
Result<std::vector<IndexColumn>> IndexColumns(const std::string& typeName, const TypeInfo& info);

}  // namespace nw::eventsource
