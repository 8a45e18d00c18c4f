// Facts about one phone and the maintenance actions: reboot, bug report, push.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/adb_program/adb_program.h"
#include "app/paths/paths.h"
#include "app/process/process.h"
#include "core/adb/args.h"
#include "core/base/utf8.h"
#include "core/text/text.h"
#include "platform/paths.h"

namespace orvane::adb_program {

namespace fs = std::filesystem;

// ordered_json keeps keys in insertion order, so the output follows the sequence of these
// assignments.
nlohmann::ordered_json to_json(const DeviceInfo& info) {
  nlohmann::ordered_json j;
  j["battery"] = info.battery;
  j["storage"] = info.storage;
  j["android"] = info.android;
  j["model"] = info.model;
  j["serial"] = info.serial;
  j["uptime"] = info.uptime;
  j["ip"] = info.ip;
  j["reachable"] = info.reachable;
  return j;
}

std::string get_status() { return run_adb(adb_args::devices_long()); }

// The first line that starts with "level:" once trimmed decides the result: "  level: 87" gives
// 87. If its number doesn't parse, the answer is nothing and later lines aren't tried. The cast to
// uint8_t relies on the limit of 255 passed to the parser.
std::optional<uint8_t> parse_battery_level(std::string_view output) {
  for (auto line : text::lines(output)) {
    auto t = text::trim(line);
    constexpr std::string_view key = "level:";
    if (t.substr(0, key.size()) != key) continue;
    auto level = text::parse_unsigned(text::trim(t.substr(key.size())), 255);
    if (!level) return std::nullopt;
    return static_cast<uint8_t>(*level);
  }
  return std::nullopt;
}

// Starts at index 1 to skip the header line of df. A row "/dev/x 1000 400 600 40% /data" gives
// 600.
std::optional<uint64_t> parse_free_space_kb(std::string_view output) {
  auto all = text::lines(output);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Split at runs of white space; an indented line starts with an empty
    // column, so the continuation of a wrapped line ("  size used avail ...")
    // still has the available KiB in its fourth column.
    auto cols = text::words(all[i]);
    // With the empty column in front, "  1000 400 600 40% /data" also has 600 at index 3; without
    // it, 40% would be there.
    if (!all[i].empty() && text::is_space(all[i].front())) cols.insert(cols.begin(), std::string_view());
    // A long device name alone on its line has one column and is skipped here; its numbers follow
    // on the next line.
    if (cols.size() < 4) continue;
    if (auto kb = text::parse_unsigned(cols[3])) return kb;
  }
  return std::nullopt;
}

// Divides by 1024 twice, so 12897485 KiB reads "12.3 GB". Even the largest uint64_t needs only 14
// digits before the point, well within the buffer.
std::string format_gb(uint64_t kib) {
  // to_chars ignores the C library's locale, which the window sets to the
  // user's own: free space reads "12.3 GB" on every desktop.
  const double gb = static_cast<double>(kib) / 1024.0 / 1024.0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, gb, std::chars_format::fixed, 1);
  if (ec != std::errc()) return kUnknown;
  return std::string(buf, end) + " GB";
}

std::optional<std::string> format_uptime(std::string_view output) {
  auto all = text::words(output);
  if (all.empty()) return std::nullopt;
  auto word = all.front();
  // from_chars rejects a leading plus, so one is removed here. A second sign after it is left in
  // place, so that "+-5" fails to parse instead of passing as -5.
  if (word.size() > 1 && word.front() == '+' && word[1] != '-' && word[1] != '+') word.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars leaves value untouched when the number is out of range, so the sign of the text
  // picks the end to clamp to.
  if (ec == std::errc::result_out_of_range) {
    value = (!word.empty() && word.front() == '-') ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || end != word.data() + word.size()) {
    // A word that is only partly a number, such as "12abc", is refused because parsing stopped
    // before its end.
    return std::nullopt;
  }
  uint64_t seconds = 0;
  // from_chars accepts "nan", which compares false with everything; without the isnan test it
  // would reach the cast below, which is undefined for it.
  if (std::isnan(value) || value <= 0) {
    seconds = 0;
  } else if (value >= 18446744073709551615.0) {
    seconds = UINT64_MAX;
  } else {
    seconds = static_cast<uint64_t>(value);
  }
  const uint64_t days = seconds / 86400;
  const uint64_t hours = (seconds % 86400) / 3600;
  const uint64_t minutes = (seconds % 3600) / 60;
  if (days >= 1) return std::to_string(days) + "d " + std::to_string(hours) + "h";
  if (hours >= 1) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m";
}

// Takes the first word after a "src" that has exactly three dots, the shape of an IPv4 address;
// any other word there is passed over and the search goes on.
std::optional<std::string> parse_ip_from_route(std::string_view output) {
  auto all = text::words(output);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i] != "src") continue;
    const auto next = all[i + 1];
    if (std::count(next.begin(), next.end(), '.') == 3) return std::string(next);
  }
  return std::nullopt;
}

namespace {

// What the phone printed for one shell command; nothing when adb did not answer.
std::string shell(const std::string& target, const char* command) {
  std::string output = run_adb(adb_args::shell(target, command));
  // Empty text becomes the single sign of failure, which the parsers turn into nullopt and the
  // callers test for.
  if (!adb_answered(output)) output.clear();
  return output;
}

}  // namespace

// The model query doubles as a probe: if it brings nothing back, or says the phone is gone, the
// default info is returned without running the other commands. After that each fact is fetched by
// its own adb call, and one that fails leaves just its own field at the default.
DeviceInfo device_info(const std::string& target) {
  DeviceInfo info;
  const std::string model = shell(target, "getprop ro.product.model");
  if (text::trim(model).empty() || adb_says_gone(model)) return info;
  if (auto level = parse_battery_level(shell(target, "dumpsys battery"))) {
    info.battery = std::to_string(*level) + "%";
  }
  if (auto kb = parse_free_space_kb(shell(target, "df /data"))) info.storage = format_gb(*kb) + " free";
  if (auto release = shell(target, "getprop ro.build.version.release"); !release.empty()) {
    info.android = "Android " + release;
  }
  if (auto serial = shell(target, "getprop ro.serialno"); !serial.empty()) info.serial = serial;
  if (auto uptime = format_uptime(shell(target, "cat /proc/uptime"))) info.uptime = *uptime;
  if (auto ip = parse_ip_from_route(shell(target, "ip route"))) info.ip = *ip;
  info.model = model;
  info.reachable = true;
  return info;
}

std::optional<std::string> device_serial(const std::string& host_port) {
  const std::string address(text::trim(host_port));
  if (address.empty()) return std::nullopt;
  const std::string output(text::trim(shell(address, "getprop ro.serialno")));
  if (output.empty()) return std::nullopt;
  // adb's error texts contain spaces; a serial never does.
  if (utf8::has_space(output)) return std::nullopt;
  return output;
}

std::string device_reboot(const std::string& target, const std::string& alias) {
  const std::string output = run_adb(adb_args::reboot(target));
  // Logged before the reply is examined, so the entry records the attempt, even one that ends in
  // an error.
  app::log_activity("reboot sent to " + alias + " (" + target + ")");
  if (adb_says_gone(output)) return "Error: " + std::string(text::trim(output));
  return "Rebooting. The phone will disappear for about half a minute and come back on its own.";
}

// Reachability is checked first, so no output folder is requested for a phone that is offline.
// Success is judged by whether the file exists afterwards, and adb's text is searched only to
// explain its absence.
std::string capture_bugreport(const std::string& target, const std::string& alias, std::chrono::seconds limit) {
  if (!device_reachable(target)) {
    return "Error: " + alias + " isn't connected right now. Check the connection and try again.";
  }
  auto folder = app::tools_output_dir(alias);
  if (!folder) return "Error: could not create the output folder in Documents.";
  // A name no earlier run has used, so a file found afterwards is this run's.
  const std::string stem = "bugreport-" + std::to_string(app::now_secs());
  fs::path file = *folder / (stem + ".zip");
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link also counts as a taken name. The
  // second candidate ends in "-2". A status that can't be read counts as not existing and ends the
  // loop.
  for (int n = 2; fs::exists(fs::symlink_status(file, ec)); ++n) {
    file = *folder / (stem + "-" + std::to_string(n) + ".zip");
  }
  const std::string output = run_adb(adb_args::bugreport(target, platform::utf8_of(file)), limit);
  if (!adb_answered(output)) {
    // Clears away a partial file left by an interrupted run. A failed removal is ignored, since
    // adb's own error is what gets reported.
    fs::remove(file, ec);
    return "Error: " + std::string(text::trim(output));
  }
  if (fs::exists(file, ec)) {
    app::log_activity("bugreport captured from " + alias + " -> " + platform::utf8_of(file));
    return "Done. Saved as " + platform::utf8_of(file);
  }
  if (text::contains(output, "Previous sys dump") || text::contains(output, "bugreportz did not return")) {
    return "Error: " + alias +
           "'s phone thinks a bug report is already running (probably left over from an earlier attempt that got "
           "interrupted). Wait a minute and try again.";
  }
  if (text::contains(output, "could not be copied") || text::contains(output, "connect failed")) {
    return "Error: the connection to " + alias +
           " dropped while the bug report was finishing. Reconnect the phone and try again.";
  }
  return "Error: " + std::string(text::trim(output));
}

std::string push_file(const std::string& host_port, const std::string& local_path) {
  const std::string output = run_adb(adb_args::push(host_port, local_path, kPushDestination));
  // adb can answer and still report a failed transfer in its text, so the output is searched for
  // failure wording as well.
  if (!adb_answered(output) || text::contains(output, "error:") || text::contains(output, "failed to")) {
    return "Error: " + output;
  }
  return std::string("Sent to ") + kPushDestination + " on the phone.\n" + output;
}

}  // namespace orvane::adb_program
