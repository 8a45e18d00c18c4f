/*
 * Turns an SDK level into what the simulator needs for it: a checked number, the two build
 * properties, the JVM options and the path of the matching framework jar.
 */
#include "tools/phone-sim/release.h"

#include <charconv>
#include <filesystem>

namespace orvane::phone_sim {

namespace fs = std::filesystem;

// The end check refuses trailing text, so "35" passes while "35x", an empty text and "37" give
// nothing.
std::optional<int> parse_sdk(std::string_view text) {
  int sdk = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sdk);
  if (ec != std::errc() || end != text.data() + text.size() || sdk < kOldestSdk || sdk > kNewestSdk) {
    return std::nullopt;
  }
  return sdk;
}

std::string release_name(int sdk) { return std::to_string(sdk - 20); }

void apply_release(PhoneState& state, int sdk) {
  state.props["ro.build.version.sdk"] = std::to_string(sdk);
  state.props["ro.build.version.release"] = release_name(sdk);
}

std::vector<std::string> release_jvm_options() { return {"--add-opens", "java.base/java.lang=ALL-UNNAMED"}; }

// A class path of several entries names no single folder to look beside, so it gives nothing.
std::optional<std::string> release_framework_jar(const std::string& agent_classpath, int sdk) {
  if (agent_classpath.empty() || agent_classpath.find(':') != std::string::npos) return std::nullopt;
  const fs::path jar =
      fs::path(agent_classpath).parent_path() / "levels" / std::to_string(sdk) / "system/framework/framework.jar";
  std::error_code ec;
  if (!fs::is_regular_file(jar, ec)) return std::nullopt;
  return jar.string();
}

}  // namespace orvane::phone_sim
