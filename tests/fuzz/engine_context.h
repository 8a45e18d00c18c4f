// A session record for the engine's fuzz targets: no phone, no log; adb is a
// program that does nothing.
#pragma once

#include <memory>

#include "core/adb/adb.h"
#include "engine/session/context.h"

namespace orvane::fuzz {

inline engine::ContextPtr make_engine_context() {
  const adb::AdbClient client("/bin/true");
  engine::SessionSetup setup;
  setup.serial = "127.0.0.1:5555";
  setup.hardware_serial = setup.serial;
  setup.token = "0000000000000000181a2b3c4d5e6f7000001a2b";
  return engine::open_context(client, setup);
}

}  // namespace orvane::fuzz
