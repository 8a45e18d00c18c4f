// Test-only levers on the operating system that not every system has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::testing {

// While it lives, no file this process writes may grow past `bytes`; writing
// further fails ("File too large") instead of ending the process. `active()`
// is false where the system has no such limit (Windows): the test skips.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::uint64_t old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// While it lives, this process may open only `spare` more descriptors than it
// has open now. `active()` is false where the system has no such limit
// (Windows): the test skips.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(unsigned spare);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::uint64_t old_soft_ = 0;
};

// The permission bits of a file or folder, not following a link; nothing
// where the system keeps no such bits (Windows) or the name does not exist.
std::optional<unsigned> posix_mode(const std::filesystem::path& path);

}  // namespace orvane::testing
