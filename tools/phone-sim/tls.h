// The phone's side of the TLS connect service of wireless debugging: after
// the host's CNXN the phone asks for TLS (STLS), both sides answer STLS, and
// a TLS 1.3 handshake follows in which the host shows a certificate of its
// adb key. The phone accepts only keys it trusts (paired before); everything
// after the handshake, the phone's CNXN first, travels inside TLS.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace orvane::phone_sim {

// The keys the phone trusts: one adb public key text per line (base64 of
// Android's RSA key record, then an optional " user@host").
bool key_trusted(std::string_view keys_text, std::string_view modulus_be, unsigned long exponent);

class TlsService {
 public:
  // Makes the phone's own key and certificate; `keys_file` is read at every
  // handshake, so keys paired meanwhile count.
  static Result<std::shared_ptr<TlsService>> create(std::filesystem::path keys_file);
  ~TlsService();

  // Runs the handshake on the host's connection `fd` (taken over). On success,
  // one end of a local socket pair whose other end is relayed through TLS to
  // the host; the relay ends when either side closes.
  Result<int> accept(int fd);

 private:
  struct Impl;
  explicit TlsService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::phone_sim
