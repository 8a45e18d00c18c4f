// Reading the few files the app needs out of the platform tools' zip archive:
// the central directory names each entry, its local header leads to the data,
// which is stored or deflated (zlib, raw inflate) and checked by its CRC-32.
#include <cstring>
#include <set>

#include <zlib.h>

#include "app/platform_tools/platform_tools.h"

namespace orvane::platform_tools {

namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;

// Reads little-endian, so the bytes 50 4b give 0x4b50. Going through unsigned char stops high
// bytes from being sign-extended. There is no bounds check: the caller must know that both bytes
// exist.
uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t u32(std::string_view s, std::size_t at) {
  return static_cast<uint32_t>(u16(s, at)) | (static_cast<uint32_t>(u16(s, at + 2)) << 16);
}

// Negative window bits tell zlib to expect raw deflate data without its own header. The buffer has
// exactly the promised size, so one Z_FINISH call must reach the end of the stream: longer data
// runs out of room, and shorter data fails the count. The caller must limit expected_size first,
// as it is allocated up front.
Result<std::string> inflate_raw(std::string_view data, uint32_t expected_size) {
  std::string out(expected_size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("could not start unpacking");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != expected_size) return fail("its compressed data is damaged");
  return out;
}

}  // namespace

// Returns the wanted files keyed by name without the folder. The folder is matched as a plain
// prefix and needs its trailing slash: "dir/" with "a.txt" finds "dir/a.txt". One missing or
// damaged wanted file fails the whole call.
Result<std::map<std::string, std::string>> extract_files(std::string_view zip, std::string_view folder,
                                                         const std::vector<std::string>& names) {
  if (zip.size() < 22) return fail("the archive is not a zip file");
  // The end record sits in the last 64 KiB + 22 bytes (its comment is at most 64 KiB).
  std::size_t end = std::string_view::npos;
  // For 100000 bytes the search stops at 34443; a short archive stops at 0, as the subtraction
  // would wrap.
  const std::size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  // The decrement comes before the body, so the first position tried is size - 22 and the last is
  // lowest, without an unsigned index going below zero.
  for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (u32(zip, at) == kEndOfDirectory) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return fail("the archive is not a zip file");
  const uint16_t count = u16(zip, end + 10);
  const uint32_t dir_size = u32(zip, end + 12);
  const uint32_t dir_offset = u32(zip, end + 16);
  // These all-ones values are how a zip says that the real numbers are in its zip64 records.
  if (dir_offset == 0xFFFFFFFF || count == 0xFFFF) return fail("the archive is a zip64 file, which is not expected here");
  // Added in 64 bits so that two large 32-bit fields cannot wrap past the test.
  if (static_cast<uint64_t>(dir_offset) + dir_size > end) return fail("the archive's directory is damaged");

  const std::set<std::string> wanted(names.begin(), names.end());
  std::map<std::string, std::string> found;
  std::size_t at = dir_offset;
  for (uint16_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of an entry and covers every field read below, up to the four
    // bytes at 42.
    if (at + 46 > end || u32(zip, at) != kDirectoryEntry) return fail("the archive's directory is damaged");
    const uint16_t flags = u16(zip, at + 8);
    const uint16_t method = u16(zip, at + 10);
    const uint32_t crc = u32(zip, at + 16);
    const uint32_t packed = u32(zip, at + 20);
    const uint32_t size = u32(zip, at + 24);
    const uint16_t name_len = u16(zip, at + 28);
    const uint16_t extra_len = u16(zip, at + 30);
    const uint16_t comment_len = u16(zip, at + 32);
    const uint32_t local = u32(zip, at + 42);
    if (at + 46 + name_len > end) return fail("the archive's directory is damaged");
    const std::string entry(zip.substr(at + 46, name_len));
    // Advanced before the tests below, so that a skipped entry still leads to the next one. If the
    // lengths run too far, the check at the top of the next round stops the loop.
    at += 46u + name_len + extra_len + comment_len;

    if (!entry.starts_with(folder)) continue;
    const std::string name = entry.substr(folder.size());
    // When a name appears twice, the first entry is kept.
    if (!wanted.count(name) || found.count(name)) continue;
    const std::string what = "the archive's " + entry + " ";
    if (flags & 1u) return fail(what + "is encrypted");
    // Must come before inflate_raw, which allocates size bytes at once.
    if (size > kMaxToolFileBytes || packed > zip.size()) return fail(what + "is larger than expected");
    if (static_cast<uint64_t>(local) + 30 > zip.size() || u32(zip, local) != kLocalHeader) return fail(what + "is damaged");
    // The local header has its own name and extra lengths, which may differ from the directory's.
    // With local 0, a name of 9 and no extra field, the data starts at 39.
    const uint64_t data_at = static_cast<uint64_t>(local) + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    if (data_at + packed > zip.size()) return fail(what + "is cut short");
    const std::string_view data = zip.substr(static_cast<std::size_t>(data_at), packed);
    std::string bytes;
    if (method == 0) {
      if (packed != size) return fail(what + "is damaged");
      bytes.assign(data);
    } else if (method == 8) {
      auto inflated = inflate_raw(data, size);
      if (!inflated) return fail(what + inflated.error());
      bytes = std::move(*inflated);
    } else {
      return fail(what + "uses a compression this app does not read");
    }
    // The checksum covers the unpacked bytes, so it is taken after either method.
    const uLong actual = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    if (actual != crc) return fail(what + "does not match its checksum");
    found[name] = std::move(bytes);
  }
  // Entries may come in any order, so a missing file is known only after the loop.
  for (const auto& name : names) {
    if (!found.count(name)) return fail("the archive has no " + std::string(folder) + name);
  }
  return found;
}

}  // namespace orvane::platform_tools
