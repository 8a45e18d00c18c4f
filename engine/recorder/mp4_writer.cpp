/*
 * Writes H.264 pictures and 16-bit stereo sound into one MP4 through FFmpeg. open_mp4 must come
 * first: it reads the picture size from the stream, sets up both tracks and writes the header.
 * Video units are then muxed as they are, while sound waits in the writer until it fills an AAC
 * frame. Pictures carry their own times, but sound is timed purely by counting samples, so a gap
 * in it has to be filled with write_silence. finish_mp4 encodes the remaining sound and writes the
 * trailer.
 */
#include "engine/recorder/mp4_writer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "platform/paths.h"

namespace orvane::engine::recorder {

struct Mp4Writer {
  AVFormatContext* format = nullptr;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  AVCodecContext* encoder = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  bool header_written = false;
  bool finished = false;
  int frame_size = 1024;
  // Planar float samples waiting for a whole encoder frame.
  std::vector<float> left, right;
  // Between calls, position equals queued_position plus the waiting samples. With frames of 1024,
  // taking 1500 samples leaves position 1500, queued_position 1024 and 476 waiting.
  uint64_t queued_position = 0;  // the first waiting sample's position
  uint64_t position = 0;         // every sample taken so far
  // -1 means no picture yet; the first one then takes the default step below, about 1/30 s.
  int64_t last_video_us = -1;
  int64_t last_video_step_us = 33'333;

  // Also frees a half-built writer, since the FFmpeg free calls accept null. The file is closed
  // first because avformat_free_context does not close it; after finish_mp4 pb is already null. No
  // trailer is written here.
  ~Mp4Writer() {
    if (format != nullptr) {
      if (format->pb != nullptr) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    avcodec_free_context(&encoder);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

void Mp4WriterClose::operator()(Mp4Writer* writer) const { delete writer; }

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

Err av_fail(std::string_view what, int code) { return fail(std::string(what) + ": " + av_text(code)); }

// The picture size from the stream's own parameter sets, through FFmpeg's H.264 parser.
std::pair<int, int> picture_size(std::span<const uint8_t> parameter_sets, std::span<const uint8_t> key_frame) {
  std::vector<uint8_t> bytes(parameter_sets.begin(), parameter_sets.end());
  bytes.insert(bytes.end(), key_frame.begin(), key_frame.end());
  // FFmpeg's parsers may read past the end of the data, so zeroed padding follows it; length
  // leaves the padding out.
  bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  std::pair<int, int> size{0, 0};
  if (parser != nullptr && context != nullptr) {
    // Tells the parser that the buffer is one whole picture, so it need not wait for the start of
    // the next to find the end.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int out_size = 0;
    const int length = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    (void)av_parser_parse2(parser, context, &out, &out_size, bytes.data(), length, AV_NOPTS_VALUE,
                           AV_NOPTS_VALUE, 0);
    // Stays 0 x 0 if neither the parser nor the context learned a size, which open_mp4 refuses.
    size = {parser->width > 0 ? parser->width : context->width, parser->height > 0 ? parser->height : context->height};
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
  return size;
}

// Sends one frame, or null to flush, and muxes each packet the encoder has ready. Emptying the
// encoder every time leaves it able to accept the next frame.
Status send_frame(Mp4Writer& w, const AVFrame* frame) {
  if (int rc = avcodec_send_frame(w.encoder, frame); rc < 0) return av_fail("fallo al codificar el audio", rc);
  for (;;) {
    int rc = avcodec_receive_packet(w.encoder, w.packet);
    // EAGAIN means the encoder wants more input, EOF that a flush is complete; both are normal
    // ends.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return av_fail("fallo al codificar el audio", rc);
    // The muxer may replace a stream's time base when the header is written, so times are
    // converted to the one now in force.
    av_packet_rescale_ts(w.packet, w.encoder->time_base, w.audio->time_base);
    w.packet->stream_index = w.audio->index;
    rc = av_interleaved_write_frame(w.format, w.packet);
    av_packet_unref(w.packet);
    if (rc < 0) return av_fail("fallo al escribir el audio", rc);
  }
}

// Encodes the waiting samples in whole frames; with `all`, the short rest too.
Status encode_waiting(Mp4Writer& w, bool all) {
  std::size_t done = 0;
  const auto frame_size = static_cast<std::size_t>(w.frame_size);
  while (w.left.size() - done >= frame_size || (all && done < w.left.size())) {
    const std::size_t count = std::min(w.left.size() - done, frame_size);
    // The encoder may still hold a reference to the last buffer; this gives the frame its own
    // before it is overwritten.
    if (int rc = av_frame_make_writable(w.frame); rc < 0) return av_fail("fallo al preparar el audio", rc);
    w.frame->nb_samples = static_cast<int>(count);
    std::memcpy(w.frame->data[0], w.left.data() + done, sizeof(float) * count);
    std::memcpy(w.frame->data[1], w.right.data() + done, sizeof(float) * count);
    // The encoder's time base is one sample, so a sample's position is its timestamp.
    w.frame->pts = static_cast<int64_t>(w.queued_position + done);
    if (auto sent = send_frame(w, w.frame); !sent) return sent;
    done += count;
  }
  // Removed once after the loop, not per frame, so the remaining samples move only once.
  w.left.erase(w.left.begin(), w.left.begin() + static_cast<std::ptrdiff_t>(done));
  w.right.erase(w.right.begin(), w.right.begin() + static_cast<std::ptrdiff_t>(done));
  w.queued_position += done;
  return {};
}

}  // namespace

Result<Mp4Ptr> open_mp4(const std::filesystem::path& path, std::span<const uint8_t> parameter_sets,
                        std::span<const uint8_t> first_key_frame) {
  // The libraries' own chatter stays out of the engine's output; failures come back as values.
  static std::once_flag quiet;
  // The log level is global to the process, so setting it once is enough.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  // Owns everything allocated from here on, so each early return below releases it.
  Mp4Ptr w(new Mp4Writer);
  const std::string name = platform::utf8_of(path);
  if (int rc = avformat_alloc_output_context2(&w->format, nullptr, "mp4", name.c_str()); rc < 0) {
    return av_fail("fallo al preparar el MP4", rc);
  }
  auto [width, height] = picture_size(parameter_sets, first_key_frame);
  if (width <= 0 || height <= 0) return fail("el video no declara su tamano");

  w->video = avformat_new_stream(w->format, nullptr);
  if (w->video == nullptr) return fail("fallo al crear la pista de video");
  w->video->time_base = AVRational{1, 1'000'000};
  AVCodecParameters* video = w->video->codecpar;
  video->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codec_id = AV_CODEC_ID_H264;
  video->width = width;
  video->height = height;
  // Annex B parameter sets: the MP4 muxer turns them into the avcC record and
  // the access units into length-prefixed samples.
  video->extradata = static_cast<uint8_t*>(av_mallocz(parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (video->extradata == nullptr) return fail("sin memoria para el video");
  std::memcpy(video->extradata, parameter_sets.data(), parameter_sets.size());
  video->extradata_size = static_cast<int>(parameter_sets.size());

  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) return fail("no hay codificador AAC");
  w->encoder = avcodec_alloc_context3(aac);
  w->frame = av_frame_alloc();
  w->packet = av_packet_alloc();
  if (w->encoder == nullptr || w->frame == nullptr || w->packet == nullptr) return fail("sin memoria para el audio");
  w->encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  w->encoder->sample_rate = kAudioRate;
  w->encoder->bit_rate = 160'000;
  w->encoder->time_base = AVRational{1, kAudioRate};
  av_channel_layout_default(&w->encoder->ch_layout, kAudioChannels);
  // MP4 keeps the AAC setup in the track header, not in the packets. The flag must be set before
  // the encoder opens, and the parameters are copied to the stream after that.
  if (w->format->oformat->flags & AVFMT_GLOBALHEADER) w->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int rc = avcodec_open2(w->encoder, aac, nullptr); rc < 0) return av_fail("fallo al abrir el codificador AAC", rc);
  // An encoder that takes frames of any length reports 0 here.
  w->frame_size = w->encoder->frame_size > 0 ? w->encoder->frame_size : 1024;
  w->frame->format = AV_SAMPLE_FMT_FLTP;
  w->frame->sample_rate = kAudioRate;
  w->frame->nb_samples = w->frame_size;
  if (int rc = av_channel_layout_copy(&w->frame->ch_layout, &w->encoder->ch_layout); rc < 0) {
    return av_fail("fallo al preparar el audio", rc);
  }
  if (int rc = av_frame_get_buffer(w->frame, 0); rc < 0) return av_fail("fallo al preparar el audio", rc);

  w->audio = avformat_new_stream(w->format, nullptr);
  if (w->audio == nullptr) return fail("fallo al crear la pista de audio");
  w->audio->time_base = AVRational{1, kAudioRate};
  if (int rc = avcodec_parameters_from_context(w->audio->codecpar, w->encoder); rc < 0) {
    return av_fail("fallo al crear la pista de audio", rc);
  }

  if (int rc = avio_open(&w->format->pb, name.c_str(), AVIO_FLAG_WRITE); rc < 0) {
    return av_fail("no se pudo crear " + name, rc);
  }
  AVDictionary* options = nullptr;
  // The index goes to the front at the end, so players start without reading it all.
  av_dict_set(&options, "movflags", "+faststart", 0);
  int rc = avformat_write_header(w->format, &options);
  // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
  // success and failure alike.
  av_dict_free(&options);
  if (rc < 0) return av_fail("fallo al escribir la cabecera del MP4", rc);
  w->header_written = true;
  return w;
}

Status write_video(Mp4Writer& w, std::span<const uint8_t> unit, int64_t pts_us, bool key) {
  if (int rc = av_new_packet(w.packet, static_cast<int>(unit.size())); rc < 0) return av_fail("sin memoria para el video", rc);
  std::memcpy(w.packet->data, unit.data(), unit.size());
  w.packet->pts = pts_us;
  // Decoding time equals display time, so pictures must arrive in display order, without B-frames.
  w.packet->dts = pts_us;
  // A picture lasts about as long as the spacing of the pictures before it;
  // the spacing across a dropped link is a gap, not a picture's length.
  const int64_t step = w.last_video_us >= 0 ? pts_us - w.last_video_us : w.last_video_step_us;
  // After pictures 33,333 us apart, a gap of 5,000,000 still gives 33,333. The next normal picture
  // also gets 33,333, because the smaller of its own step and the gap wins.
  w.packet->duration = std::min(step, w.last_video_step_us);
  w.last_video_step_us = step;
  w.last_video_us = pts_us;
  w.packet->stream_index = w.video->index;
  if (key) w.packet->flags |= AV_PKT_FLAG_KEY;
  av_packet_rescale_ts(w.packet, AVRational{1, 1'000'000}, w.video->time_base);
  int rc = av_interleaved_write_frame(w.format, w.packet);
  av_packet_unref(w.packet);
  if (rc < 0) return av_fail("fallo al escribir el video", rc);
  return {};
}

Status write_audio(Mp4Writer& w, std::span<const int16_t> interleaved) {
  // Rounds down, so an incomplete frame at the end is dropped.
  const std::size_t frames = interleaved.size() / kAudioChannels;
  for (std::size_t i = 0; i < frames; ++i) {
    // Maps -32768 to -1.0 and 32767 to just under 1.0.
    w.left.push_back(static_cast<float>(interleaved[2 * i]) / 32768.0f);
    w.right.push_back(static_cast<float>(interleaved[2 * i + 1]) / 32768.0f);
  }
  w.position += frames;
  return encode_waiting(w, false);
}

Status write_silence(Mp4Writer& w, uint64_t frames) {
  // In pieces, so a long gap never needs one large buffer.
  while (frames > 0) {
    // 100,000 frames go in as 48,000, 48,000 and 4,000, each encoded before the next is added.
    const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(frames, 48'000));
    w.left.insert(w.left.end(), step, 0.0f);
    w.right.insert(w.right.end(), step, 0.0f);
    w.position += step;
    frames -= step;
    if (auto encoded = encode_waiting(w, false); !encoded) return encoded;
  }
  return {};
}

uint64_t audio_position(const Mp4Writer& w) { return w.position; }

Status finish_mp4(Mp4Writer& w) {
  if (w.finished) return {};
  // Set before the work, so a later call returns success without touching the closed file,
  // whatever the first returned.
  w.finished = true;
  Status result = encode_waiting(w, true);
  // A null frame makes the encoder release the packets it still holds; they must be written before
  // the trailer.
  if (result) result = send_frame(w, nullptr);
  // The trailer and the close run even after an audio error, and the first error is the one
  // returned.
  if (int rc = av_write_trailer(w.format); rc < 0 && result) result = av_fail("fallo al cerrar el MP4", rc);
  if (int rc = avio_closep(&w.format->pb); rc < 0 && result) result = av_fail("fallo al cerrar el MP4", rc);
  return result;
}

}  // namespace orvane::engine::recorder
