// Fetching a file over HTTP(S): one GET, its body handed over in pieces. On
// Windows through WinHTTP (the system's proxy settings and certificate
// checks); elsewhere only plain http to an IPv4 address, which is what the
// tests' stand-in servers on loopback need (Linux users get adb from their
// distribution instead).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace orvane::platform {

// `on_data(piece, total)`: total is the announced length, 0 when unknown;
// answering false stops the transfer (the result is then an error).
using HttpSink = std::function<bool(std::string_view piece, uint64_t total)>;

// A GET of `url` (http:// or https://). Fails on anything but status 200, on a
// body shorter than its announced length, and when `on_data` stops it; the
// error text says which.
Status http_get(const std::string& url, const HttpSink& on_data);

}  // namespace orvane::platform
