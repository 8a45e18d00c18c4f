#include "engine/session_log/session_log.h"

#include <algorithm>
#include <cerrno>
#include <vector>
#include <fstream>
#include <system_error>

#include "core/base/utf8.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane::session_log {

namespace fs = std::filesystem;

namespace {

// A session log past this size becomes "<name>.1" and a fresh file goes on.
constexpr uint64_t kRotateBytes = 32ull * 1024 * 1024;
// Session logs kept in the folder.
constexpr std::size_t kKeptLogs = 50;

const char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, char32_t c) {
  out += "\\u00";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

// Creates the folder with its parents; the error text when it is not there after.
std::optional<std::string> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  if (!fs::is_directory(folder, ec)) return std::make_error_code(std::errc::not_a_directory).message();
  return std::nullopt;
}

// Replaces the pointer file whole, so a reader never sees half a path.
// Failures are of no consequence.
void write_pointer_file(const fs::path& folder, const fs::path& log_path) {
  // Only a pointer for people looking for the newest log; the log itself is unaffected.
  (void)platform::write_file_atomically(folder / "ULTIMO_LOG.txt", utf8::lossy(platform::utf8_of(log_path)));
}

// Only the newest session logs are kept; older ones (and their rotated
// parts) are removed when a new session starts.
void remove_old_logs(const fs::path& folder, std::size_t keep) {
  std::vector<fs::path> logs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("orvane-") && (name.ends_with(".jsonl") || name.ends_with(".jsonl.1")) &&
        it->is_regular_file(ec)) {
      logs.push_back(it->path());
    }
  }
  if (logs.size() <= keep) return;
  // Names start with the creation time in milliseconds, so they sort by age.
  std::sort(logs.begin(), logs.end());
  for (std::size_t i = 0; i + keep < logs.size(); ++i) fs::remove(logs[i], ec);
}

// Writes all bytes; an interrupted write goes on, any other failure ends it quietly.
void write_all(std::FILE* file, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    errno = 0;
    done += std::fwrite(bytes.data() + done, 1, bytes.size() - done, file);
    if (done < bytes.size()) {
      if (errno != EINTR) return;
      std::clearerr(file);
    }
  }
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    const char32_t c = d.code_point;
    if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 32 || (c >= 127 && c <= 159)) {
      append_unicode_escape(out, c);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string sanitize_serial(std::string_view serial) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < serial.size() && characters < 72; ++characters) {
    const utf8::Decoded d = utf8::decode_at(serial, i);
    const char32_t c = d.code_point;
    const bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += d.length;
  }
  return out.empty() ? "android" : out;
}

SessionLog::SessionLog(fs::path path, std::string serial, File file)
    : path_(std::move(path)),
      serial_(std::move(serial)),
      serial_escaped_(json_escape(serial_)),
      pid_text_(std::to_string(platform::current_process_id())),
      started_(platform::monotonic_millis()),
      file_(std::move(file)) {}

Result<std::shared_ptr<SessionLog>> SessionLog::create(const std::string& serial) {
  const auto exe_dir = platform::executable_dir();
  // Without a known executable folder only the fallback is left.
  const fs::path folder = exe_dir ? *exe_dir / "logs" : fs::path();
  return create_in(serial, folder,
                   platform::temp_dir() / ("Orvane Connect-" + platform::user_tag()) / "logs");
}

Result<std::shared_ptr<SessionLog>> SessionLog::create_in(const std::string& serial,
                                                          const fs::path& folder,
                                                          const fs::path& fallback) {
  fs::path chosen = folder;
  if (folder.empty() || make_folder(folder)) {
    // The fallback sits in a shared temporary folder: it must be ours alone.
    chosen = fallback;
    Status made = platform::make_private_folder(fallback.parent_path());
    if (made) made = platform::make_private_folder(fallback);
    if (!made) return fail("no se pudo crear la carpeta de diagnostico: " + made.error());
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(chosen, ec);
  if (!ec) chosen = absolute;

  const int pid = platform::current_process_id();
  const fs::path path = chosen / ("orvane-" + std::to_string(platform::unix_millis()) + "-" +
                                  std::to_string(pid) + "-" + sanitize_serial(serial) + ".jsonl");
  // A new file only, readable by the user only; an existing one is never appended to.
  File file = platform::create_private_file(path);
  if (!file) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    return fail("no se pudo crear el registro de diagnostico " + utf8::lossy(platform::utf8_of(path)) +
                ": " + why);
  }
  // Each line goes to the file in one write, never left in a buffer.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  write_pointer_file(chosen, path);
  remove_old_logs(chosen, kKeptLogs);
  return std::shared_ptr<SessionLog>(new SessionLog(path, serial, std::move(file)));
}

void SessionLog::event(std::string_view component, std::string_view event,
                       std::string_view detail) const {
  const uint64_t now = platform::monotonic_millis();
  std::string line;
  line.reserve(112 + serial_escaped_.size() + component.size() + event.size() + detail.size());
  line += "{\"unix_ms\":";
  line += std::to_string(platform::unix_millis());
  line += ",\"elapsed_ms\":";
  line += std::to_string(now >= started_ ? now - started_ : 0);
  line += ",\"pid\":";
  line += pid_text_;
  line += ",\"serial\":\"";
  line += serial_escaped_;
  line += "\",\"component\":\"";
  line += json_escape(component);
  line += "\",\"event\":\"";
  line += json_escape(event);
  line += '"';
  if (!detail.empty()) {
    line += ',';
    line += detail;
  }
  line += "}\n";

  // Lines queue under the one lock; whoever finds nobody writing becomes the
  // writer and writes whatever is queued, in queue order, outside the lock.
  // Under contention many lines go out in one write. Either way a line is
  // written before event() returns: the others wait for the writer to pass it.
  std::unique_lock lock(sink_mutex_);
  sink_.pending += line;
  const uint64_t mine = ++sink_.queued;
  if (sink_.writing) {
    sink_written_.wait(lock, [&] { return sink_.written >= mine; });
    return;
  }
  sink_.writing = true;
  std::string batch;
  while (!sink_.pending.empty()) {
    batch.clear();
    batch.swap(sink_.pending);
    const uint64_t upto = sink_.queued;
    lock.unlock();
    write_all(file_.get(), batch);
    written_ += batch.size();
    if (written_ > kRotateBytes) rotate();
    lock.lock();
    sink_.written = upto;
    sink_written_.notify_all();
  }
  sink_.writing = false;
}

void SessionLog::rotate() const {
  // Only the one writer of the moment gets here, so the file is ours to swap.
  fs::path older = path_;
  older += ".1";
  std::error_code ec;
  fs::rename(path_, older, ec);
  if (ec) return;
  File fresh = platform::create_private_file(path_);
  if (!fresh) return;  // the lines go on into the renamed file
  std::setvbuf(fresh.get(), nullptr, _IONBF, 0);
  file_ = std::move(fresh);
  written_ = 0;
}

void SessionLog::message(std::string_view component, std::string_view event,
                         std::string_view text) const {
  this->event(component, event, "\"message\":\"" + json_escape(text) + "\"");
}

}  // namespace orvane::session_log
