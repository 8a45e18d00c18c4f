#include "app/process/process.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/base/utf8.h"
#include "platform/clock.h"

namespace orvane::app {

namespace {

// After a kill at the limit, how long the pipes are still read. It only
// matters when something the program started keeps its output open.
constexpr std::chrono::seconds kReaderGrace{2};
// Output beyond this is read and dropped (at a character boundary), so a
// chatty program cannot eat the app's memory.
constexpr std::size_t kMaxStreamBytes = 64u << 20;

struct StreamText {
  std::string bytes;
  bool failed = false;
  bool full = false;  // reached the cap: the rest is drained, not kept
};

// Removes a character that the size cap cut in two.
void drop_cut_character(std::string& bytes) {
  std::size_t lead = bytes.size();
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80; };
  while (lead > 0 && bytes.size() - lead < 3 && continuation(lead - 1)) --lead;
  if (lead == 0) return;
  --lead;  // the byte that starts the last character
  if (!utf8::decode_at(bytes, lead).valid) bytes.resize(lead);
}

// Adds one chunk from read_pipes to its stream's text.
void take(StreamText& into, const platform::PipeChunk& chunk) {
  if (chunk.error) into.failed = true;
  if (into.full || chunk.data.empty()) return;
  into.bytes.append(chunk.data.substr(0, kMaxStreamBytes - into.bytes.size()));
  if (into.bytes.size() == kMaxStreamBytes) {
    into.full = true;
    drop_cut_character(into.bytes);
  }
}

// A stream that failed, or is not valid UTF-8, counts as empty.
std::string decoded(const StreamText& stream) {
  if (stream.failed || !utf8::is_valid(stream.bytes)) return {};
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
  auto started = platform::spawn(spec);
  if (!started) return "Error running " + program + ": " + started.error();
  platform::Child& child = *started;

  // Both pipes are read at once as data comes, so a program that fills one
  // of them never blocks on it.
  auto started_at = std::chrono::steady_clock::now();
  StreamText texts[2];
  std::vector<platform::PipeEnd*> pipes{&child.stdout_pipe, &child.stderr_pipe};
  auto sink = [&](const platform::PipeChunk& chunk) { take(texts[chunk.index], chunk); };
  bool all_ended = platform::read_pipes(pipes, limit, sink);

  auto left = limit - (std::chrono::steady_clock::now() - started_at);
  bool timed_out = platform::wait_for(child, std::max(left, std::chrono::nanoseconds::zero())) ==
                   platform::WaitOutcome::TimedOut;
  if (timed_out) {
    platform::kill(child);
    (void)platform::wait(child);
    // What it wrote before it died is still in the pipes. A process it left
    // behind may hold them open: read for a short while at most.
    if (!all_ended) platform::read_pipes(pipes, kReaderGrace, sink);
  }

  std::string output(utf8::trim(decoded(texts[0]) + decoded(texts[1])));
  return timed_out ? timed_out_text(program, args, limit, output) : output;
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
