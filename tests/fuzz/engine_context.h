// A session record for the engine's fuzz targets: no phone, no log; adb is a
// program that does nothing.
#pragma once

#include <cstdlib>
#include <memory>

#include "core/adb/adb.h"
#include "engine/viewer/context.h"

namespace orvane::fuzz {

inline engine::ContextPtr make_engine_context() {
  setenv("HALVERO_ADB", "/bin/true", 1);
  auto client = adb::AdbClient::discover();
  if (!client) std::abort();
  auto ctx = std::make_shared<engine::ViewerContext>(std::move(client.value()));
  ctx->token = "0000000000000000181a2b3c4d5e6f7000001a2b";
  ctx->serial.with([](std::string& s) { s = "127.0.0.1:5555"; });
  return ctx;
}

}  // namespace orvane::fuzz
