/*
 * Carries a fetch of adb and its DLLs from the manifest to the swapped folder, one fetch at a
 * time. start_fetch_command runs fetch_and_install on a detached thread, which reads the offer,
 * downloads into memory, checks length and SHA-1, unpacks, and hands the bytes to install_tools.
 * The commands and the thread share a Job under its mutex, and through it a FetchProgress with its
 * own lock. The tools reach the disk only in the install step, so an earlier failure has nothing
 * to undo.
 */
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "app/platform_tools/platform_tools.h"
#include "app/prefs/prefs.h"
#include "core/base/try.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace orvane::platform_tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingChanged = " Nothing was changed.";

std::string path_text(const fs::path& p) { return platform::utf8_of(p); }

// Best effort: the error lands in a code nobody reads, so a missing or still held path does not
// become the caller's failure.
void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

}  // namespace

// ---- putting the files in place ----

Status install_tools(const fs::path& tools_dir, const std::map<std::string, std::string>& files,
                     const std::function<void()>& before_swap) {
  const fs::path parent = tools_dir.parent_path();
  const std::string base = tools_dir.filename().string();
  // Both helper folders are siblings of tools_dir, so the swap can be done by renames within one
  // parent. For platform-tools they are platform-tools.new and platform-tools.old.
  const fs::path staged = parent / (base + ".new");
  const fs::path retired = parent / (base + ".old");
  // Leftovers of an earlier attempt that was cut off are not anyone's copy.
  remove_quietly(staged);
  remove_quietly(retired);

  std::error_code ec;
  // Makes one level only, so the parent folder has to exist already.
  fs::create_directory(staged, ec);
  if (ec) return fail("could not create " + path_text(staged) + ": " + ec.message() + ".");
  // The way out for a failure once the staged folder exists: drop it, then report.
  auto abandon = [&](std::string why) -> Status {
    remove_quietly(staged);
    return fail(std::move(why));
  };
  for (const auto& [name, bytes] : files) {
    Status written = platform::write_file_atomically(staged / name, bytes);
    if (!written) return abandon(written.error() + " (is the disk full?).");
  }
  // Whatever else the old folder holds comes along (the installer's README).
  const bool had_old = fs::is_directory(tools_dir, ec);
  if (had_old) {
    // A failing increment ends the loop through ec, which is looked at after it. Copies use
    // copy_ec, so the two kinds of failure stay apart.
    for (fs::directory_iterator it(tools_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Names in files are skipped because their new bytes are already staged, and copy_file
      // without options fails on an existing target. Subfolders are not carried over.
      if (files.count(name) || !it->is_regular_file()) continue;
      std::error_code copy_ec;
      fs::copy_file(it->path(), staged / name, copy_ec);
      if (copy_ec) return abandon("could not copy " + path_text(it->path()) + ": " + copy_ec.message() + ".");
    }
    if (ec) return abandon("could not read " + path_text(tools_dir) + ": " + ec.message() + ".");
  }

  // Runs only once the staged folder is complete, so a failed write or copy never gets as far as
  // stopping anything. It also runs when there was no old folder.
  if (before_swap) before_swap();
  if (had_old) {
    // A stopped adb server may take a moment to let go of its program.
    for (int attempt = 0; attempt < 10; ++attempt) {
      ec.clear();
      // Each failed try is followed by a 300 ms wait, so ten of them give the holder about 3
      // seconds.
      fs::rename(tools_dir, retired, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (ec) {
      return abandon("could not move the old " + path_text(tools_dir) + " aside: " + ec.message() +
                     ". Close programs that use adb (a mirror window, another Orvane) and try again.");
    }
  }
  fs::rename(staged, tools_dir, ec);
  if (ec) {
    const std::string why = ec.message();
    if (had_old) {
      std::error_code back;
      // Puts the old folder back under its name. It has its own error code, and the message tells
      // why the new folder could not be moved in.
      fs::rename(retired, tools_dir, back);
    }
    return abandon("could not put the new platform tools in place: " + why + ".");
  }
  remove_quietly(retired);
  return {};
}

// ---- one fetch ----

void FetchProgress::set(const std::string& state, const std::string& message) {
  // State and message change under one lock, so a snapshot never pairs a new state with the text
  // of the one before.
  std::lock_guard lock(mutex_);
  state_.state = state;
  state_.message = message;
}

void FetchProgress::bytes(uint64_t received, uint64_t total) {
  std::lock_guard lock(mutex_);
  state_.received = received;
  state_.total = total;
}

FetchState FetchProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  // Answers a copy made under the lock, so the caller can turn it into JSON while the fetch goes
  // on.
  return state_;
}

nlohmann::ordered_json to_json(const FetchState& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["received"] = s.received;
  j["total"] = s.total;
  j["message"] = s.message;
  return j;
}

Result<ToolsOffer> read_offer(const std::string& repository_url, const HttpGet& http) {
  if (!is_repository_address(repository_url)) {
    return fail("the SDK repository address is not an http or https address: " + repository_url);
  }
  std::string xml;
  Status got = http(repository_url, [&](std::string_view piece, uint64_t) {
    // Tested before appending, so the buffer never grows past kMaxManifestBytes whatever length
    // the server announces.
    if (xml.size() + piece.size() > kMaxManifestBytes) return false;
    xml.append(piece);
    return true;
  });
  if (!got) return fail("could not read the SDK repository at " + repository_url + ": " + got.error());
  if (xml.size() >= kMaxManifestBytes) return fail("the SDK repository manifest is larger than expected");
  return parse_repository(xml, repository_url, "windows");
}

std::string fetch_and_install(const FetchRequest& request, const HttpGet& http, FetchProgress& progress) {
  // Records the closing state and returns the same text, so the page and the caller read one
  // message.
  auto end_with = [&](const std::string& state, std::string text) {
    progress.set(state, text);
    return text;
  };
  auto failed = [&](std::string why) {
    // Some errors come with a full stop and some without. One is taken off here and one added
    // below, so \"disk full.\" and \"disk full\" both end as \"Error: disk full. Nothing was
    // changed.\"
    if (!why.empty() && why.back() == '.') why.pop_back();
    return end_with("failed", "Error: " + why + "." + kNothingChanged);
  };
  const std::string cancelled_text = "Cancelled. The platform tools were not changed.";

  progress.set("manifest", "Reading the SDK repository...");
  auto offer = read_offer(request.repository_url, http);
  if (!offer) return failed(offer.error());
  // The manifest was read afresh above, so a licence text changed since the user saw it has
  // another hash and stops here. The empty test comes first because sha256_hex answers an empty
  // string when the digest fails, and two empty strings would match.
  if (request.accepted_license_hash.empty() || request.accepted_license_hash != offer->license_hash) {
    return failed("the Android SDK licence has to be accepted first (it may have changed since you read it; open it again)");
  }
  if (progress.cancelled()) return end_with("cancelled", cancelled_text);

  progress.set("downloading", "Downloading platform tools " + offer->revision + "...");
  progress.bytes(0, offer->size);
  std::string archive;
  bool too_long = false;
  Status got = http(offer->archive_url, [&](std::string_view piece, uint64_t) {
    if (progress.cancelled()) return false;
    // Keeps the archive in memory within the size from the manifest, which parse_repository has
    // capped at kMaxArchiveBytes. The flag is needed because a sink that answers false does not
    // say why.
    if (archive.size() + piece.size() > offer->size) {
      too_long = true;
      return false;
    }
    archive.append(piece);
    progress.bytes(archive.size(), offer->size);
    return true;
  });
  // Cancellation and excess length are asked about before got, since in both cases the sink itself
  // ended the transfer and the transfer's error would hide the reason.
  if (progress.cancelled()) return end_with("cancelled", cancelled_text);
  if (too_long) return failed("the download is larger than the SDK repository says (" + std::to_string(offer->size) + " bytes)");
  if (!got) {
    return failed("the download of " + offer->archive_url + " stopped after " + std::to_string(archive.size()) + " of " +
                  std::to_string(offer->size) + " bytes: " + got.error());
  }
  // Only too short is left here. A transfer can end without an error and still bring fewer bytes.
  if (archive.size() != offer->size) {
    return failed("the download was cut short: " + std::to_string(archive.size()) + " of " + std::to_string(offer->size) +
                  " bytes arrived");
  }

  progress.set("verifying", "Checking the download...");
  const std::string actual = sha1_hex(archive);
  if (actual != offer->sha1) {
    return failed("the download does not match the SDK repository's checksum (SHA-1 " + actual + ", expected " +
                  offer->sha1 + "); it was damaged or altered on the way, and was thrown away");
  }
  auto files = extract_files(archive, "platform-tools/", kToolFiles);
  if (!files) return failed(files.error());
  // The last look at the cancel flag. Once installing starts, it runs to its end.
  if (progress.cancelled()) return end_with("cancelled", cancelled_text);

  progress.set("installing", "Putting the platform tools in place...");
  Status installed = install_tools(request.tools_dir, *files, request.before_swap);
  if (!installed) return failed(installed.error());
  return end_with("done", "Done. Android platform tools " + offer->revision + " are installed in " +
                              path_text(request.tools_dir) + ".");
}

// ---- the setting ----

std::string repository_url() {
  auto dir = prefs::data_dir();
  if (!dir) return kDefaultRepository;
  auto text = platform::read_file_if_present(*dir / "sdk_repository.json", 64 * 1024);
  // The first test is a failed read, the second a file that is not there. Both mean the default.
  if (!text || !*text) return kDefaultRepository;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so falls
  // to the default below.
  const auto parsed = nlohmann::json::parse(**text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("url") || !parsed["url"].is_string()) return kDefaultRepository;
  const std::string url = parsed["url"].get<std::string>();
  // Checked again on reading, as the file may hold something set_repository_url did not write.
  return is_repository_address(url) ? url : kDefaultRepository;
}

Status set_repository_url(const std::string& url) {
  if (!url.empty() && !is_repository_address(url)) {
    return fail("the SDK repository address must be a full http:// or https:// address");
  }
  auto dir = TRY(prefs::data_dir());
  // The default is kept as the absence of the file, so repository_url falls back to
  // kDefaultRepository.
  if (url.empty() || url == kDefaultRepository) {
    std::error_code ignored;
    fs::remove(dir / "sdk_repository.json", ignored);
    return {};
  }
  return platform::write_file_atomically(dir / "sdk_repository.json", nlohmann::json{{"url", url}}.dump());
}

// ---- the commands' side ----

namespace {

// The one fetch of this process: its progress outlives the thread that runs it,
// so the page can read how it ended.
struct Job {
  // Guards both fields below. What is inside the FetchProgress has its own protection.
  std::mutex mutex;
  std::shared_ptr<FetchProgress> progress;
  bool running = false;
};

Job& job() {
  static Job* j = new Job();  // never destroyed: a fetch thread may still run at exit
  return *j;
}

HttpGet system_http() {
  return [](const std::string& url, const DataSink& on_data) { return platform::http_get(url, on_data); };
}

}  // namespace

bool fetch_supported() { return platform::kThisSystem == platform::System::Windows; }

nlohmann::ordered_json tools_state(const std::string& adb_path) {
  nlohmann::ordered_json j;
  j["supported"] = fetch_supported();
  j["adb"] = adb_path;
  j["bundled"] = adb_path != "adb";
  // PATH is searched only for the plain name \"adb\". Any other value counts as bundled and found.
  j["found"] = adb_path != "adb" || platform::find_on_path(platform::executable_name("adb")).has_value();
  j["repository"] = repository_url();
  j["defaultRepository"] = kDefaultRepository;
  j["advice"] = fetch_supported() ? "" : kLinuxAdvice;
  j["fetch"] = fetch_status_command();
  return j;
}

// Answers a JSON object for an offer and a plain JSON string for advice or an error, so the type
// tells them apart.
nlohmann::ordered_json offer_command() {
  if (!fetch_supported()) return kLinuxAdvice;
  auto offer = read_offer(repository_url(), system_http());
  if (!offer) return "Error: " + offer.error();
  return to_json(*offer);
}

std::string start_fetch_command(const std::string& accepted_license_hash, const fs::path& tools_dir,
                                std::function<void()> before_swap) {
  if (!fetch_supported()) return kLinuxAdvice;
  Job& j = job();
  // Held to the end of the function, so two starts cannot both see running as false. The mutex is
  // not recursive: nothing called from here may take it again.
  std::lock_guard lock(j.mutex);
  if (j.running) return "Error: the platform tools are already being fetched.";
  // A new object for each fetch, because a cancel flag once set is never cleared.
  auto progress = std::make_shared<FetchProgress>();
  progress->set("manifest", "Starting...");
  j.progress = progress;
  j.running = true;
  FetchRequest request{repository_url(), accepted_license_hash, tools_dir, std::move(before_swap)};
  std::thread([request = std::move(request), progress] {
    // The returned text is dropped, as progress already holds it.
    fetch_and_install(request, system_http(), *progress);
    std::lock_guard done(job().mutex);
    // Cleared after progress has its closing state, so a new fetch cannot replace that progress
    // while this one still writes.
    job().running = false;
  }).detach();
  return "Started.";
}

nlohmann::ordered_json fetch_status_command() {
  Job& j = job();
  std::lock_guard lock(j.mutex);
  // Before the first fetch there is no progress, and the default state \"idle\" with zero counts
  // is answered.
  return j.progress ? to_json(j.progress->snapshot()) : to_json(FetchState{});
}

std::string cancel_fetch_command() {
  Job& j = job();
  std::lock_guard lock(j.mutex);
  if (!j.running || !j.progress) return "Nothing to cancel.";
  // Only raises a flag. The fetch sees it at its next piece or next check, hence \"Cancelling.\"
  // and not \"Cancelled.\"
  j.progress->cancel();
  return "Cancelling.";
}

}  // namespace orvane::platform_tools
