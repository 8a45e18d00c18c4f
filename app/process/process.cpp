#include "app/process/process.h"

#include <system_error>
#include <thread>

#include "core/base/utf8.h"
#include "platform/clock.h"
#include "platform/run_captured.h"

namespace orvane::app {

namespace {

// A stream that failed, or is not valid UTF-8, counts as empty.
std::string decoded(const platform::CapturedStream& stream) {
  if (stream.error || !utf8::is_valid(stream.bytes)) return {};
  return stream.bytes;
}

}  // namespace

std::string run_process(const std::string& program, const std::vector<std::string>& args) {
  return run_process_timeout(program, args, kDefaultRunLimit);
}

std::string timed_out_text(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::nanoseconds limit, const std::string& partial_output) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  return "Timed out after " + std::to_string(seconds < 0 ? 0 : seconds) + "s waiting for " + program + " " +
         joined +
         ". This usually means the phone is unreachable on the network (wrong IP:Port, phone asleep, or a "
         "firewall blocking the connection).\nPartial output:\n" +
         partial_output;
}

std::string run_process_timeout(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::nanoseconds limit,
                                const std::vector<std::pair<std::string, std::string>>& extra_env) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.extra_env = extra_env;
  // Nothing to read from: a program waiting for input would only hit the limit.
  spec.stdin_mode = platform::StreamMode::Null;
  auto run = platform::run_captured(spec, limit);
  if (!run) return "Error running " + program + ": " + run.error();
  std::string output(utf8::trim(decoded(run->out) + decoded(run->err)));
  return run->timed_out ? timed_out_text(program, args, limit, output) : output;
}

void spawn_detached(platform::Child child, std::function<void(uint32_t pid)> on_end) {
  auto pid = static_cast<uint32_t>(child.pid);
  try {
    std::thread([waited = std::move(child), on_end = std::move(on_end), pid]() mutable {
      (void)platform::wait(waited);
      if (on_end) on_end(pid);
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the child runs on unwatched and its entry
    // stays until the app exits.
  }
}

uint64_t now_secs() { return platform::unix_seconds(); }

}  // namespace orvane::app
