#pragma once
// Proxy settings with a password in every form the configuration accepts,
// and a check that a text carries no piece of a password: the tests of each
// path that logs or reports such a text feed it all of them.

#include <string>
#include <vector>

#include "util/strings.hpp"

namespace nwtest {

struct SecretForm {
  std::string text;      // as an operator gives it
  std::string password;  // what must never show
};

inline std::vector<SecretForm> ProxySecretForms() {
  return {
      {"http://user:Pr0xyPlain@proxy:3128", "Pr0xyPlain"},
      {"https://user:Pr0xy#Hash@proxy:3128", "Pr0xy#Hash"},
      {"http://user:Pr0xy?Query@proxy:3128", "Pr0xy?Query"},
      {"http://user:Pr0xy//Slash@proxy:3128", "Pr0xy//Slash"},
      {"http://user:Pr0xy%23Enc@proxy:3128", "Pr0xy%23Enc"},
      {"http://user:Pr0xy@At@proxy:3128", "Pr0xy@At"},
      {"//user:Pr0xySlashes@proxy:3128", "Pr0xySlashes"},
      {"user:Pr0xyBare@proxy:3128", "Pr0xyBare"},
      {"user:Pr0xy#BareHash@proxy", "Pr0xy#BareHash"},
      {"socks5://user:Pr0xy/Socks@proxy:1080", "Pr0xy/Socks"},
      {"http://user:1234567890123#Digits@proxy:3128", "1234567890123#Digits"},
  };
}

// The pieces of a password that a parser could quote apart: the whole, and
// the runs between the characters that end a URL's parts.
inline std::vector<std::string> SecretPieces(const std::string& password) {
  std::vector<std::string> out = {password};
  std::string piece;
  for (char c : password + "/") {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '%') {
      if (piece.size() >= 4 && piece != password) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  return out;
}

// The first piece of `password` that `text` shows, or "".
inline std::string ShownPiece(const std::string& text, const std::string& password) {
  for (const auto& p : SecretPieces(password))
    if (text.find(p) != std::string::npos) return p;
  return "";
}

}  // namespace nwtest
