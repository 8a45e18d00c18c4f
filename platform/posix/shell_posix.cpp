// Desktop hand-offs on Linux: xdg-open for folders and addresses, the file
// manager's D-Bus ShowItems call to show a file selected. The programs are
// started with an argument list and reaped on a thread of their own, so the
// caller never waits for them.
#include "platform/shell.h"

#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace orvane::platform {

namespace {

// Starts `program` with nothing attached; `after` gets its exit code once it
// ended (on the reaping thread). False when it could not be started.
bool start_unwaited(const std::string& program, std::vector<std::string> args,
                    std::function<void(int)> after = {}) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdin_mode = StreamMode::Null;
  spec.stdout_mode = StreamMode::Null;
  spec.stderr_mode = StreamMode::Null;
  auto child = spawn(spec);
  if (!child) return false;
  try {
    std::thread([c = std::move(*child), after = std::move(after)]() mutable {
      auto code = wait(c);
      if (after) after(code.value_or(-1));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the helper still runs; it stays a zombie
    // until we exit, which beats blocking the caller.
  }
  return true;
}

std::string absolute_text(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// file:// address of an absolute path with every byte outside the unreserved
// set percent-encoded: no quote, comma or space survives into the D-Bus
// argument texts below.
std::string file_uri(const std::string& absolute_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char byte : absolute_path) {
    auto c = static_cast<unsigned char>(byte);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += byte;
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri;
}

const char* kFileManagerName = "org.freedesktop.FileManager1";
const char* kFileManagerPath = "/org/freedesktop/FileManager1";
const char* kShowItems = "org.freedesktop.FileManager1.ShowItems";

// The ShowItems call through whichever D-Bus command-line client is here.
std::optional<std::pair<std::string, std::vector<std::string>>> show_items_call(const std::string& uri) {
  if (find_on_path("gdbus")) {
    return std::make_pair(std::string("gdbus"),
                          std::vector<std::string>{"call", "--session", "--timeout", "10", "--dest",
                                                   kFileManagerName, "--object-path", kFileManagerPath,
                                                   "--method", kShowItems, "['" + uri + "']", "''"});
  }
  if (find_on_path("dbus-send")) {
    return std::make_pair(std::string("dbus-send"),
                          std::vector<std::string>{"--session", "--print-reply", "--reply-timeout=10000",
                                                   std::string("--dest=") + kFileManagerName, kFileManagerPath,
                                                   kShowItems, "array:string:" + uri, "string:"});
  }
  return std::nullopt;
}

}  // namespace

bool open_folder(const std::string& path) {
  if (path.empty()) return false;
  // xdg-open ends at once, with a failure code when nothing can show the
  // folder; one still running after a moment is showing it.
  auto verdict = std::make_shared<std::promise<int>>();
  auto code = verdict->get_future();
  // Absolute, so the argument can never read as an option.
  if (!start_unwaited("xdg-open", {absolute_text(path)}, [verdict](int c) { verdict->set_value(c); })) return false;
  if (code.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return true;
  return code.get() == 0;
}

bool open_address(const std::string& url) {
  if (url.empty() || url[0] == '-') return false;
  return start_unwaited("xdg-open", {url});
}

bool reveal_file(const std::string& path) {
  if (path.empty()) return false;
  std::string full = absolute_text(path);
  std::string folder = fs::path(full).parent_path().string();
  auto call = show_items_call(file_uri(full));
  // No file manager answering on the session bus: open the folder instead.
  if (call && start_unwaited(call->first, call->second, [folder](int code) {
        if (code != 0) open_folder(folder);
      })) {
    return true;
  }
  return open_folder(folder);
}

}  // namespace orvane::platform
