// The firmware image check and the bundle check against the command-line
// tools over the same data, in the same run:
//   a 256 MiB version 2 image      vs  openssl dgst -sha256 (PSS) -verify over its signed content
//   the same image gzip-compressed vs  gzip -dc | head -c N | openssl dgst ... -verify
//   Verify of a 256 MiB bundle     vs  unzip -p bundle.zip | openssl dgst -sha256
// Each side runs three times; the best time counts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bundle/bundle.hpp"
#include "crypto/key.hpp"
#include "deployment/devicesoftwaredeployer/firmware_signature.hpp"

namespace dsd = nw::devicesoftwaredeployer;

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kSize = 256 * kMiB;
std::string dir;

void Sh(const std::string& cmd) {
  std::string full = "cd '" + dir + "' && (" + cmd + ")";
  if (std::system(full.c_str()) != 0) {
    std::fprintf(stderr, "bench signatures: failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

double Best(const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void Print(const char* name, double ours, double ref, const char* goal) {
  std::printf("BENCH %s %.0f ms reference=%.0f ratio=%.3f goal=%s\n", name, ours, ref, ours / ref, goal);
  std::fflush(stdout);
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Keys : public dsd::FirmwareKeys {
 public:
  explicit Keys(nw::crypto::PublicKey k) : key(std::move(k)) {}
  nw::Result<nw::crypto::PublicKey> FirmwarePublicKey(const nw::Context&, std::string_view) override { return key; }
  nw::crypto::PublicKey key;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/nw-bench-signatures-XXXXXX";
  dir = ::mkdtemp(tmpl);
  // Content: a JSON line padded to 512 bytes, the version 2 header, then a
  // payload that compresses a little, as firmware does.
  Sh("printf '%-511s\\n' '{\"version\":\"9.10.1\",\"model\":\"*\"}' > content.bin && "
     "printf '\\363\\353\\060\\251\\002\\000\\000\\000\\000\\000\\000\\000' >> content.bin && "
     "openssl rand " + std::to_string(kSize / 2) + " > half && "
     "( cat half; head -c " + std::to_string(kSize / 2 - 524) + " /dev/zero ) >> content.bin && rm half && "
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out fw.key 2>/dev/null && "
     "openssl pkey -in fw.key -pubout -out fw.pub && "
     "( printf 'pgnf\\044\\221\\331\\154CG-BENCH'; head -c 56 /dev/zero ) > hdr72.bin && "
     "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign fw.key -out sig.bin content.bin && "
     "cat content.bin hdr72.bin sig.bin > image_v2.bin && gzip -1 -c image_v2.bin > image_v2.bin.gz");
  auto pub = nw::crypto::ParsePublicKeyPEM(Read(dir + "/fw.pub"));
  if (!pub) return 1;
  Keys keys(*pub);
  std::string cache = dir + "/cache";
  std::filesystem::create_directory(cache);
  dsd::FolderCopies copies(cache);
  dsd::SignatureChecker check(keys, copies);
  auto ours = [&](const std::string& file) {
    int fd = ::open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    auto r = check.verifySignature(nw::Context::Background(), fd, std::string(64, 'b'), st.st_size);
    ::close(fd);
    if (!r) {
      std::fprintf(stderr, "bench signatures: %s: %s\n", file.c_str(), r.error().Message().c_str());
      std::exit(1);
    }
  };
  const std::string verify =
      "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto -verify fw.pub -signature sig.bin";
  // Warm the page cache for both sides.
  Sh("cat image_v2.bin image_v2.bin.gz content.bin > /dev/null");
  double v2 = Best([&] { ours("image_v2.bin"); });
  double v2ref = Best([&] { Sh(verify + " content.bin > /dev/null"); });
  Print("signatures_fimage_v2_256MiB", v2, v2ref, "<=1.2");
  double gz = Best([&] { ours("image_v2.bin.gz"); });
  double gzref = Best([&] {
    Sh("gzip -dc image_v2.bin.gz | head -c " + std::to_string(kSize) + " | " + verify + " > /dev/null");
  });
  Print("signatures_fimage_v2_gzip_256MiB", gz, gzref, "<=1.5");

  // A bundle of one 256 MiB file (the content above), signed as the
  // release tooling does.
  Sh("mkdir b && cp content.bin b/payload.bin && cd b && "
     "( printf '%s' payload.bin; cat payload.bin ) | openssl dgst -sha256 -sign ../fw.key | xxd -p -c 256 > __SIGNATURE__ && "
     "zip -q -X -D ../bundle.zip payload.bin __SIGNATURE__ && cd .. && rm -r b && cat bundle.zip > /dev/null");
  std::string key = Read(dir + "/fw.pub");
  double b = Best([&] {
    auto r = nw::bundle::Verify(dir + "/bundle.zip", key);
    if (!r) {
      std::fprintf(stderr, "bench signatures: bundle: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
  });
  double bref = Best([&] { Sh("unzip -p bundle.zip | openssl dgst -sha256 > /dev/null"); });
  Print("signatures_bundle_verify_256MiB", b, bref, "<=1.2");
  std::filesystem::remove_all(dir);
  return 0;
}
