// Windows has neither a file size or descriptor limit per process nor
// permission bits.
#include "tests/support/os_levers.h"

namespace orvane::testing {

FileSizeLimit::FileSizeLimit(std::uint64_t /*bytes*/) {}
FileSizeLimit::~FileSizeLimit() = default;

DescriptorLimit::DescriptorLimit(unsigned /*spare*/) {}
DescriptorLimit::~DescriptorLimit() = default;

std::optional<unsigned> posix_mode(const std::filesystem::path& /*path*/) { return std::nullopt; }

}  // namespace orvane::testing
