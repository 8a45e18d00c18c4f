// Whole reads built on each system's read_some: the loops themselves do not
// depend on the system, so they are written once here.
#include <string>

#include "core/base/try.h"
#include "platform/net.h"
#include "platform/process.h"

namespace orvane::platform {

Status read_exact(Socket& socket, void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    auto n = TRY(read_some(socket, out + done, size - done));
    if (n == 0) return fail("unexpected end of input");
    done += n;
  }
  return {};
}

Result<std::string> read_all(PipeEnd& pipe) {
  std::string out;
  std::string buffer(65536, '\0');
  while (true) {
    auto n = TRY(read_some(pipe, buffer.data(), buffer.size()));
    if (n == 0) return out;
    out.append(buffer.data(), n);
  }
}

}  // namespace orvane::platform
