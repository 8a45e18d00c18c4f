// The engine's ADB client: finds the adb program and runs it, one child process
// per operation, returning what it printed and its exit status. It knows nothing
// of adb's wire protocol. Command lines come from core/adb/args.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb/args.h"
#include "core/base/result.h"
#include "platform/process.h"

namespace orvane::adb {

// One finished adb run. Output is decoded as UTF-8, invalid sequences replaced
// by U+FFFD. A non-zero status is a failed command, not a failed run.
struct AdbResult {
  std::string stdout_text;
  std::string stderr_text;
  int32_t status = 0;

  bool success() const { return status == 0; }
  // Trimmed stdout and trimmed stderr, the non-empty ones, joined by "\n".
  std::string combined_output() const;
};

// A phone's Wi-Fi debugging address. The host has no brackets, even for IPv6.
struct AdbEndpoint {
  std::string host;
  uint16_t port = 0;

  static Result<AdbEndpoint> parse(std::string_view text);
  // "host:port", or "[host]:port" when the host contains ":".
  std::string text() const;
  bool operator==(const AdbEndpoint&) const = default;
};

// One transport line of "adb devices -l".
struct AdbDevice {
  std::string serial;
  std::string state;  // "device", "offline", "unauthorized", ...
  std::map<std::string, std::string> properties;

  std::optional<std::string> model() const;
  std::optional<std::string> product() const;
  bool operator==(const AdbDevice&) const = default;
};

// The transports of "adb devices" (a tab after the serial) or "adb devices -l"
// (spaces); the header, daemon notes and blank lines are skipped.
std::vector<AdbDevice> parse_devices(std::string_view output);
// The serials that output lists in the "device" state, in order.
std::vector<std::string> ready_serials(std::string_view output);

// Where discovery looks, as plain inputs so the order can be checked. The
// caller fills it: this module reads no environment.
struct AdbSearch {
  std::optional<std::string> halvero_adb;             // the configured adb (HALVERO_ADB), if set
  std::optional<std::filesystem::path> executable_dir;  // folder of the running program
  // PATH lookup of one file name; nullopt when no folder has it.
  std::function<std::optional<std::filesystem::path>(const std::string&)> find_on_path;
};

// HALVERO_ADB (which must name a file, or be a bare program name found on
// PATH), then beside the executable, then its platform-tools folder, then PATH.
Result<std::filesystem::path> locate_adb(const AdbSearch& search);

class AdbClient {
 public:
  // A client of the adb program at `adb`, as locate_adb found it.
  explicit AdbClient(std::filesystem::path adb) : adb_(std::move(adb)) {}

  const std::filesystem::path& adb() const { return adb_; }

  // Runs adb with `args` and waits for it, without a time limit. Fails only
  // when the process cannot be started or waited for.
  Result<AdbResult> run(const std::vector<std::string>& args) const;
  // The child-process description every adb start uses, for callers that keep
  // the child running (agents) and manage it themselves.
  platform::ProcessSpec process_spec(const std::vector<std::string>& args) const;

  Result<AdbResult> connect(const AdbEndpoint& endpoint) const;
  Result<AdbResult> disconnect(const AdbEndpoint& endpoint) const;
  // The code must be exactly six ASCII digits; otherwise adb is not started.
  Result<AdbResult> pair(const AdbEndpoint& endpoint, std::string_view code) const;
  Result<std::vector<AdbDevice>> devices() const;

 private:
  std::filesystem::path adb_;
};

}  // namespace orvane::adb
