/*
 * Tells whether the phone is still reachable through adb and describes the link as JSON. The
 * serial's form decides between USB and Wi-Fi, and its absence from the adb device list is what
 * marks the link down. The moment it went down is kept in the shared link state, and the status
 * text derives the remaining time before closing from it.
 */
#include "engine/session/link.h"

#include <fstream>

#include "core/adb/adb.h"
#include "core/text/text.h"
#include "engine/session/agent.h"
#include "platform/files.h"

namespace orvane::engine {

bool is_usb_transport(std::string_view serial) {
  // Whatever has neither mark counts as USB, so "emulator-5554" does too.
  bool wifi = serial.find(':') != std::string_view::npos || serial.ends_with("._tcp");
  return !wifi;
}

std::vector<std::string> list_transports(const adb::AdbClient& adb) {
  auto result = adb.run(adb_args::devices());
  if (!result) return {};
  return adb::ready_serials(result->stdout_text);
}

std::optional<std::string> transport_hardware_serial(const adb::AdbClient& adb,
                                                     const std::string& serial) {
  auto result = adb.run(adb_args::shell(serial, "getprop ro.serialno"));
  if (!result || result->status != 0) return std::nullopt;
  auto value = text::trim_ascii(result->stdout_text);
  // An empty property is treated as no answer, so two phones without a serial are not taken for
  // the same one.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

void publish_transport(const ViewerContext& ctx) {
  if (!ctx.transport_file) return;
  std::string kind = is_usb_transport(ctx.current_serial()) ? "usb" : "wifi";
  // Replaced whole, so a reader never sees half a word.
  (void)platform::write_file_atomically(*ctx.transport_file, kind);  // the app's device list only shows it
}

void mark_link_down_if_gone(ViewerContext& ctx) {
  std::string serial = ctx.current_serial();
  auto transports = list_transports(ctx.adb);
  if (std::find(transports.begin(), transports.end(), serial) != transports.end()) return;
  bool newly_down = ctx.link
                        .with([](LinkState& link) {
                          // The first time is kept: overwriting it on later checks would restart
                          // the closing countdown each time.
                          if (link.down_since) return false;
                          link.down_since = std::chrono::steady_clock::now();
                          return true;
                        })
                        .value_or(false);
  // Only the call that made the change reports it, and it does so after the link state has been
  // released.
  if (newly_down) {
    ctx.event("link", "down", Detail{{"transport", serial}});
  }
}

std::string link_status_json(const ViewerContext& ctx) {
  // Works on a copy, so the lock is not held while the JSON is built.
  LinkState link = ctx.link.with([](LinkState& l) { return l; }).value_or(LinkState{});
  bool down = link.down_since.has_value();
  const auto idle_ms = static_cast<uint64_t>(ctx.timings.idle_close.count());
  uint64_t closing_in = 0;
  if (link.attempting) {  // up or down: the minute starts again when the attempt ends
    closing_in = idle_ms;
  } else if (down && !link.ask_address) {  // while the page asks, the window waits for the user
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - *link.down_since)
                     .count();
    // With idle_ms at 60000, a link down for 15000 ms gives 45000, and one down for 61000 ms gives
    // 0. The comparison comes first because the unsigned subtraction would otherwise wrap round to
    // a huge number.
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
                               {"error", link.error.value_or("")},
                               {"ask_address", link.ask_address}}) +
         "}";
}

}  // namespace orvane::engine
