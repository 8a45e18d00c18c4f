// The QR pairing session: the three commands the page drives
// (start_qr_pairing, get_qr_pairing_status, cancel_qr_pairing), the session
// thread that finds the phone by mDNS, pairs with it and looks up its connect
// service, and the pairing log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/guarded.h"
#include "core/base/result.h"

namespace orvane::qr_pairing {

inline constexpr char kPairingServiceType[] = "_adb-tls-pairing._tcp.local.";
inline constexpr char kConnectServiceType[] = "_adb-tls-connect._tcp.local.";

struct PairingStatus {
  enum class State { Idle, Waiting, Success, Error };
  State state = State::Idle;
  std::optional<std::string> connect;  // success: "ip:port" or null
  std::optional<std::string> serial;   // success: hardware serial or null
  std::string message;                 // error

  static PairingStatus idle() { return {}; }
  static PairingStatus waiting() { return {State::Waiting, {}, {}, {}}; }
  static PairingStatus success(std::optional<std::string> connect, std::optional<std::string> serial) {
    return {State::Success, std::move(connect), std::move(serial), {}};
  }
  static PairingStatus error(std::string message) { return {State::Error, {}, {}, std::move(message)}; }
};

// {"status":"idle"}, {"status":"waiting"}, {"status":"success","connect":…,"serial":…},
// {"status":"error","message":…}
nlohmann::ordered_json pairing_status_json(const PairingStatus& status);

// ---- What the session needs of an mDNS browser --------------------------------

struct MdnsService {
  std::string full_name;          // "instance._adb-tls-pairing._tcp.local."
  std::vector<std::string> ipv4;  // dotted addresses, may be empty
  uint16_t port = 0;
};

struct MdnsEvent {
  bool resolved = false;  // only resolved services matter; other events are dropped
  MdnsService service;
};

// One running browse: the next event, waiting at most the given time.
struct MdnsBrowse {
  std::function<std::optional<MdnsEvent>(std::chrono::milliseconds)> next_event;
};

// One responder/browser instance, owned by one session.
struct MdnsInstance {
  std::function<Result<MdnsBrowse>(const std::string& service_type)> browse;
  std::function<void()> shutdown;
};

using MdnsStarter = std::function<Result<MdnsInstance>()>;

// ---- State shared by the commands and the session threads -----------------------

struct QrPairingTimings {
  std::chrono::milliseconds discovery_limit = std::chrono::seconds(180);
  std::chrono::milliseconds event_wait = std::chrono::milliseconds(400);
  std::chrono::milliseconds connect_limit = std::chrono::seconds(10);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds connect_lookup = std::chrono::seconds(8);
};

struct QrPairingDeps {
  std::function<Status()> ensure_adb_key;                   // makes sure the PC's ADB key exists
  std::function<Result<std::string>()> read_public_key;     // the PC's ADB public key text
  std::function<std::optional<std::string>(const std::string&)> parse_adb_serial;
  MdnsStarter start_mdns;
  std::filesystem::path log_path;  // qr_pairing.log next to the program; empty: no log
  QrPairingTimings timings;
};

struct QrPairingState {
  explicit QrPairingState(QrPairingDeps d) : deps(std::move(d)) {}

  Guarded<PairingStatus> status;
  std::atomic<uint64_t> generation{0};
  const QrPairingDeps deps;

  // Session threads still running (a superseded one may be winding down).
  std::mutex sessions_mutex;
  std::condition_variable sessions_done;
  std::size_t live_sessions = 0;
};

// The commands.
std::string start_qr_pairing(const std::shared_ptr<QrPairingState>& state);
PairingStatus get_qr_pairing_status(QrPairingState& state);
void cancel_qr_pairing(QrPairingState& state);

// Writes the status only while `generation` is still the current one.
void set_status(QrPairingState& state, uint64_t generation, PairingStatus status);
// Appends "[unix seconds] message\n" to the log; failures are ignored.
void log_line(const std::filesystem::path& log_path, const std::string& message);
// qr_pairing.log in the folder of the running program (empty when unknown).
std::filesystem::path default_log_path();

// Waits until no session thread runs; false when `limit` passed first.
bool wait_for_sessions(QrPairingState& state, std::chrono::milliseconds limit);

}  // namespace orvane::qr_pairing
