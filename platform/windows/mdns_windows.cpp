// mDNS browsing on Windows is not in this build yet (it comes with the
// system's DNS-SD service): starting a browser says so, and the callers take
// their no-daemon path (wireless devices are then added by address or code).
#include "platform/mdns.h"

namespace orvane::mdns {

struct Browser::State {};

Result<std::unique_ptr<Browser>> Browser::start(const std::string& /*service_type*/) {
  return fail("network discovery (mDNS) is not available in this build of Orvane for Windows");
}

Browser::Browser(std::unique_ptr<State> state) : state_(std::move(state)) {}
Browser::~Browser() = default;

std::optional<ServiceEvent> Browser::next(std::chrono::milliseconds /*slice*/) { return std::nullopt; }

}  // namespace orvane::mdns
