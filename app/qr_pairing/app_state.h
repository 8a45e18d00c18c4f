// The QR pairing state as the app builds it at start-up: the real key check,
// key reader, serial rule, mDNS browser and log file.
#pragma once

#include <memory>

#include "app/qr_pairing/session.h"

namespace orvane::qr_pairing {

// One mDNS instance per session on the system's mDNS daemon; each browse is a
// browser of its own, all shut down together.
MdnsStarter system_mdns_starter();

// Pairs by the six-digit code over the phone's pairing service ("ip:port"),
// speaking the pairing protocol ourselves with the code as the password: the
// way for an adb that has no `pair`.
Status pair_with_code(const std::string& host_port, const std::string& code);

std::shared_ptr<QrPairingState> make_qr_pairing_state(QrPairingTimings timings = {},
                                                      std::filesystem::path log_path = default_log_path());

}  // namespace orvane::qr_pairing
