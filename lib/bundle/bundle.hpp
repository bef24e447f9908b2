#pragma once
// Signed update bundles: a zip archive whose entry "__SIGNATURE__" holds, as
// one line of hexadecimal text, an RSASSA-PKCS1-v1_5 SHA-256 signature over
// the name and content of every other entry in central-directory order.
//
//   if (auto ok = bundle::VerifyAndExtract(path, keyPEM, folder, "nodeward"); !ok) ...
//
// Both checking and unpacking refuse a bundle that breaks the layout rules
// before they look at any content: more than one signature entry, a name
// that is not a clean relative path, a repeated name, a symbolic link, or
// more entries or bytes than the limits allow. Entries are streamed through
// a fixed buffer; only the signature line is held in memory. No state: any
// thread may call any function.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::bundle {

inline constexpr std::string_view kSignatureEntry = "__SIGNATURE__";

// Bounds on what a bundle may hold.
struct Limits {
  size_t MaxEntries = 10000;
  uint64_t MaxEntrySize = uint64_t{1} << 30;  // uncompressed bytes of one entry
  uint64_t MaxTotalSize = uint64_t{2} << 30;  // uncompressed bytes of all entries
  size_t MaxSignatureLine = 8192;             // bytes up to the line feed
  size_t MaxMemberSize = 4096;                // a member VerifyAcceptAndExtract reads
};

// The signature is valid for the key (PEM text; the first block, whatever
// its label, holds a SubjectPublicKeyInfo of an RSA key). Every failure is an
// error; there is no "invalid" without one.
Result<void> Verify(const std::string& path, std::string_view key, const Limits& limits = {});

// Unpacks every entry but the signature into `destination` (which must
// exist), folders 0755, files 0755 when the entry is executable and 0644
// otherwise; an entry named `programName` (when not empty) is written under
// that name with ".new" appended. Folders are made only by folder entries.
// Nothing is followed through a symbolic link. Files written before a
// failure stay; the caller removes the folder. The signature is not checked:
// use VerifyAndExtract.
Result<void> Extract(const std::string& path, const std::string& destination, std::string_view programName,
                     const Limits& limits = {});

// Verify, then Extract, both from one opening of the file, so that what is
// unpacked is what was checked even when the path is replaced meanwhile.
Result<void> VerifyAndExtract(const std::string& path, std::string_view key, const std::string& destination,
                              std::string_view programName, const Limits& limits = {});

// Decides on the content of one signed member (nullopt: the bundle has no
// such entry) before anything is unpacked; an error refuses the bundle.
using AcceptFunc = std::function<Result<void>(const std::optional<std::string>& content)>;
// Verify, then hand the content of the file entry `member` to `accept`, and
// Extract only when it accepts, all from one opening of the file. The
// member is data about the bundle: it is not unpacked. A member larger than
// MaxMemberSize refuses the bundle.
Result<void> VerifyAcceptAndExtract(const std::string& path, std::string_view key, const std::string& destination,
                                    std::string_view programName, std::string_view member, const AcceptFunc& accept,
                                    const Limits& limits = {});

// The bundle's signature bytes and the SHA-256 digest of its signed data.
struct SignatureAndDigest {
  std::string Signature;
  std::string Digest;
};
Result<SignatureAndDigest> getSignature(const std::string& path, const Limits& limits = {});
// As getSignature, over a bundle held in memory (tests and fuzzing).
Result<SignatureAndDigest> getSignatureFromMemory(std::string_view data, const Limits& limits = {});

// Reads up to and including the first line feed through `read` (which
// returns the bytes it put into the buffer, 0 at the end), trims white space
// and decodes the hexadecimal text. A line longer than `maxLine` bytes, an
// end before the line feed, odd length or a non-hexadecimal character fail.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
Result<std::string> readHexLine(const ReadFunc& read, size_t maxLine = Limits{}.MaxSignatureLine);

// Checks `signature` over the SHA-256 `digest` with the first PEM block of
// `key`: "no PEM-block found in public key file" without one, an error for
// a key that is not RSA, the library's verification error on a mismatch.
Result<void> unsign(std::string_view key, std::string_view digest, std::string_view signature);

}  // namespace nw::bundle
