// The QR pairing state as the app builds it at start-up: the real key check,
// key reader, serial rule, mDNS browser and log file.
#pragma once

#include <memory>

#include "app/qr_pairing/session.h"

namespace orvane::qr_pairing {

// One mDNS instance per session on the system's mDNS daemon; each browse is a
// browser of its own, all shut down together.
MdnsStarter system_mdns_starter();

std::shared_ptr<QrPairingState> make_qr_pairing_state(QrPairingTimings timings = {},
                                                      std::filesystem::path log_path = default_log_path());

}  // namespace orvane::qr_pairing
