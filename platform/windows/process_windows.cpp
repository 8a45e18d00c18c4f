// Child processes on Windows: CreateProcessW with a command line quoted by the
// rules the C runtime parses it with, only the chosen standard handles
// inherited, no console window, waits on the process handle.
#include "platform/process.h"

#include "core/base/try.h"
#include "platform/windows/win_util.h"

#define SECURITY_WIN32
#include <security.h>
#include <secext.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <thread>

#include "platform/paths.h"

namespace orvane::platform {

namespace {

using win::as_handle;
using win::as_intptr;
using win::wide;

constexpr intptr_t kNone = -1;

HANDLE raw(const PipeEnd& pipe) { return as_handle(pipe.handle()); }

Err last_error() { return fail(win::last_error_text()); }

// A pipe whose parent end stays in this process and whose child end can be
// inherited.
Status make_pipe(PipeEnd& read_end, PipeEnd& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // 64 KiB: a writer blocks no sooner than a Linux pipe would.
  if (!CreatePipe(&r, &w, &inherit, 65536)) return last_error();
  read_end = PipeEnd(as_intptr(r));
  write_end = PipeEnd(as_intptr(w));
  HANDLE parent_end = child_reads ? w : r;
  if (!SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0)) return last_error();
  return {};
}

// The file for a redirected stream, inheritable. "NUL" for the null device.
Result<PipeEnd> open_for_child(const std::string& path, bool write, bool append) {
  if (path.empty()) return fail("no file name given for a redirected stream");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  DWORD access = write ? (append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE) : GENERIC_READ;
  DWORD disposition = write ? (append ? OPEN_ALWAYS : CREATE_ALWAYS) : OPEN_EXISTING;
  HANDLE h = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(path + ": " + win::last_error_text());
  return PipeEnd(as_intptr(h));
}

// An inheritable copy of one of our own standard handles; none when we have none.
Result<PipeEnd> inherit_own(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return PipeEnd();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return PipeEnd();  // a handle that cannot be shared (a closed console): the child gets none
  }
  return PipeEnd(as_intptr(copy));
}

// Appends one argument so that CommandLineToArgvW and the C runtime give it
// back unchanged: quoted when it is empty or holds blanks or quotes, with the
// backslashes before a quote doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment with `extra` added, each name once (later entries win;
// names compare without case, as Windows does). A UTF-16 block for
// CREATE_UNICODE_ENVIRONMENT.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> wide_extra;
  for (const auto& [name, value] : extra) wide_extra.emplace_back(wide(name), wide(value));
  auto overridden = [&](std::wstring_view name, std::size_t from) {
    for (std::size_t i = from; i < wide_extra.size(); ++i) {
      if (same_name(wide_extra[i].first, name)) return true;
    }
    return false;
  };
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = env; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Names may start with '=' (the per-drive folders): the name ends at the next one.
      std::size_t eq = text.find(L'=', 1);
      if (!overridden(text.substr(0, eq), 0)) {
        block.append(text);
        block += L'\0';
      }
    }
    FreeEnvironmentStringsW(env);
  }
  for (std::size_t i = 0; i < wide_extra.size(); ++i) {
    if (overridden(wide_extra[i].first, i + 1)) continue;
    block += wide_extra[i].first + L"=" + wide_extra[i].second;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

bool has_extension(const std::filesystem::path& program, const wchar_t* ext) {
  auto e = program.extension().wstring();
  return same_name(e, ext);
}

// The program to start: a path as given, or a bare name looked up on PATH
// (with ".exe" added when it has no extension). The error text matches
// what a missing program reads as elsewhere.
Result<std::filesystem::path> resolve_program(const std::string& program) {
  std::filesystem::path given = win::path_of(program);
  if (program.find_first_of("/\\:") == std::string::npos) {
    if (auto found = find_on_path(program)) return *found;
    return fail(win::error_text(ERROR_FILE_NOT_FOUND));
  }
  if (!given.has_extension()) {
    std::error_code ec;
    auto with_exe = given;
    with_exe += ".exe";
    if (std::filesystem::is_regular_file(with_exe, ec)) return with_exe;
  }
  return given;
}

void close_process_handle(Child& child) {
  if (child.handle != kNone && child.handle != 0) CloseHandle(as_handle(child.handle));
  child.handle = kNone;
}

// Takes the exit code of an ended child and lets go of its handle.
void reap(Child& child) {
  DWORD code = 0;
  if (GetExitCodeProcess(as_handle(child.handle), &code)) {
    child.exit_code = static_cast<int>(code);
  } else {
    child.exit_code = -1;
  }
  close_process_handle(child);
}

// Exit code a killed child reports, so callers read a kill the same on every
// system (128 + SIGKILL).
constexpr UINT kKilledExitCode = 128 + 9;

}  // namespace

void PipeEnd::close() {
  if (handle_ != -1) {
    CloseHandle(as_handle(handle_));
    handle_ = -1;
  }
}

Result<std::size_t> read_some(PipeEnd& pipe, void* buffer, std::size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(raw(pipe), buffer, want, &got, nullptr)) return static_cast<std::size_t>(got);
  DWORD err = GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
  return fail(win::error_text(err));
}

Status write_all(PipeEnd& pipe, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!WriteFile(raw(pipe), p, chunk, &put, nullptr)) {
      DWORD err = GetLastError();
      // The reader went away: the same words as elsewhere.
      if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) return fail("Broken pipe");
      return fail(win::error_text(err));
    }
    p += put;
    left -= put;
  }
  return {};
}

namespace {

// Whether a read of the pipe would not block: bytes waiting or the writer gone.
bool readable_now(PipeEnd& pipe) {
  DWORD available = 0;
  if (!PeekNamedPipe(raw(pipe), nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
}

// Anonymous pipes cannot be waited on: look, then sleep a little longer each
// round, up to 10 ms.
template <typename Ready>
bool poll_until(Ready ready, Deadline deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (!ready()) {
    auto left = deadline.remaining();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool wait_readable(PipeEnd& pipe, std::chrono::nanoseconds limit) {
  return poll_until([&] { return readable_now(pipe); }, Deadline::after(limit));
}

bool read_pipes(const std::vector<PipeEnd*>& pipes, std::chrono::nanoseconds limit,
                const std::function<void(const PipeChunk&)>& sink) {
  auto deadline = Deadline::after(limit);
  std::string buffer(65536, '\0');
  while (true) {
    bool any_open = false;
    bool any_ready = false;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (pipes[i] == nullptr || !pipes[i]->is_open()) continue;
      any_open = true;
      PipeEnd& pipe = *pipes[i];
      if (!readable_now(pipe)) continue;
      any_ready = true;
      PipeChunk chunk;
      chunk.index = i;
      auto n = read_some(pipe, buffer.data(), buffer.size());
      if (!n) {
        chunk.ended = true;
        chunk.error = n.error();
      } else if (*n == 0) {
        chunk.ended = true;
      } else {
        chunk.data = std::string_view(buffer.data(), *n);
      }
      if (chunk.ended) pipe.close();
      sink(chunk);
    }
    if (!any_open) return true;
    if (any_ready) continue;
    bool woke = poll_until(
        [&] {
          for (auto* p : pipes) {
            if (p != nullptr && p->is_open() && readable_now(*p)) return true;
          }
          return false;
        },
        deadline);
    if (!woke) return false;
  }
}

Result<Child> spawn(const ProcessSpec& spec) {
  if (has_nul(spec.program)) return fail("the program name contains a NUL character");
  for (const auto& a : spec.args) {
    if (has_nul(a)) return fail("an argument contains a NUL character");
  }
  auto program = TRY(resolve_program(spec.program));
  // Batch files run through cmd.exe, which parses the line by rules of its own
  // that quoting cannot make safe: they are not started at all.
  if (has_extension(program, L".bat") || has_extension(program, L".cmd")) {
    return fail("batch files are not started: " + spec.program);
  }

  Child child;
  PipeEnd child_ends[3];
  switch (spec.stdin_mode) {
    case StreamMode::Pipe:
      TRY(make_pipe(child_ends[0], child.stdin_pipe, true));
      break;
    case StreamMode::Null:
    case StreamMode::File: {
      child_ends[0] = TRY(open_for_child(spec.stdin_mode == StreamMode::Null ? "NUL" : spec.stdin_file, false, false));
      break;
    }
    case StreamMode::Inherit:
      if (auto own = inherit_own(STD_INPUT_HANDLE); own) child_ends[0] = std::move(*own);
      break;
  }
  auto prepare_output = [&](int index, StreamMode mode, const std::string& file, PipeEnd& parent_end,
                            DWORD own_id) -> Status {
    auto& end = child_ends[index];
    switch (mode) {
      case StreamMode::Pipe:
        return make_pipe(parent_end, end, false);
      case StreamMode::Null:
      case StreamMode::File: {
        end = TRY(open_for_child(mode == StreamMode::Null ? "NUL" : file, true, spec.append_files));
        return {};
      }
      case StreamMode::Inherit:
        if (auto own = inherit_own(own_id); own) end = std::move(*own);
        return {};
    }
    return {};
  };
  TRY(prepare_output(1, spec.stdout_mode, spec.stdout_file, child.stdout_pipe, STD_OUTPUT_HANDLE));
  // Both file streams naming one file share one handle, so their writes
  // interleave instead of overwriting each other.
  bool shared = spec.stdout_mode == StreamMode::File && spec.stderr_mode == StreamMode::File &&
                spec.stdout_file == spec.stderr_file;
  if (!shared) {
    TRY(prepare_output(2, spec.stderr_mode, spec.stderr_file, child.stderr_pipe, STD_ERROR_HANDLE));
  }
  HANDLE std_handles[3] = {raw(child_ends[0]), raw(child_ends[1]), shared ? raw(child_ends[1]) : raw(child_ends[2])};
  for (auto& h : std_handles) {
    if (h == as_handle(kNone)) h = nullptr;
  }

  // Only these handles reach the child, whatever else of ours is inheritable.
  std::vector<HANDLE> inherited;
  for (HANDLE h : std_handles) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return last_error();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_handles[0];
  startup.StartupInfo.hStdOutput = std_handles[1];
  startup.StartupInfo.hStdError = std_handles[2];
  startup.lpAttributeList = attributes;

  std::wstring application = program.wstring();
  std::wstring line;
  append_argument(line, wide(spec.program));
  for (const auto& a : spec.args) {
    line += L' ';
    append_argument(line, wide(a));
  }
  std::wstring environment = environment_block(spec.extra_env);
  std::wstring folder = wide(spec.working_dir);

  // No console window for console programs started by a windowed app.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                      environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                      &info)) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return fail(win::error_text(ERROR_FILE_NOT_FOUND));
    return fail(win::error_text(err));
  }
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (info.hProcess == nullptr) return fail("the system started the program but gave no handle to it");
  child.handle = as_intptr(info.hProcess);
  child.pid = static_cast<int>(info.dwProcessId);
  return child;  // the child's ends of the streams close here
}

WaitOutcome wait_for(Child& child, std::chrono::nanoseconds limit) {
  if (child.exit_code) return WaitOutcome::Exited;
  if (child.handle == kNone) return WaitOutcome::Failed;
  auto deadline = Deadline::after(limit);
  while (true) {
    DWORD rc = WaitForSingleObject(as_handle(child.handle), win::wait_millis(deadline.remaining()));
    if (rc == WAIT_OBJECT_0) {
      reap(child);
      return WaitOutcome::Exited;
    }
    if (rc != WAIT_TIMEOUT) return WaitOutcome::Failed;
    if (deadline.remaining() <= std::chrono::nanoseconds::zero()) return WaitOutcome::TimedOut;
  }
}

Result<int> wait(Child& child) {
  if (child.exit_code) return *child.exit_code;
  if (child.handle == kNone) return fail("no process was started");
  if (WaitForSingleObject(as_handle(child.handle), INFINITE) != WAIT_OBJECT_0) return last_error();
  reap(child);
  return *child.exit_code;
}

bool has_exited(Child& child) {
  if (child.exit_code) return true;
  if (child.handle == kNone) return true;
  if (WaitForSingleObject(as_handle(child.handle), 0) != WAIT_OBJECT_0) return false;
  reap(child);
  return true;
}

void kill(Child& child) {
  // Only the child itself; its own children are left alone, as on Linux.
  if (child.exit_code) return;
  if (child.handle != kNone) {
    TerminateProcess(as_handle(child.handle), kKilledExitCode);
    return;
  }
  // A record that holds only the id (its handle is owned elsewhere), as the
  // id alone reaches the process on Linux.
  if (child.pid <= 0) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.pid));
  if (process == nullptr) return;
  TerminateProcess(process, kKilledExitCode);
  CloseHandle(process);
}

std::optional<std::string> get_env(const std::string& name) {
  std::wstring wname = wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  if (got >= size) return std::nullopt;  // changed between the two calls
  value.resize(got);
  return win::utf8(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // Through the C runtime, so its getenv agrees with the system's copy; an
  // empty value is one only the system's copy can hold.
  std::wstring wname = wide(name);
  _wputenv((wname + L"=" + (value ? wide(*value) : std::wstring())).c_str());
  if (value && value->empty()) SetEnvironmentVariableW(wname.c_str(), L"");
}

int current_process_id() { return static_cast<int>(GetCurrentProcessId()); }

std::optional<std::string> current_user_name() {
  ULONG size = 0;
  GetUserNameExW(NameSamCompatible, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!GetUserNameExW(NameSamCompatible, name.data(), &size)) return std::nullopt;
  name.resize(size);
  if (name.empty()) return std::nullopt;
  return win::utf8(name);
}

}  // namespace orvane::platform
