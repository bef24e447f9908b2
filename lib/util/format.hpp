#pragma once
// The system's one printf dialect.
//
//   %v  default text form        %+v  records with field names
//   %s  text                     %q   double-quoted with escapes
//   %d  decimal integer          %x %X hexadecimal (numbers and bytes)
//   %t  true/false               %f %e %g  floating point (%.2f ...)
//   %c  character                %T   type name
//   %w  (Errorf only) the cause's text; the cause stays testable with Is
//   %%  a percent sign           width and flags: %-15s %05d %+d
//
// Lists print as "[a b c]", maps as "map[k:v k:v]" with sorted keys, absent
// optionals and null pointers as "<nil>", durations as "1h2m3.5s", times in
// the standard time text "2006-01-02 15:04:05.5 +0000 UTC".
//
// A type joins in by specialising nw::fmtx::Printer<T> (static void
// Print(std::string&, const Spec&, const T&)), by a String() member, or, for
// enumerations, by an ADL-visible EnumName(e) returning a text.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/error.hpp"

namespace nw {
namespace fmtx {

struct Spec {
  char verb = 'v';
  bool plus = false;   // '+': sign on numbers, field names on records
  bool sharp = false;  // '#'
  bool minus = false;  // '-': pad on the right
  bool zero = false;   // '0': pad numbers with zeros
  bool space = false;  // ' '
  int width = -1;
  int prec = -1;
};

// Primary template: not defined; specialise it to teach the formatter a type.
template <class T, class Enable = void>
struct Printer;

// Building blocks for printers.
void AppendQuoted(std::string& out, std::string_view s);  // Go strconv.Quote
void AppendInt(std::string& out, const Spec& spec, int64_t v);
void AppendUint(std::string& out, const Spec& spec, uint64_t v);
void AppendFloat(std::string& out, const Spec& spec, double v);
void AppendString(std::string& out, const Spec& spec, std::string_view s);
void AppendBad(std::string& out, const Spec& spec, std::string_view type_name, std::string_view value);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// Builds the "{a b}" / "{Name:a Other:b}" text of a record. Secret values are
// never printed: Masked writes the mask in their place.
class RecordWriter {
 public:
  RecordWriter(std::string& out, const Spec& spec) : out_(out), spec_(spec) { out_ += '{'; }
  ~RecordWriter() { out_ += '}'; }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  template <class V>
  RecordWriter& Field(std::string_view name, const V& value);
  RecordWriter& Masked(std::string_view name, bool present);

 private:
  void Begin(std::string_view name) {
    if (n_++) out_ += ' ';
    if (spec_.plus) {
      out_ += name;
      out_ += ':';
    }
  }
  std::string& out_;
  Spec spec_;
  int n_ = 0;
};

inline constexpr std::string_view kMask = "***";

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T e) {
  { EnumName(e) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasPrinter = requires(std::string& o, const Spec& s, const T& t) { Printer<T>::Print(o, s, t); };

template <class T>
struct is_duration : std::false_type {};
template <class R, class P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
};
template <class T>
concept ListLike = !MapLike<T> && !std::is_convertible_v<const T&, std::string_view> && requires(const T& l) {
  std::begin(l);
  std::end(l);
};

template <class T>
std::string_view TypeName();

template <class T>
void PrintValue(std::string& out, const Spec& spec, const T& v);

template <class K, class V>
void PrintMapEntry(std::string& out, const Spec& spec, const K& k, const V& v) {
  PrintValue(out, spec, k);
  out += ':';
  PrintValue(out, spec, v);
}

template <class T>
void PrintValue(std::string& out, const Spec& spec, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasPrinter<U>) {
    Printer<U>::Print(out, spec, v);
  } else if constexpr (std::is_same_v<U, Error>) {
    if (spec.verb == 'q')
      AppendQuoted(out, v.Message());
    else
      AppendString(out, spec, v.Message());
  } else if constexpr (std::is_same_v<U, bool>) {
    if (spec.verb == 'v' || spec.verb == 't')
      out += v ? "true" : "false";
    else
      AppendBad(out, spec, "bool", v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X')
      AppendInt(out, spec, static_cast<unsigned char>(v));
    else if (spec.verb == 'q') {
      out += '\'';
      out += v;
      out += '\'';
    } else
      out += v;
  } else if constexpr (std::is_enum_v<U>) {
    if constexpr (NamedEnum<U>) {
      if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
        AppendInt(out, spec, static_cast<int64_t>(v));
      } else if (spec.verb == 'q') {
        AppendQuoted(out, std::string_view(EnumName(v)));
      } else {
        AppendString(out, spec, std::string_view(EnumName(v)));
      }
    } else {
      AppendInt(out, spec, static_cast<int64_t>(v));
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, spec, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, spec, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloat(out, spec, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    std::string_view s = v;
    if (spec.verb == 'q')
      AppendQuoted(out, s);
    else
      AppendString(out, spec, s);
  } else if constexpr (is_duration<U>::value) {
    if (spec.verb == 'd')
      AppendInt(out, spec, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
    else {
      std::string tmp;
      AppendDuration(tmp, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
      AppendString(out, spec, tmp);
    }
  } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
    std::string tmp;
    AppendTime(tmp, v);
    if (spec.verb == 'q')
      AppendQuoted(out, tmp);
    else
      AppendString(out, spec, tmp);
  } else if constexpr (Stringer<U>) {
    std::string s(v.String());
    if (spec.verb == 'q')
      AppendQuoted(out, s);
    else
      AppendString(out, spec, s);
  } else if constexpr (is_optional<U>::value) {
    if (!v)
      out += "<nil>";
    else
      PrintValue(out, spec, *v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (requires { v.get(); *v; static_cast<bool>(v); }) {  // smart pointers
    if (!v)
      out += "<nil>";
    else
      PrintValue(out, spec, *v);
  } else if constexpr (std::is_pointer_v<U>) {
    if (!v)
      out += "<nil>";
    else
      PrintValue(out, spec, *v);
  } else if constexpr (MapLike<U>) {
    // Go prints maps with their keys in sorted order.
    std::vector<const typename U::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += "map[";
    bool first = true;
    for (auto* e : entries) {
      if (!first) out += ' ';
      first = false;
      PrintMapEntry(out, spec, e->first, e->second);
    }
    out += ']';
  } else if constexpr (ListLike<U>) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*std::begin(v))>, uint8_t>) {
      if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
        std::string_view s(reinterpret_cast<const char*>(std::data(v)), std::size(v));
        if (spec.verb == 'q')
          AppendQuoted(out, s);
        else
          AppendString(out, spec, s);
        return;
      }
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      PrintValue(out, spec, e);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "nw::Sprintf: no way to print this type; specialise nw::fmtx::Printer");
  }
}

template <class V>
RecordWriter& RecordWriter::Field(std::string_view name, const V& value) {
  Begin(name);
  Spec inner = spec_;
  inner.width = -1;
  PrintValue(out_, inner, value);
  return *this;
}

inline RecordWriter& RecordWriter::Masked(std::string_view name, bool present) {
  Begin(name);
  out_ += present ? kMask : std::string_view("<nil>");
  return *this;
}

// Type-erased argument.
struct Arg {
  const void* p;
  void (*print)(std::string&, const Spec&, const void*);
  const Error* (*as_error)(const void*);
  bool (*as_int)(const void*, int64_t*);
  std::string_view (*type_name)();
  bool is_text;
};

template <class T>
std::string_view TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires { U::kTypeName; })
    return U::kTypeName;
  else if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_same_v<U, Error>)
    return "*errors.errorString";
  else if constexpr (std::is_integral_v<U>)
    return std::is_signed_v<U> ? "int" : "uint";
  else if constexpr (std::is_floating_point_v<U>)
    return "float64";
  else if constexpr (std::is_convertible_v<const U&, std::string_view>)
    return "string";
  else if constexpr (is_duration<U>::value)
    return "time.Duration";
  else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>)
    return "time.Time";
  else
    return "?";
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  a.p = &v;
  a.print = [](std::string& out, const Spec& s, const void* p) { PrintValue(out, s, *static_cast<const T*>(p)); };
  a.as_error = [](const void* p) -> const Error* {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>)
      return static_cast<const Error*>(p);
    else if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::optional<Error>>) {
      auto* o = static_cast<const std::optional<Error>*>(p);
      return *o ? &**o : nullptr;
    } else
      return nullptr;
  };
  a.as_int = [](const void* p, int64_t* out) -> bool {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      *out = static_cast<int64_t>(*static_cast<const T*>(p));
      return true;
    } else {
      (void)p;
      (void)out;
      return false;
    }
  };
  a.type_name = &TypeName<T>;
  a.is_text = std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;
  return a;
}

// The print form over erased arguments.
void Sprint(std::string& out, std::span<const Arg> args);

// The engine. `wrapped`, when given, receives the errors consumed by %w.
void Format(std::string& out, std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped);

}  // namespace fmtx

// Formats like Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<fmtx::Arg, sizeof...(A)> a{fmtx::MakeArg(args)...};
  std::string out;
  fmtx::Format(out, format, a, nullptr);
  return out;
}

// The print form: values' default texts concatenated, with one space between
// two neighbours when neither is a text (Go's fmt.Sprint).
template <class... A>
std::string Sprint(const A&... args) {
  std::array<fmtx::Arg, sizeof...(A)> a{fmtx::MakeArg(args)...};
  std::string out;
  fmtx::Sprint(out, a);
  return out;
}

// Makes an error from a format; every %w argument becomes a cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::array<fmtx::Arg, sizeof...(A)> a{fmtx::MakeArg(args)...};
  std::string out;
  std::vector<Error> wrapped;
  fmtx::Format(out, format, a, &wrapped);
  return Error::Wrapping(std::move(out), std::move(wrapped));
}

// Errorf as a failed result: `return nw::Err("failed to get device: %w", e);`
template <class... A>
unexpected<Error> Err(std::string_view format, const A&... args) {
  return unexpected<Error>(Errorf(format, args...));
}

// Raises MustError with a formatted error (the Must... operations).
template <class... A>
[[noreturn]] void Raise(std::string_view format, const A&... args) {
  throw MustError(Errorf(format, args...));
}

}  // namespace nw
