#include "engine/session/link.h"

#include <fstream>

#include "core/adb/adb.h"
#include "engine/session/agent.h"
#include "engine/session/text.h"
#include "platform/files.h"

namespace orvane::engine {

bool is_usb_transport(std::string_view serial) {
  bool wifi = serial.find(':') != std::string_view::npos || serial.ends_with("._tcp");
  return !wifi;
}

std::vector<std::string> parse_transports(std::string_view output) {
  std::vector<std::string> serials;
  bool first = true;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (std::exchange(first, false)) continue;
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto s0 = line.find_first_not_of(blanks);
    if (s0 == std::string_view::npos) continue;
    auto s1 = line.find_first_of(blanks, s0);
    if (s1 == std::string_view::npos) continue;
    auto t0 = line.find_first_not_of(blanks, s1);
    if (t0 == std::string_view::npos) continue;
    auto t1 = line.find_first_of(blanks, t0);
    if (line.substr(t0, t1 == std::string_view::npos ? t1 : t1 - t0) == "device") {
      serials.emplace_back(line.substr(s0, s1 - s0));
    }
  }
  return serials;
}

std::vector<std::string> list_transports(const adb::AdbClient& adb) {
  auto result = adb.run(adb_args::devices());
  if (!result) return {};
  return parse_transports(result->stdout_text);
}

std::optional<std::string> transport_hardware_serial(const adb::AdbClient& adb,
                                                     const std::string& serial) {
  auto result = adb.run(adb_args::shell(serial, "getprop ro.serialno"));
  if (!result || result->status != 0) return std::nullopt;
  auto value = trim(result->stdout_text);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

void publish_transport(const ViewerContext& ctx) {
  if (!ctx.transport_file) return;
  std::string kind = is_usb_transport(ctx.current_serial()) ? "usb" : "wifi";
  // Replaced whole, so a reader never sees half a word.
  (void)platform::write_file_atomically(*ctx.transport_file, kind);
}

void mark_link_down_if_gone(ViewerContext& ctx) {
  std::string serial = ctx.current_serial();
  auto transports = list_transports(ctx.adb);
  if (std::find(transports.begin(), transports.end(), serial) != transports.end()) return;
  bool newly_down = ctx.link
                        .with([](LinkState& link) {
                          if (link.down_since) return false;
                          link.down_since = std::chrono::steady_clock::now();
                          return true;
                        })
                        .value_or(false);
  if (newly_down) {
    ctx.event("link", "down", Detail{{"transport", serial}});
  }
}

std::string link_status_json(const ViewerContext& ctx) {
  LinkState link = ctx.link.with([](LinkState& l) { return l; }).value_or(LinkState{});
  bool down = link.down_since.has_value();
  const auto idle_ms = static_cast<uint64_t>(ctx.timings.idle_close.count());
  uint64_t closing_in = 0;
  if (link.attempting) {  // up or down: the minute starts again when the attempt ends
    closing_in = idle_ms;
  } else if (down) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - *link.down_since)
                     .count();
    closing_in = since >= static_cast<int64_t>(idle_ms)
                     ? 0
                     : idle_ms - static_cast<uint64_t>(std::max<int64_t>(since, 0));
  }
  bool usb_offer = ctx.usb_offer.with([](UsbOffer& o) { return o.available && !o.declined; })
                       .value_or(false);
  return "{" +
         detail_members(Detail{{"state", down ? "down" : "up"},
                               {"kind", is_usb_transport(ctx.current_serial()) ? "usb" : "wifi"},
                               {"attempting", link.attempting},
                               {"closing_in_ms", closing_in},
                               {"wifi_paired", ctx.wifi_address.has_value()},
                               {"usb_offer", usb_offer},
                               {"error", link.error.value_or("")}}) +
         "}";
}

}  // namespace orvane::engine
