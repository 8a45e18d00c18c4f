/*
 * Sends numbered control records to the phone's agent and reads back the status records it
 * returns. The send functions here end in send_control_record, where one lock covers the counter,
 * the socket and the reconnect, so records from different threads never interleave. Status records
 * are read on a separate thread, which keeps panel_off up to date and stores the phone's clips in
 * phone_clip. The heartbeat loop polls panel_off and sends its pings through the same path as
 * other records.
 */
#include "engine/session/control.h"

#include <chrono>
#include <memory>

#include "core/protocol/protocol.h"
#include "engine/session/agent.h"

namespace orvane::engine {

Status send_control_record(ViewerContext& ctx, uint8_t kind, uint8_t action, int32_t arg1,
                           int32_t arg2, int32_t arg3, std::span<const uint8_t> payload) {
  bool reconnected = false;
  auto result = ctx.control.with([&](std::optional<ActiveControl>& slot) -> Status {
    if (!slot) return fail("el canal de control no esta activo");
    // Checked before the write because a new socket is no help once the agent process has ended.
    if (platform::has_exited(slot->agent.child)) return fail("el canal de control Android termino");
    // The counter advances even if the send then fails. The resend below reuses the encoded bytes,
    // so both attempts carry the same number.
    protocol::ControlRecord record{kind, action, arg1, arg2, arg3, slot->counter++};
    auto bytes = protocol::encode_control_record(record, payload);
    auto sent = platform::write_all(slot->agent.stream, bytes.data(), bytes.size());
    if (!sent) {
      // The failed write may have left part of a record on the old connection. That connection is
      // ended and the whole record goes out from its first byte on a new one, so the agent never
      // has to join two halves.
      platform::shutdown_both(slot->agent.stream);
      auto fresh = connect_control_socket(slot->port, 1);
      if (!fresh) {
        return fail("fallo al enviar control Android (" + sent.error() + ") y al reconectar el socket (" +
                    fresh.error() + ")");
      }
      // The new socket stays in the slot even when the resend fails, so the next call starts on
      // it.
      slot->agent.stream = std::move(fresh.value());
      if (auto again = platform::write_all(slot->agent.stream, bytes.data(), bytes.size()); !again) {
        return fail("fallo al reenviar control Android tras reconectar: " + again.error());
      }
      reconnected = true;
    }
    // Lock order: control slot, then host metrics.
    ctx.host_metrics.with([](HostMetrics& m) { saturating_add(m.control_messages, 1); });
    return {};
  });
  // There are two layers here: the outer result belongs to the lock wrapper and is empty when the
  // lambda gave no Status, while the inner one is the outcome of the send.
  if (!result) return fail("estado de control bloqueado");
  if (reconnected) ctx.event("control", "socket_reconnected");
  return *result;
}

Status send_control(ViewerContext& ctx, uint8_t kind, uint8_t action, int32_t arg1, int32_t arg2,
                    int32_t arg3) {
  return send_control_record(ctx, kind, action, arg1, arg2, arg3);
}

Status send_control_text(ViewerContext& ctx, std::string_view text) {
  if (text.empty() || text.size() > protocol::MAX_TEXT_BYTES) return {};
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The length travels in arg1 and counts bytes, not characters: "año" in UTF-8 is sent as 4. The
  // check above keeps it well inside int32_t.
  return send_control_record(ctx, protocol::KIND_TEXT, 0, static_cast<int32_t>(text.size()), 0, 0, bytes);
}

Status send_control_clipboard(ViewerContext& ctx, std::string_view text, bool paste) {
  // Unlike send_control_text, a length out of range is an error here, so the caller learns that
  // nothing was sent.
  if (text.empty() || text.size() > protocol::MAX_CLIPBOARD_BYTES) return fail("texto de portapapeles fuera de rango");
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return send_control_record(ctx, protocol::KIND_CLIPBOARD, paste ? protocol::CLIPBOARD_PASTE : 0,
                             static_cast<int32_t>(text.size()), 0, 0, bytes);
}

Status watch_phone_clipboard(ViewerContext& ctx) {
  if (!ctx.clipboard_sync) return {};
  // Set before the record goes out, and left set if the send fails.
  ctx.clipboard_watched.store(true);
  return send_control(ctx, protocol::KIND_CLIPBOARD, protocol::CLIPBOARD_WATCH);
}

namespace {

// The text after a clipboard status record, kept for the page; false when the
// stream ended or broke its framing. The text itself is never logged.
bool read_phone_clip(ViewerContext& ctx, platform::Socket& stream) {
  std::array<uint8_t, protocol::STATUS_LENGTH_SIZE> length_bytes{};
  if (!platform::read_exact(stream, length_bytes.data(), length_bytes.size())) return false;
  auto length = protocol::decode_status_length(length_bytes);
  if (!length) return false;
  // The length has passed decoding by now, so a refused length never sizes this buffer.
  std::string text(*length, '\0');
  if (*length > 0 && !platform::read_exact(stream, text.data(), text.size())) return false;
  // Tested only after the text has been read: the bytes must leave the stream even when the clip
  // is dropped, or the next status record would start in the middle of them.
  if (text.empty() || !ctx.clipboard_sync) return true;
  (void)ctx.phone_clip.with([&](PhoneClip& clip) {
    // The number goes up with each stored clip, so the same text copied twice still shows as a
    // change.
    clip.sequence += 1;
    clip.text = std::move(text);
  });
  return true;
}

}  // namespace

void read_status_records(ViewerContext& ctx, platform::Socket& stream) {
  (void)platform::set_read_timeout(stream, 0);
  for (;;) {
    std::array<uint8_t, protocol::STATUS_RECORD_SIZE> bytes{};
    if (!platform::read_exact(stream, bytes.data(), bytes.size())) break;
    auto record = protocol::decode_status_record(bytes);
    // Records have a fixed size and no marker to search for, so after one that does not decode
    // there is no way to find the start of the next.
    if (!record) {
      ctx.message("control", "status_desync", "unexpected record");
      break;
    }
    if (record->kind == protocol::STATUS_KIND_CLIPBOARD) {
      if (!read_phone_clip(ctx, stream)) {
        ctx.message("control", "status_desync", "unexpected clipboard record");
        break;
      }
    } else if (record->kind == protocol::STATUS_KIND_PANEL && record->value == protocol::STATUS_PANEL_REFUSED) {
      ctx.panel_refusals.fetch_add(1);
      ctx.message("control", "panel_refused", "this phone cannot turn its panel off while mirroring");
    } else if (record->kind == protocol::STATUS_KIND_PANEL) {
      // Any panel value other than refused or off counts as on.
      bool off = record->value == protocol::STATUS_PANEL_OFF;
      ctx.panel_off.store(off);
      ctx.message("control", "panel_state", off ? "off" : "on");
    }
  }
  // However the loop ended, the panel state is no longer known. Clearing the flag also stops the
  // heartbeat's pings.
  ctx.panel_off.store(false);
  stream.close();
}

void start_status_reader(const ContextPtr& ctx, platform::Socket stream) {
  // Shared ownership keeps the lambda copyable while the socket itself can only have one owner.
  auto s = std::make_shared<platform::Socket>(std::move(stream));
  // A session that takes no more threads drops the handle, and the channel
  // works without status records.
  (void)ctx->threads.spawn([ctx, s] { read_status_records(*ctx, *s); });
}

void run_panel_heartbeat(const ContextPtr& ctx) {
  while (!ctx->wait_for_stop(std::chrono::seconds(1))) {
    // A failed ping is a closed channel, which its status reader reports.
    if (ctx->panel_off.load()) (void)send_control(*ctx, protocol::KIND_PING, 0);
  }
}

}  // namespace orvane::engine
