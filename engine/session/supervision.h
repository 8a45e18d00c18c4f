// Link supervision: keeping one session alive across a dropped Wi-Fi link or a
// switch to a USB cable, the cable offer, and the close of a session whose
// phone has stayed away.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/session/context.h"

namespace orvane::engine {

// How a transport list answers for one phone.
struct TransportPick {
  enum class Kind { Found, Candidates, None };
  Kind kind = Kind::None;
  std::string serial;                   // Found
  std::vector<std::string> candidates;  // Candidates: the transports of the wanted kind, in order
};
// The first transport of the wanted kind equal to or containing the hardware
// serial; else the transports of that kind; else none.
TransportPick match_transport(const std::vector<std::string>& serials, std::string_view hardware_serial,
                              bool want_usb);

// A failed reconnect or switch: a reason word and the text the page shows.
struct LinkFailure {
  std::string code;
  std::string message;
};
// The serial now in use, or why not.
using LinkOutcome = std::variant<std::string, LinkFailure>;

inline constexpr std::string_view kUnpairedMessage = "This phone isn't paired for Wi-Fi. Pair it in Orvane first.";
inline constexpr std::string_view kStoppedMessage = "The session was closed.";
inline constexpr std::string_view kUsbNotFoundMessage =
    "Couldn't find the phone over USB. Check that the cable is plugged in and USB debugging is still on.";
inline constexpr std::string_view kWifiNotFoundMessage =
    "Couldn't connect over Wi-Fi. Check that the phone is on the same network with Wireless debugging on.";
inline constexpr std::string_view kBadAddressMessage =
    "That address doesn't look right. Type the IP address and port that Wireless debugging shows on the phone, "
    "as address:port.";
inline constexpr std::string_view kCableGoneMessage =
    "The cable is not connected any more. Nothing changed - this window is still on Wi-Fi.";

// The target `adb mdns services` gives for this phone's TLS-connect service:
// the last word with ":" of the first line naming the phone and "_adb-tls-connect".
std::optional<std::string> mdns_connect_target(std::string_view services, std::string_view hardware_serial);

// "host:port" from what the user typed: an IPv4 address or a host name
// (letters, digits, "-" and "."), and a port 1-65535; nullopt otherwise.
std::optional<std::string> typed_wifi_target(std::string_view host, std::string_view port);

// The text the page shows when a Wi-Fi reconnect found the phone neither at
// `address` nor through mDNS.
std::string new_address_message(std::string_view address);

// Finds the phone again (over USB by waiting, over Wi-Fi with `adb connect`),
// then restarts the control agent and the phone-log reader on it. Over Wi-Fi
// an address the user typed (already checked) is tried first, then and later.
LinkOutcome attempt_reconnect(const ContextPtr& ctx, bool via_usb,
                              const std::optional<std::string>& typed_address = std::nullopt);
// While the link is down and no reconnect runs: when adb lists the phone
// again, the session resumes on it as a reconnect would. True when it did.
bool resume_if_back(const ContextPtr& ctx);
// Moves a Wi-Fi session onto a plugged-in cable of the same phone.
LinkOutcome switch_to_usb(const ContextPtr& ctx);
// The control agent and the phone-log reader started again on the current serial.
void resume_after_reconnect(const ContextPtr& ctx, const std::string& previous_serial);
// The user dismissed the cable offer: no further offers this session.
void decline_usb_offer(ViewerContext& ctx);

// The diagnostics loop's share of supervision: the cable offer (every fifth
// pass), the phone's return (resume_if_back) and the idle close (every pass;
// true when it closed the session; never while the page asks for an address).
void watch_usb_offer(ViewerContext& ctx);
bool close_if_idle(ViewerContext& ctx);

// Bodies of the page's POST reconnect? and usb? answers.
std::string reconnect_json(const LinkOutcome& outcome);
std::string usb_switch_json(const LinkOutcome& outcome);

}  // namespace orvane::engine
