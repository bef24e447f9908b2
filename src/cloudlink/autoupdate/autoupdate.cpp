#include "cloudlink/autoupdate/autoupdate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "bundle/bundle.hpp"
#include "host/installation/installation.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::autoupdate {

namespace fs = std::filesystem;

namespace {

// A manifest larger than this is no manifest.
constexpr size_t kMaxManifestBytes = 1u << 20;
constexpr size_t kCopyBuffer = 64 * 1024;

// The first word of the process's command line.
std::string CommandLineProgram() {
  auto text = ReadFile("/proc/self/cmdline");
  if (!text) return "";
  return text->substr(0, text->find('\0'));
}

// Removes a folder with its contents when it goes out of scope.
class FolderGuard {
 public:
  explicit FolderGuard(std::string path) : path_(std::move(path)) {}
  ~FolderGuard() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) nw::log::Warnf("Failed to remove %s: %s", path_, ec.message());
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  std::string path_;
};

// "<dir>/<prefix>XXXXXX", made with mode 0700.
Result<std::string> MakeTempFolder(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Err("mkdtemp %s: %s", tmpl, ErrnoText(errno));
  return tmpl;
}

// The manifest's "Version", its member name matched without regard to
// case; of several spellings the last one counts, as a decoder that assigns
// each member in turn would.
Result<std::string> ManifestVersion(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Err("unmarshal manifest: %w", Errorf("the body is not JSON"));
  if (!doc.is_object()) return Err("unmarshal manifest: %w", Errorf("the body is not a JSON object"));
  std::string version;
  for (const auto& [k, v] : doc.items()) {
    if (ToLower(k) != "version") continue;
    if (v.is_null()) continue;
    if (!v.is_string()) return Err("unmarshal manifest: %w", Errorf("member %q is not a text", k));
    version = v.get<std::string>();
  }
  return version;
}

}  // namespace

Result<semver::Version> ParseManifest(std::string_view body) {
  if (body.empty()) return Err("remote manifest is empty");
  auto text = ManifestVersion(body);
  if (!text) return Err("failed to parse manifest: %w", text.error());
  auto v = semver::Parse(*text);
  if (!v) return Err("failed to parse manifest: %w", Errorf("invalid version %q: %w", *text, v.error()));
  return v;
}

std::string Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
#error "no update bundles are built for this architecture"
#endif
}

std::string BinaryFileName() { return Sprintf("%s%s_%s_%s%s", "nodeward", "", "linux", Architecture(), ""); }

std::string UpkFileName(const std::string& programPath) {
  std::string variant = ToLower(programPath).find("cellbox") != std::string::npos ? "VEXO_Cellbox" : "VEXO_Nodeward_Service";
  return Sprintf("%s_%s_%s", variant, Architecture(), "FROM_11_11.upk");
}

Handler::Handler(std::shared_ptr<httpclient::Client> client, track::Track track, nwupgraderuvro::UpdateFunc upgrader,
                 Options options, bool isRunningAsRoot)
    : httpClient_(std::move(client)),
      nwUpgraderFunc_(std::move(upgrader)),
      isRunningAsRoot_(isRunningAsRoot),
      options_(std::move(options)),
      track_(std::move(track)) {
  if (options_.BaseURL.empty() || options_.BaseURL.back() != '/') options_.BaseURL += "/";
  if (options_.ExecutableDir.empty()) {
    std::string exe = MustGetExecutablePath();
    options_.ExecutableDir = fs::path(exe).parent_path().string();
  }
  if (options_.ProgramPath.empty()) options_.ProgramPath = CommandLineProgram();
  if (options_.ProgramFile.empty()) options_.ProgramFile = MustGetExecutablePath();
  if (!options_.Restart)
    options_.Restart = [running = options_.Version](const std::optional<std::string>& exe, const std::string& version) {
      installation::MustRestartService(exe, {.New = version, .Previous = running});
    };
  if (!options_.Time) options_.Time = SystemTime();
  if (!options_.Random) {
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    options_.Random = [rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(*rng)); };
  }
}

Handler::~Handler() { (void)group_.Stop(); }

track::Track Handler::Track() const {
  std::lock_guard l(mu_);
  return track_;
}

void Handler::Cleanup() {
  std::error_code ec;
  fs::directory_iterator it(options_.ExecutableDir, ec);
  if (ec) {
    nw::log::Warnf("Failed to list %s: %s", options_.ExecutableDir, ec.message());
    return;
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.rfind("update", 0) != 0) continue;
    // A link named so is not ours to follow.
    std::error_code sec;
    if (entry.symlink_status(sec).type() != fs::file_type::directory || sec) continue;
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
    if (rec) nw::log::Warnf("Failed to remove %s: %s", entry.path().string(), rec.message());
  }
}

std::string Handler::ManifestURL(const semver::Version& running) const {
  auto t = Track();
  if (t.Experimental())
    return Sprintf("%sexperimental/%s/%s", options_.BaseURL, http::PathEscape(t.ExperimentalName()), kManifestName);
  return Sprintf("%sv%d/%s/%s", options_.BaseURL, running.Major, t.String(), kManifestName);
}

std::string Handler::VersionFolderURL(const semver::Version& remote) const {
  auto t = Track();
  std::string v = http::PathEscape(remote.String());
  if (t.Nightly()) return Sprintf("%sv%d/nightly/%s/", options_.BaseURL, remote.Major, v);
  if (t.Experimental())
    return Sprintf("%sexperimental/%s/%s/", options_.BaseURL, http::PathEscape(t.ExperimentalName()), v);
  return Sprintf("%sv%d/%s/", options_.BaseURL, remote.Major, v);
}

std::string Handler::BundleURL(const semver::Version& remote) const {
  return VersionFolderURL(remote) + BinaryFileName() + ".upd";
}

std::string Handler::UpgraderPackageURL(const semver::Version& remote) const {
  return VersionFolderURL(remote) + UpkFileName(options_.ProgramPath);
}

void Handler::UpdateTrack(const std::string& name, const std::string& experimentalName) {
  track::Track t(name, experimentalName);
  if (!t.AutoUpdateAvailable()) {
    nw::log::Errorf("Attempt to set non-updateable track %q, using stable instead", t.String());
    t = track::Track("stable");
  }
  std::lock_guard l(mu_);
  track_ = std::move(t);
}

Result<void> Handler::UpdateIfAvailable(const Context& ctx) {
  auto t = Track();
  if (!t.AutoUpdateAvailable()) {
    nw::log::Warnf("Skipping update, no (updateable) track set");
    return {};
  }
  nw::log::Infof("Checking for an update on track %s", t.String());
  auto a = isUpdateAvailable(ctx);
  if (isRunningAsRoot_ && nwUpgraderFunc_)
    if (auto r = updateViaUpgraderUVRO(a.Remote); !r) nw::log::Errorf("Failed to migrate, continue with fallback");
  if (a.Newer) return update(ctx, a.Remote);
  return {};
}

Result<void> Handler::update(const Context& ctx, const semver::Version& remote) {
  if (!nwUpgraderFunc_) return retrieveSwapAndRestart(ctx, remote);
  auto r = updateViaUpgraderUVRO(remote);
  if (r) return {};
  nw::log::Warnf("Failed to update via Upgrader UVRO API, fallback to download and restart. %s", r.error());
  return retrieveSwapAndRestart(ctx, remote);
}

Result<void> Handler::updateViaUpgraderUVRO(const semver::Version& remote) {
  std::string url = UpgraderPackageURL(remote);
  auto r = nwUpgraderFunc_(url);
  if (!r) {
    nw::log::Warnf("Failed to call upgrader uvro API %s, update is postponed: %s", url, r.error());
    nw::log::Warnf("%v, %v", Sprintf("Failed autoupdate on track %s", Track().String()), r.error());
    return r;
  }
  return {};
}

Result<void> Handler::retrieveSwapAndRestart(const Context& ctx, const semver::Version& remote) {
  std::string url = BundleURL(remote);
  auto exe = downloadAndExtractBundle(ctx, url, remote);
  if (!exe) {
    nw::log::Warnf("Failed to download remote binary %s, update is postponed: %s", url, exe.error());
    nw::log::Warnf("%v, %v", Sprintf("Failed to download new version on track %s", Track().String()), exe.error());
    return Unexpected(exe.error());
  }
  nw::log::Debugf("Downloaded %s", *exe);
  nw::log::Infof("Successfully downloaded updated binary, switching to new instance");
  options_.Restart(*exe, remote.String());
  return {};
}

Result<void> Handler::acceptSignedVersion(const std::optional<std::string>& member,
                                          const semver::Version& remote) const {
  if (!member) {
    nw::log::Errorf("the downloaded bundle names no signed version (no %q entry), it is refused", kVersionEntry);
    return Err("the downloaded bundle names no signed version");
  }
  std::string text(TrimSpace(*member));
  auto v = semver::Parse(text);
  if (!v) {
    nw::log::Errorf("the downloaded bundle's signed version %q is not a semantic version, it is refused", text);
    return Err("the downloaded bundle's signed version %q is not a semantic version: %w", text, v.error());
  }
  // Build metadata does not make another release; everything else must be
  // the version announced, or an older signed bundle could be served under
  // a newer address.
  if (semver::Compare(*v, remote) != 0) {
    nw::log::Errorf("the downloaded bundle is signed as version %s, not the announced %s, it is refused", v->String(),
                    remote.String());
    return Err("the downloaded bundle is signed as version %s, not the announced %s", v->String(), remote.String());
  }
  if (CompareVersions(options_.Version, v->String()) != 2) {
    nw::log::Errorf("the downloaded bundle's signed version %s is not newer than the running %s, it is refused",
                    v->String(), options_.Version);
    return Err("the downloaded bundle's signed version %s is not newer than the running %s", v->String(),
               options_.Version);
  }
  return {};
}

Result<std::string> Handler::downloadAndExtractBundle(const Context& ctx, const std::string& url,
                                                      const semver::Version& remote) {
  auto bundleDir = MakeTempFolder(options_.ExecutableDir, "bundle");
  if (!bundleDir) return Unexpected(bundleDir.error());
  FolderGuard removeBundle(*bundleDir);
  std::string file = *bundleDir + "/bundle";
  nw::log::Debugf("Downloading bundle from %s", url);
  if (auto r = getBundle(ctx, url, file); !r) return Unexpected(r.error());

  // The signature first, over the file as downloaded: nothing of a bundle
  // that is not ours is ever unpacked.
  auto sig = bundle::getSignature(file);
  if (!sig) return Unexpected(sig.error());
  if (auto ok = bundle::unsign(options_.PublicKeyPEM, sig->Digest, sig->Signature); !ok) {
    nw::log::Errorf("the downloaded binary has not been signed by us");
    return Err("the downloaded binary has not been signed by us");
  }
  auto updateDir = MakeTempFolder(options_.ExecutableDir, "update");
  if (!updateDir) return Err("could not create temporary directory extracting bundle: %s", updateDir.error());
  // Checked again while unpacking, from the one opening of the file that
  // is unpacked, with the version it is signed as.
  std::optional<Error> refused;
  std::string signedVersion;
  auto accept = [&](const std::optional<std::string>& member) -> Result<void> {
    auto r = acceptSignedVersion(member, remote);
    if (!r) refused = r.error();
    if (member) signedVersion = std::string(TrimSpace(*member));
    return r;
  };
  if (auto r = bundle::VerifyAcceptAndExtract(file, options_.PublicKeyPEM, *updateDir, "", kVersionEntry, accept); !r) {
    std::error_code ec;
    fs::remove_all(*updateDir, ec);
    if (refused) return Unexpected(*refused);
    return Err("could not extract binary from downloaded bundle: %s", r.error());
  }
  std::string exe = *updateDir + "/" + BinaryFileName();
  // A signed bundle without this platform's program would leave the service
  // nothing to start: it is refused before anything is replaced.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(exe, ec))) {
    fs::remove_all(*updateDir, ec);
    return Err("could not extract binary from downloaded bundle: the bundle holds no %q", BinaryFileName());
  }
  // The new program must run on this machine before it takes the running
  // one's place: one that cannot (another architecture, a missing library,
  // a crash before its flags are read) would leave the service nothing
  // that starts, and its own first-start check would never run.
  if (auto r = checkProgramRuns(exe, signedVersion); !r) {
    nw::log::Errorf("the downloaded bundle is refused: %v", r.error());
    fs::remove_all(*updateDir, ec);
    return Unexpected(r.error());
  }
  nw::log::Debugf("Downloaded bundle from %s. Extracted executable to %s", url, exe);
  return exe;
}

Result<void> Handler::checkProgramRuns(const std::string& exe, const std::string& version) const {
  auto runner = options_.Runner ? options_.Runner : platform::DefaultCommandRunner();
  auto out = runner->RunWithLimit({exe, "-version"}, options_.VersionCheckLimit);
  if (!out) return Err("the new program does not run here: %v", out.error());
  if (out->ExitCode != 0)
    return Err("the new program does not run here: \"-version\" exited with %d: %s", out->ExitCode,
               TrimSpace(out->Stderr.substr(0, 512)));
  const std::string answer(TrimSpace(out->Stdout.substr(0, 512)));
  if (answer != version) return Err("the new program answers version %q, not its signed %q", answer, version);
  return {};
}

Result<void> Handler::getBundle(const Context& parent, const std::string& url, const std::string& file) {
  nw::log::Infof("Downloading bundle from %s", url);
  // A slow link may take long; a silent one fails after the idle time.
  auto [ctx, cancel] = WithCancel(parent);
  struct Watch {
    std::mutex mu;
    TimerHandle timer;
    bool stalled = false;
  };
  auto watch = std::make_shared<Watch>();
  Nanos idle = options_.BundleIdleTimeout;
  auto arm = [&, watch, cancel = cancel] {
    std::lock_guard l(watch->mu);
    watch->timer.Stop();
    watch->timer = options_.Time->AfterFunc(idle, [watch, cancel] {
      {
        std::lock_guard l2(watch->mu);
        watch->stalled = true;
      }
      cancel();
    });
  };
  auto disarm = [watch] {
    std::lock_guard l(watch->mu);
    watch->timer.Stop();
  };
  auto stalledError = [&]() -> std::optional<Error> {
    std::lock_guard l(watch->mu);
    if (!watch->stalled) return std::nullopt;
    return Errorf("no data received for %v", idle);
  };

  httpclient::Client client(httpClient_->Transport(), options_.BundleTotalTimeout);
  arm();
  auto resp = httpGet(client, url, ctx);
  if (!resp) {
    disarm();
    Error e = stalledError().value_or(resp.error());
    nw::log::Warnf("Failed to get bundle: %v", e);
    return Unexpected(e);
  }
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) {
    disarm();
    return Err("failed to create file: %s", Sprintf("open %s: %s", file, ErrnoText(errno)));
  }
  if (::fchmod(out.Get(), 0644) != 0) {
    disarm();
    return Err("failed to set file permissions: %s", Sprintf("chmod %s: %s", file, ErrnoText(errno)));
  }
  std::string buf(kCopyBuffer, '\0');
  uint64_t total = 0;
  auto fail = [&](const Error& e) {
    disarm();
    resp->Body->Close();
    return Err("failed to copy bundle to file: %s", stalledError().value_or(e));
  };
  for (;;) {
    auto n = resp->Body->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    arm();
    total += *n;
    if (total > options_.MaxBundleBytes) return fail(Errorf("the bundle is larger than %d bytes", options_.MaxBundleBytes));
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(out.Get(), buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Errorf("write %s: %s", file, ErrnoText(errno)));
      }
      off += static_cast<size_t>(w);
    }
  }
  disarm();
  resp->Body->Close();
  if (out.Close() != 0) return Err("failed to copy bundle to file: %s", Sprintf("close %s: %s", file, ErrnoText(errno)));
  return {};
}

Result<httpclient::Response> Handler::httpGet(const httpclient::Client& client, const std::string& url,
                                              const Context& ctx) {
  nw::log::Debugf("HTTP GET %q ...", url);
  httpclient::Request req;
  req.Method = "GET";
  req.URL = url;
  req.Ctx = ctx;
  req.Header.Set("Cache-Control", "no-cache");
  auto resp = client.Do(std::move(req));
  if (!resp) {
    nw::log::Infof("Could not reach %s, %s", url, resp.error());
    return Unexpected(resp.error());
  }
  if (resp->StatusCode != 200) {
    resp->Body->Close();
    return Err("invalid status code received from %s: %d", url, resp->StatusCode);
  }
  return resp;
}

Result<semver::Version> Handler::getRemoteVersion(const Context& ctx, const std::string& url) {
  auto resp = httpGet(*httpClient_, url, ctx);
  if (!resp) {
    nw::log::Warnf("Failed to get manifest: %v", resp.error());
    return Unexpected(resp.error());
  }
  auto body = resp->Body->ReadAll(kMaxManifestBytes);
  resp->Body->Close();
  if (!body) {
    nw::log::Warnf("Failed to read manifest: %v", body.error());
    return Unexpected(body.error());
  }
  auto v = ParseManifest(*body);
  if (!v) return Unexpected(v.error());
  nw::log::Infof("Remote version: %s at %s", v->String(), url);
  return v;
}

Handler::Availability Handler::isUpdateAvailable(const Context& ctx) {
  Availability out;
  auto running = semver::Parse(options_.Version);
  if (!running) {
    nw::log::Errorf("Could not get remote version, update is postponed, %s, %s", options_.BaseURL, running.error());
    return out;
  }
  std::string url = ManifestURL(*running);
  auto remote = getRemoteVersion(ctx, url);
  if (!remote) {
    nw::log::Errorf("Could not get remote version, update is postponed, %s, %s", url, remote.error());
    return out;
  }
  out.Remote = *remote;
  std::string remoteText = remote->String();
  if (CompareVersions(options_.Version, remoteText) == 2) {
    if (installation::RejectedVersion(options_.ProgramFile) == remoteText) {
      // Installing it again would loop: download, a failed start, the
      // return to this program, and the same download again.
      nw::log::Warnf("Skipping update to %s: it did not complete its first start here, and the previous program was "
                     "put back",
                     remoteText);
      return out;
    }
    nw::log::Infof("Update is available, local: %s < remote: %s", options_.Version, remoteText);
    out.Newer = true;
  } else {
    nw::log::Debugf("No available update, local: %s >= remote: %s", options_.Version, remoteText);
  }
  return out;
}

Nanos Handler::NextWait() {
  std::lock_guard l(randomMu_);
  return std::chrono::minutes(5 + options_.Random(120));
}

Result<void> Handler::Start(const Context& root) {
  nw::log::Infof("Starting auto update routine");
  return group_.Go(root, "autoupdate", [this](const Context& ctx) {
    for (;;) {
      if (!options_.Time->Sleep(ctx, NextWait())) return;
      if (!isUpdateAvailable(ctx).Newer) continue;
      // The next process's start-up check downloads and installs it.
      options_.Restart(std::nullopt, "");
      return;
    }
  });
}

Result<void> Handler::Stop(Nanos bound) { return group_.Stop(bound); }

}  // namespace nw::autoupdate
