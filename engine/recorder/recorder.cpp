#include "engine/recorder/recorder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/utf8.h"
#include "engine/recorder/mp4_writer.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvane::engine::recorder {

namespace fs = std::filesystem;

// ---- Names and folders ----

std::string safe_name_part(std::string_view alias) {
  std::string out;
  const std::string_view refused = "/\\:*?\"<>|";
  for (char c : alias) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte == 0x7F || refused.find(c) != std::string_view::npos) ? '_' : c;
  }
  if (!utf8::is_valid(out)) out = "Phone";
  // At most 60 bytes, cut before a continuation byte so no letter is split.
  if (out.size() > 60) {
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // Windows drops trailing dots and spaces from names; leading ones hide files here.
  auto edge = [](char c) { return c == ' ' || c == '.'; };
  while (!out.empty() && edge(out.back())) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && edge(out[start])) ++start;
  out.erase(0, start);
  if (out.empty()) return "Phone";
  // Names Windows keeps for devices, also with an extension after them.
  std::string upper;
  for (char c : out.substr(0, out.find('.'))) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static constexpr std::array reserved = {"CON", "PRN", "AUX", "NUL"};
  bool device = std::find(reserved.begin(), reserved.end(), upper) != reserved.end();
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9') {
    device = true;
  }
  return device ? "_" + out : out;
}

std::string file_stem(std::string_view alias, uint64_t unix_seconds) {
  return safe_name_part(alias) + " " + platform::local_time_for_file_name(unix_seconds);
}

Result<fs::path> media_folder() {
  auto videos = platform::videos_dir();
  if (!videos) return fail("no se encontro la carpeta de videos");
  fs::path folder = *videos / "Orvane";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) {
    return fail("no se pudo crear la carpeta " + platform::utf8_of(folder) + ": " + ec.message());
  }
  return folder;
}

fs::path unused_path(const fs::path& folder, std::string_view stem, std::string_view suffix) {
  std::error_code ec;
  for (int n = 1;; ++n) {
    std::string name = std::string(stem) + (n == 1 ? "" : " (" + std::to_string(n) + ")") + std::string(suffix);
    fs::path candidate = folder / platform::path_from_utf8(name);
    if (!fs::exists(candidate, ec) && !fs::exists(fs::path(candidate).concat(".part"), ec)) return candidate;
  }
}

// ---- PNG ----

std::optional<std::pair<uint32_t, uint32_t>> png_size(std::span<const uint8_t> bytes) {
  static constexpr std::array<uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature, then the header chunk: length 13, "IHDR", width, height.
  if (bytes.size() < 33 || !std::equal(signature.begin(), signature.end(), bytes.begin())) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  if (u32(8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  uint32_t width = u32(16), height = u32(20);
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
  return std::pair{width, height};
}

Result<fs::path> save_capture(const fs::path& folder, std::string_view stem, std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxCaptureBytes) return fail("la captura es demasiado grande");
  if (!png_size(bytes)) return fail("la captura no es una imagen PNG");
  fs::path path = unused_path(folder, stem, ".png");
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = platform::write_file_atomically(path, text); !written) {
    return fail("no se pudo guardar la captura: " + written.error());
  }
  return path;
}

// ---- H.264 units ----

std::vector<std::span<const uint8_t>> annexb_units(std::span<const uint8_t> bytes) {
  std::vector<std::span<const uint8_t>> units;
  // Positions just after each start code (00 00 01, also inside 00 00 00 01).
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // code start, unit start
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      std::size_t code = (i > 0 && bytes[i - 1] == 0) ? i - 1 : i;
      starts.emplace_back(code, i + 3);
      i += 2;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k].second;
    std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : bytes.size();
    if (end > begin) units.push_back(bytes.subspan(begin, end - begin));
  }
  return units;
}

std::vector<uint8_t> parameter_sets(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> sps, pps;
  for (auto unit : annexb_units(bytes)) {
    const int type = unit[0] & 0x1F;
    std::vector<uint8_t>& into = type == 7 ? sps : type == 8 ? pps : sps;
    if ((type == 7 && sps.empty()) || (type == 8 && pps.empty())) {
      into = {0, 0, 0, 1};
      into.insert(into.end(), unit.begin(), unit.end());
    }
  }
  if (sps.empty() || pps.empty()) return {};
  sps.insert(sps.end(), pps.begin(), pps.end());
  return sps;
}

// ---- The recorder ----

namespace {

enum class ItemKind { Video, Audio, VideoSegment, AudioSegment, End };

struct Item {
  ItemKind kind = ItemKind::End;
  protocol::VideoPacketHeader header;
  std::vector<uint8_t> bytes;
  Clock::time_point arrival;
  // The queue turned a piece of that track away after this item.
  bool video_lost_after = false;
  bool audio_lost_after = false;
};

int64_t micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Audio that arrives within this of where the track stands joins it as is;
// later, the gap between is filled with silence.
constexpr int64_t kAudioJoinSlackFrames = kAudioRate / 10;

}  // namespace

// The writer thread's own state: the open file and where each track stands.
struct Writer {
  fs::path folder;
  std::string stem;
  int part = 0;
  Mp4Ptr file;
  fs::path file_path;       // while writing: "<name>.mp4.part"
  std::vector<uint8_t> file_config;  // the parameter sets the open file was made with
  std::vector<uint8_t> config;       // the newest parameter sets
  std::vector<fs::path> done;
  Clock::time_point epoch;  // the arrival of the file's first picture
  // Video: out = pts + offset; a new segment or a loss re-anchors it.
  bool need_key = true;
  bool video_rejoin = false;
  int64_t offset_us = 0;
  int64_t last_out_us = -1;
  Clock::time_point last_arrival;
  // Audio: a new segment or a loss re-anchors on arrival; odd bytes wait.
  bool audio_rejoin = true;
  std::vector<uint8_t> audio_rest;
};

struct Recorder {
  QueueLimits limits;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Item> queue;
  std::size_t queued_bytes = 0;
  bool active = false;
  uint64_t lost = 0;
  std::optional<std::string> error;
  std::vector<fs::path> files;
  Clock::time_point started;
  std::vector<uint8_t> last_config;  // kept while nothing records, for the next start
  // A loss while the queue was empty, for the writer's next take.
  bool video_lost = false;
  bool audio_lost = false;
  std::thread thread;

  ~Recorder() { (void)stop_recording(*this); }
};

namespace {

// Called with the lock held. False when the queue turned the item away.
bool push_locked(Recorder& r, Item item) {
  const std::size_t size = item.bytes.size();
  if (r.queue.size() >= r.limits.items || r.queued_bytes + size > r.limits.bytes) return false;
  r.queued_bytes += size;
  r.queue.push_back(std::move(item));
  r.wake.notify_one();
  return true;
}

// A piece the full queue turns away is counted and marked on the last queued
// item (or, with none queued, on the next one taken), so the writer re-anchors
// that track right where the piece is missing.
void push_or_lose(Recorder& r, Item item, bool video) {
  std::lock_guard lock(r.mutex);
  if (!r.active) return;
  if (push_locked(r, std::move(item))) return;
  if (r.lost != UINT64_MAX) ++r.lost;
  bool& mark = r.queue.empty() ? (video ? r.video_lost : r.audio_lost)
                               : (video ? r.queue.back().video_lost_after : r.queue.back().audio_lost_after);
  mark = true;
}

Status close_file(Recorder& r, Writer& w) {
  if (!w.file) return {};
  Status finished = finish_mp4(*w.file);
  w.file.reset();
  fs::path final_path = w.file_path;
  final_path.replace_extension();  // drops ".part"
  std::error_code ec;
  if (finished) {
    fs::rename(w.file_path, final_path, ec);
    if (ec) finished = fail("no se pudo nombrar la grabacion: " + ec.message());
  }
  if (finished) {
    w.done.push_back(final_path);
    std::lock_guard lock(r.mutex);
    r.files = w.done;
  }
  return finished;
}

Status open_file(Writer& w, std::span<const uint8_t> key_frame, Clock::time_point arrival) {
  ++w.part;
  std::string stem = w.part == 1 ? w.stem : w.stem + " part " + std::to_string(w.part);
  fs::path path = unused_path(w.folder, stem, ".mp4");
  w.file_path = fs::path(path).concat(".part");
  // The configuration packet's parameter sets, else those the key frame carries.
  auto sets = !w.config.empty() ? w.config : parameter_sets(key_frame);
  if (sets.empty()) return fail("el video no trae sus parametros (SPS/PPS)");
  auto opened = open_mp4(w.file_path, sets, key_frame);
  if (!opened) return opened.err();
  w.file = std::move(opened.value());
  w.file_config = sets;
  w.epoch = arrival;
  w.video_rejoin = false;
  w.last_out_us = -1;
  w.audio_rejoin = true;
  w.audio_rest.clear();
  return {};
}

Status write_video_item(Recorder& r, Writer& w, const Item& item) {
  if (item.header.is_config()) {
    w.config = parameter_sets(item.bytes);
    // New parameter sets (the phone turned, the encoder started again with
    // another size) cannot go into the open file: the next picture starts the next part.
    if (w.file && !w.config.empty() && w.config != w.file_config) {
      auto closed = close_file(r, w);
      w.need_key = true;
      return closed;
    }
    return {};
  }
  if (w.need_key && !item.header.is_key_frame()) return {};
  if (!w.file) {
    if (auto opened = open_file(w, item.bytes, item.arrival); !opened) return opened;
    w.offset_us = -item.header.presentation_time_us;
  } else if (w.video_rejoin) {
    // After a drop the phone's clock may have started again: the real time
    // between the last picture and this one is the gap the file keeps.
    int64_t gap = std::max<int64_t>(micros(item.arrival - w.last_arrival), 1'000);
    w.offset_us = w.last_out_us + gap - item.header.presentation_time_us;
  }
  w.need_key = false;
  w.video_rejoin = false;
  int64_t out = item.header.presentation_time_us + w.offset_us;
  if (out <= w.last_out_us) out = w.last_out_us + 1;
  w.last_out_us = out;
  w.last_arrival = item.arrival;
  return write_video(*w.file, item.bytes, out, item.header.is_key_frame());
}

Status write_audio_item(Writer& w, const Item& item) {
  if (!w.file) return {};
  std::vector<uint8_t> bytes = std::move(w.audio_rest);
  w.audio_rest.clear();
  bytes.insert(bytes.end(), item.bytes.begin(), item.bytes.end());
  const std::size_t frame_bytes = 2 * kAudioChannels;
  const std::size_t whole = bytes.size() / frame_bytes * frame_bytes;
  w.audio_rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
  std::vector<int16_t> samples(whole / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  std::size_t skip = 0;  // frames
  if (w.audio_rejoin) {
    w.audio_rejoin = false;
    // The block's first sample sounded about its own length before it arrived.
    const int64_t frames = static_cast<int64_t>(samples.size() / kAudioChannels);
    const int64_t at = micros(item.arrival - w.epoch) * kAudioRate / 1'000'000 - frames;
    const int64_t position = static_cast<int64_t>(audio_position(*w.file));
    if (at < 0 && position == 0) {
      skip = static_cast<std::size_t>(std::min(-at, frames));
    } else if (at > position + kAudioJoinSlackFrames) {
      if (auto silent = write_silence(*w.file, static_cast<uint64_t>(at - position)); !silent) return silent;
    }
  }
  return write_audio(*w.file, std::span<const int16_t>(samples).subspan(skip * kAudioChannels));
}

void lose_audio(Writer& w) {
  w.audio_rejoin = true;
  w.audio_rest.clear();
}

void run_writer(Recorder& r, Writer w) {
  Status status;
  for (;;) {
    Item item;
    bool video_lost = false, audio_lost = false;
    {
      std::unique_lock lock(r.mutex);
      r.wake.wait(lock, [&] { return !r.queue.empty(); });
      item = std::move(r.queue.front());
      r.queue.pop_front();
      r.queued_bytes -= item.bytes.size();
      video_lost = std::exchange(r.video_lost, false);
      audio_lost = std::exchange(r.audio_lost, false);
    }
    if (item.kind == ItemKind::End) break;
    if (!status) continue;  // a failed file takes nothing more; the error is kept
    // A lost picture breaks the pictures after it until the next key frame;
    // lost sound leaves a gap the next block re-anchors after.
    if (video_lost) w.need_key = true;
    if (audio_lost) lose_audio(w);
    switch (item.kind) {
      case ItemKind::Video: status = write_video_item(r, w, item); break;
      case ItemKind::Audio: status = write_audio_item(w, item); break;
      case ItemKind::VideoSegment: w.video_rejoin = true; w.need_key = true; break;
      case ItemKind::AudioSegment: lose_audio(w); break;
      case ItemKind::End: break;
    }
    if (item.video_lost_after) w.need_key = true;
    if (item.audio_lost_after) lose_audio(w);
    if (!status) {
      std::lock_guard lock(r.mutex);
      r.error = status.error();
      r.active = false;  // the relays stop queueing; the thread waits for its end marker
    }
  }
  Status closed = close_file(r, w);
  if (status && !closed) {
    std::lock_guard lock(r.mutex);
    r.error = closed.error();
  }
  if (!status || !closed) {
    std::error_code ec;
    fs::remove(w.file_path, ec);  // an unfinished ".part" file is no recording
  }
}

}  // namespace

std::shared_ptr<Recorder> make_recorder(QueueLimits limits) {
  auto recorder = std::make_shared<Recorder>();
  recorder->limits = limits;
  return recorder;
}

Status start_recording(Recorder& r, const fs::path& folder, std::string stem) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("la carpeta de grabaciones no existe: " + platform::utf8_of(folder));
  std::unique_lock lock(r.mutex);
  if (r.active) return fail("ya se esta grabando");
  if (r.thread.joinable()) {
    // A recording that ended by itself (an error) is collected first.
    r.queue.push_back(Item{});
    r.wake.notify_one();
    lock.unlock();
    r.thread.join();
    lock.lock();
    if (r.active || r.thread.joinable()) return fail("ya se esta grabando");
  }
  r.queue.clear();
  r.queued_bytes = 0;
  r.video_lost = r.audio_lost = false;
  r.lost = 0;
  r.error.reset();
  r.files.clear();
  r.started = Clock::now();
  Writer w;
  w.folder = folder;
  w.stem = std::move(stem);
  w.config = parameter_sets(r.last_config);
  r.active = true;
  r.thread = std::thread(run_writer, std::ref(r), std::move(w));
  return {};
}

RecordingStatus stop_recording(Recorder& r) {
  {
    std::lock_guard lock(r.mutex);
    r.active = false;
    if (r.thread.joinable()) {
      r.queue.push_back(Item{});  // the end marker always goes in
      r.wake.notify_one();
    }
  }
  if (r.thread.joinable()) r.thread.join();
  return recording_status(r);
}

RecordingStatus recording_status(Recorder& r) {
  std::lock_guard lock(r.mutex);
  RecordingStatus s;
  s.recording = r.active;
  s.elapsed_ms = r.active ? static_cast<uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.started).count())
                          : 0;
  s.files = r.files;
  s.lost = r.lost;
  s.error = r.error;
  return s;
}

void begin_segment(Recorder& r, bool video) {
  Item item;
  item.kind = video ? ItemKind::VideoSegment : ItemKind::AudioSegment;
  push_or_lose(r, std::move(item), video);
}

void offer_video(Recorder& r, const protocol::VideoPacketHeader& header, std::vector<uint8_t> payload,
                 Clock::time_point arrival) {
  if (header.is_config()) {
    std::lock_guard lock(r.mutex);
    r.last_config = payload;
  }
  if (!wants_media(r)) return;
  Item item;
  item.kind = ItemKind::Video;
  item.header = header;
  item.bytes = std::move(payload);
  item.arrival = arrival;
  push_or_lose(r, std::move(item), true);
}

void offer_audio(Recorder& r, std::span<const uint8_t> pcm, Clock::time_point arrival) {
  if (!wants_media(r)) return;
  Item item;
  item.kind = ItemKind::Audio;
  item.bytes.assign(pcm.begin(), pcm.end());
  item.arrival = arrival;
  push_or_lose(r, std::move(item), false);
}

bool wants_media(Recorder& r) {
  std::lock_guard lock(r.mutex);
  return r.active;
}

void assemble_video(VideoPacketAssembler& a, Recorder& recorder, std::span<const uint8_t> bytes,
                    Clock::time_point arrival) {
  std::size_t pos = 0;
  while (pos < bytes.size() && !a.broken) {
    if (!a.header) {
      std::size_t take = std::min(a.head.size() - a.head_fill, bytes.size() - pos);
      std::memcpy(a.head.data() + a.head_fill, bytes.data() + pos, take);
      a.head_fill += take;
      pos += take;
      if (a.head_fill < a.head.size()) return;
      a.head_fill = 0;
      auto header = protocol::decode_video_packet_header(a.head);
      if (!header) {
        a.broken = true;  // the relay's own monitor reports it
        return;
      }
      a.header = *header;
      a.keep = header->is_config() || wants_media(recorder);
      a.payload = {};
      if (a.keep) a.payload.reserve(header->payload_size);
      a.payload_fill = 0;
    }
    std::size_t take = std::min<std::size_t>(a.header->payload_size - a.payload_fill, bytes.size() - pos);
    if (a.keep) {
      auto piece = bytes.subspan(pos, take);
      a.payload.insert(a.payload.end(), piece.begin(), piece.end());
    }
    a.payload_fill += take;
    pos += take;
    if (a.payload_fill == a.header->payload_size) {
      if (a.keep) offer_video(recorder, *a.header, std::move(a.payload), arrival);
      a.payload = {};
      a.header.reset();
    }
  }
}

}  // namespace orvane::engine::recorder
