/*
 * Lowers the soft resource limits of the test process and puts them back on destruction, and reads
 * permission bits. Only rlim_cur is changed: an unprivileged process may raise it again up to the
 * untouched hard limit.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "tests/support/os_levers.h"

namespace orvane::testing {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit old{};
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return;
  old_soft_ = old.rlim_cur;
  // By default SIGXFSZ ends the process, so it is ignored before the limit drops; an oversized
  // write then fails with EFBIG.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(bytes);
  active_ = ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (old_handler_ == nullptr && !active_) return;
  rlimit now{};
  ::getrlimit(RLIMIT_FSIZE, &now);
  now.rlim_cur = static_cast<rlim_t>(old_soft_);
  ::setrlimit(RLIMIT_FSIZE, &now);
  std::signal(SIGXFSZ, old_handler_);
}

DescriptorLimit::DescriptorLimit(unsigned spare) {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return;
  old_soft_ = old.rlim_cur;
  unsigned open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  --open;  // the iterator's own
  rlimit tight = old;
  // With 0, 1 and 2 open the loop counts 4 including the iterator's, leaving 3; `spare` 2 gives a
  // limit of 5, so 3 and 4 can still be opened.
  tight.rlim_cur = static_cast<rlim_t>(open + spare);
  active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (!active_) return;
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  now.rlim_cur = static_cast<rlim_t>(old_soft_);
  ::setrlimit(RLIMIT_NOFILE, &now);
}

std::optional<unsigned> posix_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type: 0100644 becomes 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace orvane::testing
