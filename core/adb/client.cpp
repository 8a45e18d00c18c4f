// Finding adb and running it.
#include <chrono>
#include <system_error>

#include "core/adb/adb.h"
#include "core/base/try.h"
#include "core/base/utf8.h"
#include "platform/run_captured.h"
#include "platform/paths.h"

namespace orvane::adb {

namespace fs = std::filesystem;

namespace {

// Both spellings are tried everywhere, the Windows one first, so one search
// order serves every system.
const char* const kNames[] = {"adb.exe", "adb"};

// The error_code overload keeps a missing or unreadable path from throwing; it just counts as no
// file. A folder of the right name is rejected too.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string failed_to_run(const std::string& why) { return "failed to run ADB: " + why; }

}  // namespace

// A set halvero_adb ends the search either way: if it cannot be resolved the call fails instead of
// moving on, so a wrong setting is not hidden by some other adb.
Result<fs::path> locate_adb(const AdbSearch& search) {
  if (search.halvero_adb) {
    const fs::path given = platform::path_from_utf8(*search.halvero_adb);
    if (is_file(given)) return given;
    // The desktop app hands over the bare name "adb" when it relies on PATH.
    if (!given.empty() && !given.has_parent_path() && search.find_on_path) {
      // Only a bare name gets here: "relative/missing adb" has a parent path and goes straight to
      // the error. The name is looked up exactly as given, without trying the kNames spellings.
      if (auto found = search.find_on_path(*search.halvero_adb)) return *found;
    }
    return fail("HALVERO_ADB does not point to a file: " + *search.halvero_adb);
  }
  if (search.executable_dir) {
    // The folder is the outer loop, so either spelling beside the program wins over both spellings
    // in platform-tools.
    for (const fs::path& folder : {*search.executable_dir, *search.executable_dir / "platform-tools"}) {
      for (const char* name : kNames) {
        if (is_file(folder / name)) return folder / name;
      }
    }
  }
  if (search.find_on_path) {
    for (const char* name : kNames) {
      if (auto found = search.find_on_path(name)) return *found;
    }
  }
  return fail(
      "ADB was not found. Install Android Platform Tools and add adb to PATH, place "
      "platform-tools beside Halvero, or set HALVERO_ADB.");
}

platform::ProcessSpec AdbClient::process_spec(const std::vector<std::string>& args) const {
  platform::ProcessSpec spec;
  spec.program = platform::utf8_of(adb_);
  spec.args = args;
  // With a null stdin the child cannot consume or wait for the engine's own input.
  spec.stdin_mode = platform::StreamMode::Null;
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  return spec;
}

Result<AdbResult> AdbClient::run(const std::vector<std::string>& args) const {
  // The largest duration stands for "no time limit", so a command that never ends blocks the
  // caller.
  auto run = platform::run_captured(process_spec(args), std::chrono::nanoseconds::max());
  if (!run) return fail(failed_to_run(run.error()));
  // A read error on either pipe fails the whole run, because cut-off output would otherwise pass
  // for complete.
  for (const auto* stream : {&run->out, &run->err}) {
    if (stream->error) return fail(failed_to_run(*stream->error));
  }
  return AdbResult{utf8::lossy(run->out.bytes), utf8::lossy(run->err.bytes), run->exit_code};
}

// An ok result only means that adb ran; callers still have to look at the status and the text.
Result<AdbResult> AdbClient::connect(const AdbEndpoint& endpoint) const {
  return run(adb_args::connect(endpoint.text()));
}

Result<AdbResult> AdbClient::disconnect(const AdbEndpoint& endpoint) const {
  return run(adb_args::disconnect(endpoint.text()));
}

Result<AdbResult> AdbClient::pair(const AdbEndpoint& endpoint, std::string_view code) const {
  // The size counts bytes and the range test accepts ASCII alone, so six digits of another script
  // fail. A leading zero is kept because the code stays text.
  bool six_digits = code.size() == 6;
  for (char c : code) six_digits = six_digits && c >= '0' && c <= '9';
  if (!six_digits) return fail("Android pairing code must contain exactly six digits");
  return run(adb_args::pair(endpoint.text(), code));
}

Result<std::vector<AdbDevice>> AdbClient::devices() const {
  // TRY hands a failed run straight back to the caller. A non-zero status becomes an error here,
  // unlike in connect and disconnect, since its output is no usable device list.
  const AdbResult result = TRY(run(adb_args::devices_long()));
  if (result.status != 0) return fail("ADB could not enumerate devices: " + result.combined_output());
  return parse_devices(result.stdout_text);
}

}  // namespace orvane::adb
