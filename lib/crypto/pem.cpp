/*
 * Reads and writes PEM text. DecodePEM looks for BEGIN markers and lets ParseBlock try each one,
 * moving on when a block does not parse; DecodeAllPEM repeats this on the rest of the text.
 * Encoding wraps the base64 at 64 characters, and the overload with headers reuses the plain
 * encoder for the body.
 */
#include "crypto/pem.hpp"

#include "util/strings.hpp"

namespace nw::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line at `pos` without its line end, and the position after it.
std::string_view LineAt(std::string_view text, size_t pos, size_t* next) {
  // A last line without a newline ends at the text's end, and `next` then equals the text's size,
  // which stops ParseBlock's loop.
  size_t nl = text.find('\n', pos);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  *next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, end - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// Parses one block whose BEGIN line starts at `pos`.
std::optional<PEMDecoded> ParseBlock(std::string_view text, size_t pos) {
  size_t next = 0;
  std::string_view begin = LineAt(text, pos, &next);
  // The length test comes first, so the subtractions here and below cannot wrap around.
  // "-----BEGIN -----" just passes and gives an empty type.
  if (begin.size() < kBegin.size() + kDashes.size() || begin.substr(begin.size() - kDashes.size()) != kDashes)
    return std::nullopt;
  std::string_view type = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
  if (type.find('-') == 0) return std::nullopt;

  PEMDecoded out;
  out.Block.Type = std::string(type);
  // The END label must repeat the BEGIN label exactly; a different one fails the block at the dash
  // test below.
  const std::string endLine = std::string(kEnd) + std::string(type) + std::string(kDashes);
  std::string body;
  bool inHeaders = true;
  while (next < text.size()) {
    size_t lineStart = next;
    std::string_view line = LineAt(text, lineStart, &next);
    std::string_view trimmed = TrimSpace(line);
    if (trimmed == endLine) {
      auto bytes = Base64Decode(body);
      if (!bytes) return std::nullopt;
      out.Block.Bytes = std::move(*bytes);
      out.Rest = text.substr(next);
      return out;
    }
    if (trimmed.rfind(kDashes, 0) == 0) return std::nullopt;  // another block's marker: this one is cut short
    // Base64 has no colon, so the first line without one ends the headers. If that line is blank
    // it is only the separator; otherwise it is already body and falls through to be collected.
    if (inHeaders) {
      size_t colon = trimmed.find(':');
      if (colon != std::string_view::npos) {
        out.Block.Headers[std::string(TrimSpace(trimmed.substr(0, colon)))] =
            std::string(TrimSpace(trimmed.substr(colon + 1)));
        continue;
      }
      inHeaders = false;
      if (trimmed.empty()) continue;
    }
    for (char c : trimmed)
      if (c != ' ' && c != '\t') body += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PEMDecoded> DecodePEM(std::string_view text) {
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    // A marker counts only at the start of a line.
    if (pos == 0 || text[pos - 1] == '\n') {
      if (auto b = ParseBlock(text, pos)) return b;
    }
    // Steps past this marker only, not the whole failed block, so a good block that begins inside
    // a cut-short one is still found.
    pos += kBegin.size();
  }
  return std::nullopt;
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view text) {
  std::vector<PEMBlock> out;
  while (auto b = DecodePEM(text)) {
    out.push_back(std::move(b->Block));
    // Rest is a view into the caller's text and starts after the END line, so each round works on
    // a shorter text and the loop ends.
    text = b->Rest;
  }
  return out;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out;
  // One newline per full line, plus 40 for the fixed marker text (32 characters) and the newline
  // of a partial last line: 100 base64 characters make two lines, 100 / 64 counts one of them.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += kBegin;
  out += type;
  out += "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += kEnd;
  out += type;
  out += "-----\n";
  return out;
}

std::string EncodePEM(const PEMBlock& b) {
  if (b.Headers.empty()) return EncodePEM(b.Type, b.Bytes);
  std::string out = std::string(kBegin) + b.Type + "-----\n";
  // "Proc-Type" leads, as RFC 1421 asks.
  if (auto it = b.Headers.find("Proc-Type"); it != b.Headers.end()) out += it->first + ": " + it->second + "\n";
  for (const auto& [k, v] : b.Headers)
    if (k != "Proc-Type") out += k + ": " + v + "\n";
  // The blank line ends the headers for a reader.
  out += "\n";
  std::string body = EncodePEM(b.Type, b.Bytes);
  // Drops the BEGIN line of the plain encoding, since one was already written above the headers.
  size_t first = body.find('\n') + 1;
  out += body.substr(first);
  return out;
}

}  // namespace nw::crypto
