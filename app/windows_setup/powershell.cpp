#include "app/windows_setup/powershell.h"

#include <cstdio>
#include <system_error>

#include <openssl/evp.h>

#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "core/base/utf8.h"
#include "platform/paths.h"

namespace orvane::windows_setup {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

std::string without_byte_order_marks(std::string s) {
  static const std::string bom = "\xEF\xBB\xBF";
  while (s.compare(0, bom.size(), bom) == 0) s.erase(0, bom.size());
  return s;
}

// The text as UTF-16LE bytes; broken UTF-8 becomes U+FFFD.
std::string utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    const uint32_t c = d.valid ? static_cast<uint32_t>(d.code_point) : 0xFFFDu;
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
    i += d.length;
  }
  return out;
}

}  // namespace

PowerShell system_powershell() {
  PowerShell ps;
  ps.temp_dir = platform::temp_dir();
  return ps;
}

std::string ps_literal(std::string_view value) {
  // U+2018-U+201B in UTF-8: E2 80 98 .. E2 80 9B.
  auto typographic_quote = [&](std::size_t i) {
    return i + 2 < value.size() && static_cast<unsigned char>(value[i]) == 0xE2 &&
           static_cast<unsigned char>(value[i + 1]) == 0x80 && static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(value[i + 2]) <= 0x9B;
  };
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (typographic_quote(i)) {
      const std::string_view quote = value.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
      continue;
    }
    out += value[i];
    if (value[i] == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string encoded_command(std::string_view script) {
  const std::string bytes = utf16le(script);
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

std::vector<std::string> encoded_args(const std::string& script, bool sta) {
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
  if (sta) args.push_back("-STA");
  args.push_back("-EncodedCommand");
  args.push_back(encoded_command(script));
  return args;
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

fs::path elevated_output_file(const fs::path& temp_dir, const std::string& stamp) {
  return temp_dir / ("vobra_elev_" + stamp + ".out");
}

std::string wrapped_script(const std::string& script, const fs::path& output) {
  return "$ErrorActionPreference = 'Continue'\n"
         "& {\n" +
         script +
         "\n} *>&1 | Out-File -FilePath " + ps_literal(platform::utf8_of(output)) + " -Encoding utf8\n";
}

std::string launcher_script(const std::string& program, const fs::path& output) {
  // Base64 holds no character that needs quoting on a command line.
  return "$ErrorActionPreference = 'Stop'\n"
         "try {\n"
         "    $arguments = '-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ' + $env:" +
         std::string(kElevatedCommandVariable) + "\n"
         "    $p = Start-Process -FilePath " + ps_literal(program) +
         " -ArgumentList $arguments -Verb RunAs -WindowStyle Hidden -Wait -PassThru\n"
         "} catch {\n"
         "    Set-Content -LiteralPath " + ps_literal(platform::utf8_of(output)) + " -Value 'UAC_DENIED' -Encoding UTF8\n"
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

namespace {

// A script too long for one command line is refused before anything runs.
bool fits_command_line(const std::vector<std::string>& args) {
  std::size_t length = 0;
  for (const auto& a : args) length += a.size() + 3;  // quotes and a space each
  return length + 300 < kMaxCommandLine;              // room for the program's path
}

const char kTooLong[] = "Error: the PowerShell script is too long to run.";

}  // namespace

std::string run_powershell_with(const PowerShell& ps, const std::string& script, bool sta) {
  const auto args = encoded_args(script, sta);
  if (!fits_command_line(args)) return kTooLong;
  return app::run_process_timeout(ps.program, args, ps.plain_limit);
}

std::string run_powershell(const PowerShell& ps, const std::string& script) {
  return run_powershell_with(ps, script, false);
}

std::string run_powershell_elevated(const PowerShell& ps, const std::string& script) {
  const fs::path output = elevated_output_file(ps.temp_dir, temp_stamp());
  remove_quietly(output);
  // The script itself is never written anywhere: it travels encoded, through
  // the launcher's environment and the elevated PowerShell's command line.
  const std::string wrapped = encoded_command(wrapped_script(script, output));
  if (wrapped.size() + 300 > kMaxCommandLine) return kTooLong;
  const auto args = encoded_args(launcher_script(ps.program, output), false);
  const std::string ran =
      app::run_process_timeout(ps.program, args, ps.elevated_limit, {{kElevatedCommandVariable, wrapped}});
  const bool timed_out = ran.rfind("Timed out after", 0) == 0;
  std::string text = prefs::read_file(output).value_or("");  // missing or unreadable: empty
  // After a time-out the elevated process may still be writing: leave its file.
  if (!timed_out) remove_quietly(output);
  return elevated_answer(std::move(text), timed_out, ps.elevated_limit);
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
