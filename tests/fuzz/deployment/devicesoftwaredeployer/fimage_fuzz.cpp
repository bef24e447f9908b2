// Firmware files come from download URLs: the image check over any bytes,
// as a file (a memory file descriptor), through the gzip copy, the version
// 2 and version 4 (tar) readers and the signature header. Nothing may crash,
// the file must be back at its start, and no copy may remain.

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "deployment/devicesoftwaredeployer/firmware_signature.hpp"

namespace dsd = nw::devicesoftwaredeployer;

namespace {

class Keys : public dsd::FirmwareKeys {
 public:
  nw::Result<nw::crypto::PublicKey> FirmwarePublicKey(const nw::Context&, std::string_view) override {
    static const nw::crypto::PublicKey key = nw::crypto::GenerateRSA(2048)->Public();
    return key;
  }
};

const std::string& Folder() {
  static const std::string f = [] {
    char t[] = "/tmp/nwfuzzfimageXXXXXX";
    return std::string(::mkdtemp(t));
  }();
  return f;
}

bool Empty(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nw::UniqueFd fd(::memfd_create("fimage", MFD_CLOEXEC));
  if (!fd) return 0;
  for (size_t at = 0; at < size;) {
    ssize_t n = ::write(fd.Get(), data + at, size - at);
    if (n <= 0) return 0;
    at += static_cast<size_t>(n);
  }
  static Keys keys;
  static dsd::FolderCopies copies(Folder());
  dsd::SignatureCheckOptions opts;
  opts.MaxUncompressedSize = 8 << 20;
  dsd::SignatureChecker check(keys, copies, opts);
  auto r = check.verifySignature(nw::Context::Background(), fd.Get(), std::string(64, 'a'), static_cast<int64_t>(size));
  if (r) std::abort();  // no input forges a signature of a fresh key
  if (::lseek(fd.Get(), 0, SEEK_CUR) != 0 || !Empty(Folder())) std::abort();
  // The readers on their own, whatever the header says.
  (void)dsd::readFimageV2(fd.Get(), static_cast<int64_t>(size));
  (void)dsd::readFimageV4(fd.Get());
  if (size >= 72) (void)dsd::verifySignatureHeader(std::string_view(reinterpret_cast<const char*>(data), 72));
  return 0;
}
