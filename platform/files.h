// Files that survive a crash: whole-file replacement, a lock between
// processes, private logs and folders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace orvane::platform {

// Writes `content` to a new temporary file beside `file` (a unique name),
// flushes it to disk, renames it over `file` and flushes the folder. On any
// failure the old file stays as it was and the temporary file is removed.
// A new file is readable by the user only.
Status write_file_atomically(const std::filesystem::path& file, std::string_view content);

// Removes the temporary files that writes of `file` left when their process
// was killed in the middle. Only for a caller that knows no write of `file`
// is running (for example one holding the file's lock).
void remove_unfinished_writes(const std::filesystem::path& file);

// The whole file; nothing when it does not exist. Any other failure, and a
// file larger than `max_bytes`, is an error text.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& file,
                                                        std::uintmax_t max_bytes);

// An exclusive lock on a lock file, shared by every process of this user;
// released when the object goes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_file(const std::filesystem::path& file);
  friend Result<FileLock> hold_unchanged(const std::filesystem::path& file);
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// Waits for and takes the lock on `file` (created, readable by the user only).
Result<FileLock> lock_file(const std::filesystem::path& file);

// Keeps an existing `file` from being written, renamed or deleted by any
// process while the object lives; reading it stays possible. Windows: a read
// handle that shares reading only; elsewhere an open descriptor, the file's
// private mode doing the rest. An error when another process already has it
// open for writing.
Result<FileLock> hold_unchanged(const std::filesystem::path& file);

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// Opens a log file for appending, created readable by the user only; a
// symbolic link in the last place is refused. Null with errno set on failure.
FilePtr open_private_append(const std::filesystem::path& file);
// Creates a new file (never an existing one) readable by the user only.
FilePtr create_private_file(const std::filesystem::path& file);

// When `file` has grown beyond `limit` bytes it becomes "<file>.1" (replacing
// an older one), so the next line starts a fresh file. Failures are ignored.
void rotate_if_larger(const std::filesystem::path& file, std::uintmax_t limit);

// Creates `folder` (its parents as usual) as a folder only this user can
// enter, or checks that an existing one is such a folder owned by this user
// and not a link. The error text says why it cannot be used.
Status make_private_folder(const std::filesystem::path& folder);

// A name for this user that can be part of a file name (the numeric user id here).
std::string user_tag();

}  // namespace orvane::platform
