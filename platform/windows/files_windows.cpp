// Files that survive a crash, on Windows: MoveFileExW with write-through for
// the replacement, LockFileEx for the lock between processes. Files and
// folders get the ACL they inherit from the user's profile folders, which
// only the user (and the system's administrators) can read.
#include "platform/files.h"

#include "platform/windows/win_util.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

// Shared by every thread of the process. Each attempt takes its own number, and the process id
// stands beside it in the name, so two simultaneous writes of one file get different temporary
// names.
std::atomic<unsigned> temp_counter{0};

// How long a replacement waits for a reader holding the file: 20 x 50 ms.
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplaceWaitMs = 50;

// The temporary names of `file`'s writes start with this.
std::wstring temp_prefix(const fs::path& file) { return file.filename().wstring() + L".tmp-"; }

std::string text_of(const fs::path& path) { return win::utf8(path.wstring()); }

// For the functions that return a stream and report through errno. A code without a case of its
// own, such as a full disk, becomes EIO.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

// Asks about the name itself, not about what it points to. A missing file counts as no link, so
// callers can go on and create it.
bool is_link(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A C stream over a handle; null with errno set when it cannot be made.
FilePtr stream_of(HANDLE handle, int flags, const char* mode) {
  // From here on the descriptor owns the handle, and closing the descriptor closes both. Only when
  // this call fails is the handle still ours to close.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EIO;
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) {
    // _close may set errno itself, so the reason _fdopen failed is kept across it.
    int err = errno;
    _close(fd);
    errno = err;
  }
  return FilePtr(stream);
}

}  // namespace

// The content goes into a new file beside the target, is flushed, and is then moved over the
// target, so a reader finds either the old content or the new. The temporary file shares the
// folder because this move, without permission to copy, works only within one volume. A failure at
// any step deletes the temporary file and leaves the target as it was.
Status write_file_atomically(const fs::path& file, std::string_view content) {
  const fs::path folder = file.parent_path();
  const std::wstring base = temp_prefix(file) + std::to_wstring(GetCurrentProcessId()) + L"-";
  fs::path temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = folder / (base + std::to_wstring(temp_counter.fetch_add(1)));
    // CREATE_NEW refuses a name that exists rather than writing into it, and the share mode of 0
    // keeps other openers out while the content is incomplete.
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    err = GetLastError();
    // A taken name, perhaps left by a dead process with the same id, just means trying the next
    // number. Any other error, such as a missing folder, would repeat, so it ends the loop at
    // once.
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return fail("could not write " + text_of(temp) + ": " + win::error_text(err));

  err = 0;
  std::string_view left = content;
  while (err == 0 && !left.empty()) {
    DWORD put = 0;
    // WriteFile counts in 32 bits, so large content goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 30));
    if (!WriteFile(h, left.data(), chunk, &put, nullptr)) err = GetLastError();
    left.remove_prefix(put);
  }
  // The data must reach the disk before the move. Otherwise a crash could leave the final name on
  // a file whose content was never stored.
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  // Close before moving or deleting: the handle shares nothing, so either would fail on our own
  // open file.
  CloseHandle(h);
  if (err != 0) {
    DeleteFileW(temp.c_str());
    return fail("could not write " + text_of(temp) + ": " + win::error_text(err));
  }
  // A reader that opened the file without sharing its deletion (a virus
  // scanner, the search indexer, an editor) holds the replacement off for a
  // moment: wait for it a little before giving up.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    err = GetLastError();
    const bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
    // Attempts count from 0, so there are up to 21 moves with 20 waits between them, about a
    // second in all. A lasting refusal of access looks like a held file and is reported only after
    // those waits.
    if (!held || attempt >= kReplaceAttempts) break;
    Sleep(kReplaceWaitMs);
  }
  DeleteFileW(temp.c_str());
  return fail("could not replace " + text_of(file) + ": " + win::error_text(err));
}

// Clears what a crash between creating and moving a temporary file leaves behind. The prefix stops
// before the process id, so leftovers of earlier processes match too.
void remove_unfinished_writes(const fs::path& file) {
  const std::wstring prefix = temp_prefix(file);
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop simply ends.
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    // Position 0 makes this a test for the start of the name: for "a.json", "a.json.tmp-12-0"
    // matches and "b-a.json.tmp-12-0" does not.
    if (it->path().filename().wstring().rfind(prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// A missing file or folder is a success holding no value, while an empty file gives an empty
// string. A file of exactly max_bytes is still accepted.
Result<std::optional<std::string>> read_file_if_present(const fs::path& file, std::uintmax_t max_bytes) {
  // Sharing deletion as well lets write_file_atomically replace the file while it is being read
  // here.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return fail("could not read " + text_of(file) + ": " + win::error_text(err));
  }
  auto too_large = [&] {
    return fail("could not read " + text_of(file) + ": the file is larger than " + std::to_string(max_bytes) +
                " bytes");
  };
  LARGE_INTEGER size{};
  // Pipes and devices have no fixed size to check against the limit, so they are turned away
  // before any read.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return fail("could not read " + text_of(file) + ": not a regular file");
  }
  if (static_cast<std::uintmax_t>(size.QuadPart) > max_bytes) {
    CloseHandle(h);
    return too_large();
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return fail("could not read " + text_of(file) + ": " + win::error_text(err));
    }
    if (got == 0) break;
    // The file may have grown since its size was checked, because writers are allowed in. With a
    // limit of 100 and 90 bytes held, a read of 10 passes and one of 11 fails.
    if (text.size() + got > max_bytes) {
      CloseHandle(h);
      return too_large();
    }
    text.append(buffer, got);
  }
  CloseHandle(h);
  return std::optional<std::string>(std::move(text));
}

// -1 marks an object that holds nothing. The source must be left at -1, or both destructors would
// close the same handle.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lock releases it before the new one is taken over.
    if (handle_ != -1) CloseHandle(win::as_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(win::as_handle(handle_));  // closing releases the lock
}

// Waits without a time limit until the present holder lets go. The lock belongs to the handle, so
// a thread that already holds it and calls this again for the same file waits for itself.
Result<FileLock> lock_file(const fs::path& file) {
  if (is_link(file)) return fail("could not open " + text_of(file) + ": the name is a link");
  // Deletion is not shared, so the file cannot be removed or renamed while open, which would let a
  // second process lock a new file of the same name.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("could not open " + text_of(file) + ": " + win::last_error_text());
  // Offset zero with both length halves at their maximum covers the whole file, even an empty one.
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return fail("could not lock " + text_of(file) + ": " + win::error_text(err));
  }
  return FileLock(win::as_intptr(h));
}

// Here the share mode does the work instead of LockFileEx: others may read, but opening to write,
// delete or rename fails while the result lives. It fails itself if somebody already has the file
// open for writing.
Result<FileLock> hold_unchanged(const fs::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("could not hold " + text_of(file) + ": " + win::last_error_text());
  return FileLock(win::as_intptr(h));
}

FilePtr open_private_append(const fs::path& file) {
  if (is_link(file)) {
    errno = ELOOP;
    return nullptr;
  }
  // Append access without general write access makes the system put each write at the file's
  // current end, even with several writers. Sharing deletion lets rotate_if_larger rename the file
  // under an open stream, which then goes on writing to the renamed file.
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return nullptr;
  }
  return stream_of(h, _O_APPEND | _O_BINARY, "ab");
}

// An existing file is never truncated: the call returns null with EEXIST. While the stream is
// open, others may read or delete the file but not write to it.
FilePtr create_private_file(const fs::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return nullptr;
  }
  return stream_of(h, _O_BINARY, "wb");
}

// Best effort, with no report of failure. One older generation is kept: "app.log" replaces any
// earlier "app.log.1". A file exactly at the limit stays.
void rotate_if_larger(const fs::path& file, std::uintmax_t limit) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return;
  std::uintmax_t size = (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size <= limit) return;
  fs::path older = file;
  older += ".1";
  (void)MoveFileExW(file.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING);
}

Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(win::last_error_text());
  }
  // "Already exists" is also the answer when a plain file or a link has the name, so what is
  // really there is checked.
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win::last_error_text());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(win::error_text(ERROR_DIRECTORY));
  }
  return {};
}

std::string user_tag() {
  // The account's security identifier ("S-1-5-21-..."): unique and fit for a file name.
  HANDLE token = nullptr;
  std::string tag;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    // Called without a buffer, this fails by design and only reports the size needed, since
    // identifiers vary in length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    wchar_t* text = nullptr;
    // The identifier lies inside the buffer, which must therefore outlive the conversion. The
    // converted text is allocated by the system and needs LocalFree.
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      tag = win::utf8(text);
      LocalFree(text);
    }
    CloseHandle(token);
  }
  return tag.empty() ? "user" : tag;
}

}  // namespace orvane::platform
