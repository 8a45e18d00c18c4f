// Running a program to its end with its output captured, over the system's
// own process calls (so one file serves every system).
#include <algorithm>

#include "core/base/try.h"
#include "core/base/utf8.h"
#include "platform/run_captured.h"

namespace orvane::platform {

namespace {

// Removes a character that the size cap cut in two.
void drop_cut_character(std::string& bytes) {
  std::size_t lead = bytes.size();
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80; };
  while (lead > 0 && bytes.size() - lead < 3 && continuation(lead - 1)) --lead;
  if (lead == 0) return;
  --lead;  // the byte that starts the last character
  if (!utf8::decode_at(bytes, lead).valid) bytes.resize(lead);
}

void take(CapturedStream& into, const PipeChunk& chunk, std::size_t cap) {
  if (chunk.error && !into.error) into.error = *chunk.error;
  if (into.full || chunk.data.empty()) return;
  into.bytes.append(chunk.data.substr(0, cap - into.bytes.size()));
  if (into.bytes.size() == cap) {
    into.full = true;
    drop_cut_character(into.bytes);
  }
}

}  // namespace

Result<Captured> run_captured(const ProcessSpec& spec, std::chrono::nanoseconds limit,
                              std::size_t max_stream_bytes) {
  Child child = TRY(spawn(spec));

  const auto started_at = std::chrono::steady_clock::now();
  Captured captured;
  std::vector<PipeEnd*> pipes;
  std::vector<CapturedStream*> streams;
  if (child.stdout_pipe.is_open()) pipes.push_back(&child.stdout_pipe), streams.push_back(&captured.out);
  if (child.stderr_pipe.is_open()) pipes.push_back(&child.stderr_pipe), streams.push_back(&captured.err);
  auto sink = [&](const PipeChunk& chunk) { take(*streams[chunk.index], chunk, max_stream_bytes); };
  const bool all_ended = pipes.empty() || read_pipes(pipes, limit, sink);

  const auto left = limit - (std::chrono::steady_clock::now() - started_at);
  switch (wait_for(child, std::max(left, std::chrono::nanoseconds::zero()))) {
    case WaitOutcome::Exited:
      captured.exit_code = child.exit_code.value_or(-1);
      break;
    case WaitOutcome::TimedOut:
      captured.timed_out = true;
      kill(child);
      (void)wait(child);
      // What it wrote before it died is still in the pipes. A process it left
      // behind may hold them open: read for a short while at most.
      if (!all_ended) read_pipes(pipes, kCaptureGrace, sink);
      break;
    case WaitOutcome::Failed: {
      captured.exit_code = TRY(wait(child));
      break;
    }
  }
  return captured;
}

}  // namespace orvane::platform
