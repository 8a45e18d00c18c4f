// The phone's events file in short form: one line per input the phone
// received ("touch down 540 1170", "key up 3", "text hi", "panel off") and
// each agent start it holds back ("agent start held CLASS").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::phone_sim {

// The short form of one events-file line; nothing for lines that are not
// input, panel power or a held agent start (wake locks, volume, audio policy).
std::optional<std::string> describe_event(std::string_view line);

}  // namespace orvane::phone_sim
