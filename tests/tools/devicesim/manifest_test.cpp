// The firmware installer's reading of uploads: the JSON line of a plain
// image, of a gzip-compressed one and of the "sim.json" member of a tar
// archive (plain or compressed), made with the real gzip and tar, fed whole
// and in small pieces, and uploaded through the firmware CGI.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devicesim/manifest.hpp"
#include "devicesim/multipart.hpp"
#include "support/support.hpp"

namespace nw::devicesim {
namespace {

const std::string kLine = R"({"version":"12.1.60","model":"*"})";

class Manifest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"gzip", "tar"})
      if (!nwtest::HaveTool(tool)) NW_PEER_MISSING(std::string(tool) + " is not installed");
    // A payload larger than the bytes an upload keeps, ahead of sim.json.
    std::string payload(200 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
    Write("plain.bin", kLine + "\n" + payload);
    Write("rootfs.img", payload);
    Write("sim.json", kLine + "\n");
    Write("fimage.hdr", std::string("\xF3\xEB\x30\xA9\x04\0\0\0\0\0\0\0", 12));
    Sh("gzip -9 -c plain.bin > plain.bin.gz && "
       "tar --format=ustar --owner=0 --group=0 --mtime=@0 -cf v4.tar fimage.hdr rootfs.img sim.json && "
       "tar --format=pax -cf v4pax.tar fimage.hdr rootfs.img ./sim.json && "
       "gzip -c v4.tar > v4.tar.gz && "
       "tar --format=ustar -cf nosim.tar fimage.hdr rootfs.img");
  }
  void Write(const std::string& name, const std::string& data) { std::ofstream(dir.File(name), std::ios::binary) << data; }
  std::string Read(const std::string& name) {
    std::ifstream f(dir.File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void Sh(const std::string& cmd) {
    int status = 0;
    std::string out = nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && (" + cmd + ") 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
  }
  nwtest::TempDir dir;
};

TEST_F(Manifest, LineOfEveryKindWholeAndInPieces) {
  struct Case {
    const char* file;
    std::string line;
  };
  const Case cases[] = {
      {"plain.bin", kLine}, {"plain.bin.gz", kLine}, {"v4.tar", kLine},
      {"v4pax.tar", kLine}, {"v4.tar.gz", kLine},    {"nosim.tar", ""},
  };
  for (const auto& c : cases) {
    std::string data = Read(c.file);
    for (size_t piece : {data.size(), size_t{1}, size_t{511}, size_t{4096}}) {
      ManifestReader r;
      for (size_t at = 0; at < data.size(); at += piece) r.Feed(std::string_view(data).substr(at, piece));
      EXPECT_EQ(r.Line(), c.line) << c.file << " in pieces of " << piece;
    }
  }
}

TEST_F(Manifest, BrokenInputGivesNoLineAndNoCrash) {
  std::string gz = Read("plain.bin.gz");
  std::string tar = Read("v4.tar");
  const std::string cases[] = {
      "",
      "\x1f\x8b",                                   // a magic alone
      gz.substr(0, 20),                             // cut inside the deflate stream
      std::string("\x1f\x8b\x08\0", 4) + std::string(600, '\xff'),  // garbage after a header
      tar.substr(0, 1024),                          // cut inside a member
      tar.substr(0, 512) + std::string(1024, '\0'), // a header, then the end blocks
  };
  for (const auto& c : cases) {
    ManifestReader r;
    r.Feed(c);
    EXPECT_EQ(r.Line().find("12.1.60"), std::string::npos);
  }
}

TEST_F(Manifest, MultipartKeepsTheManifestOfTheFilePart) {
  std::string image = Read("v4.tar.gz");
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fimage\"\r\n\r\n" + image +
                     "\r\n--b--\r\n";
  MultipartParser form("b", 65536);
  for (size_t at = 0; at < body.size(); at += 3000) form.Feed(std::string_view(body).substr(at, 3000));
  ASSERT_TRUE(form.Complete()) << form.Error();
  ASSERT_NE(form.FilePart(), nullptr);
  EXPECT_EQ(form.FilePart()->manifest, kLine);
  EXPECT_EQ(form.FilePart()->size, image.size());
}

}  // namespace
}  // namespace nw::devicesim
