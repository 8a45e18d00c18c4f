// The Android release the virtual phone plays (`phone-sim start --sdk N`).
//
// The release decides what the agents find on the phone: getprop's
// ro.build.version.sdk and ro.build.version.release, Build.VERSION.SDK_INT, and the
// hidden platform classes. Those come from the host layer's system image of that
// release, built next to the host jar:
//   levels/N/system/framework/framework.jar   on every agent's class path
//   levels/N/system/framework/services.jar    what /system/framework/services.jar is
//   levels/N/system/lib64/libandroid_servers.so
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phone-sim/phone.h"

namespace orvane::phone_sim {

inline constexpr int kDefaultSdk = 35;
inline constexpr int kOldestSdk = 33;
inline constexpr int kNewestSdk = 36;

// 33 to 36; nothing for anything else.
std::optional<int> parse_sdk(std::string_view text);
// "13" for 33 up to "16" for 36.
std::string release_name(int sdk);
// Sets the build properties of the release.
void apply_release(PhoneState& state, int sdk);
// The JVM arguments an agent process gets before its class path: the runtime's
// own hidden calls opened to the agent, as the phone's runtime allows them.
std::vector<std::string> release_jvm_options();
// The release's framework archive next to the host jar, if it was built.
std::optional<std::string> release_framework_jar(const std::string& agent_classpath, int sdk);

}  // namespace orvane::phone_sim
