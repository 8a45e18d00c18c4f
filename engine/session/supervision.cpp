/*
 * Keeps a session on the same phone while its adb transport changes. attempt_reconnect and
 * switch_to_usb move the session on request, while resume_if_back, watch_usb_offer and
 * close_if_idle are periodic checks. A path that finds the phone writes the new serial first, then
 * has resume_after_reconnect replace the control agent and the log reader, and then publishes the
 * transport. The shared state is the serial, the LinkState and the cable offer, each changed under
 * its own guard, with the slow adb calls made outside those guards.
 */
#include "engine/session/supervision.h"

#include <algorithm>
#include <chrono>

#include "core/text/text.h"
#include "engine/session/pipeline_watch.h"
#include "engine/session/agent.h"
#include "engine/session/link.h"

namespace orvane::engine {
namespace {

using Clock = std::chrono::steady_clock;

LinkFailure failure(std::string_view code, std::string_view message) {
  return LinkFailure{std::string(code), std::string(message)};
}

// This phone among the transports of one kind: a serial that names it, or else
// the first transport of that kind whose ro.serialno is the phone's. The
// second look also recognises a cable whose adb serial is not the phone's own.
std::optional<std::string> find_phone_transport(const ViewerContext& ctx, bool want_usb) {
  // Candidates are asked for their ro.serialno only when no name matched. One that gives no answer
  // compares unequal and is skipped.
  auto pick = match_transport(list_transports(ctx.adb), ctx.hardware_serial, want_usb);
  if (pick.kind == TransportPick::Kind::Found) return pick.serial;
  for (const auto& candidate : pick.candidates) {
    if (transport_hardware_serial(ctx.adb, candidate) == ctx.hardware_serial) return candidate;
  }
  return std::nullopt;
}

// Callers read the old serial before this overwrites it, because the old port forward has to be
// removed under the old name.
void set_serial(ViewerContext& ctx, const std::string& serial) {
  ctx.serial.with([&](std::string& s) { s = serial; });
}

// Ends a running video or audio agent; its relay then empties the slot and the
// page reopens the stream.
void end_media(Guarded<std::optional<ActiveMedia>>& slot) {
  slot.with([](std::optional<ActiveMedia>& media) {
    if (media) end_agent(media->agent);
  });
}

// No cable offer any more this session (used or dismissed).
void end_usb_offer(ViewerContext& ctx) {
  // Both flags are needed: clearing available withdraws the present offer, and declined keeps
  // watch_usb_offer from raising it again.
  ctx.usb_offer.with([](UsbOffer& offer) {
    offer.available = false;
    offer.declined = true;
  });
}

// The alternative held by the variant decides the shape of the answer. The USB switch leaves out
// kind, since its transport can only be a cable.
std::string json_outcome(const LinkOutcome& outcome, bool with_kind) {
  Detail json;
  if (const auto* f = std::get_if<LinkFailure>(&outcome)) {
    json = Detail{{"ok", false}, {"reason", f->code}, {"message", f->message}};
  } else {
    const auto& serial = std::get<std::string>(outcome);
    json = Detail{{"ok", true}, {"transport", serial}};
    if (with_kind) json["kind"] = is_usb_transport(serial) ? "usb" : "wifi";
  }
  return "{" + detail_members(json) + "}";
}

}  // namespace

// A name match ends the search at once. Looking for ABC among XYZ and ABC, both of the wanted
// kind, gathers XYZ, then drops it and returns ABC as Found; looking for DEF returns both as
// Candidates.
TransportPick match_transport(const std::vector<std::string>& serials, std::string_view hardware_serial,
                              bool want_usb) {
  TransportPick pick;
  for (const auto& serial : serials) {
    if (is_usb_transport(serial) != want_usb) continue;
    // A search for an empty text succeeds at position 0, so without the first test an unknown
    // hardware serial would accept the first transport of the wanted kind.
    if (!hardware_serial.empty() && serial.find(hardware_serial) != std::string::npos) {
      pick.kind = TransportPick::Kind::Found;
      pick.serial = serial;
      pick.candidates.clear();
      return pick;
    }
    pick.candidates.push_back(serial);
  }
  pick.kind = pick.candidates.empty() ? TransportPick::Kind::None : TransportPick::Kind::Candidates;
  return pick;
}

std::optional<std::string> mdns_connect_target(std::string_view services, std::string_view hardware_serial) {
  while (!services.empty()) {
    auto end = services.find('\n');
    std::string_view line = services.substr(0, end);
    services = end == std::string_view::npos ? std::string_view() : services.substr(end + 1);
    if (hardware_serial.empty() || line.find(hardware_serial) == std::string_view::npos ||
        line.find("_adb-tls-connect") == std::string_view::npos) {
      continue;
    }
    std::optional<std::string> target;
    constexpr std::string_view blanks = " \t\r\n\f\v";
    for (auto i = line.find_first_not_of(blanks); i != std::string_view::npos;) {
      auto stop = line.find_first_of(blanks, i);
      auto word = line.substr(i, stop == std::string_view::npos ? stop : stop - i);
      if (word.find(':') != std::string_view::npos) target = std::string(word);
      i = stop == std::string_view::npos ? stop : line.find_first_not_of(blanks, stop);
    }
    return target;
  }
  return std::nullopt;
}

std::optional<std::string> typed_wifi_target(std::string_view host, std::string_view port) {
  auto number = text::parse_plain<uint32_t>(port);
  if (!number || *number == 0 || *number > 65535 || port.front() == '+') return std::nullopt;
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return std::nullopt;
  bool fine = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!fine || host.find("..") != std::string_view::npos) return std::nullopt;
  // All digits and dots: it has to be a whole IPv4 address.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    // Counts the dots passed, not the pieces: four pieces leave the loop with 3, while 10.0 leaves
    // it with 1 and is refused. The length limit also turns down padded pieces such as 0010.
    int parts = 0;
    for (std::string_view rest = host;; ++parts) {
      auto dot = rest.find('.');
      auto piece = rest.substr(0, dot);
      auto value = text::parse_plain<uint32_t>(piece);
      if (!value || *value > 255 || piece.size() > 3) return std::nullopt;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (parts != 3) return std::nullopt;
  }
  return std::string(host) + ":" + std::to_string(*number);
}

std::string new_address_message(std::string_view address) {
  return "The phone is not at " + std::string(address) +
         " any more, and it does not announce a new address on this network. If Wireless debugging on the "
         "phone shows a new IP address and port, type them below.";
}

LinkOutcome attempt_reconnect(const ContextPtr& ctx_ptr, bool via_usb, const std::optional<std::string>& typed_address) {
  ViewerContext& ctx = *ctx_ptr;
  if (!via_usb && typed_address) ctx.typed_wifi_address.with([&](std::optional<std::string>& a) { a = typed_address; });
  const auto typed = via_usb ? std::nullopt : ctx.typed_wifi_address.with([](std::optional<std::string>& a) { return a; })
                                                  .value_or(std::nullopt);
  // Past this line a Wi-Fi attempt has a typed or a paired address, which the deadline message
  // below relies on when it reads *ctx.wifi_address.
  if (!via_usb && !ctx.wifi_address && !typed) return failure("unpaired", kUnpairedMessage);
  const std::string previous = ctx.current_serial();
  // While attempting is set, resume_if_back and close_if_idle leave the link alone. The question
  // and error of an earlier attempt are cleared with it.
  ctx.link.with([](LinkState& l) {
    l.attempting = true;
    l.ask_address = false;
    l.error.reset();
  });
  ctx.event("link", "reconnect_starting", Detail{{"via", via_usb ? "usb" : "wifi"}});

  // The common way out of a failed attempt. Restarting down_since gives the user the full
  // idle_close wait after each failure, and ask_address holds that close off while the page waits
  // for an address.
  auto failed = [&](std::string_view code, std::string_view message, bool ask_address = false) -> LinkOutcome {
    ctx.link.with([&](LinkState& l) {
      l.attempting = false;
      l.ask_address = ask_address;
      l.error = std::string(message);
      l.down_since = Clock::now();  // the idle minute starts again
    });
    ctx.message("link", "reconnect_failed", message);
    return failure(code, message);
  };
  const auto stopped = [&] { return failed("stopped", kStoppedMessage); };

  // link_clock can replace both the clock and the wait. pause returns true when the session is
  // stopping, false when the time has simply passed.
  const auto now = [&] { return ctx.link_clock.now ? ctx.link_clock.now() : Clock::now(); };
  const auto pause = [&](std::chrono::milliseconds limit) {
    return ctx.link_clock.pause ? ctx.link_clock.pause(limit) : ctx.wait_for_stop(limit);
  };
  const auto deadline = now() + ctx.timings.reconnect_deadline;
  std::optional<std::string> last_target;
  Clock::time_point last_try{};
  bool mdns_knew_phone = false;
  if (ctx.stopping.load()) return stopped();
  for (;;) {
    // The look comes before the deadline test, so a phone that a long connect has just brought
    // back still counts even when time has run out.
    if (auto found = find_phone_transport(ctx, via_usb)) {
      set_serial(ctx, *found);
      ctx.link.with([](LinkState& l) { l = LinkState{}; });
      ctx.event("link", "reconnected", Detail{{"transport", *found}});
      resume_after_reconnect(ctx_ptr, previous);
      publish_transport(ctx);
      return *found;
    }
    // Checked on every path, so a slow `adb connect` cannot keep the attempt
    // going past its deadline by more than the one connect that was running.
    if (now() >= deadline) {
      if (via_usb) return failed("not_found", kUsbNotFoundMessage);
      // Back on a new port that nobody announces: only the user can tell it.
      if (!mdns_knew_phone) return failed("not_found", new_address_message(typed ? *typed : *ctx.wifi_address), true);
      return failed("not_found", kWifiNotFoundMessage);
    }
    if (!via_usb) {
      // The order of preference is an address typed for this attempt, one announced over mDNS, one
      // typed earlier, and last the paired address.
      std::string target = typed.value_or(ctx.wifi_address.value_or(""));
      if (auto services = ctx.adb.run(adb_args::mdns_services()); services && services->status == 0) {
        if (auto from_mdns = mdns_connect_target(services->stdout_text, ctx.hardware_serial)) {
          mdns_knew_phone = true;
          if (!typed_address) target = *from_mdns;  // an address typed just now is tried as typed
        }
      }
      // The spacing applies to a repeated target. Were connect_spacing 5 s, the same address would
      // wait 5 s after its last connect ended, while a different one from mDNS is tried at once.
      bool tried_lately = last_target == target && now() - last_try < ctx.timings.connect_spacing;
      if (!tried_lately) {
        (void)ctx.adb.run(adb_args::connect(target));  // its answer is not examined: the next look tells
        // Spaced from the connect's end: a connect slower than the spacing
        // is not followed at once by the next.
        last_target = target;
        last_try = now();
        if (ctx.stopping.load()) return stopped();
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
    // Waits for the poll time or what is left, whichever is shorter: 300 ms left with a 1000 ms
    // poll waits 300. The 1 ms floor covers a deadline that passed since the test above, and
    // reconnect_poll must not be below it, as std::clamp needs ordered bounds.
    if (pause(std::clamp(left, std::chrono::milliseconds(1), ctx.timings.reconnect_poll))) return stopped();
  }
}

void resume_after_reconnect(const ContextPtr& ctx_ptr, const std::string& previous_serial) {
  ViewerContext& ctx = *ctx_ptr;
  // Emptying the slot under the guard gives this thread sole hold of the old agent, which is then
  // ended with the guard released.
  auto old = ctx.control.with([](std::optional<ActiveControl>& slot) { return std::exchange(slot, std::nullopt); });
  if (old && *old) {
    end_agent((*old)->agent);
    remove_forward_for(ctx, "control", previous_serial, (*old)->agent.forward);
  }
  kill_remote_agents(ctx, "control", kControlAgentClass);
  // There is one retry, and only if the session was not stopped during the wait. Two failures are
  // logged but not returned, so callers still report the transport as found.
  if (auto first = start_control_agent(ctx_ptr); !first && !ctx.wait_for_stop(ctx.timings.control_retry)) {
    if (auto second = start_control_agent(ctx_ptr); !second) {
      ctx.message("control", "restart_error", first.error() + " | retry: " + second.error());
    }
  }
  stop_android_diagnostics(ctx);
  start_android_diagnostics(ctx_ptr);
}

LinkOutcome switch_to_usb(const ContextPtr& ctx_ptr) {
  ViewerContext& ctx = *ctx_ptr;
  auto usb = find_phone_transport(ctx, true);
  if (!usb) return failure("not_found", kCableGoneMessage);
  const std::string previous = ctx.current_serial();
  set_serial(ctx, *usb);
  ctx.event("link", "switched_to_usb", Detail{{"from", previous}});
  resume_after_reconnect(ctx_ptr, previous);
  publish_transport(ctx);
  // The media agents were started over the old transport, so they are ended once the new serial is
  // in place for the reopened streams.
  end_media(ctx.video);
  end_media(ctx.audio);
  end_usb_offer(ctx);
  return *usb;
}

void decline_usb_offer(ViewerContext& ctx) {
  end_usb_offer(ctx);
  ctx.event("link", "usb_offer_declined");
}

void watch_usb_offer(ViewerContext& ctx) {
  if (is_usb_transport(ctx.current_serial()) || ctx.link_is_down()) return;
  auto declined = ctx.usb_offer.with([](UsbOffer& offer) { return offer.declined; });
  if (!declined || *declined) return;
  bool present = find_phone_transport(ctx, true).has_value();
  auto changed = ctx.usb_offer.with([&](UsbOffer& offer) {
    // declined is tested again because the user may have dismissed the offer during the adb look.
    // An unchanged state returns false, so an event is logged only when the cable appears or goes.
    if (offer.declined || offer.available == present) return false;
    offer.available = present;
    return true;
  });
  if (changed.value_or(false)) ctx.event("link", present ? "usb_offer_available" : "usb_offer_gone");
}

bool resume_if_back(const ContextPtr& ctx_ptr) {
  ViewerContext& ctx = *ctx_ptr;
  // Tested twice: here to spare the adb listing, and again under the guard further down, before
  // the link is marked up.
  auto idle_down = [](const LinkState& l) { return l.down_since && !l.attempting; };
  if (!ctx.link.with([&](LinkState& l) { return idle_down(l); }).value_or(false)) return false;
  const std::string previous = ctx.current_serial();
  const auto listed = list_transports(ctx.adb);
  std::optional<std::string> back;
  if (std::find(listed.begin(), listed.end(), previous) != listed.end()) {
    back = previous;
  } else {
    // The same phone under another name: its own link kind first, then the other.
    for (bool want_usb : {is_usb_transport(previous), !is_usb_transport(previous)}) {
      auto pick = match_transport(listed, ctx.hardware_serial, want_usb);
      if (pick.kind == TransportPick::Kind::Found) {
        back = pick.serial;
        break;
      }
    }
  }
  if (!back) return false;
  set_serial(ctx, *back);
  // Up again in one step with the check: a reconnect the page started
  // meanwhile finishes the work itself.
  bool resumed = ctx.link
                     .with([&](LinkState& l) {
                       if (!idle_down(l)) return false;
                       l = LinkState{};
                       return true;
                     })
                     .value_or(false);
  if (!resumed) return false;
  ctx.event("link", "resumed", Detail{{"transport", *back}});
  resume_after_reconnect(ctx_ptr, previous);
  publish_transport(ctx);
  return true;
}

// down_since is tested first, so it is read only when set. Were idle_close 60 s, a link down for
// 59 s would stay and one down for 60 s would close. The guard is released before the window is
// asked to close and the session is stopped.
bool close_if_idle(ViewerContext& ctx) {
  bool due = ctx.link
                 .with([&](LinkState& l) {
                   return l.down_since && !l.attempting && !l.ask_address &&
                          Clock::now() - *l.down_since >= ctx.timings.idle_close;
                 })
                 .value_or(false);
  if (!due) return false;
  ctx.event("link", "idle_close");
  if (ctx.window.request_close) ctx.window.request_close();
  stop_session(ctx);
  return true;
}

std::string reconnect_json(const LinkOutcome& outcome) { return json_outcome(outcome, true); }
std::string usb_switch_json(const LinkOutcome& outcome) { return json_outcome(outcome, false); }

}  // namespace orvane::engine
