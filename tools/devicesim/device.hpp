#pragma once
// One simulated device: its identity (serial, model, address and ports), the
// state that its API changes (accounts, parameters, apps, firmware, flags,
// overlays), its variants and the requests it received. Every CGI works on
// this under the device's lock; the socket layer only reads the variants.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicesim/coredump.hpp"
#include "devicesim/auth.hpp"
#include "devicesim/exchange.hpp"
#include "devicesim/model.hpp"
#include "devicesim/params.hpp"
#include "devicesim/variants.hpp"

namespace nw::devicesim {

using SystemClock = std::chrono::system_clock;

struct Account {
  std::string user;
  std::string password;
  std::string primary_group;        // "grp"
  std::vector<std::string> groups;  // "sgrp"
  std::string comment;
};

struct App {
  std::string name;          // package name
  std::string nice_name;
  std::string vendor;
  std::string version;
  int64_t application_id = 0;
  std::string license = "None";
  std::string status = "Stopped";  // "Running", "Stopped" or "Idle"
  int generation = 3;
  std::string signed_status = "signed";
  std::string maintainer;
  std::string architecture;  // empty: any
};

struct Disk {
  std::string id;  // "SD_DISK", "NetworkShare", ...
  std::string name;
  int64_t total_kb = 0;
  int64_t free_kb = 0;
  std::string status = "OK";  // "OK", "disconnected", ...
  std::string filesystem = "ext4";
  std::string group = "S0";
};

struct Overlay {
  int camera = 1;
  int identity = 0;
  std::string text;
  std::string text_color = "black";
  std::string bg_color = "transparent";
  std::string ol_color = "white";
  std::string position = "topLeft";
  int font_size = 48;
};

struct Flag {
  std::string name;
  bool value = false;
  bool default_value = false;
  std::string description;
};

struct Firmware {
  std::string active;
  std::string inactive;
  std::string part = "A";
  bool committed = true;
  std::optional<SystemClock::time_point> last_upgrade;
  // An uncommitted upgrade rolls back by itself at this time.
  std::optional<std::chrono::steady_clock::time_point> rollback_at;
};

struct Ntp {
  bool enabled = true;
  bool nts = false;
  std::string source = "DHCP";
  std::vector<std::string> servers;
  std::vector<std::string> nts_servers;
};

// One part of a recorded multipart upload.
struct RecordedPart {
  std::string name, filename, content_type;
  uint64_t size = 0;
  std::string sha256;
};

struct RecordedRequest {
  uint64_t seq = 0;
  SystemClock::time_point time;
  std::string scheme, method, target, path, query;
  Headers headers;
  uint64_t body_size = 0;
  // The first kRecordedBodyBytes of a body that was read whole (streamed
  // uploads are not kept).
  std::string body;
  std::vector<RecordedPart> parts;  // of a multipart upload, in order
  int status = 0;  // 0: not answered
};
inline constexpr size_t kRecordedBodyBytes = 64 * 1024;

// The fleet file's description of one device; also what a factory default
// restores.
struct DeviceSpec {
  int index = 0;
  std::string serial;
  std::string address;
  uint16_t http_port = 80;
  uint16_t https_port = 443;
  Model model;
  std::string firmware;
  nlohmann::json state = nlohmann::json::object();     // initial state, see ApplyState
  nlohmann::json variants = nlohmann::json::object();  // merged variants
};

// The event stream's state of one device (under its lock).
struct StreamState {
  std::deque<std::string> rtsp;      // decoded RTSP requests, oldest first (bounded)
  std::deque<std::string> injected;  // metadata documents waiting for a playing stream
  int open = 0;                      // GET legs open now
  uint64_t sent = 0;                 // metadata frames sent
};

class Device {
 public:
  explicit Device(DeviceSpec spec);

  // Identity, fixed for the run.
  const DeviceSpec& Spec() const { return spec_; }
  const std::string& Serial() const { return spec_.serial; }
  const std::string& Address() const { return spec_.address; }
  const Model& GetModel() const { return spec_.model; }
  const std::string& Realm() const { return realm_; }

  // Guards everything below. CGIs run with it held.
  std::mutex mu;

  // The set-up state of a factory-defaulted device: no root password yet.
  bool setup = true;
  std::vector<Account> accounts;
  ParamStore params;
  std::vector<App> apps;
  std::vector<Disk> disks;
  std::vector<Overlay> overlays;
  std::vector<Flag> flags;
  Firmware firmware;
  Ntp ntp;
  int64_t next_app_id = 100000;
  // What the remote-access app was given: its local credentials and its
  // configuration (null until set).
  std::string webrtc_user, webrtc_password;
  nlohmann::json webrtc_config;
  int next_overlay_id = 1;

  Variants variants;
  StreamState stream;
  CoreDumpState coredump;
  // The websocket endpoint: the next upgrade's refusal (status 0: none) and
  // the open sockets, each a function that sends it text frames from any
  // thread.
  int ws_refuse_status = 0;
  std::string ws_refuse_body;
  std::map<uint64_t, std::function<void(std::vector<std::string>)>> ws_sockets;
  uint64_t ws_next = 0;
  nlohmann::json variants_json = nlohmann::json::object();

  // The ports it listens on once bound (a plan port of 0 is the system's
  // choice); 0 before.
  uint16_t http_port = 0;
  uint16_t https_port = 0;

  // Replaces the variants with this JSON object (already merged). A changed
  // "auth" variant sets "Network.HTTP.AuthenticationPolicy" to match.
  Result<void> SetVariants(nlohmann::json merged);
  // The challenges the device offers: those of the parameter
  // "Network.HTTP.AuthenticationPolicy" ("basic", "digest", "basic_digest"),
  // in the order of the "auth" variant where it lists the same schemes.
  std::vector<AuthScheme> OfferedAuth() const;

  // Everything a hard factory default resets: accounts (so the device is in
  // its set-up state again), parameters, apps, overlays, flags. The
  // firmware stays.
  void FactoryDefault();
  // Applies a state object of the fleet file or the control endpoint.
  Result<void> ApplyState(const nlohmann::json& state);
  nlohmann::ordered_json StateJSON() const;

  // Sets the root password; creates the root account when there is none and
  // leaves the set-up state.
  void SetRootPassword(const std::string& password);
  const Account* FindAccount(std::string_view user) const;
  std::optional<std::string> PasswordOf(std::string_view user) const;
  void SetFirmwareVersion(const std::string& version);

  // Requests this device received, oldest first.
  void Record(RecordedRequest r);
  std::vector<RecordedRequest> Recorded(uint64_t after_seq) const;
  void ClearRecorded();

 private:
  void DefaultParams();
  void DefaultContent();

  DeviceSpec spec_;
  std::string realm_;
  std::deque<RecordedRequest> recorded_;
  uint64_t next_seq_ = 1;
};

nlohmann::ordered_json RecordedToJSON(const RecordedRequest& r);

// The value of "Network.HTTP.AuthenticationPolicy" that offers these
// schemes.
std::string AuthPolicyOf(const std::vector<AuthScheme>& offered);

// "1920x1080" into its two numbers.
bool ParseResolution(std::string_view text, int& w, int& h);

}  // namespace nw::devicesim
