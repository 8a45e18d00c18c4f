// The device agent's archive (a jar holding classes.dex), as carried by the engine.
#pragma once

#include <string_view>

namespace orvane::engine {

std::string_view agent_archive();

}  // namespace orvane::engine
