/*
 * Resolves the app's folder under the user's documents and builds on it the activity log and a
 * tools folder for an alias; the desktop commands turn each outcome into a text. An alias passes
 * through sanitize_for_filename and tools_folder_name before it becomes part of a path. Deleting
 * first adopts an old folder, then checks for sharing, and only then removes. File system calls
 * take an error_code, so their failures become return values instead of exceptions. Two
 * function-local atomics last between calls: the probe counter and the flag for the fall-back
 * message.
 */
#include "app/paths/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "core/base/utf8.h"
#include "core/text/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace fs = std::filesystem;

namespace orvane::app {

namespace {

constexpr std::size_t kMaxNameChars = 60;
// The activity log is kept to about this size, with one older file beside it.
constexpr std::uintmax_t kActivityLogLimit = 256 * 1024;

// Reads a whole file; the error is the system's description.
bool read_whole_file(const fs::path& path, std::string& out, std::string& error) {
  // A stream failure carries no reason of its own, so the text comes from errno, cleared here to
  // keep an older error out; if it is still 0 afterwards, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file inserts nothing, which sets failbit on text and not on in, so it still counts as
  // read.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    error = std::generic_category().message(errno != 0 ? errno : EIO);
    return false;
  }
  out = std::move(text).str();
  return true;
}

}  // namespace

std::optional<fs::path> orvane_documents_dir() {
  auto documents = platform::documents_dir();
  if (!documents) return std::nullopt;
  return *documents / "Orvane";
}

bool folder_is_writable(const fs::path& folder) {
  static std::atomic<unsigned> probes{0};
  // The process id keeps processes apart and the counter keeps calls within this one apart, so
  // checks running at once do not use the same name.
  const fs::path probe =
      folder / (".orvane-write-check-" + std::to_string(platform::current_process_id()) + "-" +
                std::to_string(probes.fetch_add(1)));
  if (!platform::create_private_file(probe)) return false;
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

std::optional<fs::path> files_dir(const std::optional<fs::path>& app_dir) {
  if (app_dir && folder_is_writable(*app_dir)) return app_dir;
  auto data = prefs::data_dir();
  if (!data) return std::nullopt;
  static std::atomic<bool> told{false};
  // The order of the test matters: a call without an app_dir must not use up the one message. The
  // exchange lets a single thread through when several fall back together.
  if (app_dir && !told.exchange(true)) {
    log_activity("Orvane's folder " + platform::utf8_of(*app_dir) +
                 " cannot be written, so the mirror engines' logs and link files and qr_pairing.log are kept in " +
                 platform::utf8_of(*data) + " instead.");
  }
  return *data;
}

void log_activity(const std::string& message) {
  auto folder = orvane_documents_dir();
  if (!folder) return;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return;
  // One event, one line: a line break inside the message (an alias can hold
  // one) must not start a line of its own.
  std::string line = "[" + std::to_string(now_secs()) + "] " + message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Added after the loop, which would have turned it into a space.
  line += '\n';
  // Past its limit the log becomes activity.log.1 and a fresh one starts.
  const fs::path file = *folder / "activity.log";
  platform::rotate_if_larger(file, kActivityLogLimit);
  // Unbuffered: the line goes out in one append, so concurrent writers
  // never split each other's lines.
  auto out = platform::open_private_append(file);
  if (!out) return;
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  (void)std::fwrite(line.data(), 1, line.size(), out.get());
}

std::string sanitize_for_filename(std::string_view text) {
  std::string name;
  // Each character adds one byte, so the name stops at exactly 60, while i advances by the decoded
  // length: a two-byte character gives one "_". The loop needs d.length to be at least 1 to end.
  for (std::size_t i = 0; i < text.size() && name.size() < kMaxNameChars;) {
    const auto d = utf8::decode_at(text, i);
    char32_t c = d.code_point;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.';
    name += keep ? static_cast<char>(c) : '_';
    i += d.length;
  }
  if (name.empty()) return "desconocido";
  // A name of dots only ("." or "..") would point at the Orvane folder itself
  // or above it.
  if (name.find_first_not_of('.') == std::string::npos) name.assign(name.size(), '_');
  return name;
}

std::string tools_folder_name(std::string_view alias) {
  std::string name = sanitize_for_filename(alias);
  // A "_" rules out a lossless name even when nothing was replaced, because an alias could
  // otherwise spell out another alias's hashed name. Windows drops a final ".", which would make
  // "Phone." and "Phone" one folder. The name is never empty here, so back() is valid.
  const bool lossless = name == alias && name.find('_') == std::string::npos && name.back() != '.';
  if (lossless) return name;
  // FNV-1a: small, and the same on every system and in every version.
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Hashes the alias and not the cleaned name, since aliases that clean to the same name must
  // still differ. Without the cast, bytes above 127 would be sign-extended where char is signed
  // and the folder name would depend on the platform.
  for (char c : alias) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix = "_";
  // Writes the low 32 bits from the highest digit down, keeping leading zeros, so the suffix is 9
  // characters in every case.
  for (int shift = 28; shift >= 0; shift -= 4) suffix += digits[(hash >> shift) & 15];
  // Leaves 60 - 9 = 51 characters for the name: seventy "a" are cleaned to 60, cut to 51, and end
  // at 60 with the suffix. The name is ASCII by now, so the cut cannot split a character.
  name.resize(std::min(name.size(), kMaxNameChars - suffix.size()));
  return name + suffix;
}

namespace {

// ASCII folding is enough, because the names compared here come from sanitize_for_filename and
// hold nothing else.
bool same_folder_name(std::string_view a, std::string_view b) { return text::lower_ascii(a) == text::lower_ascii(b); }

}  // namespace

void adopt_old_tools_folder(const std::string& alias, const std::vector<std::string>& saved_aliases) {
  auto root = orvane_documents_dir();
  const std::string old_name = sanitize_for_filename(alias);
  const std::string own_name = tools_folder_name(alias);
  // Equal names mean a lossless alias, whose old folder is already its own.
  if (!root || old_name == own_name) return;
  // Another saved alias with the same old name: the folder may hold its reports.
  for (const auto& other : saved_aliases) {
    if (other != alias && same_folder_name(sanitize_for_filename(other), old_name)) return;
  }
  const fs::path from = *root / platform::path_from_utf8(old_name);
  const fs::path to = *root / platform::path_from_utf8(own_name);
  std::error_code ec;
  // symlink_status does not follow links: a link under the old name is not taken for a folder, and
  // a dangling link under the new name still counts as existing.
  if (!fs::is_directory(fs::symlink_status(from, ec)) || fs::exists(fs::symlink_status(to, ec))) return;
  fs::rename(from, to, ec);
}

bool tools_folder_shared(const std::string& alias, const std::vector<std::string>& saved_aliases) {
  const std::string name = tools_folder_name(alias);
  auto users = std::count_if(saved_aliases.begin(), saved_aliases.end(),
                             [&](const std::string& a) { return same_folder_name(tools_folder_name(a), name); });
  // The alias's own device, when saved, is not "another" one.
  if (std::find(saved_aliases.begin(), saved_aliases.end(), alias) != saved_aliases.end()) --users;
  return users > 0;
}

std::optional<fs::path> tools_output_dir(const std::string& alias) {
  auto folder = orvane_documents_dir();
  if (!folder) return std::nullopt;
  fs::path dir = *folder / platform::path_from_utf8(tools_folder_name(alias));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::string reveal_file_next_to_exe(const std::string& name) {
  auto folder = platform::executable_dir();
  if (!folder) return "Error: could not locate the application folder.";
  fs::path file = *folder / platform::path_from_utf8(name);
  std::error_code ec;
  if (!fs::exists(file, ec)) return "Error: " + name + " was not found next to this app.";
  platform::reveal_file(platform::utf8_of(file));
  return "Done. " + platform::utf8_of(file);
}

std::string website_address() { return ORVANE_WEBSITE; }

std::string open_tools_folder(const std::string& alias) {
  // Creates the folder when needed, so a device without reports still has one to show.
  auto dir = tools_output_dir(alias);
  if (!dir) return "Error: could not create the output folder in Documents.";
  if (!platform::open_folder(platform::utf8_of(*dir))) {
    return "Error: the file manager could not open the folder. The bug reports are in " + platform::utf8_of(*dir);
  }
  return "Done. " + platform::utf8_of(*dir);
}

std::string delete_tools_folder(const std::string& alias, const std::vector<std::string>& saved_aliases) {
  auto folder = orvane_documents_dir();
  if (!folder) return "Error: could not resolve the user profile folder.";
  // Must come before the path is tested, so that reports in an old folder are moved under the
  // alias's own name and deleted with it.
  adopt_old_tools_folder(alias, saved_aliases);
  fs::path dir = *folder / platform::path_from_utf8(tools_folder_name(alias));
  std::error_code ec;
  // No folder counts as success and is not logged; this answer also comes before the sharing
  // check.
  if (!fs::is_directory(dir, ec)) return "Done.";
  if (tools_folder_shared(alias, saved_aliases)) {
    return "Skipped. Its bug reports folder " + platform::utf8_of(dir) +
           " is also used by another saved device, so it was kept.";
  }
  fs::remove_all(dir, ec);
  if (ec) return "Error: could not delete the folder: " + ec.message();
  log_activity("deleted diagnostics folder for " + alias);
  return "Done.";
}

std::string open_website() {
  std::string address = website_address();
  platform::open_address(address);
  return "Done. " + address;
}

std::vector<std::string> shipped_documents() {
  std::vector<std::string> found;
  auto folder = platform::executable_dir();
  if (!folder) return found;
  for (const char* name : {"EULA.txt", "PRIVACY.txt", "mpl-source-code.zip", "COMPONENT-INVENTORY.txt"}) {
    std::error_code ec;
    // An error while looking at a file counts as not there, so that name is left out and the rest
    // are still checked.
    if (fs::is_regular_file(*folder / name, ec)) found.emplace_back(name);
  }
  return found;
}

std::string open_eula_folder() { return reveal_file_next_to_exe("EULA.txt"); }
std::string open_privacy_folder() { return reveal_file_next_to_exe("PRIVACY.txt"); }
std::string open_mpl_source_folder() { return reveal_file_next_to_exe("mpl-source-code.zip"); }
std::string open_component_inventory_folder() { return reveal_file_next_to_exe("COMPONENT-INVENTORY.txt"); }

std::string get_third_party_licenses() {
  const std::string name = "THIRD_PARTY_LICENSES.txt";
  auto folder = platform::executable_dir();
  std::error_code ec;
  if (!folder || !fs::is_regular_file(*folder / name, ec)) return name + " was not found next to this app.";
  std::string text;
  std::string error;
  if (!read_whole_file(*folder / name, text, error)) return "Error reading " + name + ": " + error;
  if (!utf8::is_valid(text)) return "Error reading " + name + ": stream did not contain valid UTF-8";
  return text;
}

}  // namespace orvane::app
