// Running PowerShell scripts: as the user, and elevated behind one
// administrator prompt with the output brought back through a file.
#pragma once

#include <chrono>
#include <cstddef>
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
// The script as powershell.exe's -EncodedCommand takes it: UTF-16LE in
// Base64. Scripts travel on the command line this way, so non-ASCII text
// survives and no script file waits in the temporary folder.
std::string encoded_command(std::string_view script);
// The most script text (in UTF-16 units) one command line carries, elevated
// scripts included (they travel encoded inside the launcher).
inline constexpr std::size_t kMaxCommandLine = 32767;
// One argument of a Windows command line in double quotes (backslashes and
// quotes escaped as the command-line parser expects).
std::string windows_quoted_arg(std::string_view value);

// "Skipped." or "Still working." answers, passed on unchanged.
bool is_elevated_early_return(std::string_view text);

// Lower-case hexadecimal of the current time in nanoseconds since 1970.
std::string temp_stamp();

// vobra_elev_H.out: where the elevated step leaves what it printed.
std::filesystem::path elevated_output_file(const std::filesystem::path& temp_dir, const std::string& stamp);

// The arguments that run `script` through powershell.exe ("-STA" when `sta`).
std::vector<std::string> encoded_args(const std::string& script, bool sta);

// The script that runs `script` as one block and sends every output stream of
// it to `output` as UTF-8.
std::string wrapped_script(const std::string& script, const std::filesystem::path& output);
// The environment variable that hands the launcher the elevated script,
// encoded (a command line could not carry it encoded twice).
inline constexpr const char* kElevatedCommandVariable = "ORVANE_ELEVATED_COMMAND";
// The script that starts, elevated (RunAs, hidden), the encoded command it
// finds in kElevatedCommandVariable, waits for it, and writes "UAC_DENIED" to
// `output` when it could not be started.
std::string launcher_script(const std::string& program, const std::filesystem::path& output);
// The answer for what the elevated step left in its output file.
std::string elevated_answer(std::string output, bool timed_out, std::chrono::seconds limit);

// Runs a script as the user; "-STA" when `sta` is set. The runner's text.
std::string run_powershell_with(const PowerShell& ps, const std::string& script, bool sta);
std::string run_powershell(const PowerShell& ps, const std::string& script);
// Runs a script elevated; see elevated_answer.
std::string run_powershell_elevated(const PowerShell& ps, const std::string& script);

// The file picker's script (the STA form runs it).
std::string pick_file_script();
std::string pick_file(const PowerShell& ps);

}  // namespace orvane::windows_setup
