#include "app/windows_setup/powershell.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "core/base/utf8.h"
#include "platform/paths.h"

namespace orvane::windows_setup {

namespace fs = std::filesystem;

namespace {

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  out.close();
  return static_cast<bool>(out);
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

std::string without_byte_order_marks(std::string s) {
  static const std::string bom = "\xEF\xBB\xBF";
  while (s.compare(0, bom.size(), bom) == 0) s.erase(0, bom.size());
  return s;
}

std::vector<std::string> file_args(const fs::path& file, bool sta) {
  std::vector<std::string> args = {"-NoProfile", "-ExecutionPolicy", "Bypass"};
  if (sta) args.push_back("-STA");
  args.push_back("-File");
  args.push_back(file.string());
  return args;
}

}  // namespace

PowerShell system_powershell() {
  PowerShell ps;
  ps.temp_dir = platform::temp_dir();
  return ps;
}

bool powershell_available() { return platform::find_on_path("powershell.exe").has_value(); }

std::string ps_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string windows_quoted_arg(std::string_view value) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

bool is_elevated_early_return(std::string_view text) {
  return text.rfind("Skipped.", 0) == 0 || text.rfind("Still working.", 0) == 0;
}

std::string temp_stamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nanos > 0 ? nanos : 0));
  return buf;
}

ElevatedFiles elevated_files(const fs::path& temp_dir, const std::string& stamp) {
  return {temp_dir / ("vobra_elev_" + stamp + ".ps1"), temp_dir / ("vobra_elev_" + stamp + ".out"),
          temp_dir / ("vobra_elev_run_" + stamp + ".ps1")};
}

fs::path plain_script_file(const fs::path& temp_dir, const std::string& stamp) {
  return temp_dir / ("vobra_" + stamp + ".ps1");
}

std::string wrapped_script(const std::string& script, const fs::path& output) {
  return "$ErrorActionPreference = 'Continue'\n"
         "& {\n" +
         script +
         "\n} *>&1 | Out-File -FilePath " + ps_literal(output.string()) + " -Encoding utf8\n";
}

std::string launcher_script(const std::string& program, const fs::path& wrapped, const fs::path& output) {
  const std::string arguments = "-NoProfile -ExecutionPolicy Bypass -File " + windows_quoted_arg(wrapped.string());
  return "$ErrorActionPreference = 'Stop'\n"
         "try {\n"
         "    $p = Start-Process -FilePath " + ps_literal(program) + " -ArgumentList " + ps_literal(arguments) +
         " -Verb RunAs -WindowStyle Hidden -Wait -PassThru\n"
         "} catch {\n"
         "    Set-Content -LiteralPath " + ps_literal(output.string()) + " -Value 'UAC_DENIED' -Encoding UTF8\n"
         "}\n";
}

std::string elevated_answer(std::string output, bool timed_out, std::chrono::seconds limit) {
  output = std::string(utf8::trim(without_byte_order_marks(std::move(output))));
  if (output == "UAC_DENIED") return "Skipped. Administrator permission was denied, so nothing was changed.";
  if (!output.empty()) return output;
  if (timed_out) {
    return "Still working. The administrator step has taken more than " + std::to_string(limit.count()) +
           "s, so this window stopped waiting for it. It is still running in the background and will finish on "
           "its own - a firewall rebuild on a machine with many rules can take a few minutes. Give it a minute "
           "before trying again; running it a second time now would start the whole thing over.";
  }
  return "Skipped. Administrator permission was not granted, so nothing was changed.";
}

std::string run_powershell_with(const PowerShell& ps, const std::string& script, bool sta) {
  const fs::path file = plain_script_file(ps.temp_dir, temp_stamp());
  write_text(file, script);  // a missing file is reported by PowerShell itself
  std::string out = app::run_process_timeout(ps.program, file_args(file, sta), ps.plain_limit);
  remove_quietly(file);
  return out;
}

std::string run_powershell(const PowerShell& ps, const std::string& script) {
  return run_powershell_with(ps, script, false);
}

std::string run_powershell_elevated(const PowerShell& ps, const std::string& script) {
  const ElevatedFiles files = elevated_files(ps.temp_dir, temp_stamp());
  remove_quietly(files.output);
  if (!write_text(files.script, wrapped_script(script, files.output))) {
    return "Error: could not write the temporary script for the elevated step.";
  }
  write_text(files.launcher, launcher_script(ps.program, files.script, files.output));
  const std::string ran = app::run_process_timeout(ps.program, file_args(files.launcher, false), ps.elevated_limit);
  const bool timed_out = ran.rfind("Timed out after", 0) == 0;
  std::string output = prefs::read_file(files.output).value_or("");  // missing or unreadable: empty
  if (!timed_out) {
    // After a time-out the elevated process may still be writing: leave its files.
    remove_quietly(files.script);
    remove_quietly(files.output);
    remove_quietly(files.launcher);
  }
  return elevated_answer(std::move(output), timed_out, ps.elevated_limit);
}

std::string pick_file_script() {
  return "\n"
         "Add-Type -AssemblyName System.Windows.Forms\n"
         "$dialog = New-Object System.Windows.Forms.OpenFileDialog\n"
         "$dialog.Title = \"Choose a file to send to the phone\"\n"
         "if ($dialog.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) {\n"
         "    Write-Output $dialog.FileName\n"
         "}\n";
}

std::string pick_file(const PowerShell& ps) { return run_powershell_with(ps, pick_file_script(), true); }

}  // namespace orvane::windows_setup
