// HTTP(S) GET through WinHTTP: the system's proxy settings, TLS and
// certificate checks; redirects are followed, but never from https to http.
#include "platform/windows/win_util.h"  // windows.h, which winhttp.h needs first

#include <winhttp.h>

#include <cwchar>
#include <iterator>
#include <memory>

#include "platform/http.h"

namespace orvane::platform {

namespace {

// Lets unique_ptr close WinHTTP handles on every return path. In http_get they are declared as
// session, connection, request, so they close in the reverse order, children first.
struct CloseInternet {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, CloseInternet>;

// Common network failures get plain words, other codes the system's text, and a code without any
// text its number.
std::string winhttp_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server's name could not be resolved (is this PC online?)";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server (is this PC online?)";
    case ERROR_WINHTTP_TIMEOUT: return "the server did not answer in time";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or cut";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate could not be trusted";
    default: break;
  }
  // WinHTTP's own codes have their texts in winhttp.dll.
  wchar_t* text = nullptr;
  // The module's messages are searched first, then the system's. Inserts are ignored because no
  // arguments are passed for them. With ALLOCATE_BUFFER the call stores a pointer it allocated,
  // hence the cast and the LocalFree below.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    out = win::utf8(std::wstring_view(text, n));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
  }
  if (text) LocalFree(text);
  return out.empty() ? "WinHTTP error " + std::to_string(code) : out;
}

Status last_failure(const std::string& what) { return fail(what + ": " + winhttp_error(GetLastError())); }

}  // namespace

// Blocks until the body is complete, handing each piece to on_data as it arrives. A late failure
// can follow pieces already delivered, so the caller may rely on them only once this returns
// success.
Status http_get(const std::string& url, const HttpSink& on_data) {
  const std::wstring wide_url = win::wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {};
  // WinHttpCrackUrl copies the parts into these buffers. The path cannot be longer than the whole
  // address, so this one always suffices; a host or query too long for its fixed buffer makes the
  // call fail.
  std::wstring path(wide_url.size() + 1, L'\0');
  parts.lpszHostName = host;
  parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = static_cast<DWORD>(path.size());
  wchar_t extra[2048] = {};
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = static_cast<DWORD>(std::size(extra));
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return fail("not an address WinHTTP can read: " + url);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!secure && parts.nScheme != INTERNET_SCHEME_HTTP) return fail("not an http or https address: " + url);
  // The query comes apart from the path and must be joined again: "/a/b" and "?x=1" give
  // "/a/b?x=1". The lengths now hold the real character counts.
  const std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  // This machine's own loopback never goes through a proxy, nor through the
  // proxy discovery the system's settings may ask for.
  const std::wstring host_name(host);
  // An IPv6 host may be written with or without its brackets, so both forms are compared.
  const bool loopback = host_name.starts_with(L"127.") || host_name == L"localhost" || host_name == L"[::1]" ||
                        host_name == L"::1";
  Internet session(WinHttpOpen(L"Orvane", loopback ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  // Windows before 8.1 has no automatic proxy: its configured one, then.
  if (!session) session.reset(WinHttpOpen(L"Orvane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last_failure("could not start WinHTTP");
  // Milliseconds for resolving, connecting, sending and receiving. They limit single steps, not
  // the whole transfer, so a long download that keeps moving is not cut off.
  WinHttpSetTimeouts(session.get(), 15000, 15000, 30000, 30000);
  // This only records the server and port; the network is first used when the request is sent. The
  // port is the scheme's default, 80 or 443, unless the address names one.
  Internet connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
  if (!connection) return last_failure("could not reach " + win::utf8(host));
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return last_failure("could not prepare the request");
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return last_failure("could not fetch " + url);
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return last_failure("the server's answer has no status");
  }
  // Checked before any data is read, so the body of an error page never reaches on_data. Other
  // success codes, such as 204, are refused too.
  if (status != 200) return fail("the server answered " + std::to_string(status));
  // The length as text: the number form of the query stops at 4 GiB.
  uint64_t total = 0;
  wchar_t length_text[32] = {};
  // The size goes in as bytes, 64 for these 32 wide characters, not as a character count.
  size = sizeof length_text;
  const bool has_length = WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                              length_text, &size, WINHTTP_NO_HEADER_INDEX);
  // An answer without a length, as with chunked transfer, leaves total at 0, which is what on_data
  // then sees.
  if (has_length) total = std::wcstoull(length_text, nullptr, 10);

  uint64_t received = 0;
  // One buffer serves all reads, so the view given to on_data is valid only during that call.
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return fail("the connection failed after " + std::to_string(received) + " bytes: " + winhttp_error(GetLastError()));
    }
    // A successful read of zero bytes marks the end of the body.
    if (read == 0) break;
    received += read;
    // The receiver ends the transfer by returning false, which is reported as a failure and not as
    // a short success.
    if (!on_data(std::string_view(buffer.data(), read), total)) return fail("stopped");
  }
  // A body can end early without a read error, so the count is compared with the announced length:
  // 700 of 1000 bytes is a failure. Without a length there is nothing to compare.
  if (has_length && received < total) {
    return fail("the connection was cut after " + std::to_string(received) + " of " + std::to_string(total) + " bytes");
  }
  return {};
}

}  // namespace orvane::platform
