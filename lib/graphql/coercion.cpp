#include "graphql/coercion.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "graphql/json.hpp"
#include "graphql/printer.hpp"
#include "graphql/suggest.hpp"
#include "util/format.hpp"

namespace nw::graphql {

namespace {

constexpr int64_t kMaxInt = 2147483647;
constexpr int64_t kMinInt = -2147483648LL;

std::string JSNumber(double d) {
  std::string s;
  AppendJSONNumber(s, d);
  return s;
}

// A number in a value as a double, if it is one.
std::optional<double> NumberOf(const Value& v) {
  if (v.IsInt()) return static_cast<double>(v.AsInt());
  if (v.IsFloat()) return v.AsDouble();
  return std::nullopt;
}

// JavaScript's Number(text) for the decimal forms that matter here.
std::optional<double> NumberFromText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (s.empty()) return 0.0;
  std::string text(s);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

std::string SuggestEnum(const NamedType& type, std::string_view unknown, bool hide) {
  if (hide) return "";
  std::vector<std::string_view> names;
  for (const EnumValueDef& v : type.enum_values) names.push_back(v.name);
  return DidYouMean(SuggestionList(unknown, names), "the enum value");
}

bool IsIntegral(double d) { return std::isfinite(d) && std::floor(d) == d; }

std::optional<int64_t> ParseIntText(std::string_view t) {
  int64_t v;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

double ParseFloatText(std::string_view t) {
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc()) d = std::strtod(std::string(t).c_str(), nullptr);
  return d;
}

LeafLiteralResult Refuse(std::string msg) {
  LeafLiteralResult r;
  r.message = std::move(msg);
  return r;
}

LeafLiteralResult Accept(Value v) {
  LeafLiteralResult r;
  r.value = std::move(v);
  return r;
}

LeafLiteralResult BuiltinLiteral(BuiltinScalar s, const ast::Value& lit) {
  switch (s) {
    case BuiltinScalar::Int: {
      if (lit.kind != ast::ValueKind::Int) return Refuse("Int cannot represent non-integer value: " + PrintValue(lit));
      auto v = ParseIntText(lit.text);
      if (!v || *v > kMaxInt || *v < kMinInt) {
        return Refuse("Int cannot represent non 32-bit signed integer value: " + std::string(lit.text));
      }
      return Accept(Value(*v));
    }
    case BuiltinScalar::Float:
      if (lit.kind != ast::ValueKind::Float && lit.kind != ast::ValueKind::Int) {
        return Refuse("Float cannot represent non numeric value: " + PrintValue(lit));
      }
      return Accept(Value(ParseFloatText(lit.text)));
    case BuiltinScalar::String:
      if (lit.kind != ast::ValueKind::String) return Refuse("String cannot represent a non string value: " + PrintValue(lit));
      return Accept(Value(lit.text));
    case BuiltinScalar::Boolean:
      if (lit.kind != ast::ValueKind::Boolean) {
        return Refuse("Boolean cannot represent a non boolean value: " + PrintValue(lit));
      }
      return Accept(Value(lit.boolean));
    case BuiltinScalar::ID:
      if (lit.kind != ast::ValueKind::String && lit.kind != ast::ValueKind::Int) {
        return Refuse("ID cannot represent a non-string and non-integer value: " + PrintValue(lit));
      }
      return Accept(Value(lit.text));
    case BuiltinScalar::None:
      break;
  }
  return Refuse("unknown scalar");
}

LeafLiteralResult FromHook(Result<Value> r) {
  if (r) return Accept(std::move(*r));
  LeafLiteralResult out;
  out.message = r.error().Message();
  out.from_hook = true;
  out.cause = r.error();
  return out;
}

}  // namespace

LeafLiteralResult ParseLeafLiteral(const NamedType& type, const ast::Value& literal, const Value* variables,
                                   bool hide_suggestions) {
  if (type.kind == TypeKind::Scalar) {
    if (type.builtin_scalar != BuiltinScalar::None) return BuiltinLiteral(type.builtin_scalar, literal);
    Value untyped = ValueFromASTUntyped(literal, variables);
    if (type.coercion.parse_literal) return FromHook(type.coercion.parse_literal(untyped));
    if (type.coercion.parse_value) return FromHook(type.coercion.parse_value(untyped));
    return Accept(std::move(untyped));
  }
  // Enumerations.
  if (type.coercion.parse_literal) return FromHook(type.coercion.parse_literal(ValueFromASTUntyped(literal, variables)));
  if (literal.kind != ast::ValueKind::Enum) {
    const std::string s = PrintValue(literal);
    return Refuse("Enum \"" + type.name + "\" cannot represent non-enum value: " + s + "." +
                  SuggestEnum(type, s, hide_suggestions));
  }
  if (type.FindEnumValue(literal.text) == nullptr) {
    const std::string s(literal.text);
    return Refuse("Value \"" + s + "\" does not exist in \"" + type.name + "\" enum." + SuggestEnum(type, s, hide_suggestions));
  }
  if (type.coercion.parse_value) return FromHook(type.coercion.parse_value(Value(literal.text)));
  return Accept(Value::Enum(std::string(literal.text)));
}

std::optional<Value> ParseLeafValue(const NamedType& type, const Value& input, LeafValueError* err, bool hide_suggestions) {
  auto fail = [&](std::string msg) -> std::optional<Value> {
    err->message = std::move(msg);
    err->from_hook = false;
    return std::nullopt;
  };
  auto hook = [&](const std::function<Result<Value>(const Value&)>& f) -> std::optional<Value> {
    Result<Value> r = f(input);
    if (r) return std::move(*r);
    err->message = r.error().Message();
    err->from_hook = true;
    err->cause = r.error();
    return std::nullopt;
  };
  if (type.kind == TypeKind::Scalar) {
    switch (type.builtin_scalar) {
      case BuiltinScalar::Int: {
        auto n = NumberOf(input);
        if (!n || !IsIntegral(*n)) return fail("Int cannot represent non-integer value: " + Inspect(input));
        if (*n > static_cast<double>(kMaxInt) || *n < static_cast<double>(kMinInt)) {
          return fail("Int cannot represent non 32-bit signed integer value: " + Inspect(input));
        }
        return Value(static_cast<int64_t>(*n));
      }
      case BuiltinScalar::Float: {
        auto n = NumberOf(input);
        if (!n || !std::isfinite(*n)) return fail("Float cannot represent non numeric value: " + Inspect(input));
        return Value(*n);
      }
      case BuiltinScalar::String:
        if (!input.IsString()) return fail("String cannot represent a non string value: " + Inspect(input));
        return input;
      case BuiltinScalar::Boolean:
        if (!input.IsBool()) return fail("Boolean cannot represent a non boolean value: " + Inspect(input));
        return input;
      case BuiltinScalar::ID: {
        if (input.IsString()) return input;
        auto n = NumberOf(input);
        if (n && IsIntegral(*n)) return Value(JSNumber(*n));
        return fail("ID cannot represent value: " + Inspect(input));
      }
      case BuiltinScalar::None:
        if (type.coercion.parse_value) return hook(type.coercion.parse_value);
        return input;
    }
  }
  if (type.coercion.parse_value) return hook(type.coercion.parse_value);
  if (!input.IsString()) {
    const std::string s = Inspect(input);
    return fail("Enum \"" + type.name + "\" cannot represent non-string value: " + s + "." +
                SuggestEnum(type, s, hide_suggestions));
  }
  if (type.FindEnumValue(input.AsString()) == nullptr) {
    return fail("Value \"" + input.AsString() + "\" does not exist in \"" + type.name + "\" enum." +
                SuggestEnum(type, input.AsString(), hide_suggestions));
  }
  return Value::Enum(input.AsString());
}

Result<Value> SerializeLeaf(const NamedType& type, const Value& result) {
  if (type.coercion.serialize) return type.coercion.serialize(result);
  if (type.kind == TypeKind::Enum) {
    if ((result.IsString() || result.IsEnum()) && type.FindEnumValue(result.Text()) != nullptr) {
      return Value(result.Text());
    }
    return Err("Enum \"%s\" cannot represent value: %s", type.name, Inspect(result));
  }
  switch (type.builtin_scalar) {
    case BuiltinScalar::Int: {
      std::optional<double> n;
      if (result.IsBool()) return Value(int64_t{result.AsBool() ? 1 : 0});
      if (result.IsInt()) {
        if (result.AsInt() > kMaxInt || result.AsInt() < kMinInt) {
          return Err("Int cannot represent non 32-bit signed integer value: %s", Inspect(result));
        }
        return result;
      }
      if (result.IsFloat()) n = result.AsDouble();
      if ((result.IsString() || result.IsEnum()) && !result.Text().empty()) n = NumberFromText(result.Text());
      if (!n || !IsIntegral(*n)) return Err("Int cannot represent non-integer value: %s", Inspect(result));
      if (*n > static_cast<double>(kMaxInt) || *n < static_cast<double>(kMinInt)) {
        return Err("Int cannot represent non 32-bit signed integer value: %s", Inspect(result));
      }
      return Value(static_cast<int64_t>(*n));
    }
    case BuiltinScalar::Float: {
      std::optional<double> n;
      if (result.IsBool()) return Value(result.AsBool() ? 1.0 : 0.0);
      if (result.IsNumber()) n = result.AsDouble();
      if ((result.IsString() || result.IsEnum()) && !result.Text().empty()) n = NumberFromText(result.Text());
      if (!n || !std::isfinite(*n)) return Err("Float cannot represent non numeric value: %s", Inspect(result));
      return Value(*n);
    }
    case BuiltinScalar::String:
      if (result.IsString()) return result;
      if (result.IsEnum()) return Value(result.AsEnum());
      if (result.IsBool()) return Value(result.AsBool() ? "true" : "false");
      if (result.IsInt()) return Value(std::to_string(result.AsInt()));
      if (result.IsFloat() && std::isfinite(result.AsDouble())) return Value(JSNumber(result.AsDouble()));
      return Err("String cannot represent value: %s", Inspect(result));
    case BuiltinScalar::Boolean:
      if (result.IsBool()) return result;
      if (result.IsNumber() && std::isfinite(result.AsDouble())) return Value(result.AsDouble() != 0);
      return Err("Boolean cannot represent a non boolean value: %s", Inspect(result));
    case BuiltinScalar::ID:
      if (result.IsString()) return result;
      if (result.IsEnum()) return Value(result.AsEnum());
      if (result.IsInt()) return Value(std::to_string(result.AsInt()));
      if (result.IsFloat() && IsIntegral(result.AsDouble())) return Value(JSNumber(result.AsDouble()));
      return Err("ID cannot represent value: %s", Inspect(result));
    case BuiltinScalar::None:
      break;
  }
  return result;
}

namespace {

void CoerceImpl(const Value& input, TypeRef type, std::vector<PathSegment>& path, std::vector<InputError>& errors,
                bool hide, Value& out) {
  auto error = [&](const Value& invalid, std::string msg, std::optional<Error> cause = std::nullopt) {
    errors.push_back(InputError{path, invalid, std::move(msg), std::move(cause)});
  };
  if (type.IsNonNull()) {
    if (!input.IsNull()) {
      CoerceImpl(input, type.OfType(), path, errors, hide, out);
      return;
    }
    error(input, "Expected non-nullable type \"" + type.ToString() + "\" not to be null.");
    return;
  }
  if (input.IsNull()) {
    out = Value();
    return;
  }
  if (type.IsList()) {
    const TypeRef item = type.OfType();
    if (input.IsList()) {
      Value::List items;
      items.reserve(input.AsList().size());
      int64_t i = 0;
      for (const Value& v : input.AsList()) {
        path.emplace_back(i++);
        Value c;
        CoerceImpl(v, item, path, errors, hide, c);
        items.push_back(std::move(c));
        path.pop_back();
      }
      out = Value(std::move(items));
      return;
    }
    // A single value stands for a list of one.
    Value c;
    CoerceImpl(input, item, path, errors, hide, c);
    Value::List items;
    items.push_back(std::move(c));
    out = Value(std::move(items));
    return;
  }
  const NamedType& named = *type.Named();
  if (named.kind == TypeKind::InputObject) {
    if (!input.IsObject()) {
      error(input, "Expected type \"" + named.name + "\" to be an object.");
      return;
    }
    Value::Object fields;
    for (const InputValue& f : named.input_fields) {
      const Value* given = input.Find(f.name);
      if (given == nullptr) {
        if (f.default_value) {
          fields.push_back(Member{f.name, *f.default_value});
        } else if (f.type.IsNonNull()) {
          error(input, "Field \"" + f.name + "\" of required type \"" + f.type.ToString() + "\" was not provided.");
        }
        continue;
      }
      path.emplace_back(f.name);
      Value c;
      CoerceImpl(*given, f.type, path, errors, hide, c);
      path.pop_back();
      fields.push_back(Member{f.name, std::move(c)});
    }
    for (const Member& m : input.AsObject()) {
      if (named.FindInputField(m.name) == nullptr) {
        std::string msg = "Field \"" + m.name + "\" is not defined by type \"" + named.name + "\".";
        if (!hide) {
          std::vector<std::string_view> names;
          for (const InputValue& f : named.input_fields) names.push_back(f.name);
          msg += DidYouMean(SuggestionList(m.name, names));
        }
        error(input, std::move(msg));
      }
    }
    out = Value(std::move(fields));
    return;
  }
  LeafValueError err;
  std::optional<Value> v = ParseLeafValue(named, input, &err, hide);
  if (!v) {
    if (err.from_hook) {
      error(input, "Expected type \"" + named.name + "\". " + err.message, err.cause);
    } else {
      error(input, err.message);
    }
    return;
  }
  out = std::move(*v);
}

bool IsMissingVariable(const ast::Value& v, const Value* variables) {
  return v.kind == ast::ValueKind::Variable && (variables == nullptr || variables->Find(v.text) == nullptr);
}

}  // namespace

Value CoerceInputValue(const Value& input, TypeRef type, std::vector<InputError>& errors, bool hide_suggestions) {
  std::vector<PathSegment> path;
  Value out;
  CoerceImpl(input, type, path, errors, hide_suggestions, out);
  return out;
}

std::optional<Value> ValueFromAST(const ast::Value& literal, TypeRef type, const Value* variables) {
  if (literal.kind == ast::ValueKind::Variable) {
    const Value* v = variables != nullptr ? variables->Find(literal.text) : nullptr;
    if (v == nullptr) return std::nullopt;
    if (v->IsNull() && type.IsNonNull()) return std::nullopt;
    return *v;
  }
  if (type.IsNonNull()) {
    if (literal.kind == ast::ValueKind::Null) return std::nullopt;
    return ValueFromAST(literal, type.OfType(), variables);
  }
  if (literal.kind == ast::ValueKind::Null) return Value();
  if (type.IsList()) {
    const TypeRef item = type.OfType();
    if (literal.kind == ast::ValueKind::List) {
      Value::List items;
      items.reserve(literal.list.size());
      for (const ast::Value& e : literal.list) {
        if (IsMissingVariable(e, variables)) {
          if (item.IsNonNull()) return std::nullopt;
          items.emplace_back();
          continue;
        }
        auto v = ValueFromAST(e, item, variables);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    auto v = ValueFromAST(literal, item, variables);
    if (!v) return std::nullopt;
    Value::List items;
    items.push_back(std::move(*v));
    return Value(std::move(items));
  }
  const NamedType& named = *type.Named();
  if (named.kind == TypeKind::InputObject) {
    if (literal.kind != ast::ValueKind::Object) return std::nullopt;
    Value::Object fields;
    for (const InputValue& f : named.input_fields) {
      const ast::ObjectField* node = nullptr;
      for (const ast::ObjectField& of : literal.fields) {
        if (of.name.value == f.name) {
          node = &of;
          break;
        }
      }
      if (node == nullptr || IsMissingVariable(node->value, variables)) {
        if (f.default_value) {
          fields.push_back(Member{f.name, *f.default_value});
        } else if (f.type.IsNonNull()) {
          return std::nullopt;
        }
        continue;
      }
      auto v = ValueFromAST(node->value, f.type, variables);
      if (!v) return std::nullopt;
      fields.push_back(Member{f.name, std::move(*v)});
    }
    return Value(std::move(fields));
  }
  LeafLiteralResult r = ParseLeafLiteral(named, literal, variables);
  return r.value;
}

Value ValueFromASTUntyped(const ast::Value& literal, const Value* variables) {
  switch (literal.kind) {
    case ast::ValueKind::Null:
      return Value();
    case ast::ValueKind::Int: {
      if (auto v = ParseIntText(literal.text)) return Value(*v);
      return Value(ParseFloatText(literal.text));
    }
    case ast::ValueKind::Float:
      return Value(ParseFloatText(literal.text));
    case ast::ValueKind::String:
      return Value(literal.text);
    case ast::ValueKind::Boolean:
      return Value(literal.boolean);
    case ast::ValueKind::Enum:
      return Value::Enum(std::string(literal.text));
    case ast::ValueKind::List: {
      Value::List items;
      items.reserve(literal.list.size());
      for (const ast::Value& e : literal.list) items.push_back(ValueFromASTUntyped(e, variables));
      return Value(std::move(items));
    }
    case ast::ValueKind::Object: {
      Value::Object fields;
      for (const ast::ObjectField& f : literal.fields) {
        if (IsMissingVariable(f.value, variables)) continue;
        fields.push_back(Member{std::string(f.name.value), ValueFromASTUntyped(f.value, variables)});
      }
      return Value(std::move(fields));
    }
    case ast::ValueKind::Variable: {
      const Value* v = variables != nullptr ? variables->Find(literal.text) : nullptr;
      return v != nullptr ? *v : Value();
    }
  }
  return Value();
}

namespace {

bool IsIntegerText(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s[0] == '0') return s.size() == 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> LiteralOf(const Value& v, TypeRef type) {
  if (type.IsNonNull()) {
    auto inner = LiteralOf(v, type.OfType());
    if (inner && *inner == "null") return std::nullopt;
    return inner;
  }
  if (v.IsNull()) return std::string("null");
  if (type.IsList()) {
    const TypeRef item = type.OfType();
    if (v.IsList()) {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.AsList()) {
        auto s = LiteralOf(e, item);
        if (!s) continue;
        if (!first) out += ", ";
        first = false;
        out += *s;
      }
      return out + "]";
    }
    return LiteralOf(v, item);
  }
  const NamedType& named = *type.Named();
  if (named.kind == TypeKind::InputObject) {
    if (!v.IsObject()) return std::nullopt;
    std::string out = "{";
    bool first = true;
    for (const InputValue& f : named.input_fields) {
      const Value* m = v.Find(f.name);
      if (m == nullptr) continue;
      auto s = LiteralOf(*m, f.type);
      if (!s) continue;
      if (!first) out += ", ";
      first = false;
      out += f.name + ": " + *s;
    }
    return out + "}";
  }
  Result<Value> ser = SerializeLeaf(named, v);
  if (!ser || ser->IsNull()) return std::nullopt;
  const Value& s = *ser;
  if (s.IsBool()) return std::string(s.AsBool() ? "true" : "false");
  if (s.IsInt()) return std::to_string(s.AsInt());
  if (s.IsFloat()) {
    if (!std::isfinite(s.AsDouble())) return std::nullopt;
    return JSNumber(s.AsDouble());
  }
  if (s.IsString() || s.IsEnum()) {
    if (named.kind == TypeKind::Enum) return s.Text();
    if (named.builtin_scalar == BuiltinScalar::ID && IsIntegerText(s.Text())) return s.Text();
    return PrintString(s.Text());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PrintInputValueLiteral(const Value& v, TypeRef type) { return LiteralOf(v, type); }

}  // namespace nw::graphql
