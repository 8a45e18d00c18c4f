// Package installs that arrive on an exec stream the way adb streams them: one
// apk as "cmd package install ... -S SIZE" with the file on stdin, or a split
// set as install-create / install-write -S SIZE ID NAME - / install-commit ID.
// The bytes are only looked at (an apk is a zip), never kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/transport.h"

namespace orvane::phone_sim {

// The words of an exec command line, single quotes taken off as adb adds them.
std::vector<std::string> exec_words(std::string_view command);

// Answers the command when it is a streamed install or one of its session
// steps; false (nothing read or sent) for any other command.
bool run_streamed_install(Phone& phone, Stream& stream, const std::vector<std::string>& words);

}  // namespace orvane::phone_sim
