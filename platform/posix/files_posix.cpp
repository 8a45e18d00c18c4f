/*
 * Reads, replaces, locks, appends to and rotates files on POSIX, and makes folders meant for the
 * current user alone. Opens go through one helper that retries interrupted calls, with O_CLOEXEC
 * added so that the descriptors do not survive an exec. A replacement is written to a uniquely
 * named sibling, flushed, and renamed over the target; those names share a prefix, by which a
 * later cleanup finds what an interrupted run left behind. A lock is an open descriptor owned by a
 * movable object. Reading, replacing and locking report failures as text, the stream openers
 * return null, and cleanup and rotation ignore errors.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/posix/posix_util.h"

namespace orvane::platform {

namespace fs = std::filesystem;
using posix::error_text;

namespace {

// Atomic because threads may write at the same time: each draws its own number, while the pid in
// the name separates processes.
std::atomic<unsigned> temp_counter{0};

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte; the errno of the first failure, 0 when all went out.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered. With 10 bytes left and 4 written, the next round
    // offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void sync_folder(const fs::path& folder) {
  // parent_path() of a bare file name is empty, which stands for the current directory.
  int fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  // Some file systems cannot flush a folder; the rename itself has happened.
  (void)::fsync(fd);
  ::close(fd);
}

// The temporary names of `file`'s writes start with this.
std::string temp_prefix(const fs::path& file) { return file.filename().string() + ".tmp-"; }

}  // namespace

Status write_file_atomically(const fs::path& file, std::string_view content) {
  const fs::path folder = file.parent_path();
  // For settings.json and pid 812 this is "settings.json.tmp-812-", and the counter is added
  // below. The file has to sit beside its target because rename cannot cross file systems.
  const std::string base = temp_prefix(file) + std::to_string(::getpid()) + "-";
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / (base + std::to_string(temp_counter.fetch_add(1)));
    // O_EXCL refuses a name that already exists, even as a link, so nobody else's file is written
    // into. EEXIST moves on to the next number; other errors end the loop. The replaced file ends
    // up with this 0600 mode, since rename keeps it.
    fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("could not write " + temp.string() + ": " + error_text(errno));

  int err = write_all(fd, content);
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The first error is the one reported. EINTR is not counted, because Linux has released the
  // descriptor by then and the data is already flushed.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail("could not write " + temp.string() + ": " + error_text(err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return fail("could not replace " + file.string() + ": " + error_text(err));
  }
  // The new name is an entry in the folder, so it needs a flush of its own to outlast a power cut.
  sync_folder(folder);
  return {};
}

void remove_unfinished_writes(const fs::path& file) {
  const std::string prefix = temp_prefix(file);
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// A missing file is a success holding nullopt, while an empty file is a success holding an empty
// string. Callers have to tell these two apart from an error.
Result<std::optional<std::string>> read_file_if_present(const fs::path& file, std::uintmax_t max_bytes) {
  int fd = open_retrying(file.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("could not read " + file.string() + ": " + error_text(errno));
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  // The test runs on the open descriptor, so it describes the same file that is read below, even
  // if the name is replaced meanwhile.
  if (!stated || !S_ISREG(st.st_mode)) {
    int err = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fail("could not read " + file.string() + ": " + error_text(err));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("could not read " + file.string() + ": the file is larger than " + std::to_string(max_bytes) +
                " bytes");
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("could not read " + file.string() + ": " + error_text(err));
    }
    if (n == 0) break;
    // The size from fstat is not enough: the file may have grown since, and files under /proc
    // report 0. Exactly max_bytes is still accepted.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return fail("could not read " + file.string() + ": the file is larger than " + std::to_string(max_bytes) +
                  " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// A handle of -1 means nothing is held, so the moved-from object closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

Result<FileLock> hold_unchanged(const fs::path& file) {
  int fd = open_retrying(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return fail("could not hold " + file.string() + ": " + error_text(errno));
  return FileLock(fd);
}

Result<FileLock> lock_file(const fs::path& file) {
  int fd = open_retrying(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not open " + file.string() + ": " + error_text(errno));
  int rc;
  // Blocks without a time limit until other holders let go. The lock belongs to this open of the
  // file, so a second open in the same process has to wait as well.
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return fail("could not lock " + file.string() + ": " + error_text(err));
  }
  return FileLock(fd);
}

namespace {

FilePtr open_with(const fs::path& file, int flags, const char* mode) {
  int fd = open_retrying(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, mode);
  if (!stream) {
    // close may overwrite errno, and callers that get null need the reason fdopen failed.
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return FilePtr(stream);
}

}  // namespace

FilePtr open_private_append(const fs::path& file) {
  return open_with(file, O_WRONLY | O_APPEND | O_CREAT, "ab");
}

FilePtr create_private_file(const fs::path& file) {
  return open_with(file, O_WRONLY | O_CREAT | O_EXCL, "wb");
}

void rotate_if_larger(const fs::path& file, std::uintmax_t limit) {
  struct stat st {};
  // lstat looks at the name itself, so a link is left alone instead of being judged by its target.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uintmax_t>(st.st_size) <= limit) return;
  fs::path older = file;
  // += appends text without a separator: app.log becomes app.log.1. The rename replaces an earlier
  // app.log.1, so a single older copy is kept.
  older += ".1";
  (void)::rename(file.c_str(), older.c_str());
}

Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  // Missing parents get the default permissions; only the last folder is made private.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(error_text(errno));
  // The checks and the mode change go through this descriptor, so they all concern one folder,
  // whatever happens to its name in between.
  int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    // ELOOP: a link stands where the folder should be.
    return fail(error_text(errno == ELOOP ? ENOTDIR : errno));
  }
  struct stat st {};
  std::string why;
  // An existing folder is accepted only if we own it, and its group and other bits are then
  // removed: 0755 & 077 is 055, so it becomes 0700. A folder already at 0700 is not touched.
  if (::fstat(fd, &st) != 0) {
    why = error_text(errno);
  } else if (st.st_uid != ::geteuid()) {
    why = folder.string() + " belongs to another user";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    why = error_text(errno);
  }
  ::close(fd);
  if (!why.empty()) return fail(why);
  return {};
}

std::string user_tag() { return std::to_string(::geteuid()); }

}  // namespace orvane::platform
