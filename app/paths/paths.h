// Where the desktop app keeps its user files, the activity log, and the small
// commands that show files and folders on the desktop. Every command answers
// a text; none of them fails any other way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace orvane::app {

// The app's folder in the user's documents ("Documents/Orvane"); absent when
// the documents folder cannot be resolved. Not created here.
std::optional<std::filesystem::path> orvane_documents_dir();

// Appends "[<unix seconds>] <message>" and a line feed to activity.log in the
// documents folder, in one write. Never reports a failure.
void log_activity(const std::string& message);

// The folder for the files the app keeps beside itself (each engine's
// transport and log file, qr_pairing.log): `app_dir` while this user can
// write there, else the per-user data folder, as for an install under
// Program Files; the first such fall-back of a run is said in the activity
// log, naming both folders. Nothing when neither is usable.
std::optional<std::filesystem::path> files_dir(const std::optional<std::filesystem::path>& app_dir);
// True when a new file can be made in `folder` (one is made and removed).
bool folder_is_writable(const std::filesystem::path& folder);

// A device alias as a folder name: ASCII letters, digits, "-" and "." kept,
// every other character one "_"; empty gives "desconocido"; at most 60
// characters.
std::string sanitize_for_filename(std::string_view text);

// The tools folder name of an alias: sanitize_for_filename when that lost
// nothing (every character kept, so no "_", nothing cut, no final "."); otherwise its
// first 51 characters, "_" and 8 hexadecimal digits of a hash of the alias,
// so that two different aliases never share a folder (and never the folder of
// a name that lost nothing, which holds no "_").
std::string tools_folder_name(std::string_view alias);

// The alias's tools folder, created with its parents; absent when that fails.
std::optional<std::filesystem::path> tools_output_dir(const std::string& alias);

// Earlier versions named a tools folder by sanitize_for_filename alone, so
// different aliases could share one. Such an old folder becomes the alias's
// own folder (renamed) when that does not exist yet and none of the other
// saved aliases had the same old name; a shared old folder is left as it is,
// reports and all, since whose reports they are cannot be told.
// `saved_aliases` are the aliases of every saved device.
void adopt_old_tools_folder(const std::string& alias, const std::vector<std::string>& saved_aliases);

// Whether another saved device keeps its reports in the alias's folder:
// `saved_aliases` holds every saved device's alias, one of them the alias's
// own device when it is saved. Folder names are compared without case, as
// Windows does.
bool tools_folder_shared(const std::string& alias, const std::vector<std::string>& saved_aliases);

// Shows the named file of the app's folder selected in the file manager.
std::string reveal_file_next_to_exe(const std::string& name);

// The maker's web site (a build setting).
std::string website_address();

// Command bodies.
std::string open_tools_folder(const std::string& alias);
// Deletes the alias's tools folder, after adopting an old one; a folder that
// another saved device also uses is kept ("Skipped. " and why).
std::string delete_tools_folder(const std::string& alias, const std::vector<std::string>& saved_aliases = {});
std::string open_website();
std::string open_eula_folder();
std::string open_privacy_folder();
std::string open_mpl_source_folder();
std::string open_component_inventory_folder();
std::string get_third_party_licenses();
// Which of the documents the page offers to show ("EULA.txt", "PRIVACY.txt",
// "mpl-source-code.zip", "COMPONENT-INVENTORY.txt") lie next to the app, in
// that order; the page shows an entry only for a file that is there.
std::vector<std::string> shipped_documents();

}  // namespace orvane::app
