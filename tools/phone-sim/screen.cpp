/*
 * Draws the phone's screen as YUV 4:2:0 pictures, encodes them with libx264 and sends them over a
 * unix socket. A connection's first line decides its role: a video format starts a stream with its
 * own encoder, while "tap" receives copies of what the running streams send. For each frame a
 * stream reads the new lines of the events file, takes the phone's state, paints, encodes and
 * sends. The connection threads are detached and share the descriptor lists under one mutex.
 * Stopping waits for the streams, because they use the phone, but not for the taps.
 */
#include "tools/phone-sim/screen.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "core/base/utf8.h"
#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/services.h"

namespace orvane::phone_sim {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kTouchShowMs = 2000;
constexpr std::size_t kMaxTouches = 24;
// Counted in bytes, not characters.
constexpr std::size_t kMaxTyped = 160;
// The stamp carries only the low 40 bits of the wall clock, so a time of 1,700,000,000,000 ms
// reads back as 600,488,372,224. Compare it with another time modulo 2^40.
constexpr int kStampBits = 40;

struct Yuv {
  uint8_t y, u, v;
};

// Converts full-range RGB to limited-range YUV. White gives y = 16 + 219.859 * 255 / 256 = 235,
// and the chroma weights add up to zero, so greys stay at u = v = 128, matching kBlack and kWhite.
Yuv rgb(int r, int g, int b) {
  auto clamp = [](double x) { return static_cast<uint8_t>(std::lround(std::clamp(x, 0.0, 255.0))); };
  return {clamp(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256),
          clamp(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256),
          clamp(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256)};
}

std::size_t idx(int v) { return static_cast<std::size_t>(v); }

const Yuv kBlack{16, 128, 128};
const Yuv kWhite{235, 128, 128};

// One row of pixels [x0, x1) in colour; the chroma row goes with even rows.
void span(Picture& p, int y, int x0, int x1, Yuv c) {
  // All clipping happens here and in the row loops of the callers, so shapes may lie partly or
  // wholly outside the picture.
  if (y < 0 || y >= p.height) return;
  x0 = std::max(0, x0);
  x1 = std::min(p.width, x1);
  if (x1 <= x0) return;
  std::memset(&p.y[idx(y) * idx(p.width) + idx(x0)], c.y, idx(x1 - x0));
  if (y % 2 == 0) {
    const int cw = p.width / 2;
    // A chroma cell covers two columns, and one that is only half covered still takes the colour:
    // x0 = 3, x1 = 6 fills cells 1 and 2.
    const int c0 = x0 / 2, c1 = std::min(cw, (x1 + 1) / 2);
    const std::size_t row = idx(y / 2) * idx(cw);
    std::memset(&p.u[row + idx(c0)], c.u, idx(c1 - c0));
    std::memset(&p.v[row + idx(c0)], c.v, idx(c1 - c0));
  }
}

void rect(Picture& p, int x0, int y0, int x1, int y1, Yuv c) {
  for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y) span(p, y, x0, x1, c);
}

// Insets the rows near the top and bottom along a quarter circle. With r = 8 the first row has d =
// 8 and is inset by 8, while the eighth has d = 1 and is inset by 1. The radius is cut to half the
// shorter side, so opposite corners cannot overlap.
void rounded(Picture& p, int x0, int y0, int x1, int y1, int r, Yuv c) {
  r = std::min({r, (x1 - x0) / 2, (y1 - y0) / 2});
  for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y) {
    int d = 0;
    if (y < y0 + r) d = y0 + r - y;
    if (y >= y1 - r) d = y - (y1 - r - 1);
    const int inset = d > 0 ? r - static_cast<int>(std::sqrt(std::max(0, r * r - d * d))) : 0;
    span(p, y, x0 + inset, x1 - inset, c);
  }
}

// Covers 2r + 1 rows and columns around the centre pixel, hence the + 1 on the exclusive right
// end.
void disc(Picture& p, int cx, int cy, int r, Yuv c) {
  for (int dy = -r; dy <= r; ++dy) {
    const int half = static_cast<int>(std::sqrt(std::max(0, r * r - dy * dy)));
    span(p, cy + dy, cx - half, cx + half + 1, c);
  }
}

// A ring of outer radius r and width w.
void ring(Picture& p, int cx, int cy, int r, int w, Yuv c) {
  const int inner = std::max(0, r - w);
  for (int dy = -r; dy <= r; ++dy) {
    const int outer_half = static_cast<int>(std::sqrt(std::max(0, r * r - dy * dy)));
    // Rows above and below the hole are solid; the rows between are drawn as two pieces, which
    // leaves what is behind the hole untouched.
    if (std::abs(dy) >= inner) {
      span(p, cy + dy, cx - outer_half, cx + outer_half + 1, c);
      continue;
    }
    const int inner_half = static_cast<int>(std::sqrt(std::max(0, inner * inner - dy * dy)));
    span(p, cy + dy, cx - outer_half, cx - inner_half, c);
    span(p, cy + dy, cx + inner_half + 1, cx + outer_half + 1, c);
  }
}

// Digits and the colon, 3 x 5 cells, one row per byte (bit 2 = left).
const std::map<char, std::array<uint8_t, 5>> kGlyphs = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {':', {0, 2, 0, 2, 0}}, {'%', {5, 1, 2, 4, 5}},
};

// Draws text with cells of `cell` pixels; its width.
int text(Picture& p, int x, int y, int cell, const std::string& s, Yuv c) {
  int at = x;
  for (char ch : s) {
    const auto g = kGlyphs.find(ch);
    if (g != kGlyphs.end()) {
      for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 3; ++col) {
          if (g->second[idx(row)] & (4 >> col)) rect(p, at + col * cell, y + row * cell, at + (col + 1) * cell, y + (row + 1) * cell, c);
        }
      }
    }
    // A character takes three cells and a gap. One without a glyph draws nothing but still takes
    // its place.
    at += 4 * cell;
  }
  return at - x - cell;
}

// Leaves out the gap after the last character. Eight characters with 22-pixel cells take 8 * 88 -
// 22 = 682 pixels, so the big clock starts at x = 199 on a picture 1080 wide.
int text_width(const std::string& s, int cell) { return static_cast<int>(s.size()) * 4 * cell - cell; }

// The hours are in the time zone of the machine the simulator runs on.
std::string clock_text(int64_t wall_ms, bool seconds) {
  const std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  if (seconds) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  }
  return buf;
}

const Yuv kTileColours[] = {rgb(234, 67, 53),  rgb(251, 188, 5),  rgb(52, 168, 83),  rgb(66, 133, 244),
                            rgb(171, 71, 188), rgb(0, 172, 193),  rgb(255, 112, 67), rgb(124, 179, 66),
                            rgb(92, 107, 192), rgb(236, 64, 122), rgb(38, 166, 154), rgb(255, 202, 40),
                            rgb(141, 110, 99), rgb(120, 144, 156), rgb(41, 182, 246), rgb(156, 204, 101)};

// Finds "key=VALUE" only at the start of a word, thanks to the space put before both texts. That
// space shifts positions by one, hence the - 1: in "action=2 x0=5" the match for x0 is at 9 and
// the value at 9 + 4 - 1 = 12. A missing or unreadable value gives 0, which looks the same as a
// real 0 unless the caller asks for `found`.
int64_t field(const std::string& words, const std::string& key, bool* found = nullptr) {
  const std::string look = " " + key + "=";
  const auto at = (" " + words).find(look);
  if (found) *found = at != std::string::npos;
  if (at == std::string::npos) return 0;
  try {
    return static_cast<int64_t>(std::stod(words.substr(at + look.size() - 1)));
  } catch (...) {
    return 0;
  }
}

// Unlike field(), this also clears `found` when the number cannot be read, so a broken coordinate
// is not taken for 0.
double field_real(const std::string& words, const std::string& key, bool* found) {
  const std::string look = " " + key + "=";
  const auto at = (" " + words).find(look);
  *found = at != std::string::npos;
  if (!*found) return 0;
  try {
    return std::stod(words.substr(at + look.size() - 1));
  } catch (...) {
    *found = false;
    return 0;
  }
}

// Drops the oldest bytes and may cut through a character. What is left of it is continuation
// bytes, which paint_screen does not count.
void keep_typed_short(std::string& typed) {
  if (typed.size() > kMaxTyped) typed.erase(0, typed.size() - kMaxTyped);
}

}  // namespace

// Takes "MILLIS KIND REST", for example "1200 motion action=0 count=1 x0=10 y0=20". A line without
// both spaces or without a leading number changes nothing, and so does an unknown kind.
void apply_event_line(ScreenInput& input, const std::string& line) {
  const auto first = line.find(' ');
  if (first == std::string::npos) return;
  const auto second = line.find(' ', first + 1);
  if (second == std::string::npos) return;
  int64_t time = 0;
  try {
    time = std::stoll(line.substr(0, first));
  } catch (...) {
    return;
  }
  const std::string kind = line.substr(first + 1, second - first - 1);
  const std::string rest = line.substr(second + 1);
  if (kind == "text") {
    input.typed += rest;
    keep_typed_short(input.typed);
  } else if (kind == "power") {
    input.power_mode = static_cast<int>(field(rest, "mode"));
  } else if (kind == "motion") {
    // Android keeps the pointer index in the higher bits of the action; the low byte is the action
    // itself, so 0x0105 becomes 5, a further finger going down.
    const int action = static_cast<int>(field(rest, "action")) & 0xff;
    // The count comes from the file's text, so it is bounded before it drives the loop.
    const int count = static_cast<int>(std::clamp<int64_t>(field(rest, "count"), 0, 10));
    for (int i = 0; i < count; ++i) {
      bool fx = false, fy = false;
      const double x = field_real(rest, "x" + std::to_string(i), &fx);
      const double y = field_real(rest, "y" + std::to_string(i), &fy);
      if (fx && fy) input.touches.push_back({static_cast<float>(x), static_cast<float>(y), time});
    }
    // Down, move and a further finger going down count as touching; up and cancel end it.
    input.touching = action == 0 || action == 2 || action == 5;
    // New marks go to the end, so the oldest are dropped from the front and the last one is the
    // newest, which paint_screen relies on for the held touch.
    if (input.touches.size() > kMaxTouches) {
      input.touches.erase(input.touches.begin(), input.touches.end() - kMaxTouches);
    }
  } else if (kind == "key") {
    // Only the press acts; the release of the same key would otherwise type or delete a second
    // time.
    if (field(rest, "action") != 0) return;
    const int64_t code = field(rest, "code");
    const int64_t unicode = field(rest, "unicode");
    if (code == 67 && !input.typed.empty()) {
      // Backspace takes one whole character.
      std::size_t cut = input.typed.size() - 1;
      while (cut > 0 && (static_cast<uint8_t>(input.typed[cut]) & 0xC0) == 0x80) --cut;
      // The loop has stepped back over the continuation bytes to the lead byte: for a two-byte
      // character such as C3 A9 both bytes go.
      input.typed.erase(cut);
    } else if (unicode > 0) {
      utf8::append(input.typed, static_cast<char32_t>(unicode));
      keep_typed_short(input.typed);
    }
  }
}

// Rounds the size down to even numbers, at least 2, since one chroma sample stands for 2 x 2
// pixels. The encoder rounds the same way, and encode() refuses a picture whose size differs from
// its own. The picture starts black.
Picture make_picture(int width, int height) {
  Picture p;
  p.width = std::max(2, width & ~1);
  p.height = std::max(2, height & ~1);
  p.y.assign(idx(p.width) * idx(p.height), 16);
  p.u.assign(idx(p.width / 2) * idx(p.height / 2), 128);
  p.v.assign(p.u.size(), 128);
  return p;
}

namespace {

// The strip is 44 blocks wide: an empty one, a white and a black marker, 40 bits and an empty one.
// A width of 1080 gives blocks of 24 pixels, and below 352 the minimum of 8 applies. Painter and
// reader both derive the size from the picture's width, so a stamp must be read at the width it
// was painted.
int stamp_block(int width) { return std::max(8, width / (kStampBits + 4)); }

void paint_stamp(Picture& p, int64_t wall_ms) {
  const int b = stamp_block(p.width);
  const int y = p.height - 2 * b;
  // A black band two blocks high lies behind the row, reaching half a block above and below it, so
  // the neighbouring picture does not touch the bits.
  rect(p, 0, y - b / 2, p.width, y - b / 2 + 2 * b, kBlack);
  rect(p, b, y, 2 * b, y + b, kWhite);
  for (int i = 0; i < kStampBits; ++i) {
    // The highest bit comes first, in block 3; clear bits are left as the black band.
    if ((static_cast<uint64_t>(wall_ms) >> (kStampBits - 1 - i)) & 1) rect(p, (i + 3) * b, y, (i + 4) * b, y + b, kWhite);
  }
}

}  // namespace

void paint_screen(Picture& p, const ScreenScene& scene, const ScreenInput& input) {
  const int w = p.width, h = p.height;
  // A dark panel gets no stamp either, so read_stamp finds nothing in such a picture.
  if (!scene.on || input.power_mode == 0) {
    std::fill(p.y.begin(), p.y.end(), 16);
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    return;
  }
  // Sizes below are given for a short side of 1080 pixels and scaled to the picture: with a short
  // side of 540, px(72) is 36. px never returns less than 1, so thin parts do not vanish in small
  // pictures.
  const double s = std::min(w, h) / 1080.0;
  auto px = [s](double v) { return std::max(1, static_cast<int>(v * s)); };
  // Wallpaper: a vertical blend from deep blue to violet, in bands of 8 rows.
  for (int y = 0; y < h; y += 8) {
    const double t = static_cast<double>(y) / h;
    const Yuv c = rgb(static_cast<int>(18 + 60 * t), static_cast<int>(32 + 10 * t), static_cast<int>(78 + 40 * t));
    rect(p, 0, y, w, y + 8, c);
  }
  // Status bar: time on the left, signal and battery on the right.
  const int bar = px(72);
  rect(p, 0, 0, w, bar, rgb(8, 10, 24));
  const int cell = px(8);
  text(p, px(40), (bar - 5 * cell) / 2, cell, clock_text(scene.wall_ms, false), kWhite);
  const int batt_w = px(56), batt_h = px(28);
  const int bx = w - px(40) - batt_w, by = (bar - batt_h) / 2;
  rect(p, bx, by, bx + batt_w, by + batt_h, kWhite);
  rect(p, bx + px(4), by + px(4), bx + batt_w - px(4), by + batt_h - px(4), rgb(8, 10, 24));
  rect(p, bx + px(6), by + px(6), bx + px(6) + (batt_w - px(12)) * 87 / 100, by + batt_h - px(6), rgb(52, 168, 83));
  rect(p, bx + batt_w, by + batt_h / 3, bx + batt_w + px(5), by + 2 * batt_h / 3, kWhite);
  // The bars are 7, 14, 21 and 28 units high and stand on the battery's lower edge, the last as
  // high as the battery.
  for (int i = 0; i < 4; ++i) {
    const int x = bx - px(100) + i * px(16);
    rect(p, x, by + batt_h - px(7 * (i + 1)), x + px(10), by + batt_h, kWhite);
  }
  // The big clock.
  const int big = px(22);
  const std::string now = clock_text(scene.wall_ms, true);
  int y = bar + px(90);
  text(p, (w - text_width(now, big)) / 2, y, big, now, kWhite);
  y += 5 * big + px(70);
  // A card with moving content: a sweeping bar and a bouncing ball.
  const int margin = px(48);
  const int card_h = px(200);
  rounded(p, margin, y, w - margin, y + card_h, px(36), rgb(236, 238, 244));
  // Runs from 0 towards 1 every four seconds and then jumps back: 5000 ms gives 0.25. Everything
  // that moves is computed from wall_ms, so no animation state is kept between frames.
  const double phase = static_cast<double>(scene.wall_ms % 4000) / 4000.0;
  const int track_x0 = margin + px(40), track_x1 = w - margin - px(40);
  const int track_y = y + card_h - px(56);
  rounded(p, track_x0, track_y, track_x1, track_y + px(16), px(8), rgb(200, 204, 214));
  rounded(p, track_x0, track_y, track_x0 + static_cast<int>((track_x1 - track_x0) * phase), track_y + px(16), px(8),
          rgb(66, 133, 244));
  // A triangle wave with a period of three seconds: 1 at 0 ms, 0.5 at 750 ms, 0 at 1500 ms, 1
  // again at 3000 ms. The travel below is shortened by the ball's diameter, so the ball stays
  // within the track.
  const double bounce = std::abs(std::fmod(static_cast<double>(scene.wall_ms) / 1500.0, 2.0) - 1.0);
  const int ball_r = px(34);
  disc(p, track_x0 + ball_r + static_cast<int>((track_x1 - track_x0 - 2 * ball_r) * bounce), y + px(70), ball_r,
       rgb(234, 67, 53));
  y += card_h + px(48);
  // Search field; each typed character leaves a mark.
  const int field_h = px(110);
  rounded(p, margin, y, w - margin, y + field_h, field_h / 2, rgb(250, 250, 252));
  disc(p, margin + px(60), y + field_h / 2, px(18), rgb(120, 124, 136));
  // A smaller disc in the field's own colour turns the grey one into a ring.
  disc(p, margin + px(60), y + field_h / 2, px(11), rgb(250, 250, 252));
  const int mark = px(14), step = px(22);
  // How many marks fit: on a width of 1080 it is (1080 - 96 - 140) / 22 = 38. Further characters
  // show no mark.
  const int room = std::max(1, (w - 2 * margin - px(140)) / step);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < input.typed.size(); ++i) {
    // Continuation bytes of UTF-8 are skipped, so a character of several bytes leaves one mark.
    if ((static_cast<uint8_t>(input.typed[i]) & 0xC0) != 0x80) ++chars;
  }
  const int shown = static_cast<int>(std::min<std::size_t>(chars, static_cast<std::size_t>(room)));
  for (int i = 0; i < shown; ++i) {
    const int x = margin + px(110) + i * step;
    rect(p, x, y + (field_h - mark) / 2, x + mark, y + (field_h + mark) / 2, rgb(32, 33, 36));
  }
  y += field_h + px(70);
  // App tiles, four to a row, then the dock above the bottom edge.
  const int cols = 4;
  const int tile = (w - 2 * margin) / cols - px(56);
  const int pitch = (w - 2 * margin) / cols;
  // The stamp's strip takes the bottom two and a half blocks; reserving three lifts the dock clear
  // of it.
  const int stamp_room = scene.stamp ? 3 * stamp_block(w) : 0;
  const int dock_y = h - stamp_room - px(60) - tile;
  // Adds rows while they stay 60 units above the dock. On 1080 x 2340 without a stamp, y starts at
  // 770 and grows by 280, so four rows fit below the limit of 2030. On 2340 x 1080 none fits and
  // only the dock is drawn.
  for (int row = 0; y + tile <= dock_y - px(60); ++row, y += tile + px(90)) {
    for (int col = 0; col < cols; ++col) {
      const int x = margin + col * pitch + (pitch - tile) / 2;
      rounded(p, x, y, x + tile, y + tile, tile / 4, kTileColours[(row * cols + col) % 16]);
      rounded(p, x + tile / 3, y + tile / 3, x + 2 * tile / 3, y + 2 * tile / 3, tile / 10, kWhite);
    }
  }
  rounded(p, margin / 2, dock_y - px(24), w - margin / 2, dock_y + tile + px(24), px(48), rgb(40, 44, 70));
  for (int col = 0; col < cols; ++col) {
    const int x = margin + col * pitch + (pitch - tile) / 2;
    disc(p, x + tile / 2, dock_y + tile / 2, tile / 2, kTileColours[(col * 5 + 3) % 16]);
  }
  // Where each touch landed: a ring fading over two seconds, filled while held.
  const double sx = static_cast<double>(w) / std::max(1, scene.display_width);
  const double sy = static_cast<double>(h) / std::max(1, scene.display_height);
  for (std::size_t i = 0; i < input.touches.size(); ++i) {
    const TouchMark& t = input.touches[i];
    const bool held = input.touching && i + 1 == input.touches.size();
    // The event's time and the scene's must come from the same clock. An event stamped later than
    // this frame counts as age 0.
    const int64_t age = std::max<int64_t>(0, scene.wall_ms - t.wall_ms);
    if (age > kTouchShowMs && !held) continue;
    // Fades from 255 to 60 over the two seconds: an age of 1000 ms gives 255 - 97 = 158. A held
    // touch stays at full brightness however old it is.
    const int shade = held ? 255 : static_cast<int>(std::max<int64_t>(60, 255 - age * 195 / kTouchShowMs));
    const int cx = static_cast<int>(static_cast<double>(t.x) * sx), cy = static_cast<int>(static_cast<double>(t.y) * sy);
    ring(p, cx, cy, px(56), px(10), rgb(shade, shade, shade));
    if (held) disc(p, cx, cy, px(20), kWhite);
  }
  // Painted last so that no touch ring can cover the bits.
  if (scene.stamp) paint_stamp(p, scene.wall_ms);
}

// Samples the middle of each block against a threshold about halfway between black and white,
// which tolerates the loss from encoding. Without a white block 1 followed by a dark block 2 there
// is no result.
std::optional<int64_t> read_stamp(const Picture& p) {
  const int b = stamp_block(p.width);
  const int row = p.height - 2 * b + b / 2;
  if (row < 0 || row >= p.height) return std::nullopt;
  auto lit = [&](int i) {
    const int x = i * b + b / 2;
    return x < p.width && p.y[idx(row) * idx(p.width) + idx(x)] > 128;
  };
  if (!lit(1) || lit(2)) return std::nullopt;
  int64_t value = 0;
  for (int i = 0; i < kStampBits; ++i) value = value * 2 + (lit(i + 3) ? 1 : 0);
  return value;
}

// ---------------------------------------------------------------- encoder

struct VideoEncoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Counted in frames, matching the encoder's time base of 1 / fps; the times sent to clients are
  // taken separately in run_stream.
  int64_t next_pts = 0;

  // These calls accept null pointers, so an encoder that open() gave up halfway is released by the
  // same path.
  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

VideoEncoder::~VideoEncoder() = default;

namespace {
std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}
}  // namespace

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::open(const EncoderSettings& s) {
  if (s.width < 2 || s.height < 2 || s.width > 4096 || s.height > 4096 || s.fps < 1 || s.fps > 60 || s.bit_rate <= 0) {
    return fail("unsupported video format " + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return fail("libavcodec has no libx264 encoder");
  std::unique_ptr<VideoEncoder> e(new VideoEncoder());
  e->impl_ = std::make_unique<Impl>();
  Impl& m = *e->impl_;
  m.ctx = avcodec_alloc_context3(codec);
  m.frame = av_frame_alloc();
  m.packet = av_packet_alloc();
  if (!m.ctx || !m.frame || !m.packet) return fail("out of memory for the encoder");
  m.ctx->width = s.width & ~1;
  m.ctx->height = s.height & ~1;
  m.ctx->time_base = AVRational{1, s.fps};
  m.ctx->framerate = AVRational{s.fps, 1};
  m.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  m.ctx->bit_rate = s.bit_rate;
  m.ctx->rc_max_rate = s.bit_rate;
  // The rate control buffer holds half a second of video, for example 4,000,000 bits at 8,000,000
  // bits per second, which limits how large a single picture can get.
  m.ctx->rc_buffer_size = std::max(s.bit_rate / 2, 1000);
  // Without a request, a key frame comes at the latest after ten seconds of frames.
  m.ctx->gop_size = s.fps * 10;
  // B-frames would make the encoder hold pictures back to reorder them.
  m.ctx->max_b_frames = 0;
  // Without a global header the parameter sets travel in front of every key frame.
  m.ctx->thread_count = 2;
  // Threads share the slices of one picture; threading by frames would add delay.
  m.ctx->thread_type = FF_THREAD_SLICE;
  av_opt_set(m.ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(m.ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(m.ctx->priv_data, "forced-idr", "1", 0);
  av_opt_set(m.ctx->priv_data, "x264-params", "slices=4:aud=0:repeat-headers=1", 0);
  if (const int rc = avcodec_open2(m.ctx, codec, nullptr); rc < 0) return fail("libx264 did not open: " + av_text(rc));
  m.frame->format = AV_PIX_FMT_YUV420P;
  m.frame->width = m.ctx->width;
  m.frame->height = m.ctx->height;
  if (const int rc = av_frame_get_buffer(m.frame, 0); rc < 0) return fail("no frame buffer: " + av_text(rc));
  return e;
}

Result<EncodedUnit> VideoEncoder::encode(const Picture& picture, bool key) {
  Impl& m = *impl_;
  if (picture.width != m.ctx->width || picture.height != m.ctx->height) return fail("picture size differs");
  // The encoder may still hold a reference to the previous picture's buffer; this gives the frame
  // its own one before it is overwritten.
  if (const int rc = av_frame_make_writable(m.frame); rc < 0) return fail("frame not writable: " + av_text(rc));
  auto copy = [](uint8_t* dst, int stride, const uint8_t* src, int width, int rows) {
    // Row by row, because the frame's rows may be padded while the Picture's are packed.
    for (int r = 0; r < rows; ++r) std::memcpy(dst + static_cast<std::ptrdiff_t>(r) * stride, src + static_cast<std::ptrdiff_t>(r) * width, idx(width));
  };
  copy(m.frame->data[0], m.frame->linesize[0], picture.y.data(), picture.width, picture.height);
  copy(m.frame->data[1], m.frame->linesize[1], picture.u.data(), picture.width / 2, picture.height / 2);
  copy(m.frame->data[2], m.frame->linesize[2], picture.v.data(), picture.width / 2, picture.height / 2);
  m.frame->pts = m.next_pts++;
  // The frame object is reused, so the type is set back to NONE for ordinary pictures; otherwise
  // one request would make the following pictures key frames too.
  m.frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int rc = avcodec_send_frame(m.ctx, m.frame); rc < 0) return fail("encoding failed: " + av_text(rc));
  EncodedUnit out;
  while (true) {
    const int rc = avcodec_receive_packet(m.ctx, m.packet);
    // EAGAIN means the encoder wants more input. The unit may then be empty, which is no error,
    // and callers have to allow for it.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return fail("encoding failed: " + av_text(rc));
    out.bytes.insert(out.bytes.end(), m.packet->data, m.packet->data + m.packet->size);
    out.key = out.key || (m.packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(m.packet);
  }
  return out;
}

// ---------------------------------------------------------------- service

struct ScreenService::Shared {
  // Guards both lists of descriptors. A descriptor leaves its list under this lock before it is
  // closed, so nobody writes to or shuts down a number that has been reused.
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<int> streams;  // connections being served, shut down by stop()
  std::vector<int> taps;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> tap_key_requests{0};  // a new tap asks for a key frame to start from
  fs::path socket;
};

namespace {

// Repeats until everything is sent, since send may take only part. MSG_NOSIGNAL turns a closed
// peer into a false result instead of a SIGPIPE that would end the process. On a tap, running into
// its send timeout is a failure too.
bool send_all(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Thirteen bytes, big-endian: the unit's length without this head, a flag byte (2 for a key unit)
// and the time in microseconds. A key unit of 300 bytes starts with 00 00 01 2C 02.
std::vector<uint8_t> record_head(std::size_t length, bool key, int64_t pts_us) {
  std::vector<uint8_t> head(13);
  for (std::size_t i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  head[4] = key ? 2 : 0;
  for (std::size_t i = 0; i < 8; ++i) head[5 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pts_us) >> (56 - 8 * i));
  return head;
}

// Reads the events file from `offset` on, applying whole lines.
void follow_events(const fs::path& file, std::streamoff& offset, std::string& partial, ScreenInput& input) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file shorter than before has been emptied or replaced, so reading starts again from its
  // beginning.
  if (size < offset) offset = 0;
  if (size == offset) return;
  // At most 1 MiB per call, so a long backlog is spread over several frames.
  const std::streamoff want = std::min<std::streamoff>(size - offset, 1 << 20);
  std::string data(static_cast<std::size_t>(want), '\0');
  in.seekg(offset);
  in.read(data.data(), want);
  offset += in.gcount();
  data.resize(static_cast<std::size_t>(in.gcount()));
  for (char c : data) {
    if (c == '\n') {
      apply_event_line(input, partial);
      partial.clear();
    } else if (partial.size() < 4096) {
      // A line without its newline yet stays in `partial` for the next call. Beyond 4096 bytes the
      // rest of a line is dropped, and its beginning is still applied.
      partial += c;
    }
  }
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every ten seconds the phone's log gets the screen's timing, for timing tools:
// drawing, encoding, and the share of a core the whole phone process used.
struct EncodeStats {
  std::vector<double> paint_ms;
  std::vector<double> encode_ms;
  Clock::time_point since = Clock::now();
  double cpu_since = cpu_seconds();

  // Sorts the values in place and needs at least one. With 20 values the 95th percentile is index
  // 19; the upper bound keeps small sets within range.
  static double at(std::vector<double>& v, std::size_t per_cent) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * per_cent / 100)];
  }

  void add(Phone& phone, double paint, double encode) {
    paint_ms.push_back(paint);
    encode_ms.push_back(encode);
    const double elapsed = std::chrono::duration<double>(Clock::now() - since).count();
    if (elapsed < 10) return;
    const double cpu = cpu_seconds();
    char line[256];
    std::snprintf(line, sizeof line,
                  "encoder frames=%zu fps=%.1f paint_median_ms=%.2f paint_p95_ms=%.2f encode_median_ms=%.2f "
                  "encode_p95_ms=%.2f cpu_share=%.3f",
                  encode_ms.size(), static_cast<double>(encode_ms.size()) / elapsed, at(paint_ms, 50),
                  at(paint_ms, 95), at(encode_ms, 50), at(encode_ms, 95), (cpu - cpu_since) / elapsed);
    phone.log('I', "OrvaneScreen", line);
    paint_ms.clear();
    encode_ms.clear();
    since = Clock::now();
    cpu_since = cpu;
  }
};

// Serves one client until it closes the connection, an error occurs or the service stops. The
// descriptor stays open, as the caller closes it.
void run_stream(Phone& phone, ScreenService::Shared& shared, int fd, const EncoderSettings& settings) {
  auto encoder = VideoEncoder::open(settings);
  if (!encoder.ok()) {
    phone.log('E', "OrvaneScreen", encoder.error());
    return;
  }
  Picture picture = make_picture(settings.width, settings.height);
  ScreenInput input;
  std::streamoff events_offset = 0;
  std::string partial;
  EncodeStats stats;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / settings.fps);
  auto next = Clock::now();
  bool paused = false;
  bool key = true;
  // Each stream compares the counter with its own last value instead of resetting it, so one tap's
  // request reaches all running streams.
  uint64_t tap_requests = shared.tap_key_requests.load();
  while (!shared.stopping.load()) {
    if (const uint64_t n = shared.tap_key_requests.load(); n != tap_requests) {
      tap_requests = n;
      key = true;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    // The poll is both the frame timer and the wait for commands: K asks for a key frame, P
    // pauses, R resumes. Resuming also forces a key frame.
    if (::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, wait))) > 0) {
      uint8_t bytes[64];
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == 'K') key = true;
        if (bytes[i] == 'P') paused = true;
        if (bytes[i] == 'R') paused = false, key = true;
      }
      continue;
    }
    const auto now = Clock::now();
    // The wait is cut to whole milliseconds, so the poll may end slightly early.
    if (now < next) continue;
    next += period;
    // At 50 fps, a frame due at 100 ms but taken at 105 leaves the next at 120. Taken at 150, the
    // next would be 120, more than a period behind, so it becomes 150.
    if (next < now - period) next = now;  // after a stall, start afresh instead of catching up
    // While paused, the schedule goes on but events stay unread in the file; the first frames
    // after resuming catch up on them.
    if (paused) continue;
    follow_events(phone.folder().events(), events_offset, partial, input);
    const PhoneState state = phone.state();
    const auto [dw, dh] = logical_size(state);
    ScreenScene scene;
    scene.width = picture.width;
    scene.height = picture.height;
    scene.display_width = dw;
    scene.display_height = dh;
    scene.on = state.display_on;
    const auto stamp = state.knobs.find("screen.stamp");
    scene.stamp = stamp != state.knobs.end() && stamp->second == "true";
    // Taken from the steady clock, so it never runs backwards; the painted stamp and the touch
    // marks use the wall clock instead.
    const int64_t pts_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    scene.wall_ms = wall_ms_now();
    paint_screen(picture, scene, input);
    const auto painted = Clock::now();
    const auto unit = (*encoder)->encode(picture, key);
    if (!unit.ok()) {
      phone.log('E', "OrvaneScreen", unit.error());
      return;
    }
    stats.add(phone, std::chrono::duration<double, std::milli>(painted - now).count(),
              std::chrono::duration<double, std::milli>(Clock::now() - painted).count());
    if (unit->bytes.empty()) continue;
    // The request stays set until a key unit has really come out of the encoder.
    if (unit->key) key = false;
    const auto head = record_head(unit->bytes.size(), unit->key, pts_us);
    if (!send_all(fd, head.data(), head.size()) || !send_all(fd, unit->bytes.data(), unit->bytes.size())) return;
    // Held while sending to the taps, so two streams cannot mix their bytes within a record, and a
    // tap's thread cannot close its descriptor meanwhile. The taps' send timeout limits how long a
    // stalled reader can block here.
    std::lock_guard lock(shared.mutex);
    for (auto it = shared.taps.begin(); it != shared.taps.end();) {
      if (send_all(*it, head.data(), head.size()) && send_all(*it, unit->bytes.data(), unit->bytes.size())) {
        ++it;
      } else {
        ::shutdown(*it, SHUT_RDWR);  // its reader closes it
        // After a failed send the record may be incomplete, so this tap must not get further ones.
        it = shared.taps.erase(it);
      }
    }
  }
}

// The first line of a connection, up to 64 bytes, within five seconds.
std::optional<std::string> read_request_line(int fd) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (line.size() < 64) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char c = 0;
    // Reads single bytes so that commands sent right after the line stay in the socket for the
    // stream or tap loop.
    if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

}  // namespace

ScreenService::ScreenService(Phone& phone) : phone_(phone), shared_(std::make_shared<Shared>()) {}

ScreenService::~ScreenService() { stop(); }

Status ScreenService::start() {
  shared_->socket = phone_.folder().root / "screen.sock";
  std::error_code ec;
  // A socket file left by an earlier run would make binding to this path fail.
  fs::remove(shared_->socket, ec);
  listen_fd_ = listen_socket_file(shared_->socket);
  if (listen_fd_ < 0) return fail("cannot create the screen socket " + shared_->socket.string());
  thread_ = std::thread([this] { serve(); });
  return {};
}

// The order matters: `stopping` is set and the listener shut down to wake accept4, and the join
// comes before the wait for the streams, so no new connection can be added during it. A second
// call returns at once.
void ScreenService::stop() {
  if (listen_fd_ < 0) return;
  shared_->stopping.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::error_code ec;
  fs::remove(shared_->socket, ec);
  std::unique_lock lock(shared_->mutex);
  for (int fd : shared_->taps) ::shutdown(fd, SHUT_RDWR);  // their readers close them
  shared_->taps.clear();
  // The streams use the phone: they end before the service does.
  for (int fd : shared_->streams) ::shutdown(fd, SHUT_RDWR);
  // The wait releases the mutex, which done() in the connection threads needs to remove their
  // entries.
  shared_->ended.wait(lock, [this] { return shared_->streams.empty(); });
}

void ScreenService::serve() {
  while (!shared_->stopping.load()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(shared_->mutex);
      // Entered before the thread starts, so stop() also waits for a connection whose thread has
      // not run yet.
      shared_->streams.push_back(fd);
    }
    // The phone is captured by reference and may be used only until done(). `shared` is a counted
    // copy, since a tap's thread can outlive the service.
    std::thread([&phone = phone_, shared = shared_, fd] {
      auto done = [&] {
        std::lock_guard lock(shared->mutex);
        shared->streams.erase(std::find(shared->streams.begin(), shared->streams.end(), fd));
        shared->ended.notify_all();
      };
      const auto line = read_request_line(fd);
      if (line && *line == "tap") {
        // One second per send, because streams send to taps from their own frame loop.
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        {
          std::lock_guard lock(shared->mutex);
          shared->taps.push_back(fd);
        }
        // Counted after the tap is in the list, so the key frame it causes also reaches this tap.
        // From done() on, the thread no longer touches the phone and stop() need not wait for it.
        shared->tap_key_requests.fetch_add(1);
        done();
        // A tap may ask for key frames too; it ends when it closes.
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1) {
          if (c == 'K') shared->tap_key_requests.fetch_add(1);
        }
        {
          std::lock_guard lock(shared->mutex);
          const auto it = std::find(shared->taps.begin(), shared->taps.end(), fd);
          // A failed send or stop() may already have taken it out.
          if (it != shared->taps.end()) shared->taps.erase(it);
        }
        ::close(fd);
        return;
      }
      EncoderSettings settings;
      std::istringstream words(line.value_or(""));
      // Expects width, height, fps and bit rate, as in "1080 2340 60 8000000". With a timeout or
      // fewer numbers the connection is just closed.
      if (line && (words >> settings.width >> settings.height >> settings.fps >> settings.bit_rate)) {
        run_stream(phone, *shared, fd, settings);
      }
      // Before the close, so stop() cannot shut down a descriptor number that already belongs to
      // something else.
      done();
      ::close(fd);
    }).detach();
  }
}

}  // namespace orvane::phone_sim
