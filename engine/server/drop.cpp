/*
 * Takes one upload of dropped files to the phone and answers with what adb said. handle_drop
 * drives it: the query gives names and sizes, their sum must equal the content length, and only
 * then is the body cut by those sizes into numbered temporary files. Their paths go to adb as an
 * install or a push, and the paths in adb's output are turned back into the user's names.
 * Concurrent drops share one mutex, held only while adb runs.
 */
#include "engine/server/drop.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "core/base/try.h"
#include "core/base/utf8.h"
#include "core/text/text.h"
#include "engine/server/server.h"
#include "platform/paths.h"

namespace orvane::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxFilesPerDrop = 64;
constexpr std::string_view kNameRefused = "The file name may not contain /, \\ or control characters, nor be . or ..";

// One drop reaches adb at a time, so installs and pushes keep their order.
std::mutex& adb_turn() {
  static std::mutex m;
  return m;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX into one byte, so %C3 gives 12 * 16 + 3 = 195, and copies everything else: '+' stays a
// plus sign. The result is raw bytes that still need the UTF-8 check.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text. In "cut%2" the % is at 3 and 3 + 2 equals the size, so
    // it is refused before text[5] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A folder only this drop uses, removed with everything in it when done.
struct DropFolder {
  fs::path path;
  ~DropFolder() {
    std::error_code ec;
    // Failure goes to `ec` because an exception leaving a destructor would end the program.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A new folder under the system's temporary folder that only this user may
// read: its name is random (never a piece of the session's secret token).
Result<fs::path> make_drop_folder() {
  std::random_device random;
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t pick = (uint64_t{random()} << 32) | random();
    fs::path dir = platform::temp_dir() / ("orvane-drop-" + std::to_string(pick));
    // False means the name was taken or the folder could not be made. Both lead to another number,
    // so a folder that already existed is not reused.
    if (!fs::create_directory(dir, ec)) continue;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return dir;
  }
  return fail("Could not make a temporary folder on this PC");
}

// Copies `size` bytes of the request body into `file`, first from what the
// head reader already took, then from the socket.
Status receive_file(platform::Socket& socket, std::string_view& pending, const fs::path& file, uint64_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("Could not write a temporary file on this PC");
  std::vector<char> buffer(64 * 1024);
  while (size > 0) {
    if (!pending.empty()) {
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(size, pending.size()));
      out.write(pending.data(), static_cast<std::streamsize>(n));
      pending.remove_prefix(n);
      size -= n;
      continue;
    }
    // Asking for more than this file still lacks would put the start of the next file into this
    // one.
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(size, buffer.size()));
    auto n = platform::read_some(socket, buffer.data(), want);
    if (!n) return fail("The upload stopped: " + n.error());
    if (*n == 0) return fail("The upload stopped before the end");
    out.write(buffer.data(), static_cast<std::streamsize>(*n));
    size -= *n;
  }
  // A failed write leaves the stream failed, so this one check after the flush covers the writes
  // above too.
  out.flush();
  if (!out) return fail("Could not write a temporary file on this PC (is the disk full?)");
  return {};
}

std::string answer_body(bool ok, std::string_view message) {
  nlohmann::json body = {{"ok", ok}, {"message", message}};
  // adb's output may hold bytes that are not UTF-8. They are replaced here; the default handler
  // would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status respond_json(platform::Socket& socket, std::string_view status, bool ok, std::string_view message) {
  return respond(socket, status, "application/json", answer_body(ok, message));
}

}  // namespace

bool is_apk_name(std::string_view name) { return text::lower_ascii(name).ends_with(".apk") && name.size() > 4; }

// The rules apply to the decoded name, so "..%2Fescaped.txt" is seen as "../escaped.txt" and
// refused for its slash.
Result<std::string> drop_file_name(std::string_view encoded) {
  auto name = percent_decode(encoded);
  if (!name || name->empty()) return fail("The file name is empty or badly encoded");
  if (name->size() > kMaxNameBytes) return fail("The file name is longer than 255 bytes");
  if (!utf8::is_valid(*name)) return fail("The file name is not valid UTF-8");
  if (*name == "." || *name == "..") return fail(std::string(kNameRefused));
  for (char ch : *name) {
    // Where char is signed, the byte 0xC3 of an é would be -61 and pass for a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return fail(std::string(kNameRefused));
  }
  return *name;
}

// `name` holds a file name waiting for its size. A second name or the end of the query while one
// waits is an error. Pieces without '=' and unknown keys are skipped.
Result<std::vector<DroppedFile>> parse_drop_query(std::string_view query) {
  std::vector<DroppedFile> files;
  std::optional<std::string> name;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "name") {
      if (name) return fail("A file has no size");
      name = TRY(drop_file_name(value));
    } else if (key == "size") {
      auto size = text::parse_plain<uint64_t>(value);
      if (!name || !size) return fail("A file size is not a number");
      files.push_back({std::move(*name), *size});
      // Moving the string out leaves the optional set, so without this the next name would be
      // refused.
      name.reset();
    }
  }
  if (name) return fail("A file has no size");
  if (files.empty()) return fail("No file was sent");
  if (files.size() > kMaxFilesPerDrop) return fail("Too many files at once");
  if (files.size() > 1) {
    for (const auto& f : files) {
      if (!is_apk_name(f.name)) return fail("Only the .apk parts of one app are sent together");
    }
  }
  return files;
}

Status handle_drop(const ContextPtr& ctx, platform::Socket& socket, const std::string& content_length,
                   std::string_view query, std::string_view body_start) {
  auto files = parse_drop_query(query);
  if (!files) return respond_json(socket, "400 Bad Request", false, files.error());
  uint64_t total = 0;
  for (const auto& f : *files) {
    // `total` stays within the limit, so the subtraction cannot wrap and the sum cannot overflow.
    // With 10 GiB counted, 6 GiB remain and a 7 GiB file is refused.
    if (f.size > kMaxDropBytes - total) {
      return respond_json(socket, "413 Payload Too Large", false, "The files are too large");
    }
    total += f.size;
  }
  auto length = text::parse_plain<uint64_t>(content_length);
  if (!length || *length != total) {
    return respond_json(socket, "400 Bad Request", false, "The upload does not match the file sizes");
  }
  // Lives until the function returns, so the files outlast the adb run and each return below
  // triggers their removal.
  DropFolder folder;
  folder.path = TRY(make_drop_folder());
  std::error_code ec;
  if (auto room = fs::space(folder.path, ec); !ec && room.available < total) {
    return respond_json(socket, "507 Insufficient Storage", false, "Not enough room in this PC's temporary folder");
  }
  if (auto timeout = platform::set_read_timeout(socket, kRequestReadTimeoutMs); !timeout) return timeout;
  std::vector<std::string> locals;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const bool apk = is_apk_name((*files)[i].name);
    // Numbered by position, such as 0.apk or 0.bin, so two files of the same name do not overwrite
    // each other.
    fs::path local = folder.path / (std::to_string(i) + (apk ? ".apk" : ".bin"));
    if (auto received = receive_file(socket, body_start, local, (*files)[i].size); !received) {
      return respond_json(socket, "400 Bad Request", false, received.error());
    }
    locals.push_back(platform::utf8_of(local));
  }

  const std::string serial = ctx->current_serial();
  adb_args::Args args;
  if (files->size() > 1) {
    args = adb_args::install_multiple(serial, locals);
  } else if (is_apk_name(files->front().name)) {
    args = adb_args::install(serial, locals.front());
  } else {
    args = adb_args::push(serial, locals.front(), std::string(kPhoneDownloadFolder) + files->front().name);
  }
  // The lock ends with the lambda, so the next drop does not wait while this answer is sent.
  auto ran = [&] {
    std::lock_guard turn(adb_turn());
    return ctx->adb.run(args);
  }();
  const bool succeeded = ran.ok() && ran->success();
  ctx->event("drop", "finished", Detail{{"files", files->size()}, {"ok", succeeded}});
  // The upload itself was handled, so a failure of adb is still a 200 and the page must read "ok".
  if (!ran) return respond_json(socket, "200 OK", false, "adb could not be started: " + ran.error());
  std::string message = ran->combined_output();
  for (std::size_t i = 0; i < locals.size(); ++i) {
    // The search goes on after the inserted name, so a name that contains the path cannot make it
    // loop.
    for (auto at = message.find(locals[i]); at != std::string::npos; at = message.find(locals[i], at)) {
      message.replace(at, locals[i].size(), (*files)[i].name);
      at += (*files)[i].name.size();
    }
  }
  return respond_json(socket, "200 OK", succeeded, message);
}

}  // namespace orvane::engine
