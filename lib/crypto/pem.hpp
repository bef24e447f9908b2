#pragma once
// PEM blocks (RFC 7468): "-----BEGIN TYPE-----", optional "Name: value"
// headers (RFC 1421), base64 lines, "-----END TYPE-----".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nw::crypto {

struct PEMBlock {
  std::string Type;                           // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::map<std::string, std::string> Headers;  // rarely present (encrypted legacy keys)
  std::string Bytes;                          // the decoded DER
};

// The first well-formed block of `text` and what follows it. Text before
// the block and blocks that do not decode are passed over. None when no
// block is left.
struct PEMDecoded {
  PEMBlock Block;
  std::string_view Rest;
};
std::optional<PEMDecoded> DecodePEM(std::string_view text);

// Every well-formed block, in order.
std::vector<PEMBlock> DecodeAllPEM(std::string_view text);

// The block's text with 64-character lines and a final newline.
std::string EncodePEM(std::string_view type, std::string_view der);
std::string EncodePEM(const PEMBlock& b);

}  // namespace nw::crypto
