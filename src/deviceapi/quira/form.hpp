#pragma once
// Form fields as the device CGIs read them, in queries and in POST bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace nw::quira {

// A form component: letters, digits and "-", "_", ".", "~" unchanged, a
// blank as "+", every other byte as "%" and two upper-case hex digits.
std::string FormEscape(std::string_view s);

// Fields in the order they were added.
class Form {
 public:
  Form& Add(std::string_view name, std::string_view value);
  // A fixed value sent as it is written ("viewer:operator:admin").
  Form& AddRaw(std::string_view name, std::string_view value);

  // "name=value&..." in the order of the fields, each side escaped.
  std::string Encode() const;
  // The same with the fields sorted by name in byte order.
  std::string EncodeSorted() const;

 private:
  struct Field {
    std::string name, value;
    bool raw = false;
  };
  std::vector<Field> fields_;
};

// Fails with "parse <url>: invalid URL" (passwords redacted) unless `url` is
// an absolute URL that the HTTP layer can send to.
Result<void> ParseURL(const std::string& url);

}  // namespace nw::quira
