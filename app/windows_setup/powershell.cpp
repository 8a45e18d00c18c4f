/*
 * Runs PowerShell scripts from temporary files, either plainly or with administrator rights. A
 * plain run writes one script and returns what the process printed. An elevated run uses a
 * launcher script that raises the permission prompt and starts a second PowerShell, whose output
 * comes back through a file. elevated_answer then turns that file's text, or its absence, into the
 * sentence for the user. The quoting helpers matter throughout, because paths and names pass
 * through PowerShell and Windows command-line parsing.
 */
#include "app/windows_setup/powershell.h"

#include <cstdio>
#include <system_error>

#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "core/base/utf8.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvane::windows_setup {

namespace fs = std::filesystem;

namespace {

// The error code is dropped on purpose: a missing file or a failed delete must not replace the
// script's answer.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

std::string without_byte_order_marks(std::string s) {
  static const std::string bom = "\xEF\xBB\xBF";
  while (s.compare(0, bom.size(), bom) == 0) s.erase(0, bom.size());
  return s;
}

}  // namespace

PowerShell system_powershell() {
  PowerShell ps;
  ps.temp_dir = platform::temp_dir();
  return ps;
}

// Single quotes stop PowerShell from expanding $ and backticks. A quote inside is doubled: a'b
// becomes 'a''b'. PowerShell also accepts the typographic single quotes as string delimiters, so
// those are doubled too.
std::string ps_literal(std::string_view value) {
  // U+2018-U+201B in UTF-8: E2 80 98 .. E2 80 9B.
  auto typographic_quote = [&](std::size_t i) {
    // The casts are needed where char is signed: the byte E2 would compare as a negative number
    // and not match.
    return i + 2 < value.size() && static_cast<unsigned char>(value[i]) == 0xE2 &&
           static_cast<unsigned char>(value[i + 1]) == 0x80 && static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(value[i + 2]) <= 0x9B;
  };
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (typographic_quote(i)) {
      const std::string_view quote = value.substr(i, 3);
      out.append(quote).append(quote);
      // Skips the other two bytes of the quote; the loop's own step passes the first.
      i += 2;
      continue;
    }
    out += value[i];
    if (value[i] == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Follows the usual Windows argument rules, where backslashes are plain characters unless a double
// quote follows them. One backslash before a quote becomes three: a doubled one, and one that
// escapes the quote.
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

// These prefixes match sentences that elevated_answer writes, so a change of wording there must be
// made here too.
bool is_elevated_early_return(std::string_view text) {
  return text.rfind("Skipped.", 0) == 0 || text.rfind("Still working.", 0) == 0;
}

std::string temp_stamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  char buf[32];
  // Sixty-four bits take at most 16 hexadecimal digits, which fits the buffer with its end mark.
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nanos > 0 ? nanos : 0));
  return buf;
}

// One stamp links the files of a run. The values fill ScriptFiles by position: plain, elevated,
// output, launcher.
ScriptFiles script_files(const fs::path& temp_dir, const std::string& stamp) {
  return {temp_dir / ("vobra_" + stamp + ".ps1"), temp_dir / ("vobra_elev_" + stamp + ".ps1"),
          temp_dir / ("vobra_elev_" + stamp + ".out"), temp_dir / ("vobra_elev_run_" + stamp + ".ps1")};
}

// Windows PowerShell reads a script without a byte order mark in the system's code page, which
// would garble text that is not ASCII.
std::string script_file_text(std::string_view script) { return "\xEF\xBB\xBF" + std::string(script); }

std::vector<std::string> file_args(const fs::path& script, bool sta) {
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
  if (sta) args.push_back("-STA");
  // -File must be the last switch: PowerShell hands whatever follows the path to the script as its
  // arguments.
  args.push_back("-File");
  args.push_back(platform::utf8_of(script));
  return args;
}

// *>&1 merges errors and warnings into the normal output, so they reach the file as well. Out-File
// may put a byte order mark first, which elevated_answer strips.
std::string wrapped_script(const std::string& script, const fs::path& output) {
  return "$ErrorActionPreference = 'Continue'\n"
         "& {\n" +
         script +
         "\n} *>&1 | Out-File -FilePath " + ps_literal(platform::utf8_of(output)) + " -Encoding utf8\n";
}

std::string elevated_arguments(const fs::path& elevated_script) {
  return "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File " +
         windows_quoted_arg(platform::utf8_of(elevated_script));
}

// The path is quoted twice: for the Windows command line inside elevated_arguments, then as a
// PowerShell literal here. -Wait keeps the launcher alive until the elevated process ends. A
// refused prompt makes Start-Process throw, and the catch block leaves UAC_DENIED in the output
// file.
std::string launcher_script(const std::string& program, const fs::path& elevated_script, const fs::path& output) {
  return "$ErrorActionPreference = 'Stop'\n"
         "try {\n"
         "    $p = Start-Process -FilePath " + ps_literal(program) + " -ArgumentList " +
         ps_literal(elevated_arguments(elevated_script)) + " -Verb RunAs -WindowStyle Hidden -Wait -PassThru\n"
         "} catch {\n"
         "    Set-Content -LiteralPath " + ps_literal(platform::utf8_of(output)) + " -Value 'UAC_DENIED' -Encoding UTF8\n"
         "}\n";
}

std::string elevated_answer(std::string output, bool timed_out, std::chrono::seconds limit) {
  output = std::string(utf8::trim(without_byte_order_marks(std::move(output))));
  // The order matters: the refusal mark comes first, then real output, which wins even after a
  // time-out. Only an empty output needs timed_out to tell "Still working." from "Skipped."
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

namespace {

// Writes a new script file (never over an existing one) that PowerShell
// reads right; false when it cannot.
bool write_script(const fs::path& file, const std::string& script) {
  auto out = platform::create_private_file(file);
  if (!out) return false;
  const std::string bytes = script_file_text(script);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
  // fflush stands first so that it runs even after a short write; a full disk may show up only
  // there.
  return std::fflush(out.get()) == 0 && written;
}

}  // namespace

std::string run_powershell_with(const PowerShell& ps, const std::string& script, bool sta) {
  const fs::path file = script_files(ps.temp_dir, temp_stamp()).plain;
  // A file that could not be written is reported by PowerShell itself.
  (void)write_script(file, script);
  std::string ran = app::run_process_timeout(ps.program, file_args(file, sta), ps.plain_limit);
  remove_quietly(file);
  return ran;
}

std::string run_powershell(const PowerShell& ps, const std::string& script) {
  return run_powershell_with(ps, script, false);
}

std::string run_powershell_elevated(const PowerShell& ps, const std::string& script) {
  const ScriptFiles files = script_files(ps.temp_dir, temp_stamp());
  // A file left under this name would otherwise be read below as this run's answer.
  remove_quietly(files.output);
  // The script runs with administrator rights: from its writing until the
  // elevated PowerShell has read it, no other program may change it.
  const bool written = write_script(files.elevated, wrapped_script(script, files.output));
  // The lock is tried only after a complete write. The failure made here just has to test false;
  // its empty text is not used.
  auto held = written ? platform::hold_unchanged(files.elevated) : Result<platform::FileLock>(fail(""));
  if (!held) {
    remove_quietly(files.elevated);
    return "Error: could not write the temporary script for the elevated step.";
  }
  (void)write_script(files.launcher, launcher_script(ps.program, files.elevated, files.output));
  // What the launcher prints matters only for spotting a time-out; the script's result is in
  // files.output.
  const std::string ran = app::run_process_timeout(ps.program, file_args(files.launcher, false), ps.elevated_limit);
  // Depends on the opening words of run_process_timeout's time-out text; if they changed, a
  // time-out would pass for a finished run and the files would be deleted too early.
  const bool timed_out = ran.rfind("Timed out after", 0) == 0;
  std::string text = prefs::read_file(files.output).value_or("");  // missing or unreadable: empty
  // After a time-out the elevated process may still be reading its script and
  // writing its output: its files stay.
  if (!timed_out) {
    for (const auto& file : {files.elevated, files.output, files.launcher}) remove_quietly(file);
  }
  return elevated_answer(std::move(text), timed_out, ps.elevated_limit);
}

}  // namespace orvane::windows_setup
