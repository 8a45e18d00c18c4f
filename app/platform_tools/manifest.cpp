/*
 * Turns an SDK repository manifest into one offer: revision, archive address, size, SHA-1 and
 * licence. parse_repository gathers the licences, picks the newest fitting package, then checks
 * each value of its archive entry before it goes into the offer, and the first one that does not
 * fit ends the parse with an error. The digest functions here also serve the fetch, which compares
 * their output with the offer. Nothing is downloaded or stored.
 */
#include "app/platform_tools/platform_tools.h"

#include <charconv>
#include <optional>
#include <tuple>

#include <openssl/evp.h>

#include "app/platform_tools/xml.h"
#include "core/base/hex.h"
#include "core/base/try.h"

namespace orvane::platform_tools {

namespace {

// Accepts digits only, and the whole text must be used up: \"35\" passes, while \"\", \" 35\",
// \"35a\" and a number beyond 64 bits give nullopt.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Revision = std::tuple<uint64_t, uint64_t, uint64_t>;

// A missing minor or micro counts as 0, so a lone major 35 is 35.0.0. One that is present but
// unreadable makes the whole revision invalid, and the package is passed over.
std::optional<Revision> revision_of(const XmlElement& package) {
  const XmlElement* r = package.child("revision");
  if (!r) return std::nullopt;
  const auto major = parse_u64(r->child_text("major"));
  if (!major) return std::nullopt;
  const auto minor = r->child("minor") ? parse_u64(r->child_text("minor")) : std::optional<uint64_t>(0);
  const auto micro = r->child("micro") ? parse_u64(r->child_text("micro")) : std::optional<uint64_t>(0);
  if (!minor || !micro) return std::nullopt;
  return Revision{*major, *minor, *micro};
}

// True for an empty string, so the caller checks the length as well.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Answers an empty string when the digest fails. That can never equal a 40 digit checksum, so a
// failed digest counts as a mismatch.
std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr) != 1) return {};
  return to_hex(out, size);
}

}  // namespace

std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }
std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

bool is_repository_address(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/' || url.size() > 2048) return false;
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

Result<ToolsOffer> parse_repository(std::string_view xml, std::string_view manifest_url, std::string_view host_os) {
  if (xml.size() > kMaxManifestBytes) return fail("the SDK repository manifest is larger than expected");
  const XmlElement root = TRY(parse_xml(xml));
  if (root.name != "sdk-repository") {
    return fail("the address does not hold an Android SDK repository manifest (its root is <" + root.name + ">)");
  }
  std::map<std::string, std::string> licenses;
  for (const auto& child : root.children) {
    // Gathered before the packages are looked at, so a licence may stand anywhere under the root.
    // If an id occurs twice, the later text wins.
    if (child.name == "license" && !child.attribute("id").empty()) licenses[child.attribute("id")] = child.text;
  }

  // Among stable platform-tools packages (no channel, or channel-0), the newest
  // one with an archive for this system.
  const XmlElement* best = nullptr;
  // Both pointers lead into root, which must stay alive and unchanged until the offer is filled.
  const XmlElement* best_archive = nullptr;
  Revision best_revision{};
  for (const auto& package : root.children) {
    if (package.name != "remotePackage" || package.attribute("path") != "platform-tools") continue;
    if (const XmlElement* channel = package.child("channelRef")) {
      if (channel->attribute("ref") != "channel-0") continue;
    }
    const auto revision = revision_of(package);
    if (!revision) continue;
    const XmlElement* archives = package.child("archives");
    if (!archives) continue;
    for (const auto& archive : archives->children) {
      if (archive.name != "archive" || archive.child_text("host-os") != host_os) continue;
      const std::string arch = archive.child_text("host-arch");
      // An archive that names no architecture is taken as fitting. One for another architecture is
      // skipped and the next is tried.
      if (!arch.empty() && arch != "x64") continue;
      // Tuples compare from the left, so 35.0.2 beats 34.0.5 on the major alone. With equal
      // revisions the earlier package stays.
      if (!best || *revision > best_revision) {
        best = &package;
        best_archive = &archive;
        best_revision = *revision;
      }
      // The first fitting archive stands for its package, and later ones are not looked at.
      break;
    }
  }
  if (!best) return fail("the SDK repository lists no platform tools for " + std::string(host_os));

  const XmlElement* complete = best_archive->child("complete");
  if (!complete) return fail("the platform tools' archive entry has no complete download");
  ToolsOffer offer;
  offer.revision = std::to_string(std::get<0>(best_revision)) + "." + std::to_string(std::get<1>(best_revision)) +
                   "." + std::to_string(std::get<2>(best_revision));
  const auto size = parse_u64(complete->child_text("size"));
  // This size is what the download is later held to, so zero and anything above kMaxArchiveBytes
  // are refused here.
  if (!size || *size == 0 || *size > kMaxArchiveBytes) return fail("the platform tools' archive size is missing or not plausible");
  offer.size = *size;
  const XmlElement* checksum = complete->child("checksum");
  if (!checksum) return fail("the platform tools' archive has no checksum");
  const std::string type = checksum->attribute("type");
  if (!type.empty() && type != "sha1") return fail("the platform tools' archive has a checksum of an unknown kind (" + type + ")");
  // Lowered because fetch_and_install compares it with sha1_hex as plain text.
  offer.sha1 = lower(complete->child_text("checksum"));
  if (offer.sha1.size() != 40 || !is_lower_hex(offer.sha1)) return fail("the platform tools' archive checksum is not a SHA-1");

  const std::string url = complete->child_text("url");
  if (url.empty()) return fail("the platform tools' archive has no address");
  if (url.find("://") != std::string::npos) {
    offer.archive_url = url;
  } else {
    // A relative address may only lead to something below the manifest's own folder.
    if (url.front() == '/' || url.find("..") != std::string::npos) return fail("the platform tools' archive address is not accepted: " + url);
    const auto slash = manifest_url.rfind('/');
    offer.archive_url = std::string(manifest_url.substr(0, slash + 1)) + url;
  }
  if (!is_repository_address(offer.archive_url)) return fail("the platform tools' archive address is not accepted: " + url);

  const XmlElement* uses = best->child("uses-license");
  offer.license_id = uses ? uses->attribute("ref") : "";
  const auto license = licenses.find(offer.license_id);
  if (offer.license_id.empty() || license == licenses.end() || license->second.find_first_not_of(" \t\r\n") == std::string::npos) {
    return fail("the SDK repository gives no licence for the platform tools, so they cannot be accepted");
  }
  offer.license_text = license->second;
  // Hashed after XML decoding, over exactly the text the user is shown, so a change in that text
  // asks for a new acceptance.
  offer.license_hash = sha256_hex(offer.license_text);
  return offer;
}

// The SHA-1 is left out, since the fetch reads the manifest again and does not take it from the
// page.
nlohmann::ordered_json to_json(const ToolsOffer& offer) {
  nlohmann::ordered_json j;
  j["revision"] = offer.revision;
  j["size"] = offer.size;
  j["url"] = offer.archive_url;
  j["licenseId"] = offer.license_id;
  j["licenseText"] = offer.license_text;
  j["licenseHash"] = offer.license_hash;
  return j;
}

}  // namespace orvane::platform_tools
