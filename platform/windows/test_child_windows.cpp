// The process tests' child program on Windows. Its arguments are steps, done
// in order (the same language as the Linux child where a step exists here):
//   out TEXT / err TEXT        write TEXT (UTF-8) to stdout / stderr
//   outhex HEX / errhex HEX    write raw bytes given in hex
//   fill-out N / fill-err N    write N bytes of 'x'
//   args                       write every argument after this one, each
//                              followed by a newline, then stop
//   env NAME                   write the variable's value (or "<unset>")
//   cwd                        write the working folder (UTF-8)
//   cat                        copy stdin to stdout until it ends
//   sleep-ms N                 sleep N milliseconds
//   hang                       sleep until killed
//   linger-ms N                leave a process behind that keeps our stdout and
//                              stderr open for N milliseconds
//   exit N                     end with exit code N
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

void write_to(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put, nullptr)) ExitProcess(3);
    done += put;
  }
}

// The bytes of a hex argument; a bad one ends the child with code 2.
std::string hex_bytes(const std::wstring& hex) {
  auto digit = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    ExitProcess(2);
  };
  if (hex.size() % 2 != 0) ExitProcess(2);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

// Starts a copy of this program that sleeps `ms` with our standard output and
// error as its own, and does not wait for it.
void leave_lingering_copy(const std::wstring& ms) {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) ExitProcess(3);
  HANDLE handles[2] = {GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE h : handles) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = handles[0];
  startup.hStdError = handles[1];
  std::wstring line = L"orvane_test_child sleep-ms " + ms;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    ExitProcess(3);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring step = argv[i];
    auto next = [&]() -> std::wstring {
      if (i + 1 >= argc) ExitProcess(2);
      return argv[++i];
    };
    if (step == L"out") {
      write_to(STD_OUTPUT_HANDLE, utf8(next()));
    } else if (step == L"err") {
      write_to(STD_ERROR_HANDLE, utf8(next()));
    } else if (step == L"outhex") {
      write_to(STD_OUTPUT_HANDLE, hex_bytes(next()));
    } else if (step == L"errhex") {
      write_to(STD_ERROR_HANDLE, hex_bytes(next()));
    } else if (step == L"fill-out") {
      write_to(STD_OUTPUT_HANDLE, std::string(std::stoul(next()), 'x'));
    } else if (step == L"fill-err") {
      write_to(STD_ERROR_HANDLE, std::string(std::stoul(next()), 'x'));
    } else if (step == L"args") {
      for (++i; i < argc; ++i) write_to(STD_OUTPUT_HANDLE, utf8(argv[i]) + "\n");
    } else if (step == L"env") {
      std::wstring name = next();
      wchar_t buffer[32768];
      DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
      write_to(STD_OUTPUT_HANDLE, n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "<unset>"
                                                                                     : utf8(std::wstring(buffer, n)));
    } else if (step == L"cwd") {
      wchar_t buffer[32768];
      DWORD n = GetCurrentDirectoryW(32768, buffer);
      write_to(STD_OUTPUT_HANDLE, utf8(std::wstring(buffer, n)));
    } else if (step == L"cat") {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        write_to(STD_OUTPUT_HANDLE, std::string(buffer, got));
      }
    } else if (step == L"sleep-ms") {
      Sleep(static_cast<DWORD>(std::stoul(next())));
    } else if (step == L"hang") {
      while (true) Sleep(INFINITE);
    } else if (step == L"linger-ms") {
      leave_lingering_copy(next());
    } else if (step == L"exit") {
      return std::stoi(next());
    } else {
      write_to(STD_ERROR_HANDLE, "unknown step " + utf8(step) + "\n");
      return 2;
    }
  }
  return 0;
}
