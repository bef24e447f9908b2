#include "deviceapi/quira/form.hpp"

#include <algorithm>

#include <curl/curl.h>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::quira {

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Form& Form::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value), false});
  return *this;
}

Form& Form::AddRaw(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value), true});
  return *this;
}

std::string Form::Encode() const {
  std::string out;
  for (const auto& f : fields_) {
    if (!out.empty()) out += '&';
    out += FormEscape(f.name);
    out += '=';
    out += f.raw ? f.value : FormEscape(f.value);
  }
  return out;
}

std::string Form::EncodeSorted() const {
  Form sorted = *this;
  std::stable_sort(sorted.fields_.begin(), sorted.fields_.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });
  return sorted.Encode();
}

Result<void> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  if (!ok) return Err("parse %q: invalid URL", RedactURL(url));
  return {};
}

}  // namespace nw::quira
