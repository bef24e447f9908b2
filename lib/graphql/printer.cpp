#include "graphql/printer.hpp"

#include <cstdio>

#include "graphql/coercion.hpp"
#include "util/strings.hpp"

namespace nw::graphql {

namespace {

bool IsIndent(char c) { return c == ' ' || c == '\t'; }

// `masked`: the literals under a name that holds a secret print as "***"
// (the whole value when `secret`), for error texts that quote input.
void PrintValueTo(std::string& out, const ast::Value& v, bool masked = false, bool secret = false) {
  if (secret && v.kind != ast::ValueKind::Variable && v.kind != ast::ValueKind::Null &&
      v.kind != ast::ValueKind::List && v.kind != ast::ValueKind::Object) {
    out += "***";
    return;
  }
  switch (v.kind) {
    case ast::ValueKind::Variable:
      out += '$';
      out += v.text;
      return;
    case ast::ValueKind::Int:
    case ast::ValueKind::Float:
    case ast::ValueKind::Enum:
      out += v.text;
      return;
    case ast::ValueKind::String:
      out += v.block ? PrintBlockString(v.text) : PrintString(v.text);
      return;
    case ast::ValueKind::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case ast::ValueKind::Null:
      out += "null";
      return;
    case ast::ValueKind::List: {
      out += '[';
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ", ";
        PrintValueTo(out, v.list[i], masked, secret);
      }
      out += ']';
      return;
    }
    case ast::ValueKind::Object: {
      out += '{';
      for (size_t i = 0; i < v.fields.size(); ++i) {
        if (i) out += ", ";
        out += v.fields[i].name.value;
        out += ": ";
        PrintValueTo(out, v.fields[i].value, masked, secret || (masked && IsSecretKey(v.fields[i].name.value)));
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string PrintValue(const ast::Value& v) {
  std::string out;
  PrintValueTo(out, v);
  return out;
}

std::string PrintInputValue(const ast::Value& v, bool secret) {
  std::string out;
  PrintValueTo(out, v, true, secret);
  return out;
}

std::string PrintType(const ast::Type& t) {
  switch (t.kind) {
    case ast::Type::Kind::Named:
      return std::string(t.name.value);
    case ast::Type::Kind::List:
      return "[" + PrintType(*t.of) + "]";
    case ast::Type::Kind::NonNull:
      return PrintType(*t.of) + "!";
  }
  return "";
}

std::string PrintString(std::string_view s) {
  static const char* const kShort[32] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
                                         "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000B", "\\f",     "\\r",
                                         "\\u000E", "\\u000F", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
                                         "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001A", "\\u001B",
                                         "\\u001C", "\\u001D", "\\u001E", "\\u001F"};
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) {
      out += kShort[c];
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == 0x7F) {
      out += "\\u007F";
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // The C1 control characters U+0080..U+009F.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool IsPrintableAsBlockString(std::string_view value) {
  if (value.empty()) return true;
  bool is_empty_line = true;
  bool has_indent = false;
  bool has_common_indent = true;
  bool seen_non_empty_line = false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
      case 0x08: case 0x0B: case 0x0C: case 0x0E: case 0x0F:
      case 0x0D:
        return false;
      case '\n':
        if (is_empty_line && !seen_non_empty_line) return false;
        seen_non_empty_line = true;
        is_empty_line = true;
        has_indent = false;
        break;
      case '\t':
      case ' ':
        has_indent = has_indent || is_empty_line;
        break;
      default:
        has_common_indent = has_common_indent && has_indent;
        is_empty_line = false;
    }
  }
  if (is_empty_line) return false;
  if (has_common_indent && seen_non_empty_line) return false;
  return true;
}

std::string PrintBlockString(std::string_view value) {
  std::string escaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 3, "\"\"\"") == 0) {
      escaped += "\\\"\"\"";
      i += 2;
    } else {
      escaped += value[i];
    }
  }
  // Split into lines at \r\n, \n and \r.
  std::vector<std::string_view> lines;
  {
    std::string_view e = escaped;
    size_t start = 0;
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] == '\n' || e[i] == '\r') {
        lines.push_back(e.substr(start, i - start));
        if (e[i] == '\r' && i + 1 < e.size() && e[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
    lines.push_back(e.substr(start));
  }
  const bool is_single_line = lines.size() == 1;
  bool force_leading_new_line = lines.size() > 1;
  for (size_t i = 1; i < lines.size() && force_leading_new_line; ++i) {
    force_leading_new_line = lines[i].empty() || IsIndent(lines[i][0]);
  }
  const bool has_trailing_triple_quotes = escaped.size() >= 4 && escaped.compare(escaped.size() - 4, 4, "\\\"\"\"") == 0;
  const bool has_trailing_quote = !value.empty() && value.back() == '"' && !has_trailing_triple_quotes;
  const bool has_trailing_slash = !value.empty() && value.back() == '\\';
  const bool force_trailing_newline = has_trailing_quote || has_trailing_slash;
  // UTF-16 length, as the 70-unit rule counts it.
  size_t units = 0;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  const bool print_as_multiple_lines =
      !is_single_line || units > 70 || force_trailing_newline || force_leading_new_line || has_trailing_triple_quotes;
  std::string result;
  const bool skip_leading_new_line = is_single_line && !value.empty() && IsIndent(value[0]);
  if ((print_as_multiple_lines && !skip_leading_new_line) || force_leading_new_line) result += '\n';
  result += escaped;
  if (print_as_multiple_lines || force_trailing_newline) result += '\n';
  return "\"\"\"" + result + "\"\"\"";
}

namespace {

std::string Description(const std::optional<std::string>& d, std::string_view indentation = "", bool first_in_block = true) {
  if (!d) return "";
  const std::string text = IsPrintableAsBlockString(*d) ? PrintBlockString(*d) : PrintString(*d);
  std::string out;
  if (!indentation.empty() && !first_in_block) {
    out += '\n';
    out += indentation;
  } else {
    out += indentation;
  }
  for (char c : text) {
    out += c;
    if (c == '\n') out += indentation;
  }
  out += '\n';
  return out;
}

std::string Deprecated(const std::optional<std::string>& reason) {
  if (!reason) return "";
  if (*reason != "No longer supported") return " @deprecated(reason: " + PrintString(*reason) + ")";
  return " @deprecated";
}

std::string InputValueText(const InputValue& v) {
  std::string out = v.name + ": " + v.type.ToString();
  if (v.default_value) {
    if (auto lit = PrintInputValueLiteral(*v.default_value, v.type)) out += " = " + *lit;
  }
  return out + Deprecated(v.deprecation_reason);
}

std::string Args(const std::vector<InputValue>& args, std::string_view indentation = "") {
  if (args.empty()) return "";
  bool any_description = false;
  for (const InputValue& a : args) any_description = any_description || a.description.has_value();
  std::string out = "(";
  if (!any_description) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) out += ", ";
      out += InputValueText(args[i]);
    }
    return out + ")";
  }
  out += '\n';
  const std::string inner = "  " + std::string(indentation);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += '\n';
    out += Description(args[i].description, inner, i == 0) + inner + InputValueText(args[i]);
  }
  out += '\n';
  out += indentation;
  return out + ")";
}

std::string Block(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = " {\n";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out + "\n}";
}

std::string Fields(const NamedType& t) {
  std::vector<std::string> items;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const FieldDef& f = t.fields[i];
    items.push_back(Description(f.description, "  ", i == 0) + "  " + f.name + Args(f.arguments, "  ") + ": " +
                    f.type.ToString() + Deprecated(f.deprecation_reason));
  }
  return Block(items);
}

std::string Interfaces(const NamedType& t) {
  if (t.interfaces.empty()) return "";
  std::string out = " implements ";
  for (size_t i = 0; i < t.interfaces.size(); ++i) {
    if (i) out += " & ";
    out += t.interfaces[i]->name;
  }
  return out;
}

std::string DirectiveText(const DirectiveDef& d) {
  std::string out = Description(d.description) + "directive @" + d.name + Args(d.arguments);
  if (d.repeatable) out += " repeatable";
  out += " on ";
  for (size_t i = 0; i < d.location_list.size(); ++i) {
    if (i) out += " | ";
    out += DirectiveLocationName(d.location_list[i]);
  }
  return out;
}

std::string SchemaDefinitionText(const Schema& s) {
  const auto common = [](const NamedType* t, std::string_view name) { return t == nullptr || t->name == name; };
  if (!s.description() && common(s.query_type(), "Query") && common(s.mutation_type(), "Mutation") &&
      common(s.subscription_type(), "Subscription")) {
    return "";
  }
  std::string out = Description(s.description()) + "schema {\n";
  bool first = true;
  auto op = [&](const char* name, const NamedType* t) {
    if (t == nullptr) return;
    if (!first) out += '\n';
    first = false;
    out += std::string("  ") + name + ": " + t->name;
  };
  op("query", s.query_type());
  op("mutation", s.mutation_type());
  op("subscription", s.subscription_type());
  return out + "\n}";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

}  // namespace

std::string PrintNamedType(const NamedType& t) {
  switch (t.kind) {
    case TypeKind::Scalar: {
      std::string out = Description(t.description) + "scalar " + t.name;
      if (t.specified_by_url) out += " @specifiedBy(url: " + PrintString(*t.specified_by_url) + ")";
      return out;
    }
    case TypeKind::Object:
      return Description(t.description) + "type " + t.name + Interfaces(t) + Fields(t);
    case TypeKind::Interface:
      return Description(t.description) + "interface " + t.name + Interfaces(t) + Fields(t);
    case TypeKind::Union: {
      std::string out = Description(t.description) + "union " + t.name;
      for (size_t i = 0; i < t.possible_types.size(); ++i) {
        out += i == 0 ? " = " : " | ";
        out += t.possible_types[i]->name;
      }
      return out;
    }
    case TypeKind::Enum: {
      std::vector<std::string> items;
      for (size_t i = 0; i < t.enum_values.size(); ++i) {
        const EnumValueDef& v = t.enum_values[i];
        items.push_back(Description(v.description, "  ", i == 0) + "  " + v.name + Deprecated(v.deprecation_reason));
      }
      return Description(t.description) + "enum " + t.name + Block(items);
    }
    case TypeKind::InputObject: {
      std::vector<std::string> items;
      for (size_t i = 0; i < t.input_fields.size(); ++i) {
        const InputValue& f = t.input_fields[i];
        items.push_back(Description(f.description, "  ", i == 0) + "  " + InputValueText(f));
      }
      return Description(t.description) + "input " + t.name + Block(items);
    }
  }
  return "";
}

std::string PrintSchema(const Schema& schema) {
  std::vector<std::string> parts{SchemaDefinitionText(schema)};
  for (const DirectiveDef* d : schema.Directives()) {
    if (!d->builtin) parts.push_back(DirectiveText(*d));
  }
  for (const NamedType* t : schema.Types()) {
    if (!t->builtin) parts.push_back(PrintNamedType(*t));
  }
  return Join(parts);
}

std::string PrintIntrospectionSchema(const Schema& schema) {
  std::vector<std::string> parts;
  for (const DirectiveDef* d : schema.Directives()) {
    if (d->builtin) parts.push_back(DirectiveText(*d));
  }
  for (const NamedType* t : schema.Types()) {
    if (t->builtin && t->name.starts_with("__")) parts.push_back(PrintNamedType(*t));
  }
  return Join(parts);
}

}  // namespace nw::graphql
