// The firmware image signature check against images made with the real
// tools: keys and RSA-PSS signatures from the openssl command line, version
// 4 containers from GNU tar, compressed images from gzip. Every check must
// leave the file's read position at 0 and no uncompressed copy behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "deployment/devicesoftwaredeployer/firmware_signature.hpp"
#include "support/support.hpp"

namespace dsd = nw::devicesoftwaredeployer;
namespace fs = std::filesystem;

namespace {

const std::string kGroup = "CG-TEST-7A";
const std::string kSimLine = R"({"version":"9.10.1","model":"*"})";

class FakeKeys : public dsd::FirmwareKeys {
 public:
  nw::Result<nw::crypto::PublicKey> FirmwarePublicKey(const nw::Context&, std::string_view group) override {
    ++calls;
    auto it = keys.find(std::string(group));
    if (it == keys.end()) return nw::Err("no public key exists for this camera group");
    return it->second;
  }
  std::map<std::string, nw::crypto::PublicKey> keys;
  int calls = 0;
};

// Every vector is made once for the whole suite.
class Vectors {
 public:
  static Vectors& Get() {
    // Made once, and destroyed at exit so that its folder goes too.
    static Vectors v;
    return v;
  }
  std::string Path(const std::string& name) const { return dir.File(name); }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  // Runs a shell command in the folder; empty when it succeeded, else its
  // output.
  std::string Sh(const std::string& cmd) const {
    int status = 0;
    std::string out = nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && (" + cmd + ") 2>&1", &status);
    return status == 0 ? "" : cmd + ": " + out;
  }
  std::string failure;  // set when making the vectors failed
  nwtest::TempDir dir;

 private:
  Vectors() {
    for (const char* tool : {"openssl", "gzip", "tar", "sha256sum"})
      if (!nwtest::HaveTool(tool)) failure = std::string(tool) + " is not installed";
    if (failure.empty()) failure = Make();
  }
  static std::string Header(uint32_t version) {
    std::string h = kSimLine;
    h.resize(511, ' ');
    h += '\n';
    h += std::string("\xF3\xEB\x30\xA9", 4);
    h += static_cast<char>(version);
    h += std::string("\0\0\0\0\0\0\0", 7);
    return h;
  }
  static std::string Hdr72(const std::string& id, const std::string& group) {
    std::string h = "pgnf" + id + group;
    h.resize(72, '\0');
    return h;
  }
  std::string Make() {
    std::string payload(64 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 11);
    Write("content.bin", Header(2) + payload);
    std::string changed = Header(2) + payload;
    changed[600] ^= 1;
    Write("changed.bin", changed);
    Write("content3.bin", Header(3) + payload);
    Write("hdr72.bin", Hdr72("\x24\x91\xD9\x6C", kGroup));
    Write("hdrother.bin", Hdr72("\x24\x91\xD9\x6D", kGroup));
    Write("rootfs.img", payload);
    Write("sim.json", kSimLine + "\n");
    Write("fimage.hdr", std::string("\xF3\xEB\x30\xA9\x04\0\0\0\0\0\0\0", 12));
    const std::string pss = "openssl dgst -sha256 -sigopt rsa_padding_mode:pss ";
    for (const std::string& cmd : std::vector<std::string>{
             "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out fw.key",
             "openssl pkey -in fw.key -pubout -out fw.pub",
             "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key",
             "openssl pkey -in other.key -pubout -out other.pub",
             pss + "-sigopt rsa_pss_saltlen:32 -sign fw.key -out sig32.bin content.bin",
             pss + "-sigopt rsa_pss_saltlen:max -sign fw.key -out sigmax.bin content.bin",
             pss + "-sigopt rsa_pss_saltlen:0 -sign fw.key -out sig0.bin content.bin",
             pss + "-sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha1 -sign fw.key -out sigsha1.bin content.bin",
             "openssl dgst -sha256 -sigopt rsa_padding_mode:pkcs1 -sign fw.key -out sigpkcs1.bin content.bin",
             pss + "-sigopt rsa_pss_saltlen:32 -sign other.key -out sigother.bin content.bin",
             pss + "-sigopt rsa_pss_saltlen:32 -sign fw.key -out sig3.bin content3.bin",
             // The recipe's own check: openssl accepts its signature.
             pss + "-sigopt rsa_pss_saltlen:auto -verify fw.pub -signature sig32.bin content.bin",
             "cat content.bin hdr72.bin sig32.bin > image_v2.bin",
             "cat content.bin hdr72.bin sigmax.bin > v2_max.bin",
             "cat content.bin hdr72.bin sig0.bin > v2_salt0.bin",
             "cat content.bin hdr72.bin sigsha1.bin > v2_mgf1sha1.bin",
             "cat content.bin hdr72.bin sigpkcs1.bin > v2_pkcs1.bin",
             "cat content.bin hdr72.bin sigother.bin > v2_otherkey.bin",
             "cat changed.bin hdr72.bin sig32.bin > v2_changed.bin",
             "cat content3.bin hdr72.bin sig3.bin > v3.bin",
             "cat content.bin hdrother.bin sig32.bin > v2_algorithm.bin",
             "head -c 851 image_v2.bin > short.bin",
             "gzip -9 -c image_v2.bin > image_v2.bin.gz",
             "sha256sum fimage.hdr rootfs.img sim.json > sums.bin",
             pss + "-sigopt rsa_pss_saltlen:32 -sign fw.key -out sums.sig sums.bin",
             "cat hdr72.bin sums.sig > sign.bin",
             "tar --format=ustar --owner=0 --group=0 --mtime=@0 -cf image_v4.bin fimage.hdr rootfs.img sim.json sums.bin sign.bin",
             "gzip -9 -c image_v4.bin > image_v4.bin.gz",
             "tar --format=pax --owner=0 --group=0 --mtime=@0 -cf v4_pax.bin fimage.hdr rootfs.img sim.json sums.bin sign.bin",
             "tar --format=ustar --owner=0 --group=0 --mtime=@0 -cf v4_nosums.bin fimage.hdr rootfs.img sim.json sign.bin",
             "cp image_v4.bin v4_twosums.bin && tar -rf v4_twosums.bin sums.bin",
             "cp image_v4.bin v4_twosigns.bin && tar -rf v4_twosigns.bin sign.bin",
             "head -c 4000 image_v4.bin > v4_cut.bin",
             // The signed list with a replaced payload byte, an extra or a
             // missing member, a member in a second spelling, a name listed
             // twice (and signed so).
             "mkdir -p replaced && cp fimage.hdr sim.json sums.bin sign.bin replaced/ && cp rootfs.img replaced/ && "
             "printf 'X' | dd of=replaced/rootfs.img bs=1 seek=4000 conv=notrunc status=none",
             "tar --format=ustar -C replaced -cf v4_replaced.bin fimage.hdr rootfs.img sim.json sums.bin sign.bin",
             "cp image_v4.bin v4_extra.bin && echo extra > extra.txt && tar -rf v4_extra.bin extra.txt",
             "tar --format=ustar -cf v4_missing.bin fimage.hdr rootfs.img sums.bin sign.bin",
             "cp image_v4.bin v4_dotname.bin && tar -rf v4_dotname.bin ./rootfs.img",
             "mkdir -p a && cp image_v4.bin v4_dotdot.bin && tar -rPf v4_dotdot.bin a/../rootfs.img",
             "cp image_v4.bin v4_dotsums.bin && tar -rf v4_dotsums.bin ./sums.bin",
             "mkdir -p twice && cp fimage.hdr rootfs.img sim.json twice/ && "
             "(cd twice && sha256sum fimage.hdr rootfs.img sim.json rootfs.img > sums.bin && " +
                 pss + "-sigopt rsa_pss_saltlen:32 -sign ../fw.key -out sums.sig sums.bin && "
                 "cat ../hdr72.bin sums.sig > sign.bin)",
             "tar --format=ustar -C twice -cf v4_listedtwice.bin fimage.hdr rootfs.img sim.json sums.bin sign.bin",
             "head -c 2000 image_v2.bin.gz > v2_cut.gz",
         }) {
      if (auto bad = Sh(cmd); !bad.empty()) return bad;
    }
    return "";
  }
};

class FirmwareSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& v = Vectors::Get();
    if (!v.failure.empty()) {
      if (v.failure.find("not installed") != std::string::npos) NW_PEER_MISSING(v.failure);
      FAIL() << v.failure;
    }
    auto pub = nw::crypto::ParsePublicKeyPEM(v.Read("fw.pub"));
    ASSERT_TRUE(pub) << pub.error().Message();
    keys.keys[kGroup] = *pub;
  }

  struct Checked {
    nw::Result<void> result;
    off_t position;  // the read position afterwards
  };
  // Checks a vector as the cache would hand it over: open, read position
  // moved away from 0 to show that the check rewinds it.
  Checked Check(const std::string& name, dsd::SignatureCheckOptions opts = {}) {
    nw::UniqueFd fd(::open(Vectors::Get().Path(name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << name;
    struct stat st;
    ::fstat(fd.Get(), &st);
    ::lseek(fd.Get(), 100, SEEK_SET);
    dsd::FolderCopies copies(cache.path);
    dsd::SignatureChecker checker(keys, copies, opts);
    Checked c{checker.verifySignature(nw::Context::Background(), fd.Get(), Hash(name), st.st_size), 0};
    c.position = ::lseek(fd.Get(), 0, SEEK_CUR);
    return c;
  }
  static std::string Hash(const std::string& name) { return nwtest::Hex(nw::crypto::SHA256(name)); }
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache.path)) out.push_back(e.path().filename());
    return out;
  }

  FakeKeys keys;
  nwtest::TempDir cache;
};

TEST_F(FirmwareSignature, ImagesPassOrFailAsListed) {
  struct Case {
    std::string file;
    std::string error;  // empty: valid; else a part of the error's text
  };
  const Case cases[] = {
      {"image_v2.bin", ""},
      {"v2_max.bin", ""},
      {"v2_salt0.bin", ""},
      {"image_v2.bin.gz", ""},
      {"image_v4.bin", ""},
      {"image_v4.bin.gz", ""},
      {"v2_pkcs1.bin", "firmware signature is incorrect: RSA signature: crypto: verification error"},
      {"v2_mgf1sha1.bin", "firmware signature is incorrect: "},
      {"v2_otherkey.bin", "firmware signature is incorrect: "},
      {"v2_changed.bin", "firmware signature is incorrect: "},
      {"short.bin", "file is too small to be a firmware"},
      {"v3.bin", "either no signature or unsupported fimage version 3"},
      {"v4_nosums.bin", "failed to read firmware signature of fimage v4: hash has the incorrect length 0 (should be 32)"},
      {"v4_twosums.bin", "failed to read firmware signature of fimage v4: firmware archive has more than one \"sums.bin\""},
      {"v4_twosigns.bin", "failed to read firmware signature of fimage v4: firmware archive has more than one \"sign.bin\""},
      {"v2_algorithm.bin", "failed to read firmware signature of fimage v2: unsupported algorithm ID [36 145 217 109]"},
      {"v4_cut.bin", "failed to read firmware signature of fimage v4: "},
      {"v4_replaced.bin", "fimage v4: firmware archive member \"rootfs.img\" does not match \"sums.bin\""},
      {"v4_extra.bin", "fimage v4: firmware archive member \"extra.txt\" is not listed in \"sums.bin\""},
      {"v4_missing.bin", "fimage v4: \"sums.bin\" lists \"sim.json\", which the firmware archive does not carry"},
      {"v4_dotname.bin", "fimage v4: firmware archive has more than one \"rootfs.img\""},
      {"v4_dotdot.bin", "fimage v4: firmware archive has more than one \"rootfs.img\""},
      {"v4_dotsums.bin", "fimage v4: firmware archive has more than one \"sums.bin\""},
      {"v4_listedtwice.bin", "fimage v4: \"sums.bin\" lists \"rootfs.img\" more than once"},
      {"v2_cut.gz", "failed to uncompress gzipped firmware: gzip: unexpected EOF"},
      {"sums.bin", "file is too small to be a firmware"},
      {"rootfs.img", "missing manifest"},
      // A pax archive begins with an extended header, so its first member's
      // content (and the magic) is not at offset 512.
      {"v4_pax.bin", "missing manifest"},
  };
  for (const auto& c : cases) {
    auto got = Check(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(got.result) << c.file << ": " << got.result.error().Message();
    } else {
      ASSERT_FALSE(got.result) << c.file;
      EXPECT_NE(got.result.error().Message().find(c.error), std::string::npos)
          << c.file << ": " << got.result.error().Message();
    }
    EXPECT_EQ(got.position, 0) << c.file;
    EXPECT_TRUE(CacheFiles().empty()) << c.file << ": a copy remains";
  }
}

TEST_F(FirmwareSignature, KeyOfTheCameraGroupFromTheCloud) {
  keys.keys.clear();
  auto got = Check("image_v2.bin");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().Message(),
            "failed to obtain public firmware key from cloud: no public key exists for this camera group");
  EXPECT_EQ(keys.calls, 1);
  // Another group's key.
  auto other = nw::crypto::ParsePublicKeyPEM(Vectors::Get().Read("other.pub"));
  ASSERT_TRUE(other);
  keys.keys[kGroup] = *other;
  EXPECT_FALSE(Check("image_v4.bin").result);
}

TEST_F(FirmwareSignature, CompressedCopyIsBoundedPrivateAndGone) {
  dsd::SignatureCheckOptions small;
  small.MaxUncompressedSize = 4096;
  auto got = Check("image_v2.bin.gz", small);
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().Message(), "failed to uncompress gzipped firmware: uncompressed firmware exceeds 4096 bytes");
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_EQ(got.position, 0);

  // While it exists, the copy is a 0600 file named after the cached file.
  dsd::FolderCopies copies(cache.path);
  std::string hash = Hash("x");
  {
    auto f = copies.CreateUncompressedCopy(hash);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Path, cache.File(hash + "_uncompressed"));
    struct stat st;
    ASSERT_EQ(::stat(f->Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A crash's leftover is replaced by the next copy of that name.
    auto again = copies.CreateUncompressedCopy(hash);
    EXPECT_TRUE(again) << again.error().Message();
  }
  // Names that are not hashes choose no path.
  for (const std::string& bad : std::vector<std::string>{"../../etc/passwd", "", "ABCDEF", hash.substr(1) + "/"})
    EXPECT_FALSE(copies.CreateUncompressedCopy(bad)) << bad;
  // The cache's set-up removes leftovers only.
  std::ofstream(cache.File("keep")) << "x";
  std::ofstream(cache.File(Hash("y") + "_uncompressed")) << "x";
  auto removed = dsd::RemoveUncompressedLeftovers(cache.path);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"keep"});
}

TEST_F(FirmwareSignature, ContainerReadersAndHeader) {
  // A closed descriptor and an absent file.
  dsd::FolderCopies copies(cache.path);
  dsd::SignatureChecker checker(keys, copies);
  EXPECT_EQ(checker.verifySignature(nw::Context::Background(), -1, Hash("x"), 100000).error().Message(), "file can not be nil");

  // The readers see what the tools signed: the digest of the content
  // before the block, and of "sums.bin".
  auto& v = Vectors::Get();
  nw::UniqueFd v2(::open(v.Path("image_v2.bin").c_str(), O_RDONLY | O_CLOEXEC));
  auto r2 = dsd::readFimageV2(v2.Get(), static_cast<int64_t>(v.Read("image_v2.bin").size()));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->Digest, nw::crypto::SHA256(v.Read("content.bin")));
  EXPECT_EQ(r2->CameraGroup, kGroup);
  EXPECT_EQ(r2->Signature, v.Read("sig32.bin"));
  nw::UniqueFd v4(::open(v.Path("image_v4.bin").c_str(), O_RDONLY | O_CLOEXEC));
  auto r4 = dsd::readFimageV4(v4.Get());
  ASSERT_TRUE(r4) << r4.error().Message();
  EXPECT_EQ(r4->Digest, nw::crypto::SHA256(v.Read("sums.bin")));
  EXPECT_EQ(r4->Signature, v.Read("sums.sig"));

  struct Case {
    std::string header;
    std::string result;  // the group, or the error
  };
  std::string good = v.Read("hdr72.bin");
  std::string full = good.substr(0, 8) + std::string(64, 'G');  // a group without a zero byte
  const Case cases[] = {
      {good, kGroup},
      {full, std::string(64, 'G')},
      {good.substr(0, 71), "incorrect length"},
      {"pgnF" + good.substr(4), "incorrect signature header magic number"},
      {v.Read("hdrother.bin").substr(0, 72), "unsupported algorithm ID [36 145 217 109]"},
  };
  for (const auto& c : cases) {
    auto g = dsd::verifySignatureHeader(c.header);
    EXPECT_EQ(g ? *g : g.error().Message(), c.result);
  }
}

}  // namespace
