// Which adb runs, its server and the PC's key pair.
#include <filesystem>
#include <system_error>

#include "app/adb_program/adb_program.h"
#include "app/process/process.h"
#include "core/adb/args.h"
#include "core/text/text.h"
#include "platform/paths.h"

namespace orvane::adb_program {

namespace fs = std::filesystem;

// Prefers the copy in platform-tools beside the executable; when any check fails it returns the
// bare name "adb", leaving the choice to PATH. The error_code overloads make an unreadable folder
// count as absent instead of throwing.
std::string adb_path() {
  auto dir = platform::executable_dir();
  if (!dir) return "adb";
  const fs::path tools = *dir / "platform-tools";
  std::error_code ec;
  if (!fs::is_directory(tools, ec)) return "adb";
  const fs::path program = tools / platform::executable_name("adb");
  if (!fs::exists(program, ec)) return "adb";
  return platform::utf8_of(program);
}

// Failures come back inside the text, so callers examine it with adb_answered or adb_says_gone.
// The path is looked up on each call, so a platform-tools folder added while the app runs is
// picked up.
std::string run_adb(const std::vector<std::string>& args, std::chrono::seconds limit) {
  return app::run_process_timeout(adb_path(), args, limit);
}

std::string restart_adb() {
  auto kill = run_adb(adb_args::kill_server());
  auto start = run_adb(adb_args::start_server());
  // adb kill-server prints nothing when it works, so an empty text is shown as "ok".
  if (kill.empty()) kill = "ok";
  if (start.empty()) start = "ok";
  return "kill-server: " + kill + "\nstart-server: " + start;
}

Status ensure_adb_key() {
  auto home = platform::home_dir();
  if (!home) return fail("could not determine the user's home directory");
  const fs::path folder = *home / ".android";
  const fs::path public_key = folder / "adbkey.pub";
  std::error_code ec;
  // symlink_status does not follow links, so a link at adbkey.pub counts as present even when its
  // target is gone.
  if (fs::exists(fs::symlink_status(public_key, ec))) return {};
  fs::create_directories(folder, ec);
  if (ec) return fail("could not create " + platform::utf8_of(folder) + ": " + ec.message());
  // Without an argument replace_extension drops ".pub", giving adbkey. adb keygen takes that
  // private path and writes the .pub file beside it.
  fs::path private_key = public_key;
  private_key.replace_extension();
  const std::string output = run_adb(adb_args::keygen(platform::utf8_of(private_key)));
  // The file decides success, not adb's output; the output's last line only supplies the reason in
  // the error.
  if (fs::exists(fs::symlink_status(public_key, ec))) return {};
  std::string last = "no output";
  auto all = text::lines(output);
  if (!all.empty()) last = std::string(all.back());
  auto exe = platform::executable_path();
  const std::string app_name = exe ? platform::utf8_of(exe->filename()) : platform::executable_name("orvane");
  return fail("adb could not create its pairing key (" + last + "). Check that the platform-tools folder is next to " +
              app_name + " and that no antivirus is blocking " + platform::executable_name("adb") +
              ", then try again.");
}

bool adb_answered(std::string_view output) {
  const auto t = text::trim(output);
  return t.substr(0, 14) != "Error running " && t.substr(0, 16) != "Timed out after ";
}

// The match is case-sensitive and at the line's start: "Android Debug Bridge version 1.0.41" is
// skipped, and "Version 34.0.4-debian" gives "34.0.4-debian".
std::optional<std::string> parse_adb_version(std::string_view output) {
  for (auto line : text::lines(output)) {
    line = text::trim(line);
    constexpr std::string_view prefix = "Version ";
    if (line.substr(0, prefix.size()) != prefix) continue;
    auto value = text::trim(line.substr(prefix.size()));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

bool adb_lacks_command(std::string_view output) { return text::contains(output, "unknown command"); }

// Runs adb again to ask its version, waiting at most kProbeLimit; an output without a version line
// is reported as "unknown".
std::string adb_too_old_text(std::string_view what) {
  const std::string program = adb_path();
  const auto version = parse_adb_version(run_adb(adb_args::version(), kProbeLimit));
  auto exe = platform::executable_path();
  const std::string app_name = exe ? platform::utf8_of(exe->filename()) : platform::executable_name("orvane");
  return "The adb in use (" + program + ", version " + version.value_or("unknown") + ") is too old for " +
         std::string(what) + ": wireless debugging needs adb " + kWirelessAdbVersion +
         " or newer. Put Android's platform-tools (adb " + kWirelessAdbVersion +
         " or newer) in the platform-tools folder next to " + app_name + ", or install adb " + kWirelessAdbVersion +
         " or newer on PATH (on Debian 12, the adb package of bookworm-backports).";
}

// Unlike adb_answered, which looks only at the start, this searches the whole text, so a message
// in the middle of the output counts too.
bool adb_says_gone(std::string_view output) {
  return !adb_answered(output) || text::contains(output, "not found") || text::contains(output, "error:") ||
         text::contains(output, "offline") || text::contains(output, "Timed out");
}

}  // namespace orvane::adb_program
