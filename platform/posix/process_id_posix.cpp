/*
 * Gives the id of the running process as a plain int.
 */
#include <unistd.h>

#include "platform/process.h"

namespace orvane::platform {

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace orvane::platform
