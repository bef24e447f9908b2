#pragma once
// Self-update: keeps the nodeward at the newest release of its update track.
//
// At start (UpdateIfAvailable) the update server's manifest of the track
// names the newest version; a newer one is handed to the local upgrader app
// when there is one, or its signed bundle is downloaded beside the running
// executable, its signature checked before anything is unpacked, the new
// executable extracted into an "update..." folder and the service restarted
// on it. Once provisioned, Start checks again every 5 to 124 minutes and
// restarts the service when a newer version exists, so that the next
// start-up check installs it.
//
//   autoupdate::Handler h(updateClient, track, upgrader, {.BaseURL = ..., .PublicKeyPEM = ...});
//   h.Cleanup();                                   // leftovers of an earlier update
//   if (auto r = h.UpdateIfAvailable(root); !r) keep(r.error());
//   ...provisioned...
//   h.UpdateTrack(track.Name(), track.ExperimentalName());
//   h.Start(root);                                 // joined by Stop
//
// A lower or equal remote version never leads to a download; a bundle that
// is not signed by the configured key is never unpacked; every failure
// leaves the running executable untouched.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cloudlink/nwupgraderuvro/nwupgraderuvro.hpp"
#include "host/platform/process.hpp"
#include "host/track/track.hpp"
#include "httpclient/http.hpp"
#include "semver/semver.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::autoupdate {

inline constexpr const char* kManifestName = "nodeward-manifest.json";

// The remote-versus-local comparison (0 older, 1 equal or undecided, 2 newer).
using semver::CompareVersions;

// The architecture this program was built for ("amd64", "arm64").
std::string Architecture();
// "nodeward_linux_<arch>": the executable inside an update bundle.
std::string BinaryFileName();
// The signed entry of an update bundle that names the version it carries
// (its text, optionally ended by a line feed). A payload entry like the
// program, so the bundle's signature covers it: a bundle served under
// another version's address, or one that names no version, is refused.
inline constexpr const char* kVersionEntry = "__VERSION__";
// "<variant>_<arch>_FROM_11_11.upk": the upgrader app's package; the
// variant is "VEXO_Cellbox" when `programPath` (lower-cased) holds
// "cellbox", else "VEXO_Nodeward_Service".
std::string UpkFileName(const std::string& programPath);

// The version a manifest names (its member "Version", the name matched
// without regard to case): "remote manifest is empty", "failed to parse
// manifest: unmarshal manifest: ..." for a body that is not a JSON object
// of that shape, "failed to parse manifest: invalid version %q: ..." for a
// version that is not semantic (a missing one reads as "").
Result<semver::Version> ParseManifest(std::string_view body);

struct Options {
  // The update server's base URL (a trailing "/" is added when missing).
  std::string BaseURL;
  // The bundle signing key: PEM, a SubjectPublicKeyInfo of an RSA key.
  std::string PublicKeyPEM;
  // The running version (semantic).
  std::string Version;
  // The folder of the running executable; empty: that of the process.
  std::string ExecutableDir{};
  // The program path whose name picks the upgrader package's variant;
  // empty: the first word of the process's command line.
  std::string ProgramPath{};
  // The program file, beside which a version that failed its first start
  // is recorded (installation::RejectedVersion); empty: the process's own.
  std::string ProgramFile{};
  // Restarts the service, on the new executable of `version` when one is
  // given; it does not return in the program (tests record the call and
  // return).
  std::function<void(const std::optional<std::string>& exe, const std::string& version)> Restart{};
  // The clock of the periodic wait and the download's idle watch.
  TimeSourcePtr Time = SystemTime();
  // A uniform number in [0, n): the random part of each periodic wait;
  // empty: a generator seeded from the system.
  std::function<int(int n)> Random{};
  // The bundle download fails when no byte arrives for BundleIdleTimeout,
  // or after BundleTotalTimeout in all; the manifest keeps the update
  // client's own overall time-out.
  std::chrono::nanoseconds BundleIdleTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds BundleTotalTimeout = std::chrono::minutes(30);
  // Larger bundles are refused while they download.
  uint64_t MaxBundleBytes = uint64_t{2} << 30;
  // Runs the extracted program's "-version" before anything is replaced:
  // it must answer the version the bundle is signed as within the limit.
  // Empty: the system's runner.
  std::shared_ptr<platform::CommandRunner> Runner{};
  std::chrono::nanoseconds VersionCheckLimit = std::chrono::seconds(30);
};

class Handler {
 public:
  // `client`: the update client; `upgrader` may be empty (no hand-over);
  // `isRunningAsRoot` is false in this deployment.
  Handler(std::shared_ptr<httpclient::Client> client, track::Track track, nwupgraderuvro::UpdateFunc upgrader,
          Options options, bool isRunningAsRoot = false);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Removes the folders beside the executable whose names begin with
  // "update" (what an earlier update left); other entries stay.
  void Cleanup();
  // The start-up check. Success when there was nothing to do or the update
  // was handed to the upgrader app; in the program a successful download
  // does not return (the service restarts on the new executable).
  Result<void> UpdateIfAvailable(const Context& ctx = Context::Background());
  // A name that is not one of the five tracks logs an ERROR and follows
  // "stable".
  void UpdateTrack(const std::string& name, const std::string& experimentalName);
  // Starts the periodic check under `root`.
  Result<void> Start(const Context& root);
  // Ends the periodic check within `bound`.
  Result<void> Stop(Nanos bound);

  track::Track Track() const;

  // The update server's addresses for the current track.
  std::string ManifestURL(const semver::Version& running) const;
  std::string VersionFolderURL(const semver::Version& remote) const;
  std::string BundleURL(const semver::Version& remote) const;
  std::string UpgraderPackageURL(const semver::Version& remote) const;

  struct Availability {
    semver::Version Remote;  // zero when unknown
    bool Newer = false;
  };
  // Asks the update server; manifest failures are logged and count as no
  // update.
  Availability isUpdateAvailable(const Context& ctx);

 private:
  Result<void> update(const Context& ctx, const semver::Version& remote);
  Result<void> updateViaUpgraderUVRO(const semver::Version& remote);
  Result<void> retrieveSwapAndRestart(const Context& ctx, const semver::Version& remote);
  Result<std::string> downloadAndExtractBundle(const Context& ctx, const std::string& url,
                                               const semver::Version& remote);
  Result<void> acceptSignedVersion(const std::optional<std::string>& member, const semver::Version& remote) const;
  // Runs `exe -version`: it exits 0 and prints `version`.
  Result<void> checkProgramRuns(const std::string& exe, const std::string& version) const;
  Result<void> getBundle(const Context& ctx, const std::string& url, const std::string& file);
  Result<semver::Version> getRemoteVersion(const Context& ctx, const std::string& url);
  Result<httpclient::Response> httpGet(const httpclient::Client& client, const std::string& url, const Context& ctx);
  Nanos NextWait();

  const std::shared_ptr<httpclient::Client> httpClient_;
  const nwupgraderuvro::UpdateFunc nwUpgraderFunc_;
  const bool isRunningAsRoot_;
  Options options_;
  mutable std::mutex mu_;
  track::Track track_;  // guarded by mu_
  std::mutex randomMu_;
  Group group_;
};

}  // namespace nw::autoupdate
