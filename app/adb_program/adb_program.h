// The desktop app's use of the adb program: which adb is run, its server and
// key, wireless pairing and connection, device facts and maintenance. Every
// run goes through the process runner and is judged by the words it prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"

namespace orvane::adb_program {

// Time limits of the runs, in seconds.
inline constexpr std::chrono::seconds kDefaultLimit{40};
inline constexpr std::chrono::seconds kProbeLimit{8};
inline constexpr std::chrono::seconds kBugreportLimit{420};

// ---- program, server and key ----

// "platform-tools/adb" next to the app when it exists, else "adb" (PATH).
std::string adb_path();
// Runs adb (adb_path) with the arguments; the runner's one trimmed text.
std::string run_adb(const std::vector<std::string>& args, std::chrono::seconds limit = kDefaultLimit);
// "kill-server: ...\nstart-server: ..."; empty outputs read "ok".
std::string restart_adb();
// Makes sure ~/.android/adbkey.pub exists, creating the key pair with adb.
Status ensure_adb_key();
// Whether adb itself answered: false when the runner could not start it
// ("Error running adb: ...") or killed it at its time limit ("Timed out
// after ..."). Every device command judges its run by this first.
bool adb_answered(std::string_view output);
// Whether a device command failed to reach the phone: adb did not answer, or
// its output says the device is not there.
bool adb_says_gone(std::string_view output);

// ---- an adb too old for wireless debugging ----

// Wireless debugging (pair, mdns, the TLS connect) came with adb 30.
inline constexpr const char* kWirelessAdbVersion = "30";
// The value of the "Version ..." line of `adb version`, or nothing.
std::optional<std::string> parse_adb_version(std::string_view output);
// Whether adb answered that it has no such command (an adb older than the command).
bool adb_lacks_command(std::string_view output);
// The answer for an adb too old for `what` (for example "pairing by code"):
// which adb runs, its version, and where a newer one goes.
std::string adb_too_old_text(std::string_view what);

// ---- wireless connection ----

struct ConnectResult {
  std::string connect;    // what the connect step printed
  std::string grant;      // what the permission step printed
  std::string host_port;  // the address finally used
};
nlohmann::ordered_json to_json(const ConnectResult& r);

using MdnsPair = std::pair<std::string, std::string>;  // (service name, "ip:port")

inline constexpr const char* kConnectServiceType = "_adb-tls-connect._tcp.local.";

// What is wrong with an address a user typed ("IPv4 address or host name"
// + ":" + port 1-65535), or nothing when it is fine. Checked before adb runs,
// so a typo never reaches adb (nor sets off the fixes a failure would).
std::optional<std::string> address_problem(std::string_view host_port);
// What is wrong with a pairing code (exactly six digits), or nothing.
std::optional<std::string> pairing_code_problem(std::string_view code);

// Pairs through Orvane's own pairing channel when the adb in use has no `pair`.
// Answers "Error: " + the problem for an address or code that cannot be right.
using PairChannel = std::function<Status(const std::string& host_port, const std::string& code)>;
std::string pair(const std::string& host_port, const std::string& code, const PairChannel& own_channel = {});
bool connect_succeeded(std::string_view output);
ConnectResult connect_and_grant(const std::string& host_port, const std::optional<std::string>& serial);
std::string discover_port();
std::vector<MdnsPair> mdns_transports();
std::vector<MdnsPair> parse_mdns_transports(std::string_view output);
std::vector<std::string> parse_wireless_devices(std::string_view output);
// An IPv4 "address:port" serial (a Wi-Fi transport adb connected to by address).
bool is_wifi_address(std::string_view serial);
std::vector<std::string> adb_connected_wireless();
bool device_reachable(const std::string& target);
std::optional<std::string> parse_adb_serial(std::string_view full_name);
// Browses the connect service for up to `limit`; the first matching service's
// "ip:port" (matched by serial when one is given, else by IPv4 address).
std::optional<std::string> discover_connect_for(const std::optional<std::string>& serial,
                                                const std::string& ip, std::chrono::milliseconds limit);
// Runs `adb disconnect {address}`.
std::string disconnect(const std::string& address);

// ---- device information and maintenance ----

inline constexpr const char* kUnknown = "\u2014";  // the "—" placeholder
inline constexpr const char* kPushDestination = "/sdcard/Download/";

struct DeviceInfo {
  std::string battery = kUnknown;
  std::string storage = kUnknown;
  std::string android = kUnknown;
  std::string model = kUnknown;
  std::string serial = kUnknown;
  std::string uptime = kUnknown;
  std::string ip = kUnknown;
  bool reachable = false;
};
nlohmann::ordered_json to_json(const DeviceInfo& info);

std::string get_status();
DeviceInfo device_info(const std::string& target);
std::optional<std::string> device_serial(const std::string& host_port);
std::string device_reboot(const std::string& target, const std::string& alias);
// Saves a bug report as a new file in the phone's tools folder. Done only when
// adb answered and this run created the file; a run cut off at `limit` leaves
// no partial file behind.
std::string capture_bugreport(const std::string& target, const std::string& alias,
                              std::chrono::seconds limit = kBugreportLimit);
std::string push_file(const std::string& host_port, const std::string& local_path);

std::optional<uint8_t> parse_battery_level(std::string_view output);
std::optional<uint64_t> parse_free_space_kb(std::string_view output);
std::string format_gb(uint64_t kib);
std::optional<std::string> format_uptime(std::string_view output);
std::optional<std::string> parse_ip_from_route(std::string_view output);

}  // namespace orvane::adb_program
