#pragma once
// A dynamic GraphQL value: what variables, coerced arguments, resolver
// results and default values are made of.
//
// Absent, null and given are kept apart everywhere: an absent argument or
// input field is simply not a member of its object (Find returns nullptr),
// an explicit null is a Value of kind Null.
//
// Besides the JSON-like kinds a value can carry a native C++ object
// (Native), so that resolvers can hand their own records to the resolvers
// of the fields below. A native Value (Value::Native(shared_ptr<const
// Value>)) is executed as the value it points to: large or shared subtrees
// are answered without being copied.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace nw::graphql {

class Value;

// One member of an object value.
struct Member;

// A native object: a shared pointer to anything plus its type, so that
// AsNative<T> can check before it casts.
struct NativeRef {
  std::shared_ptr<const void> ptr;
  const std::type_info* type = nullptr;
};

// An enumeration value as its name (what literals and the default enum
// coercion produce).
struct EnumName {
  std::string name;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Boolean, Int, Float, String, Enum, List, Object, Native };
  using List = std::vector<Value>;
  using Object = std::vector<Member>;

  // The constructors are defined below, once Member is complete (clang
  // instantiates the members' destructors where a body is written).
  Value() = default;  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(int v);
  Value(int64_t v);
  Value(double v);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(EnumName e);
  Value(List l);
  Value(Object o);

  static Value Null();
  static Value Enum(std::string name);
  static Value MakeList();
  static Value MakeList(List l);
  static Value MakeObject();
  static Value MakeObject(Object o);
  template <class T>
  static Value Native(std::shared_ptr<const T> p);
  template <class T>
  static Value Native(std::shared_ptr<T> p);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Boolean; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return kind() == Kind::String; }
  bool IsEnum() const { return kind() == Kind::Enum; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsObject() const { return kind() == Kind::Object; }
  bool IsNative() const { return kind() == Kind::Native; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  // Int or Float as a double.
  double AsDouble() const { return IsInt() ? static_cast<double>(AsInt()) : std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const std::string& AsEnum() const { return std::get<EnumName>(v_).name; }
  // The text of a String or an Enum.
  const std::string& Text() const { return IsEnum() ? AsEnum() : AsString(); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }
  const NativeRef& AsNativeRef() const { return std::get<NativeRef>(v_); }

  // The native object if it is one of type T, else nullptr.
  template <class T>
  const T* AsNative() const {
    if (!IsNative()) return nullptr;
    const NativeRef& n = std::get<NativeRef>(v_);
    if (n.type == nullptr || *n.type != typeid(T)) return nullptr;
    return static_cast<const T*>(n.ptr.get());
  }
  template <class T>
  std::shared_ptr<const T> NativePtr() const {
    if (AsNative<T>() == nullptr) return nullptr;
    return std::static_pointer_cast<const T>(std::get<NativeRef>(v_).ptr);
  }

  // Object members: nullptr when absent (or when this is no object).
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // Sets (replaces or appends) a member; this must be an object.
  Value& Set(std::string_view name, Value v);
  // Appends to a list.
  void Push(Value v);

  size_t Size() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, EnumName, List, Object, NativeRef> v_;
};

struct Member {
  std::string name;
  Value value;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int v) : v_(int64_t{v}) {}
inline Value::Value(int64_t v) : v_(v) {}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(EnumName e) : v_(std::move(e)) {}
inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::Null() { return Value(); }
inline Value Value::Enum(std::string name) { return Value(EnumName{std::move(name)}); }
inline Value Value::MakeList() { return Value(List{}); }
inline Value Value::MakeList(List l) { return Value(std::move(l)); }
inline Value Value::MakeObject() { return Value(Object{}); }
inline Value Value::MakeObject(Object o) { return Value(std::move(o)); }
inline void Value::Push(Value v) { AsList().push_back(std::move(v)); }
template <class T>
Value Value::Native(std::shared_ptr<const T> p) {
  Value v;
  v.v_ = NativeRef{std::static_pointer_cast<const void>(std::move(p)), &typeid(T)};
  return v;
}
template <class T>
Value Value::Native(std::shared_ptr<T> p) {
  return Native(std::shared_ptr<const T>(std::move(p)));
}

inline bool operator==(const EnumName& a, const EnumName& b) { return a.name == b.name; }

// Short text of a value for messages, in the GraphQL literal style:
// strings quoted, objects as { a: 1 } (the form graphql-js's inspect uses).
std::string Inspect(const Value& v);

}  // namespace nw::graphql
