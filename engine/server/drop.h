// Files dropped on the mirror window: the page sends each drop as one POST
// whose body is the files one after another; the engine keeps them in a
// private temporary folder, installs apks or sends other files to the
// phone's Download folder, answers with adb's own words, and removes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

inline constexpr std::string_view kPhoneDownloadFolder = "/sdcard/Download/";
// The most one drop may carry in all.
inline constexpr uint64_t kMaxDropBytes = 16ull * 1024 * 1024 * 1024;

struct DroppedFile {
  std::string name;  // as it will be called on the phone
  uint64_t size = 0;
};

// A file name from the page, percent-encoded. It becomes the last piece of a
// path on the phone, so it may not name a folder or leave one: no "/" or "\",
// not "." or "..", no control characters, valid UTF-8, at most 255 bytes.
Result<std::string> drop_file_name(std::string_view encoded);

// "name=N&size=S" pairs, one per file, in body order. More than one file must
// all be apks (a split app installed together).
Result<std::vector<DroppedFile>> parse_drop_query(std::string_view query);

bool is_apk_name(std::string_view name);

// POST drop?QUERY with Content-Length: streams the body (`body_start` is what
// the head reader already took of it) into temporary files, runs adb, and
// answers {"ok", "message"} where message is adb's answer with the temporary
// paths named as the user's files.
Status handle_drop(const ContextPtr& ctx, platform::Socket& socket, const std::string& content_length,
                   std::string_view query, std::string_view body_start);

}  // namespace orvane::engine
