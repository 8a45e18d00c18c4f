// A private per-user data folder for the fuzz targets that read the app's files.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/prefs/prefs.h"

namespace orvane::fuzz {

// The data folder under a fresh temporary XDG_DATA_HOME, made once per process.
inline const std::filesystem::path& private_data_dir() {
  static const std::filesystem::path dir = [] {
    std::string root = (std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
    if (!mkdtemp(root.data())) std::abort();
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    auto made = prefs::data_dir();
    if (!made) std::abort();
    return *made;
  }();
  return dir;
}

inline void put_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) std::abort();
}

}  // namespace orvane::fuzz
