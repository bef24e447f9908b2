// Self-update against cloudsim's update server over TLS: bundles made with
// zip (python3's zipfile for the layouts zip cannot make) and signed with
// `openssl dgst -sha256 -sign`, a recording restart in place of the
// service's, and the upgrader app's stand-in on its own loopback port.

#include "cloudlink/autoupdate/autoupdate.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bundle/bundle.hpp"
#include "cloudlink/nwupgraderuvro/nwupgraderuvro.hpp"
#include "host/installation/installation.hpp"
#include "httpclient/curl_transport.hpp"
#include "storage/database/open.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Writes the archive named by the first argument from the JSON list in the second. The fixed date
// makes the entries independent of the clock. create_system 3 marks them as made on Unix, so the
// upper half of external_attr is read as a file mode. latin-1 turns each character into one byte
// and raises an error for a character above 255.
const char* kZipScript = R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[2]))
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for e in spec:
        info = zipfile.ZipInfo(e["name"], date_time=(1980, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = e.get("attr", 0o100644 << 16)
        z.writestr(info, e.get("data", "").encode("latin-1"))
)";

const std::string kExe = nw::autoupdate::BinaryFileName();
// The executable's name inside a bundle and the name the bundle is served under differ only by
// this suffix.
const std::string kBundle = kExe + ".upd";

// A loopback port nothing listens on (bound, then closed again).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, so the system picks a free one at the bind and getsockname reads it
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of the read.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One simulated cloud, release keys and tools for the whole suite.
class Env {
 public:
  static Env& Get() {
    // Made once, and destroyed at exit so that its folder goes too.
    static Env e;
    return e;
  }
  // The subshell makes the redirection cover every command in cmd, so error output lands in the
  // returned text. A non-zero exit fails the running test, but the output is still returned.
  std::string Sh(const std::string& cmd) {
    int st = 0;
    std::string out = nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && (" + cmd + ") 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
  }
  // Not empty when a tool is missing. In that case the constructor stops early, cloud stays null
  // and key stays empty, so this has to be checked before either is used.
  std::string failure;
  nwtest::TempDir dir;
  // Shared by the whole suite, so placed files and recorded requests outlive a test unless they
  // are cleared.
  std::unique_ptr<nw::testing::CloudSim> cloud;
  std::string key;  // the release key's public half (PEM)

 private:
  Env() {
    for (const char* t : {"openssl", "zip", "xxd", "/usr/bin/python3"})
      if (!nwtest::HaveTool(t)) failure = std::string(t) + " is not installed";
    if (!failure.empty()) return;
    // Two key pairs are made: rel.key signs the bundles to be accepted, while other.key has no
    // public half in use and serves for signatures that must be refused.
    Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rel.key 2>/dev/null && "
       "openssl pkey -in rel.key -pubout -out rel.pub && "
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before a test runs it.
    std::ofstream(dir.File("zipit.py")) << kZipScript;
    key = Read(dir.File("rel.pub"));
    cloud = std::make_unique<nw::testing::CloudSim>();
  }
};

struct Item {
  std::string name;
  std::string data;
  // The upper 16 bits hold the Unix mode, file type included; 0100644 is a regular file readable
  // by all and writable by its owner.
  uint32_t attr = 0100644u << 16;
};

// Fixture in which a test places a manifest and a bundle on the simulated server, runs a Handler
// whose Restart only records, and then checks three things: the recorded restarts, the requests
// the server saw and the folders left beside the executable. The helpers below build and sign the
// bundles.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes first because cloud is null when a tool is missing, and the calls below
    // dereference it.
    if (!env.failure.empty()) NW_PEER_MISSING(env.failure);
    // The server is shared with the tests that ran before, so their files and request records are
    // dropped here.
    cloud().Control("DELETE", "/control/update");
    cloud().ClearRequests("update");
    cloud().ClearRequests("upgraderapp");
    fs::create_directories(exeDir);
  }
  nw::testing::CloudSim& cloud() { return *env.cloud; }
  std::string Base() { return cloud().BaseURL() + "/fixed/update/"; }

  // Runs in this test's own folder, unlike the one in Env, so files with fixed names such as b.zip
  // do not meet those of another test.
  std::string Sh(const std::string& cmd) {
    int st = 0;
    std::string out = nwtest::Run("cd " + nwtest::ShellQuote(work.path) + " && (" + cmd + ") 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
  }
  // Missing parent folders are created, which lets entry names with a path in them be written
  // directly.
  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(work.File(rel)).parent_path());
    std::ofstream(work.File(rel), std::ios::binary) << data;
  }
  // The release recipe: the names and contents of the entries in archive
  // order, through openssl, as one line of hexadecimal text.
  std::string SignLine(const std::vector<Item>& items, const std::string& keyFile = "rel.key") {
    // Builds a shell group that prints name, content, name, content and so on with no separator.
    // For two items it reads: printf the first name, cat content0, printf the second name, cat
    // content1. Contents pass through files, so no byte of them has to survive shell quoting.
    std::string cmd = "(";
    int n = 0;
    for (const auto& it : items) {
      cmd += " printf '%s' " + nwtest::ShellQuote(it.name) + ";";
      std::string f = "content" + std::to_string(n++);
      Write(f, it.data);
      cmd += " cat " + f + ";";
    }
    // The closing true keeps the group valid for an empty list. A 2048-bit key gives a signature
    // of 256 bytes, that is 512 hexadecimal digits, and the wide column setting keeps them on one
    // line.
    cmd += " true ) | openssl dgst -sha256 -sign " + nwtest::ShellQuote(env.dir.File(keyFile)) + " | xxd -p -c 1024";
    return Sh(cmd);
  }
  // A bundle made by zip from files `items` (in that order) and a
  // signature made over `signed` (the items unless given).
  std::string ZipBundle(const std::vector<Item>& items, std::optional<std::vector<Item>> signedItems = std::nullopt,
                        const std::string& keyFile = "rel.key", bool withSignature = true) {
    // zip adds to an archive that already exists, so without this clearing the entries of the
    // previous bundle would stay in the new one.
    fs::remove_all(work.File("in"));
    fs::remove(work.File("b.zip"));
    std::string names;
    for (const auto& it : items) {
      // The mode is then set from the item, as zip records what it finds on disk: 0100755 shifted
      // back down and masked with 0777 gives 0755.
      Write("in/" + it.name, it.data);
      ::chmod(work.File("in/" + it.name).c_str(), (it.attr >> 16) & 0777);
      names += " " + nwtest::ShellQuote(it.name);
    }
    if (withSignature) {
      // When signedItems differs from items, the archive carries a signature over other content
      // than its own, which is how the changed-entry cases are made.
      Write("in/__SIGNATURE__", SignLine(signedItems.value_or(items), keyFile));
      names += " __SIGNATURE__";
    }
    // -D leaves out folder entries and -X extra file attributes, so the archive holds just the
    // listed names, in the order signed, with the signature last.
    Sh("cd in && zip -X -D -q ../b.zip" + names);
    return Read(work.File("b.zip"));
  }
  // A bundle made by python3's zipfile, signed over its own entries.
  std::string PyBundle(const std::vector<Item>& items) {
    // The entries exist only as JSON and not as files, so names such as "../x", repeated names and
    // symbolic links can be put into an archive without creating them on disk.
    json spec = json::array();
    for (const auto& it : items) spec.push_back({{"name", it.name}, {"data", it.data}, {"attr", it.attr}});
    // Without an attr the script falls back to a plain file of mode 0644.
    spec.push_back({{"name", "__SIGNATURE__"}, {"data", SignLine(items)}});
    Write("spec.json", spec.dump());
    fs::remove(work.File("p.zip"));
    Sh("/usr/bin/python3 " + nwtest::ShellQuote(env.dir.File("zipit.py")) + " p.zip spec.json");
    return Read(work.File("p.zip"));
  }

  // Separate calls add up: the tests place a bundle and a manifest one after the other and expect
  // both to be served, while a second call for the same name replaces the first.
  void Place(const json& files, const json& manifests = json::object()) {
    cloud().Control("PUT", "/control/update", {{"files", files}, {"manifests", manifests}});
  }
  // The default folder is the address for 3.273.0 on the stable track. A bundle placed under it
  // may carry any signed version, which the version cases make use of.
  void PlaceBundle(const std::string& bytes, const std::string& folder = "v3/3.273.0/") {
    Place({{folder + kBundle, {{"base64", Base64(bytes)}}}});
  }
  static std::string Base64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Comparing i + 2 with the size avoids subtracting from an unsigned size, which would wrap for
    // inputs shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
      // The casts to uint8_t stop bytes from 0x80 up from being sign-extended into the
      // neighbouring bits.
      uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == s.size()) {
      // One byte left over gives two characters and two pads: "M" is 0x4D, so the indexes are 19
      // and 16 and the output is "TQ==".
      uint32_t v = uint8_t(s[i]) << 16;
      out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
      uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
  }

  std::shared_ptr<nw::httpclient::Client> Client(std::chrono::nanoseconds timeout = 60s) {
    nw::httpclient::TransportOptions o;
    // The simulated server's own authority is added to the roots, so its certificate verifies over
    // real TLS.
    o.TLS.ExtraRootCAsPEM = cloud().CAPEM();
    return std::make_shared<nw::httpclient::Client>(nw::httpclient::MustNewCurlTransport(o), timeout);
  }

  // What the recording restart saw. The three lists grow together, so one index names the same
  // call in each of them.
  struct Restarts {
    std::mutex mu;
    std::condition_variable cv;
    // No value means a restart asked for without a new executable.
    std::vector<std::optional<std::string>> calls;
    std::vector<std::string> versions;  // the new program's
    std::vector<std::string> contents;  // of the new executable at the call
  };
  nw::autoupdate::Options Opts() {
    nw::autoupdate::Options o;
    o.BaseURL = Base();
    o.PublicKeyPEM = env.key;
    o.Version = "3.272.0";
    o.ExecutableDir = exeDir;
    o.ProgramPath = "/opt/nodeward/nodeward";
    o.ProgramFile = exeDir + "/nodeward";
    // The callback holds its own shared pointer to the records, so they stay valid for as long as
    // the handler's options do.
    o.Restart = [r = restarts](const std::optional<std::string>& exe, const std::string& version) {
      std::lock_guard l(r->mu);
      r->calls.push_back(exe);
      r->versions.push_back(version);
      // The content is read at the moment of the call, because tests remove the unpacked folders
      // later.
      r->contents.push_back(exe ? Read(*exe) : "");
      r->cv.notify_all();
    };
    return o;
  }
  // With an empty `up` there is no app to hand the update to, and the handler downloads the bundle
  // itself. Options and client fall back to the fixture's defaults.
  std::unique_ptr<nw::autoupdate::Handler> Make(nw::track::Track t = nw::track::Track("stable"),
                                                nw::nwupgraderuvro::UpdateFunc up = {},
                                                std::optional<nw::autoupdate::Options> o = std::nullopt,
                                                std::shared_ptr<nw::httpclient::Client> client = nullptr) {
    return std::make_unique<nw::autoupdate::Handler>(client ? client : Client(), std::move(t), std::move(up),
                                                     o ? *o : Opts());
  }
  // The names beside the executable that begin with `prefix`.
  std::vector<std::string> Beside(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exeDir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  // Targets come in the order the server recorded them, and the tests compare that order too.
  std::vector<std::string> Paths(const std::string& service = "update") {
    std::vector<std::string> out;
    for (const auto& r : cloud().Requests(service)) out.push_back(r["target"].get<std::string>());
    return out;
  }

  Env& env = Env::Get();
  nwtest::TempDir work;
  // Initialized from work, so it has to stay declared after it.
  std::string exeDir = work.File("exe");
  std::shared_ptr<Restarts> restarts = std::make_shared<Restarts>();
  // The stand-in program of a release: it answers "-version" as the
  // program does, before anything is replaced.
  static std::string Program(const std::string& version) {
    return "#!/bin/sh\n[ \"$1\" = -version ] && { echo " + version + "; exit 0; }\necho new\n";
  }
  // Holds no version entry, so a bundle of this alone has the unversioned layout; Release adds the
  // entry.
  const std::vector<Item> payload = {{kExe, Program("3.273.0"), 0100755u << 16}, {"notes.txt", "release notes\n"}};
  // The payload of the release `version`: its signed version entry first,
  // and a program that answers it (or `program`).
  std::vector<Item> Release(const std::string& version = "3.273.0", std::optional<std::string> program = std::nullopt) {
    std::vector<Item> items = {{nw::autoupdate::kVersionEntry, version + "\n"}};
    items.insert(items.end(), payload.begin(), payload.end());
    // The version entry sits at index 0, so the program from payload has moved to index 1.
    items[1].data = program ? *program : Program(version);
    return items;
  }
};

TEST_F(SelfUpdate, ASignedNewerBundleIsExtractedAndRestartedOn) {
  nwtest::LogCapture logs;
  // Bundle and manifest are both in place before the check, since one UpdateIfAvailable call asks
  // for the manifest and then the bundle.
  PlaceBundle(ZipBundle(Release()));
  Place(json::object(), {{"v3/stable", "3.273.0"}});
  auto h = Make();
  ASSERT_TRUE(h->UpdateIfAvailable());

  ASSERT_EQ(restarts->calls.size(), 1u);
  ASSERT_TRUE(restarts->calls[0]);
  fs::path exe = *restarts->calls[0];
  EXPECT_EQ(exe.filename(), kExe);
  // The program lies exactly one level down, in a folder beside the running one whose name begins
  // with "update".
  EXPECT_EQ(exe.parent_path().parent_path(), fs::path(exeDir));
  EXPECT_EQ(exe.parent_path().filename().string().rfind("update", 0), 0u);
  EXPECT_EQ(restarts->contents[0], Program("3.273.0"));
  EXPECT_EQ(restarts->versions[0], "3.273.0");
  EXPECT_FALSE(fs::exists(exe.parent_path() / nw::autoupdate::kVersionEntry)) << "data about the bundle, not unpacked";
  EXPECT_TRUE(fs::exists(exe.parent_path() / "notes.txt"));
  EXPECT_TRUE(Beside("bundle").empty()) << "the download folder is removed";

  // What the update server saw: the manifest of the running major version,
  // then the bundle of the remote one, neither from a cache.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/fixed/update/v3/stable/nodeward-manifest.json",
                                               "/fixed/update/v3/3.273.0/" + kBundle}));
  for (const auto& r : cloud().Requests("update"))
    EXPECT_NE(std::find(r["headers"].begin(), r["headers"].end(), json::array({"Cache-Control", "no-cache"})),
              r["headers"].end())
        << r["headers"].dump();
  EXPECT_TRUE(logs.Has("Update is available, local: 3.272.0 < remote: 3.273.0"));
  EXPECT_TRUE(logs.Has("Successfully downloaded updated binary, switching to new instance"));

  // The next start removes "update..." folders, and nothing else.
  fs::create_directories(exeDir + "/other");
  std::ofstream(exeDir + "/update.log") << "keep";
  // The link points to the folder ZipBundle filled, so a clean-up that followed it would delete
  // the program checked below.
  fs::create_directory_symlink(work.File("in"), exeDir + "/update-link");
  h->Cleanup();
  // The two names left are update.log and update-link; the unpacked folder is gone.
  EXPECT_TRUE(Beside("update").size() == 2u) << "a file and a link named update... stay";
  EXPECT_TRUE(fs::exists(exeDir + "/other"));
  EXPECT_TRUE(fs::exists(work.File("in/" + kExe))) << "a link is not followed";
}

TEST_F(SelfUpdate, BundlesThatAreNotOursAreNeverExtracted) {
  // The archive is made from this changed copy while the signature is made over payload.
  auto tampered = payload;
  tampered[0].data = "#!/bin/sh\necho evil\n";
  struct Case {
    std::string what;
    std::function<std::string()> bundle;
    // A part of the expected message, searched for anywhere in it.
    std::string error;
  };
  std::vector<Case> cases = {
      {"signed by another key", [&] { return ZipBundle(payload, std::nullopt, "other.key"); },
       "the downloaded binary has not been signed by us"},
      {"an entry changed after signing", [&] { return ZipBundle(tampered, payload); },
       "the downloaded binary has not been signed by us"},
      {"no signature", [&] { return ZipBundle(payload, std::nullopt, "rel.key", false); },
       "could not find signature file in bundle"},
      {"a climbing entry, validly signed", [&] { return PyBundle({payload[0], {"../x", "evil"}}); },
       "bundle entry \"../x\" is not a clean relative path"},
      {"a symbolic link, validly signed",
       [&] { return PyBundle({{"link", work.path, 0120777u << 16}, payload[0]}); },
       "bundle entry \"link\" is a symbolic link"},
      {"two entries of one name, validly signed", [&] { return PyBundle({payload[0], payload[0]}); },
       "more than one entry"},
      {"not a zip archive", [] { return std::string("MZ not an archive"); }, "open "},
      {"no program for this platform, validly signed", [&] { return ZipBundle({Release()[0], payload[1]}); },
       "the bundle holds no \"" + std::string(kExe) + "\""},
  };
  // A newer version is announced in every row, so each one gets as far as downloading its bundle.
  Place(json::object(), {{"v3/stable", "3.273.0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nwtest::LogCapture logs;
    PlaceBundle(c.bundle());
    auto r = Make()->UpdateIfAvailable();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_TRUE(restarts->calls.empty());
    EXPECT_TRUE(Beside("bundle").empty());
    EXPECT_TRUE(Beside("update").empty());
    // Where a climbing "../x" would land: beside exe if unpacked straight into it, or inside exe
    // if unpacked into an update folder. Both places are checked.
    EXPECT_FALSE(fs::exists(work.File("x")));
    EXPECT_FALSE(fs::exists(work.File("exe/x")));
    EXPECT_FALSE(logs.Find(nw::log::LogLevel::Warn, "Failed to download remote binary").empty());
    // Only the two signature rows have an error beginning this way, and each must log the matching
    // ERROR line exactly once.
    if (c.error.rfind("the downloaded", 0) == 0) {
      EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "the downloaded binary has not been signed by us").size(), 1u);
    }
  }
}

TEST_F(SelfUpdate, ManifestsThatGiveNoUpdate) {
  struct Case {
    std::string what;
    json file;  // the manifest file as placed
    std::string error;  // "" : a version that is not newer
  };
  // The rows spell the key as Version, version and VERSION, and all are read. Build metadata does
  // not count in the order, so 3.272.0+b.7 equals the running version, and 3.272.0-rc.1 comes
  // before it.
  const Case cases[] = {
      {"the running version", {{"content", R"({"Version": "3.272.0"})"}}, ""},
      {"an older one", {{"content", R"({"version": "3.271.9"})"}}, ""},
      {"the running one with build metadata", {{"content", R"({"VERSION": "3.272.0+b.7"})"}}, ""},
      {"a pre-release of the running one", {{"content", R"({"Version": "3.272.0-rc.1"})"}}, ""},
      {"404", {{"status", 404}}, "invalid status code received from "},
      {"an empty body", {{"content", ""}}, "remote manifest is empty"},
      {"version 1.2", {{"content", R"({"Version": "1.2"})"}}, "invalid version \"1.2\""},
      {"no version", {{"content", R"({"Other": "3.300.0"})"}}, "invalid version \"\""},
      {"not an object", {{"content", R"(["3.300.0"])"}}, "unmarshal manifest"},
      {"a version that is no text", {{"content", R"({"Version": 3})"}}, "unmarshal manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nwtest::LogCapture logs;
    cloud().ClearRequests("update");
    // The manifest is placed as a raw file rather than through `manifests`, so that broken bodies
    // and status codes can be served.
    Place({{"v3/stable/nodeward-manifest.json", c.file}});
    // An unusable manifest postpones the update and is no failure of the call; the reason appears
    // only in the log.
    ASSERT_TRUE(Make()->UpdateIfAvailable());
    EXPECT_EQ(Paths().size(), 1u) << "no bundle is asked for";
    EXPECT_TRUE(restarts->calls.empty());
    auto postponed = logs.Find(nw::log::LogLevel::Error, "Could not get remote version, update is postponed, ");
    if (c.error.empty()) {
      EXPECT_TRUE(postponed.empty());
      EXPECT_TRUE(logs.Has("No available update, local: 3.272.0 >= remote: "));
    } else {
      // The line has to name the address asked for as well as the cause.
      ASSERT_EQ(postponed.size(), 1u);
      EXPECT_NE(postponed[0].find(Base() + "v3/stable/nodeward-manifest.json, "), std::string::npos) << postponed[0];
      EXPECT_NE(postponed[0].find(c.error), std::string::npos) << postponed[0];
    }
  }
}

TEST_F(SelfUpdate, AddressesFollowTheTrackAndTheVersions) {
  struct Case {
    nw::track::Track track;
    std::string manifestFolder, remote, bundleFolder;
  };
  // The manifest is looked up under the running major version and the bundle under the announced
  // one: 4.0.0 is found through v3/beta but fetched from v4/4.0.0/. The nightly and experimental
  // rows keep the track in the bundle's address.
  const Case cases[] = {
      {nw::track::Track("stable"), "v3/stable", "3.273.0-alpha.1", "v3/3.273.0-alpha.1/"},
      {nw::track::Track("beta"), "v3/beta", "4.0.0", "v4/4.0.0/"},
      {nw::track::Track("alpha"), "v3/alpha", "3.300.0", "v3/3.300.0/"},
      {nw::track::Track("nightly"), "v3/nightly", "3.273.0", "v3/nightly/3.273.0/"},
      {nw::track::Track("experimental", "cam-x"), "experimental/cam-x", "3.273.0", "experimental/cam-x/3.273.0/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track.String());
    cloud().ClearRequests("update");
    // The records are shared by all rows, so the count of one restart below holds only after
    // clearing.
    restarts->calls.clear();
    Place({{c.bundleFolder + kBundle, {{"base64", Base64(ZipBundle(Release(c.remote)))}}}},
          {{c.manifestFolder, c.remote}});
    ASSERT_TRUE(Make(c.track)->UpdateIfAvailable());
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/fixed/update/" + c.manifestFolder + "/nodeward-manifest.json",
                                                 "/fixed/update/" + c.bundleFolder + kBundle}));
    EXPECT_EQ(restarts->calls.size(), 1u);
    for (const auto& d : Beside("update")) fs::remove_all(exeDir + "/" + d);
  }

  // No track (an unprovisioned nodeward): nothing is asked.
  nwtest::LogCapture logs;
  cloud().ClearRequests("update");
  ASSERT_TRUE(Make(nw::track::Track())->UpdateIfAvailable());
  EXPECT_TRUE(Paths().empty());
  EXPECT_TRUE(logs.Has("Skipping update, no (updateable) track set"));

  // A track that cannot update: stable, with an ERROR.
  auto h = Make(nw::track::Track());
  h->UpdateTrack("", "");
  EXPECT_EQ(h->Track(), nw::track::Track("stable"));
  EXPECT_TRUE(logs.Has("Attempt to set non-updateable track \"\", using stable instead"));
  // The printed form joins track and name with a hyphen, whereas the addresses above join them
  // with a slash.
  h->UpdateTrack("experimental", "lab");
  EXPECT_EQ(h->Track().String(), "experimental-lab");
}

// Adds a database to the fixture, as the function that hands an update to the upgrader app is made
// from a secret stored there.
class UpgraderHandOver : public SelfUpdate {
 protected:
  void SetUp() override {
    // The base set-up runs first, since it checks for the tools and clears the shared server.
    SelfUpdate::SetUp();
    db = nw::database::MustOpenCreateDB(work.path);
  }
  void StoreSecret(const std::string& s) {
    // Opened for writing and committed here, so the value is stored before MakeUpdateFunc looks
    // for it.
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SetValue(nw::nwupgraderuvro::kSecretKey, s));
    ASSERT_TRUE(tx.Commit());
  }
  nw::nwupgraderuvro::Options AppOptions() {
    return {.URL = "http://127.0.0.1:" + std::to_string(cloud().UpgraderPort()) + "/update"};
  }
  std::shared_ptr<nw::database::DB> db;
};

TEST_F(UpgraderHandOver, WithoutASecretThereIsNoHandOver) {
  auto none = nw::nwupgraderuvro::MakeUpdateFunc(*db, "");
  // Two different states are told apart: no value stored at all, here, and a stored but empty one,
  // below. Each has its own message and neither gives a function.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("could not get value from bucket (upgrader.secret), err: ", 0), 0u)
      << none.error().Message();
  StoreSecret("");
  auto empty = nw::nwupgraderuvro::MakeUpdateFunc(*db, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "upgrader secret is empty");
}

TEST_F(UpgraderHandOver, TheAppTakesTheUpdateOrTheNodewardFallsBack) {
  const std::string secret = "s3cr3t-upgrader-value";
  StoreSecret(secret);
  PlaceBundle(ZipBundle(Release()));
  Place(json::object(), {{"v3/stable", "3.273.0"}});
  // The app is sent the address of a package in the same folder as the bundle, under a name
  // derived from the program's path.
  const std::string pkg = Base() + "v3/3.273.0/" + nw::autoupdate::UpkFileName("/opt/nodeward/nodeward");
  EXPECT_EQ(nw::autoupdate::UpkFileName("/opt/nodeward/nodeward"),
            "VEXO_Nodeward_Service_" + nw::autoupdate::Architecture() + "_FROM_11_11.upk");
  EXPECT_EQ(nw::autoupdate::UpkFileName("C:/CellBox/nw"), "VEXO_Cellbox_" + nw::autoupdate::Architecture() + "_FROM_11_11.upk");

  struct Case {
    std::string what;
    int status;  // 0: nothing listens
    bool fallback;
  };
  // Only 200 counts as taken. Even 202 leads to the fall-back, as do an error status and a refused
  // connection.
  const Case cases[] = {{"200", 200, false}, {"202", 202, true}, {"500", 500, true}, {"nothing listening", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nwtest::LogCapture logs;
    restarts->calls.clear();
    cloud().ClearRequests("update");
    cloud().Control("DELETE", "/control/requests?service=upgraderapp");
    auto opts = AppOptions();
    if (c.status) {
      cloud().Control("PUT", "/control/update", {{"upgrader", {{"status", c.status}}}});
    } else {
      // With no listener on the port the connection itself fails, which covers an app that is not
      // running.
      opts.URL = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/update";
    }
    auto f = nw::nwupgraderuvro::MakeUpdateFunc(*db, "http://user:pw@proxy.example:3128", opts);
    ASSERT_TRUE(f);
    ASSERT_TRUE(Make(nw::track::Track("stable"), *f)->UpdateIfAvailable());

    auto app = cloud().State("update")["upgrader"]["requests"];
    if (c.status) {
      ASSERT_EQ(app.size(), 1u);
      EXPECT_EQ(app[0]["method"], "POST");
      EXPECT_EQ(app[0]["path"], "/update");
      EXPECT_EQ(app[0]["secret"], secret);
      EXPECT_TRUE(app[0]["contentType"].is_null());
      // The body is compared as text, so the order of the keys and the absence of spaces are
      // checked as well.
      EXPECT_EQ(app[0]["body"].get<std::string>(),
                R"({"proxy":"http://user:pw@proxy.example:3128","url":")" + pkg + R"("})");
    }
    EXPECT_EQ(restarts->calls.size(), c.fallback ? 1u : 0u);
    // One request is the manifest alone; two are the manifest and then the bundle.
    EXPECT_EQ(Paths().size(), c.fallback ? 2u : 1u) << "the bundle is downloaded only on the fall-back";
    EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "fallback to download and restart").size(), c.fallback ? 1u : 0u);
    if (c.status == 500) {
      EXPECT_FALSE(logs.Find(nw::log::LogLevel::Warn, "failed to initiate update, status code: 500").empty());
    }
    // The secret goes to the app in the request and must not show up in any log line, whichever
    // way the row ends.
    for (const auto& m : logs.Messages()) EXPECT_EQ(m.find(secret), std::string::npos) << m;
    // This clears the placed files along with the app's status and requests, which is why bundle
    // and manifest are placed again for the next row.
    cloud().Control("DELETE", "/control/update");
    PlaceBundle(ZipBundle(Release()));
    Place(json::object(), {{"v3/stable", "3.273.0"}});
    for (const auto& d : Beside("update")) fs::remove_all(exeDir + "/" + d);
  }
}

TEST_F(SelfUpdate, ASlowBundleCompletesAndASilentOneFails) {
  Place(json::object(), {{"v3/stable", "3.273.0"}});
  std::string bytes = ZipBundle(Release());
  auto opts = Opts();
  // This limit concerns the time without any data, not the length of the whole download.
  opts.BundleIdleTimeout = 1500ms;
  // The update client's own overall limit is shorter than the download.
  auto client = Client(1s);
  {
    SCOPED_TRACE("slow");
    // At most three pieces result: 3000 bytes would go as 1001, 1001 and 998. Each pause of 700ms
    // stays under the idle limit of 1.5s, while two of them already exceed the client's limit of
    // 1s.
    size_t piece = bytes.size() / 3 + 1;
    Place({{"v3/3.273.0/" + kBundle, {{"base64", Base64(bytes)}, {"pieceBytes", piece}, {"pieceDelayMs", 700}}}});
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Make(nw::track::Track("stable"), {}, opts, client)->UpdateIfAvailable());
    // Taking longer than the client's own limit shows that this limit did not cut the download
    // short.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_EQ(restarts->calls.size(), 1u);
    EXPECT_EQ(restarts->contents[0], payload[0].data);
  }
  {
    SCOPED_TRACE("stalled");
    nwtest::LogCapture logs;
    // The data stops after 100 bytes for a minute, far beyond the idle limit, so the download ends
    // with the idle error rather than waiting.
    Place({{"v3/3.273.0/" + kBundle, {{"base64", Base64(bytes)}, {"stallAfter", 100}, {"stallMs", 60000}}}});
    auto r = Make(nw::track::Track("stable"), {}, opts, client)->UpdateIfAvailable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to copy bundle to file: no data received for 1.5s");
    // Still the one restart of the slow download; the stalled one added none.
    EXPECT_EQ(restarts->calls.size(), 1u);
    EXPECT_TRUE(Beside("bundle").empty());
  }
}

TEST_F(SelfUpdate, ThePeriodicCheckRestartsWithoutANewExecutable) {
  // The clock moves only through Advance, so minutes of waiting pass at once and the moment of
  // each check is exact.
  auto time = std::make_shared<nwtest::FakeTime>();
  auto opts = Opts();
  opts.Time = time;
  std::vector<int> draws;
  // A fixed draw makes the waiting time predictable, and the recorded arguments show the range
  // that was asked for.
  opts.Random = [&draws](int n) {
    draws.push_back(n);
    return 7;
  };
  Place(json::object(), {{"v3/stable", "3.272.0"}});
  nwtest::LogCapture logs;
  auto h = Make(nw::track::Track(), {}, opts);
  // The handler was made without a track; the routine has to use the one set here, as the
  // requested address shows later.
  h->UpdateTrack("beta", "");
  auto [root, cancel] = nw::WithCancel(nw::Context::Background());
  ASSERT_TRUE(h->Start(root));
  EXPECT_TRUE(logs.Has("Starting auto update routine"));
  // The routine must have set its timer before the clock is moved, or the step forward could come
  // too early for it.
  ASSERT_TRUE(time->WaitForTimers(1));
  // Stops one second short of the check: at 11 minutes 59 nothing may have been asked yet.
  time->Advance(12min - 1s);
  EXPECT_TRUE(Paths().empty());
  Place(json::object(), {{"v3/beta", "3.272.0"}});
  time->Advance(1s);
  ASSERT_TRUE(time->WaitForTimers(1)) << "back to waiting: no update";
  // One request, on the beta track. The version there equals the running one, so the routine goes
  // back to waiting.
  EXPECT_EQ(Paths(), std::vector<std::string>{"/fixed/update/v3/beta/nodeward-manifest.json"});
  Place(json::object(), {{"v3/beta", "3.273.0"}});
  time->Advance(12min);
  {
    // The restart is called from the routine's thread, so this waits in real time under the lock
    // that guards the records.
    std::unique_lock l(restarts->mu);
    ASSERT_TRUE(restarts->cv.wait_for(l, 10s, [&] { return !restarts->calls.empty(); }));
    EXPECT_EQ(restarts->calls[0], std::nullopt);
  }
  // Both requests are for the manifest, one from each round.
  EXPECT_EQ(Paths().size(), 2u) << "no bundle: the next start downloads it";
  EXPECT_TRUE(draws.size() >= 2 && draws[0] == 120);
  // The root context ends before Stop, which then has five seconds for the routine to finish.
  cancel();
  ASSERT_TRUE(h->Stop(5s));
}

}  // namespace

namespace {

// The update server announces 3.273.0 to a nodeward at 3.272.0; each bundle
// is served under 3.273.0's address and signed by the release key.
TEST_F(SelfUpdate, OnlyABundleSignedAsTheAnnouncedVersionIsInstalled) {
  // Each row serves its bundle at the address of 3.273.0, whatever version it is signed as, so the
  // address cannot decide the outcome.
  struct Case {
    std::string what;
    std::function<std::string()> bundle;
    std::string error;  // "" : installed
    // Everything the check looked at before the version was signed asked
    // for passes: signature, layout, program.
    bool passesTheSignatureAlone = true;
  };
  // The rows go from accepted versions through wrong, malformed and missing ones to programs that
  // do not run or that answer another version. A later group matters only once signature and
  // version have passed.
  std::vector<Case> cases = {
      {"the announced version", [&] { return ZipBundle(Release("3.273.0")); }, ""},
      {"the announced version with build metadata", [&] { return ZipBundle(Release("3.273.0+build.7")); }, ""},
      {"signed as an older version than announced", [&] { return ZipBundle(Release("3.272.5")); },
       "the downloaded bundle is signed as version 3.272.5, not the announced 3.273.0"},
      {"signed as the running version", [&] { return ZipBundle(Release("3.272.0")); },
       "the downloaded bundle is signed as version 3.272.0, not the announced 3.273.0"},
      {"signed as a pre-release of the announced version", [&] { return ZipBundle(Release("3.273.0-rc.1")); },
       "not the announced 3.273.0"},
      {"a version that is not semantic", [&] { return ZipBundle(Release("latest")); },
       "the downloaded bundle's signed version \"latest\" is not a semantic version"},
      {"no version entry (the format before versions were signed)", [&] { return ZipBundle(payload); },
       "the downloaded bundle names no signed version"},
      {"the version only in the archive's comment, outside the signature",
       [&] {
         // Called for the b.zip it leaves in the work folder. The comment is added to that file
         // afterwards, so no signed entry mentions the version.
         ZipBundle(payload);
         Sh("printf '3.273.0\\n' | zip -q -z b.zip");
         return Read(work.File("b.zip"));
       },
       "the downloaded bundle names no signed version"},
      {"a version entry added after signing", [&] { return ZipBundle(Release("3.273.0"), payload); },
       "the downloaded binary has not been signed by us", false},
      // Signed, but the program would not start the service again.
      {"a program that cannot run here",
       [&] { return ZipBundle(Release("3.273.0", std::string("\x7f" "ELF\x02\x01\x01 no program of this machine"))); },
       "the new program does not run here"},
      {"a program that fails at its start",
       [&] { return ZipBundle(Release("3.273.0", "#!/bin/sh\necho 'missing library' >&2\nexit 127\n")); },
       "the new program does not run here: \"-version\" exited with 127: missing library"},
      {"a program that answers another version",
       [&] { return ZipBundle(Release("3.273.0", Program("3.272.0"))); },
       "the new program answers version \"3.272.0\", not its signed \"3.273.0\""},
  };
  Place(json::object(), {{"v3/stable", "3.273.0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nwtest::LogCapture logs;
    restarts->calls.clear();
    std::string bytes = c.bundle();
    PlaceBundle(bytes);
    auto r = Make()->UpdateIfAvailable();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(restarts->calls.size(), 1u);
      // The restart gets the announced version: for the bundle signed as 3.273.0+build.7 it is
      // still plain 3.273.0.
      EXPECT_EQ(restarts->versions[0], "3.273.0");
      // A folder left from an installed row would fail the "nothing is unpacked" check of the rows
      // that follow.
      for (const auto& d : Beside("update")) fs::remove_all(exeDir + "/" + d);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_TRUE(restarts->calls.empty());
    EXPECT_TRUE(Beside("update").empty()) << "nothing is unpacked";
    EXPECT_TRUE(Beside("bundle").empty());
    EXPECT_FALSE(logs.Find(nw::log::LogLevel::Error, c.error.substr(0, 30)).empty()) << "a clear ERROR line";
    std::ofstream(work.File("served.zip"), std::ios::binary) << bytes;
    // Runs the signature check by itself on the same bytes. Where it passes, the refusal above
    // came from the version or the program; it fails only for the entry added after signing.
    EXPECT_EQ(nw::bundle::Verify(work.File("served.zip"), env.key).has_value(), c.passesTheSignatureAlone);
  }
}

// A version that failed its first start here and was replaced by the
// previous program again is not installed again, nor restarted for by the
// periodic check; a newer one is.
TEST_F(SelfUpdate, AVersionThatFailedItsFirstStartHereIsSkipped) {
  // The marker is named after the program file with the suffix added, lies beside it and holds the
  // rejected version as one line.
  std::ofstream(exeDir + "/nodeward" + nw::installation::kRejectedSuffix) << "3.273.0\n";
  PlaceBundle(ZipBundle(Release("3.273.0")));
  // Both bundles can be downloaded, so skipping 3.273.0 cannot be due to a missing file.
  PlaceBundle(ZipBundle(Release("3.274.0")), "v3/3.274.0/");
  {
    nwtest::LogCapture logs;
    Place(json::object(), {{"v3/stable", "3.273.0"}});
    auto h = Make();
    ASSERT_TRUE(h->UpdateIfAvailable());
    EXPECT_TRUE(restarts->calls.empty());
    EXPECT_EQ(Paths().size(), 1u) << "no bundle is asked for";
    // The availability check itself says no, so a caller that relies on it alone does not restart
    // for the rejected version either.
    EXPECT_FALSE(h->isUpdateAvailable(nw::Context::Background()).Newer);
    EXPECT_FALSE(logs.Find(nw::log::LogLevel::Warn, "Skipping update to 3.273.0: it did not complete its first start").empty());
  }
  // The marker is still there and names only 3.273.0, so the newer 3.274.0 is installed.
  Place(json::object(), {{"v3/stable", "3.274.0"}});
  ASSERT_TRUE(Make()->UpdateIfAvailable());
  ASSERT_EQ(restarts->calls.size(), 1u);
  EXPECT_EQ(restarts->versions[0], "3.274.0");
}

}  // namespace
