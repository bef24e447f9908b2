// Signed bundles made by real tools: Info-ZIP's zip and python3's zipfile
// build the archives, the openssl command line signs them as the release
// tooling does, and unzip, sha256sum and stat check what Extract wrote.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bundle/bundle.hpp"
#include "crypto/signature.hpp"
#include "support/support.hpp"

namespace bundle = nw::bundle;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds a zip from a JSON list of entries: {"name", "data", "attr"
// (external attributes), "method" ("stored" or "deflated")}.
const char* kZipScript = R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[2]))
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for e in spec:
        info = zipfile.ZipInfo(e["name"], date_time=(1980, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = e.get("attr", 0o100644 << 16)
        info.compress_type = zipfile.ZIP_STORED if e.get("method") == "stored" else zipfile.ZIP_DEFLATED
        z.writestr(info, e.get("data", "").encode("latin-1"))
)";

struct Item {
  std::string name;
  std::string data;
  // The upper 16 bits hold the Unix file type and mode, as zip tools on Unix store them. The
  // default is a regular file with mode 0644, while 040777 stands for a folder and 0120777 for a
  // symbolic link.
  uint32_t attr = 0100644u << 16;
};

// Setup that is too slow to repeat for each test: it makes the keys and writes the zip script
// once. When "failure" is not empty the other members may be unset, so the fixture looks at it
// first.
class Tools {
 public:
  static Tools& Get() {
    // Made once, and destroyed at exit so that its folder goes too.
    static Tools t;
    return t;
  }
  // The parentheses make the redirection cover a whole chain of commands, not only its last one.
  std::string Sh(const std::string& cmd, int* status = nullptr) const {
    return nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && (" + cmd + ") 2>&1", status);
  }
  // A file that can't be opened reads as an empty string.
  std::string Read(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Empty when all went well. The words "not installed" in it matter, since the fixture searches
  // for them to tell a missing tool from one that failed.
  std::string failure;
  std::string key, other, ec;  // public key PEM texts
  nwtest::TempDir dir;

 private:
  Tools() {
    for (const char* t : {"openssl", "zip", "unzip", "xxd", "sha256sum", "/usr/bin/python3"})
      if (!nwtest::HaveTool(t)) failure = std::string(t) + " is not installed";
    if (!failure.empty()) return;
    int st = 0;
    // "rel" is the key that the tests verify with, "other" is a valid RSA key that must not match,
    // and "ec" is a key of the wrong kind.
    std::string out = Sh(
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rel.key && "
        "openssl pkey -in rel.key -pubout -out rel.pub && "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key && "
        "openssl pkey -in other.key -pubout -out other.pub && "
        "openssl ecparam -name prime256v1 -genkey -noout -out ec.key && openssl ec -in ec.key -pubout -out ec.pub",
        &st);
    if (st != 0) failure = out;
    std::ofstream(dir.File("zipit.py")) << kZipScript;
    key = Read(dir.File("rel.pub"));
    other = Read(dir.File("other.pub"));
    ec = Read(dir.File("ec.pub"));
  }
};

// Each test gets a fresh work folder with an empty destination in it. Bundles are signed by
// SignLine, packed by PyZip or by zip, and then given to the code under test.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool is reported as a missing peer, but a tool that is present and fails is a real
    // test failure.
    if (!Tools::Get().failure.empty()) {
      if (Tools::Get().failure.find("not installed") != std::string::npos) NW_PEER_MISSING(Tools::Get().failure);
      FAIL() << Tools::Get().failure;
    }
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  }
  // Unlike Tools::Sh, this runs in the test's own folder and records a failure when the command
  // does not succeed. The test still goes on with whatever was printed.
  std::string Sh(const std::string& cmd) {
    int st = 0;
    std::string out = nwtest::Run("cd " + nwtest::ShellQuote(work.path) + " && (" + cmd + ") 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
  }
  void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // The release recipe: ( printf '%s' NAME; cat FILE; ... ) | openssl dgst
  // -sha256 -sign KEY | xxd -p -c 256. Folder entries give their name only.
  std::string SignLine(const std::vector<Item>& items, const std::string& keyFile = "rel.key") {
    std::string cmd = "(";
    int n = 0;
    for (const auto& it : items) {
      // A signature can't cover itself, so its entry is left out wherever it stands in the list.
      if (it.name == bundle::kSignatureEntry) continue;
      cmd += " printf '%s' " + nwtest::ShellQuote(it.name) + ";";
      if (it.name.back() == '/') continue;
      // Contents pass through files because they may hold bytes that a shell argument can't carry.
      // The counter keeps them apart, since they are all read only when the finished command runs.
      std::string f = work.File("content" + std::to_string(n++));
      WriteFile(f, it.data);
      cmd += " cat " + nwtest::ShellQuote(f) + ";";
    }
    // The closing "true" keeps the group valid when there is nothing to sign, because the shell
    // rejects empty parentheses. "-c 256" puts the whole signature on one line, where xxd would
    // otherwise break it.
    cmd += " true ) | openssl dgst -sha256 -sign " + nwtest::ShellQuote(Tools::Get().dir.File(keyFile)) +
           " | xxd -p -c 256";
    return Sh(cmd);
  }
  // A python-built bundle of `items`; an item named "__SIGNATURE__" with no
  // data gets the signature line of the others.
  std::string PyZip(std::vector<Item> items, const std::string& name = "b.zip", const std::string& keyFile = "rel.key") {
    std::string line = SignLine(items, keyFile);
    json spec = json::array();
    for (auto& it : items) {
      // Data that is already there stays as it is, which lets tests pack a malformed or outdated
      // signature line.
      if (it.name == bundle::kSignatureEntry && it.data.empty()) it.data = line;
      json e = {{"name", it.name}, {"attr", it.attr}};
      // JSON text must be valid UTF-8, and dump() throws on raw bytes that are not. Each byte from
      // 0x80 up is therefore written as two: 0xFF becomes 0xC3 0xBF, which the script reads as
      // U+00FF and encodes back to 0xFF.
      std::string utf8;  // the bytes as the code points python reads back with latin-1
      for (unsigned char c : it.data) {
        if (c < 0x80) {
          utf8 += static_cast<char>(c);
        } else {
          utf8 += static_cast<char>(0xC0 | (c >> 6));
          utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      e["data"] = utf8;
      spec.push_back(e);
    }
    WriteFile(work.File("spec.json"), spec.dump());
    Sh("/usr/bin/python3 " + nwtest::ShellQuote(Tools::Get().dir.File("zipit.py")) + " " + name + " spec.json");
    return work.File(name);
  }
  std::vector<std::string> DestFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest)) out.push_back(fs::relative(e.path(), dest));
    // Directory iteration has no fixed order, so the names are sorted for comparison. Folders are
    // listed as well as files.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the octal mode with stat's newline, as in "755\n". For a missing file it gives the error
  // text, which then fails the comparison.
  std::string Mode(const std::string& rel) {
    return nwtest::Run("stat -c %a " + nwtest::ShellQuote(dest + "/" + rel) + " 2>&1");
  }

  nwtest::TempDir work;
  // Built from "work", so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string dest = work.File("dest");
  const std::string& key = Tools::Get().key;
};

// Has no signature entry, so tests can put one in any place or leave it out.
const std::vector<Item> kPayload = {
    {"nodeward_linux_amd64", "#!/bin/sh\necho new\n", 0100755u << 16},
    {"notes.txt", "release notes\n"},
};

TEST_F(Bundle, InfoZIPBundleVerifiesAndExtracts) {
  // Files on disk, signed, then zipped in the same order.
  WriteFile(work.File("in/nodeward_linux_amd64"), kPayload[0].data);
  WriteFile(work.File("in/notes.txt"), kPayload[1].data);
  // zip stores the modes found on disk, and these are the ones expected back after extraction.
  Sh("chmod 755 in/nodeward_linux_amd64 && chmod 644 in/notes.txt");
  WriteFile(work.File("in/__SIGNATURE__"), SignLine(kPayload));
  // The files must be named in the order they were signed in, since that becomes the order in the
  // archive. -D leaves out folder entries, and -X leaves out extra attributes.
  Sh("cd in && zip -X -D -q ../rel.zip nodeward_linux_amd64 notes.txt __SIGNATURE__");
  std::string path = work.File("rel.zip");

  ASSERT_TRUE(bundle::Verify(path, key)) << bundle::Verify(path, key).error().Message();
  auto s = bundle::getSignature(path);
  ASSERT_TRUE(s);
  // 2048 bits are 256 bytes.
  EXPECT_EQ(s->Signature.size(), 256u);

  // The entry that matches the program name is written with ".new" added, and the others keep
  // their names.
  auto ok = bundle::Extract(path, dest, "nodeward_linux_amd64");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(DestFiles(), (std::vector<std::string>{"nodeward_linux_amd64.new", "notes.txt"}));
  EXPECT_EQ(Mode("nodeward_linux_amd64.new"), "755\n");
  EXPECT_EQ(Mode("notes.txt"), "644\n");
  // What unzip lists and sha256sum sees matches the originals.
  std::string listed = Sh("unzip -l rel.zip");
  EXPECT_NE(listed.find("nodeward_linux_amd64"), std::string::npos);
  // Only the 64 hex digits are compared, because sha256sum also prints the file name and ".new"
  // makes those differ.
  EXPECT_EQ(Sh("cd dest && sha256sum nodeward_linux_amd64.new notes.txt | cut -c1-64"),
            Sh("cd in && sha256sum nodeward_linux_amd64 notes.txt | cut -c1-64"));

  // Without a program name every entry keeps its name.
  fs::remove_all(dest);
  fs::create_directory(dest);
  ASSERT_TRUE(bundle::Extract(path, dest, ""));
  EXPECT_EQ(DestFiles(), (std::vector<std::string>{"nodeward_linux_amd64", "notes.txt"}));
}

TEST_F(Bundle, InfoZIPFolderEntries) {
  WriteFile(work.File("in/bin/tool"), "tool");
  Sh("chmod 755 in/bin/tool && chmod 777 in/bin");
  // With -r zip writes the entry "bin/" before "bin/tool", so the signed list has the same order.
  // The folder adds only its name to the signed bytes.
  std::vector<Item> items = {{"bin/", ""}, {"bin/tool", "tool"}};
  WriteFile(work.File("in/__SIGNATURE__"), SignLine(items));
  Sh("cd in && zip -X -r -q ../rel.zip bin __SIGNATURE__ && unzip -Z1 ../rel.zip | tr '\\n' ' '");
  std::string path = work.File("rel.zip");
  ASSERT_TRUE(bundle::Verify(path, key)) << bundle::Verify(path, key).error().Message();
  ASSERT_TRUE(bundle::Extract(path, dest, ""));
  EXPECT_EQ(DestFiles(), (std::vector<std::string>{"bin", "bin/tool"}));
  EXPECT_EQ(Mode("bin"), "755\n");  // 0777 stored, never world-writable
  EXPECT_EQ(Mode("bin/tool"), "755\n");
}

TEST_F(Bundle, SignaturePlacementAndLineForms) {
  Item sig{"__SIGNATURE__", ""};
  // The signature entry may stand first, in the middle or last, because it is skipped when the
  // signed bytes are put together.
  const std::vector<std::vector<Item>> layouts = {
      {sig, kPayload[0], kPayload[1]},
      {kPayload[0], sig, kPayload[1]},
      {kPayload[0], kPayload[1], sig},
  };
  for (const auto& l : layouts) {
    auto v = bundle::Verify(PyZip(l), key);
    EXPECT_TRUE(v) << v.error().Message();
  }
  std::string line = SignLine(kPayload);
  std::string hex = line.substr(0, line.find('\n'));
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Form {
    std::string line;
    std::string error;  // empty: verifies
  };
  // Blanks around the digits, a carriage return, upper case and anything after the first line are
  // accepted. A line without its newline is refused even when all digits are there. Dropping one
  // digit leaves 511, an odd number. The last form still decodes to 256 bytes, so it reaches the
  // RSA check and fails only there.
  const Form forms[] = {
      {hex + "\r\n", ""},
      {"  \t" + hex + " \r\n", ""},
      {upper + "\n", ""},
      {hex + "\nanything after the line\n", ""},
      {hex, "EOF"},
      {hex.substr(1) + "\n", "odd length"},
      {"zz" + hex.substr(2) + "\n", "invalid byte"},
      {std::string(9000, 'a') + "\n", "signature line is longer than 8192 bytes"},
      {hex.substr(0, 510) + "00\n", "verification error"},
  };
  for (const auto& f : forms) {
    auto path = PyZip({kPayload[0], kPayload[1], {"__SIGNATURE__", f.line}});
    auto v = bundle::Verify(path, key);
    if (f.error.empty()) {
      EXPECT_TRUE(v) << f.line << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v) << f.line;
      EXPECT_NE(v.error().Message().find(f.error), std::string::npos) << v.error().Message();
    }
  }
}

// Apart from the last two cases each bundle is correctly signed with the expected key, so it is
// the layout that must cause the refusal.
TEST_F(Bundle, RefusedBundlesAreNeverExtracted) {
  Item sig{"__SIGNATURE__", ""};
  auto payload = kPayload;
  struct Case {
    std::string what;
    std::vector<Item> items;
    std::string error;
    // Only the last case replaces this key.
    std::string keyFile = "rel.key";
  };
  const Case cases[] = {
      {"climbing name", {{"../x", "evil"}, sig}, "bundle entry \"../x\" is not a clean relative path"},
      {"inner climb", {{"a/../../x", "evil"}, sig}, "is not a clean relative path"},
      {"absolute name", {{"/abs", "evil"}, sig}, "bundle entry \"/abs\" is not a clean relative path"},
      {"backslash", {{"a\\b", "x"}, sig}, "is not a clean relative path"},
      {"control character", {{"a\x01", "x"}, sig}, "is not a clean relative path"},
      {"dot component", {{"./a", "x"}, sig}, "is not a clean relative path"},
      {"duplicate", {payload[1], payload[1], sig}, "bundle has more than one entry of the same name"},
      {"folder and file of one name", {{"lib/", ""}, {"lib", "x"}, sig}, "bundle has more than one entry named \"lib\""},
      {"symbolic link", {{"link", "/etc/passwd", 0120777u << 16}, sig}, "bundle entry \"link\" is a symbolic link"},
      {"two signatures", {payload[0], sig, sig}, "bundle has more than one entry of the same name"},
      {"no signature", {payload[0], payload[1]}, "could not find signature file in bundle "},
      {"another key", {payload[0], payload[1], sig}, "RSA signature: crypto: verification error", "other.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = PyZip(c.items, "b.zip", c.keyFile);
    auto v = bundle::Verify(path, key);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Message().find(c.error), std::string::npos) << v.error().Message();
    auto both = bundle::VerifyAndExtract(path, key, dest, "");
    ASSERT_FALSE(both);
    EXPECT_TRUE(DestFiles().empty());
    // Extract refuses the layout too (the bad signature is no layout fault).
    auto x = bundle::Extract(path, dest, "");
    // Extract takes no key, so it can't notice a signature made with another one. A caller that
    // needs that check has to use Verify first or call VerifyAndExtract.
    if (c.what != "another key" && c.what != "no signature") {
      EXPECT_FALSE(x);
      EXPECT_TRUE(DestFiles().empty());
    }
    // From the destination both "../x" and "a/../../x" lead to "x" in the work folder, so a
    // climbing entry would show up there.
    EXPECT_FALSE(fs::exists(work.File("x")));
    // Emptied for the next case, because the cases exempted above may have written files.
    fs::remove_all(dest);
    fs::create_directory(dest);
  }
}

TEST_F(Bundle, AnyChangeAfterSigningFails) {
  // Signed over the payload, then built with a changed byte, reordered,
  // with an entry added or removed, or a name changed.
  std::string line = SignLine(kPayload);
  // The line is already filled in, so PyZip does not sign the changed lists again.
  Item sig{"__SIGNATURE__", line};
  auto changed = kPayload;
  // Replaces "r" by "R", so the size stays the same and only the content differs.
  changed[1].data[0] = 'R';
  auto renamed = kPayload;
  renamed[1].name = "Notes.txt";
  const std::vector<std::vector<Item>> variants = {
      {changed[0], changed[1], sig},
      {kPayload[1], kPayload[0], sig},
      {kPayload[0], kPayload[1], {"extra", "x"}, sig},
      {kPayload[0], sig},
      {renamed[0], renamed[1], sig},
  };
  for (const auto& v : variants) {
    auto r = bundle::Verify(PyZip(v), key);
    ASSERT_FALSE(r);
    // The kind of error is checked, so a bundle refused for some other reason does not pass as
    // detected.
    EXPECT_TRUE(r.error().Is(nw::crypto::ErrVerification)) << r.error().Message();
  }
}

TEST_F(Bundle, ChecksumErrorOnRead) {
  auto items = std::vector<Item>{{"data.bin", std::string(4096, 'd')}, {"__SIGNATURE__", ""}};
  // Stored, so that one byte can be flipped in place.
  std::string line = SignLine(items);
  // The list is written by hand because Item has no field for the compression method.
  json spec = json::array({{{"name", "data.bin"}, {"data", std::string(4096, 'd')}, {"method", "stored"}},
                           {{"name", "__SIGNATURE__"}, {"data", line}}});
  WriteFile(work.File("spec.json"), spec.dump());
  Sh("/usr/bin/python3 " + nwtest::ShellQuote(Tools::Get().dir.File("zipit.py")) + " s.zip spec.json");
  std::string path = work.File("s.zip");
  ASSERT_TRUE(bundle::Verify(path, key)) << bundle::Verify(path, key).error().Message();
  std::string bytes = Tools::Get().Read(path);
  // The entry's name has no such run of letters, so the search finds the start of the stored data,
  // and 100 bytes further on is still well inside its 4096.
  size_t at = bytes.find(std::string(64, 'd'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'e';
  WriteFile(path, bytes);
  auto v = bundle::Verify(path, key);
  ASSERT_FALSE(v);
  // The damaged content is reported as a checksum error and not as a failed signature, which tells
  // a broken download from a wrong signer.
  EXPECT_NE(v.error().Message().find("CRC error"), std::string::npos) << v.error().Message();
  EXPECT_FALSE(bundle::Extract(path, dest, ""));
}

TEST_F(Bundle, KeysAndLimits) {
  auto path = PyZip({kPayload[0], kPayload[1], {"__SIGNATURE__", ""}});
  // Text in front of the PEM block is skipped.
  EXPECT_TRUE(bundle::Verify(path, "# release key\ncomment line\n" + key));
  EXPECT_EQ(bundle::Verify(path, "no key here").error().Message(), "no PEM-block found in public key file");
  auto ec = bundle::Verify(path, Tools::Get().ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Message(), "public key is a EC key, not RSA");

  bundle::Limits few;
  // The signature entry counts too: two payload entries and the signature make three.
  few.MaxEntries = 2;
  EXPECT_EQ(bundle::Verify(path, key, few).error().Message(), "bundle has more than 2 entries");
  bundle::Limits small;
  // The program has 19 bytes, which is over 10.
  small.MaxEntrySize = 10;
  EXPECT_NE(bundle::Verify(path, key, small).error().Message().find("more than 10"), std::string::npos);
  bundle::Limits total;
  // The two payload files have 19 and 14 bytes. Each fits into 20, but together they are 33, so
  // only the sum breaks this limit.
  total.MaxTotalSize = 20;
  EXPECT_EQ(bundle::Verify(path, key, total).error().Message(), "bundle holds more than 20 bytes");

  EXPECT_FALSE(bundle::Verify(work.File("missing.zip"), key));
  WriteFile(work.File("junk.zip"), "not a zip archive at all");
  EXPECT_FALSE(bundle::Verify(work.File("junk.zip"), key));
  EXPECT_FALSE(bundle::Extract(path, work.File("no-such-folder"), ""));
}

TEST_F(Bundle, ExtractModesAndLinksInTheDestination) {
  // Stored modes are reduced to two: 755 for folders and executable files, 644 for the rest. The
  // setuid bit and write access for group and others are dropped, so 04755 and 0777 both end as
  // 755 and 0666 becomes 644.
  std::vector<Item> items = {
      {"tools/", "", 040777u << 16},
      {"tools/setuid", "x", 0104755u << 16},
      {"tools/shared", "x", 0100666u << 16},
      {"tools/all", "x", 0100777u << 16},
      {"plain", "x", 0},  // no mode at all
      {"__SIGNATURE__", ""},
  };
  auto path = PyZip(items);
  auto ok = bundle::VerifyAndExtract(path, key, dest, "");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Mode("tools"), "755\n");
  EXPECT_EQ(Mode("tools/setuid"), "755\n");
  EXPECT_EQ(Mode("tools/shared"), "644\n");
  EXPECT_EQ(Mode("tools/all"), "755\n");
  EXPECT_EQ(Mode("plain"), "644\n");

  // A file whose folder no entry made fails to open.
  auto orphan = PyZip({{"lib/x.so", "x"}, {"__SIGNATURE__", ""}});
  // Extract does not create parent folders by itself; "lib/" would need an entry of its own before
  // the file.
  EXPECT_FALSE(bundle::Extract(orphan, dest, ""));

  // Symbolic links already in the destination are never followed.
  WriteFile(work.File("outside/victim"), "keep");
  fs::create_symlink(work.File("outside/victim"), dest + "/plain2");
  // This link leads to a real folder, so the entry "linked/" below must be refused although a
  // folder seems to exist there already.
  fs::create_symlink(work.File("outside"), dest + "/linked");
  auto viaFile = PyZip({{"plain2", "evil"}, {"__SIGNATURE__", ""}});
  EXPECT_FALSE(bundle::Extract(viaFile, dest, ""));
  auto viaFolder = PyZip({{"linked/", ""}, {"linked/victim", "evil"}, {"__SIGNATURE__", ""}});
  EXPECT_FALSE(bundle::Extract(viaFolder, dest, ""));
  // The refusals alone would not show it: the file behind the links must also be unchanged.
  EXPECT_EQ(Tools::Get().Read(work.File("outside/victim")), "keep");
}

TEST(ReadHexLine, PiecesAndBounds) {
  // Makes a read function over a text that returns at most "piece" bytes per call and 0 at the
  // end. The lambda owns its copy of the text and its position, so each call of reader starts
  // afresh.
  auto reader = [](std::string text, size_t piece) {
    return [text, piece, at = size_t{0}](char* buf, size_t n) mutable -> nw::Result<size_t> {
      size_t take = std::min({n, piece, text.size() - at});
      std::copy_n(text.data() + at, take, buf);
      at += take;
      return take;
    };
  };
  // With pieces of 1 the two digits of a byte arrive in separate reads, and with 1000 the text
  // behind the line comes along in the same read. The result must not depend on this.
  for (size_t piece : {1, 3, 1000}) {
    auto r = bundle::readHexLine(reader(" 0aFf \r\nrest", piece));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, std::string("\x0a\xff", 2));
  }
  // No input at all is an error, while the empty line below is a valid empty value.
  EXPECT_EQ(bundle::readHexLine(reader("", 10)).error().Message(), "EOF");
  EXPECT_EQ(*bundle::readHexLine(reader("\n", 10)), "");
  // The bound is on the length of the line: 16 digits and a newline pass, 20 digits don't. With
  // pieces of 7 the bound is crossed in a later read, so the count has to carry over between
  // reads.
  EXPECT_FALSE(bundle::readHexLine(reader(std::string(20, 'a') + "\n", 7), 16));
  EXPECT_TRUE(bundle::readHexLine(reader(std::string(16, 'a') + "\n", 7), 16));
}

}  // namespace
