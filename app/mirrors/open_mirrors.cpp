// The open mirrors of this run: their link kinds and focusing their windows.
#include <fstream>

#include "app/mirrors/mirrors.h"
#include "app/mirrors/registry.h"
#include "app/mirrors/transport_files.h"
#include "core/base/guarded.h"
#include "core/text/text.h"
#include "platform/window_focus.h"

namespace orvane::mirrors {

namespace {

// Created on first use and shared by remember_transport_file() and read_link_kinds(), both of
// which reach it through the guard.
Guarded<std::map<std::string, std::string>>& transport_files() {
  static Guarded<std::map<std::string, std::string>> registry;
  return registry;
}

// A missing file, an empty one or an unknown word all give "", the same as an engine that has not
// reported yet.
std::string link_kind(const std::string& path) {
  // The file holds one word; anything long is not a link kind.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  char buf[256];
  // A short file ends this read early and puts the stream in a failed state, which is expected;
  // gcount() tells how many bytes of the buffer are valid.
  in.read(buf, sizeof buf);
  const auto kind = text::trim(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  return (kind == "usb" || kind == "wifi") ? std::string(kind) : std::string();
}

}  // namespace

nlohmann::ordered_json to_json(const OpenMirror& m) {
  nlohmann::ordered_json j;
  j["key"] = m.key;
  j["kind"] = m.kind;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<OpenMirror>& list) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& m : list) j.push_back(to_json(m));
  return j;
}

// Launching a key again replaces its path, so the latest launch decides which file is read.
void remember_transport_file(const std::string& key, const std::string& path) {
  transport_files().with([&](auto& files) { files[key] = path; });
}

// The result has an entry for each key asked for, "" where no path is known. The files are read
// while the guard is held.
std::map<std::string, std::string> read_link_kinds(const std::vector<std::string>& keys) {
  std::map<std::string, std::string> kinds;
  transport_files().with([&](auto& files) {
    for (const auto& key : keys) {
      auto it = files.find(key);
      kinds[key] = it == files.end() ? "" : link_kind(it->second);
    }
  });
  return kinds;
}

std::vector<OpenMirror> list_open_mirrors() {
  const auto keys = app::open_mirror_keys();  // takes and releases the open-mirror lock
  auto kinds = read_link_kinds(keys);
  std::vector<OpenMirror> out;
  out.reserve(keys.size());
  // The kinds were read for these same keys, so the lookup finds an entry and the list keeps the
  // registry's order.
  for (const auto& key : keys) out.push_back({key, kinds[key]});
  return out;
}

// An engine can run before its window exists, so "not-found" may turn into "focused" on a later
// call.
std::string focus_mirror(const std::string& key) {
  auto pid = app::open_mirror_pid(key);
  if (!pid) return "gone";
  return focus_process_window(*pid) ? "focused" : "not-found";
}

bool focus_process_window(uint32_t pid) { return platform::focus_process_window(pid, "Orvane Connect"); }

}  // namespace orvane::mirrors
