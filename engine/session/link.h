// The phone's adb link as the session sees it: transports, the link state the
// page reads, and the transport kind published for the desktop app.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/context.h"

namespace orvane::engine {

// Wi-Fi serials are "host:port" or mDNS service names ending in "._tcp".
bool is_usb_transport(std::string_view serial);
// Serials that `adb devices` lists in the "device" state (empty when adb fails).
std::vector<std::string> list_transports(const adb::AdbClient& adb);
// The phone's ro.serialno over that transport, when it answers with one.
std::optional<std::string> transport_hardware_serial(const adb::AdbClient& adb,
                                                     const std::string& serial);
// Writes "wifi" or "usb" to the transport file, when the session has one.
void publish_transport(const ViewerContext& ctx);
// Marks the link down (once) when the current serial has left `adb devices`.
void mark_link_down_if_gone(ViewerContext& ctx);

// {"state":..,"kind":..,"attempting":..,"closing_in_ms":..,"wifi_paired":..,"usb_offer":..,"error":..,
//  "ask_address":..}
std::string link_status_json(const ViewerContext& ctx);

}  // namespace orvane::engine
