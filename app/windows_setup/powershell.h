// Running PowerShell scripts: as the user, and elevated behind one
// administrator prompt with the output brought back through a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::windows_setup {

// Where and how scripts run. Tests point `program` at a stand-in.
struct PowerShell {
  std::string program = "powershell.exe";
  std::filesystem::path temp_dir;  // the system temporary folder
  std::chrono::seconds plain_limit{40};
  std::chrono::seconds elevated_limit{180};
};

// powershell.exe as found on this system, with the system temporary folder.
PowerShell system_powershell();

// A single-quoted PowerShell literal that no character of the value can end
// or alter: every single quote doubled, including the typographic ones
// (U+2018-U+201B) that PowerShell also takes as quotes.
std::string ps_literal(std::string_view value);
// One argument of a Windows command line in double quotes (backslashes and
// quotes escaped as the command-line parser expects).
std::string windows_quoted_arg(std::string_view value);

// "Skipped." or "Still working." answers, passed on unchanged.
bool is_elevated_early_return(std::string_view text);

// Lower-case hexadecimal of the current time in nanoseconds since 1970.
std::string temp_stamp();

// The temporary files of one run, named after its stamp H.
struct ScriptFiles {
  std::filesystem::path plain;     // vobra_H.ps1: a plain run's script
  std::filesystem::path elevated;  // vobra_elev_H.ps1: the wrapped script that runs elevated
  std::filesystem::path output;    // vobra_elev_H.out: what the elevated step printed
  std::filesystem::path launcher;  // vobra_elev_run_H.ps1: asks for elevation
};
ScriptFiles script_files(const std::filesystem::path& temp_dir, const std::string& stamp);

// A script file's bytes: UTF-8 with a byte-order mark, which Windows
// PowerShell 5.1 needs to read non-ASCII text (without one it takes the
// local code page).
std::string script_file_text(std::string_view script);

// The arguments that run the script file through powershell.exe ("-STA" when `sta`).
std::vector<std::string> file_args(const std::filesystem::path& script, bool sta);

// The script that runs `script` as one block and sends every output stream of
// it to `output` as UTF-8.
std::string wrapped_script(const std::string& script, const std::filesystem::path& output);
// The command line the administrator prompt's PowerShell gets: the wrapped
// script's file, never the script itself, so it stays short (Windows limits
// what ShellExecuteEx passes on).
std::string elevated_arguments(const std::filesystem::path& elevated_script);
// The script that starts `program` elevated (RunAs, hidden) on
// `elevated_script`, waits for it, and writes "UAC_DENIED" to `output` when it
// could not be started.
std::string launcher_script(const std::string& program, const std::filesystem::path& elevated_script,
                            const std::filesystem::path& output);
// The answer for what the elevated step left in its output file.
std::string elevated_answer(std::string output, bool timed_out, std::chrono::seconds limit);

// Runs a script as the user; "-STA" when `sta` is set. The runner's text.
std::string run_powershell_with(const PowerShell& ps, const std::string& script, bool sta);
std::string run_powershell(const PowerShell& ps, const std::string& script);
// Runs a script elevated behind one administrator prompt; see elevated_answer.
std::string run_powershell_elevated(const PowerShell& ps, const std::string& script);

}  // namespace orvane::windows_setup
