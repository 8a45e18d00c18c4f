/*
 * Wraps an extern byte array in a string_view without copying; the explicit size keeps zero bytes
 * from ending it.
 */
#include "engine/agent_archive/archive.h"

#include <cstddef>

extern const unsigned char orvane_agent_archive_bytes[];
extern const std::size_t orvane_agent_archive_bytes_size;

namespace orvane::engine {

std::string_view agent_archive() {
  return {reinterpret_cast<const char*>(orvane_agent_archive_bytes), orvane_agent_archive_bytes_size};
}

}  // namespace orvane::engine
