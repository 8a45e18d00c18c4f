// Android's platform tools (adb.exe and its two DLLs) fetched for the user the
// way Android's own SDK manager does it: read Google's SDK repository
// manifest, take the platform-tools package's Windows archive with its size
// and SHA-1, show its licence for acceptance, download, verify, unpack the
// three files and put them into the app's platform-tools folder, replacing an
// older copy only once the new one is whole. The manifest, archive and
// install steps are system-free; the transfer itself is platform::http_get.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"

namespace orvane::platform_tools {

// Google's SDK repository manifest; the setting's default.
inline constexpr const char* kDefaultRepository = "https://dl.google.com/android/repository/repository2-1.xml";
// The files taken from the archive's platform-tools folder.
inline const std::vector<std::string> kToolFiles = {"adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"};
// Bounds on what comes from the network.
inline constexpr uint64_t kMaxManifestBytes = 16ull << 20;
inline constexpr uint64_t kMaxArchiveBytes = 512ull << 20;
inline constexpr uint64_t kMaxToolFileBytes = 64ull << 20;

// ---- the repository manifest ----
struct ToolsOffer {
  std::string revision;     // "35.0.2"
  std::string archive_url;  // absolute
  uint64_t size = 0;
  std::string sha1;         // 40 lowercase hexadecimal digits
  std::string license_id;
  std::string license_text;
  std::string license_hash;  // SHA-256 of license_text: names the text the user accepted
};
nlohmann::ordered_json to_json(const ToolsOffer& offer);

// The newest stable platform-tools package for `host_os` ("windows") in a
// repository2 manifest fetched from `manifest_url` (relative archive
// addresses are resolved against it).
Result<ToolsOffer> parse_repository(std::string_view xml, std::string_view manifest_url, std::string_view host_os);

// Whether a repository address is one this app fetches from: http or https,
// a host, no spaces or control characters.
bool is_repository_address(std::string_view url);

// ---- the archive ----
// The named files of the zip archive's `folder` ("platform-tools/"), each
// checked against its CRC-32 and sizes. Stored and deflated entries; nothing
// in the archive is run or written anywhere.
Result<std::map<std::string, std::string>> extract_files(std::string_view zip, std::string_view folder,
                                                         const std::vector<std::string>& names);

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// ---- putting the files in place ----
// Writes `files` into a new folder beside `tools_dir`, brings along whatever
// else the old folder held (its README), then swaps the folders. Before the
// swap `before_swap` runs (it stops the adb server, whose program sits in the
// old folder); on any failure the old folder stays as it was and nothing new
// is left behind.
Status install_tools(const std::filesystem::path& tools_dir, const std::map<std::string, std::string>& files,
                     const std::function<void()>& before_swap);

// ---- one fetch ----
// A GET whose body arrives in pieces; `on_data` answers false to stop.
// `total` is the announced length, 0 when unknown.
using DataSink = std::function<bool(std::string_view piece, uint64_t total)>;
using HttpGet = std::function<Status(const std::string& url, const DataSink& on_data)>;

// What a running fetch shows the page; every member under the lock.
struct FetchState {
  std::string state = "idle";  // idle, manifest, downloading, verifying, installing, done, failed, cancelled
  uint64_t received = 0;
  uint64_t total = 0;
  std::string message;
};
nlohmann::ordered_json to_json(const FetchState& state);

class FetchProgress {
 public:
  void set(const std::string& state, const std::string& message = "");
  void bytes(uint64_t received, uint64_t total);
  FetchState snapshot() const;
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  mutable std::mutex mutex_;
  FetchState state_;
  std::atomic<bool> cancelled_{false};
};

struct FetchRequest {
  std::string repository_url;
  std::string accepted_license_hash;  // the licence the user accepted
  std::filesystem::path tools_dir;    // the app's platform-tools folder
  std::function<void()> before_swap;
};

// Reads the manifest, checks the accepted licence is still the package's,
// downloads, verifies size and SHA-1, unpacks and installs. The answer is the
// text for the user: "Done. ..." or "Error: ..." (or the cancelled text);
// `progress` ends in done, failed or cancelled with that text.
std::string fetch_and_install(const FetchRequest& request, const HttpGet& http, FetchProgress& progress);

// Reads the manifest and answers the offer (what the licence dialog shows).
Result<ToolsOffer> read_offer(const std::string& repository_url, const HttpGet& http);

// ---- the setting ----
// The repository address: sdk_repository.json in the data folder, else the default.
std::string repository_url();
Status set_repository_url(const std::string& url);

// ---- the commands' side ----
// Whether this system fetches the tools (Windows); elsewhere the answer is how
// to install adb from the distribution.
bool fetch_supported();
inline constexpr const char* kLinuxAdvice =
    "On Linux, install adb from your distribution instead: on Debian or Ubuntu run \"sudo apt install adb\" "
    "(Fedora: \"sudo dnf install android-tools\", Arch: \"sudo pacman -S android-tools\"). Orvane then uses "
    "the adb on your PATH.";
// What Settings and the first run show: whether this system fetches, which
// adb runs, whether it is the app's own copy, whether any adb was found, the
// repository address and its default, the Linux advice, the fetch's state.
nlohmann::ordered_json tools_state(const std::string& adb_path);
// The offer as JSON, or "Error: ..." (Linux: the advice).
nlohmann::ordered_json offer_command();
// Starts the one fetch in the background: "Started." or "Error: ...".
std::string start_fetch_command(const std::string& accepted_license_hash, const std::filesystem::path& tools_dir,
                                std::function<void()> before_swap);
nlohmann::ordered_json fetch_status_command();
std::string cancel_fetch_command();

}  // namespace orvane::platform_tools
