#include "app/devices/devices.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "app/adb_program/adb_program.h"
#include "app/paths/paths.h"
#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "core/base/try.h"
#include "core/text/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvane::devices {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json to_json(const Device& d) {
  ordered_json j;
  j["id"] = d.id;
  j["alias"] = d.alias;
  j["host_port"] = d.host_port;
  j["serial"] = d.serial ? ordered_json(*d.serial) : ordered_json(nullptr);
  return j;
}

ordered_json to_json(const std::vector<Device>& devices) {
  ordered_json j = ordered_json::array();
  for (const auto& d : devices) j.push_back(to_json(d));
  return j;
}

std::string_view host_of(std::string_view host_port) { return host_port.substr(0, host_port.find(':')); }

bool same_device(const Device& saved, std::string_view host_port, const std::optional<std::string>& serial) {
  if (serial && saved.serial) return *serial == *saved.serial;
  const auto host = host_of(host_port);
  return !host.empty() && host_of(saved.host_port) == host;
}

Result<std::string> format_devices(const std::vector<Device>& devices) {
  try {
    return to_json(devices).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<Device>> parse_devices(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fail("the devices file is not valid JSON");
  if (!parsed.is_array()) return fail("the devices file is not a list");
  std::vector<Device> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_object()) return fail("a saved device is not an object");
    auto id = item.find("id");
    auto alias = item.find("alias");
    auto host_port = item.find("host_port");
    if (id == item.end() || alias == item.end() || host_port == item.end()) {
      return fail("a saved device lacks id, alias or host_port");
    }
    if (!(id->is_number_unsigned() || (id->is_number_integer() && id->get<int64_t>() >= 0)) ||
        !alias->is_string() || !host_port->is_string()) {
      return fail("a saved device has a value of the wrong type");
    }
    Device d;
    d.id = id->get<uint64_t>();
    d.alias = alias->get<std::string>();
    d.host_port = host_port->get<std::string>();
    if (auto serial = item.find("serial"); serial != item.end() && !serial->is_null()) {
      if (!serial->is_string()) return fail("a saved device has a value of the wrong type");
      d.serial = serial->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

uint64_t next_id(const std::vector<Device>& devices) {
  uint64_t largest = 0;
  for (const auto& d : devices) largest = std::max(largest, d.id);
  if (largest < UINT64_MAX) return largest + 1;
  // The largest possible id is taken (a hand-edited file): use the smallest free one.
  std::set<uint64_t> taken;
  for (const auto& d : devices) taken.insert(d.id);
  uint64_t id = 1;
  while (taken.count(id) != 0) ++id;
  return id;
}

}  // namespace

void upsert_device(std::vector<Device>& devices, const std::string& alias, const std::string& host_port,
                   const std::optional<std::string>& serial) {
  auto match = std::find_if(devices.begin(), devices.end(),
                            [&](const Device& d) { return same_device(d, host_port, serial); });
  if (match == devices.end()) {
    devices.push_back(Device{next_id(devices), alias, host_port, serial});
    return;
  }
  if (!host_port.empty()) match->host_port = host_port;
  if (serial) match->serial = serial;
  const uint64_t kept = match->id;
  // The candidate as it was given decides which other records are duplicates.
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [&](const Device& d) { return d.id != kept && same_device(d, host_port, serial); }),
                devices.end());
}

Result<fs::path> devices_file_path() {
  return TRY(prefs::data_dir()) / "devices.json";
}

namespace {

// The saved list, and whether a file was there that could not be parsed.
struct Loaded {
  std::vector<Device> devices;
  bool damaged = false;
};

// Far more than any list of phones; a larger file is refused, not read.
constexpr std::uintmax_t kMaxFileBytes = 16 * 1024 * 1024;

// A missing file is an empty list; a file that cannot be read is an error (it
// may be fine and must not be replaced); an empty or malformed one is damaged.
Result<Loaded> load(const fs::path& file) {
  const std::optional<std::string> text = TRY(platform::read_file_if_present(file, kMaxFileBytes));
  if (!text) return Loaded{};
  if (text::trim(*text).empty()) return Loaded{{}, true};
  auto parsed = parse_devices(*text);
  if (!parsed) return Loaded{{}, true};
  return Loaded{std::move(parsed).value(), false};
}

// Moves a damaged file aside under a new name so that the write replacing it
// loses nothing the user had.
void keep_aside(const fs::path& file) {
  std::error_code ec;
  const std::string base = platform::utf8_of(file) + ".damaged-" + std::to_string(app::now_secs());
  fs::path aside = platform::path_from_utf8(base);
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
    aside = platform::path_from_utf8(base + "-" + std::to_string(n));
  }
  fs::rename(file, aside, ec);
}

// Called with the lock held.
Status save(const fs::path& file, const std::vector<Device>& devices, bool damaged) {
  const std::string text = TRY(format_devices(devices));
  // Only a holder of the lock writes this file, so no temporary file is in use now.
  platform::remove_unfinished_writes(file);
  if (damaged) keep_aside(file);
  return platform::write_file_atomically(file, text);
}

// Held around every read-change-write, so two running apps never interleave.
Result<platform::FileLock> lock_devices(const fs::path& file) { return platform::lock_file(fs::path(file).concat(".lock")); }

}  // namespace

std::vector<Device> read_devices_at(const fs::path& file) {
  auto loaded = load(file);
  return loaded ? std::move(loaded->devices) : std::vector<Device>{};
}

Status write_devices_at(const fs::path& file, const std::vector<Device>& devices) {
  const auto lock = TRY(lock_devices(file));
  const Loaded loaded = TRY(load(file));
  return save(file, devices, loaded.damaged);
}

std::vector<Device> read_devices() {
  auto file = devices_file_path();
  if (!file) return {};
  return read_devices_at(*file);
}

Status write_devices(const std::vector<Device>& devices) {
  return write_devices_at(TRY(devices_file_path()), devices);
}

std::vector<Device> list_devices() { return read_devices(); }

namespace {

// One read-change-write of the devices file. The change gets the list.
template <typename Change>
Result<std::vector<Device>> change_devices(Change&& change) {
  const fs::path file = TRY(devices_file_path());
  const auto lock = TRY(lock_devices(file));
  Loaded loaded = TRY(load(file));
  change(loaded.devices);
  TRY(save(file, loaded.devices, loaded.damaged));
  return std::move(loaded.devices);
}

// Renames the tools folder of a device when its alias changes, unless another
// saved device keeps its reports there too; every failure leaves things as
// they are.
void move_tools_folder(const std::vector<Device>& devices, const std::string& old_alias,
                       const std::string& new_alias) {
  auto root = app::orvane_documents_dir();
  if (!root) return;
  std::vector<std::string> aliases;
  for (const auto& d : devices) aliases.push_back(d.alias);
  app::adopt_old_tools_folder(old_alias, aliases);
  if (app::tools_folder_shared(old_alias, aliases)) return;
  const fs::path from = *root / platform::path_from_utf8(app::tools_folder_name(old_alias));
  const fs::path to = *root / platform::path_from_utf8(app::tools_folder_name(new_alias));
  std::error_code ec;
  if (from == to || !fs::is_directory(from, ec) || fs::exists(fs::symlink_status(to, ec))) return;
  fs::rename(from, to, ec);
}

}  // namespace

namespace {

// A saved address is one adb can be given: empty (a phone on the cable) or
// an address that passes the same check as the one typed for a connect.
Status check_saved_address(const std::string& host_port) {
  if (host_port.empty()) return {};
  if (auto problem = adb_program::address_problem(host_port)) return fail(*problem);
  return {};
}

}  // namespace

Result<std::vector<Device>> add_device(const std::string& alias, const std::string& host_port,
                                       const std::optional<std::string>& serial) {
  TRY(check_saved_address(host_port));
  return change_devices([&](std::vector<Device>& devices) { upsert_device(devices, alias, host_port, serial); });
}

Result<std::vector<Device>> update_device(uint64_t id, const std::optional<std::string>& alias,
                                          const std::optional<std::string>& host_port,
                                          const std::optional<std::string>& serial) {
  if (host_port) TRY(check_saved_address(*host_port));
  // Written back even when nothing changed.
  return change_devices([&](std::vector<Device>& devices) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
    if (it == devices.end()) return;
    if (alias && *alias != it->alias) {
      move_tools_folder(devices, it->alias, *alias);
      it->alias = *alias;
    }
    if (host_port) it->host_port = *host_port;
    if (!it->serial && serial && !text::trim(*serial).empty()) it->serial = serial;
  });
}

Result<std::vector<Device>> remove_device(uint64_t id) {
  // The disconnect (up to 40 seconds) runs before the file is locked.
  const auto before = read_devices();
  auto it = std::find_if(before.begin(), before.end(), [&](const Device& d) { return d.id == id; });
  if (it != before.end() && text::contains(it->host_port, ":")) adb_program::disconnect(it->host_port);
  return change_devices([&](std::vector<Device>& devices) {
    devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; }),
                  devices.end());
  });
}

std::vector<Device> reconcile_devices() {
  auto devices = read_devices();
  std::set<std::string, std::less<>> hosts;
  for (const auto& d : devices) hosts.emplace(host_of(d.host_port));
  for (const auto& address : adb_program::adb_connected_wireless()) {
    if (hosts.find(host_of(address)) == hosts.end()) adb_program::disconnect(address);
  }
  return devices;
}

}  // namespace orvane::devices
