// Files as other encoders and muxers write them (made at test time by the ffmpeg command):
// AAC and 8-bit PCM audio, packed B-frames, pictures of a form our encoders do not write.
// Each runs through the tool with no options, with -x and with overlays, and the output is
// checked as a player reads it. Then what players read beside the pictures (rotation,
// colours, HDR), and damaged clips that once lost pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/ffmpeg.h"
#include "common/ffmpeg_ptr.h"
extern "C" {
#include <libavutil/display.h>
}
#include "metadata/record_locate.h"
#include "metadata/record_reinsertion.h"
#include "pipeline/copy_policy.h"
#include "pipeline/stored_form.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

double seconds(int64_t t, AVRational tb) { return static_cast<double>(t) * av_q2d(tb); }

// Where the audio ends beside the video: the last audio packet's end less the earliest
// video stamp, in seconds. The same for an input and its output means the audio kept its
// length and its place.
double audio_end_after_video(const std::string& path) {
  double end = 0, video_start = INFINITY;
  for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const AVStream* s = ic->streams[pkt->stream_index];
    const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (t == AV_NOPTS_VALUE) return;
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video_start = std::min(video_start, seconds(t, s->time_base));
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) end = std::max(end, seconds(t + pkt->duration, s->time_base));
  });
  return end - video_start;
}

// Where the first decoded audio sample lies after the first video stamp, in seconds: the
// decoder skips the encoder's leading padding where the container says how much.
double audio_start_after_video(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) return NAN;
  input_ctx_ptr ic(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return NAN;
  const int a = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (a < 0) return NAN;
  const AVStream* as = raw->streams[a];
  codec_ctx_ptr dec(avcodec_alloc_context3(avcodec_find_decoder(as->codecpar->codec_id)));
  if (!dec || avcodec_parameters_to_context(dec.get(), as->codecpar) < 0) return NAN;
  dec->pkt_timebase = as->time_base;
  if (avcodec_open2(dec.get(), nullptr, nullptr) < 0) return NAN;
  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  double video_start = INFINITY, audio_start = NAN;
  while (av_read_frame(raw, pkt.get()) >= 0) {
    const AVStream* s = raw->streams[pkt->stream_index];
    const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && t != AV_NOPTS_VALUE) {
      video_start = std::min(video_start, seconds(t, s->time_base));
    }
    if (pkt->stream_index == a && std::isnan(audio_start) && avcodec_send_packet(dec.get(), pkt.get()) >= 0 &&
        avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      audio_start = seconds(frame->best_effort_timestamp, as->time_base);
    }
    av_packet_unref(pkt.get());
  }
  return audio_start - video_start;
}

// Every picture once: as many as the input's, at times that only rise (a packed stream's
// last picture in AVI has none, in the input as in its copy).
void expect_every_picture_once(const std::vector<picture_planes>& in, const std::vector<picture_planes>& out) {
  ASSERT_EQ(out.size(), in.size());
  double last = -INFINITY;
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(out[i].time)) continue;
    EXPECT_GT(out[i].time, last) << "picture " << i;
    last = out[i].time;
  }
}

// The stream's header and its pictures agree on the pixel format, and every picture decodes.
void expect_header_agrees(const stream_probe& v) {
  EXPECT_EQ(v.type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(v.decode_errors, 0);
  EXPECT_EQ(av_get_pix_fmt_name(v.pix_fmt) ? av_get_pix_fmt_name(v.pix_fmt) : "none",
            std::string(av_get_pix_fmt_name(v.decoded_pix_fmt) ? av_get_pix_fmt_name(v.decoded_pix_fmt) : "none"));
}

// ---- files other tools write -------------------------------------------------------------

struct foreign_clip {
  const char* name;
  const char* file;  // its extension picks the container, the output's as well
  std::vector<std::string> args;  // ffmpeg's inputs and codecs
  int audio_rate = 8000;  // the output's: encoders that cannot go as low take their lowest rate above
};

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=0.6"};

std::vector<std::string> with_tone(int rate, int channels, std::vector<std::string> codecs) {
  std::vector<std::string> a = kVideo;
  for (const std::string& s : {std::string("-f"), std::string("lavfi"), std::string("-i"),
                               "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=0.6",
                               std::string("-ac"), std::to_string(channels)}) {
    a.push_back(s);
  }
  a.insert(a.end(), codecs.begin(), codecs.end());
  return a;
}

std::vector<std::string> video_only(std::vector<std::string> codecs) {
  std::vector<std::string> a = kVideo;
  a.insert(a.end(), codecs.begin(), codecs.end());
  return a;
}

const foreign_clip kClips[] = {
    {"AacStereoMp4", "in.mp4", with_tone(48000, 2, {"-c:v", "libx264", "-c:a", "aac"})},
    {"AacMonoMp4", "in.mp4", with_tone(44100, 1, {"-c:v", "libx264", "-c:a", "aac"})},
    {"AacTs", "in.ts", with_tone(48000, 2, {"-c:v", "libx264", "-c:a", "aac"})},
    {"AacMkv", "in.mkv", with_tone(48000, 2, {"-c:v", "libx265", "-x265-params", "log-level=none", "-c:a", "aac"})},
    {"AacMov", "in.mov", with_tone(48000, 2, {"-c:v", "libx264", "-c:a", "aac"})},
    {"PcmU8Avi", "in.avi", with_tone(22050, 1, {"-c:v", "mpeg4", "-c:a", "pcm_u8"})},
    // Broadcast and camcorder transport streams, and Vorbis, which takes no 64 kbit/s at 8000 Hz mono.
    {"Mp2Ts", "in.ts", with_tone(48000, 2, {"-c:v", "libx264", "-c:a", "mp2"}), 16000},
    {"Ac3Ts", "in.ts", with_tone(48000, 2, {"-c:v", "libx264", "-c:a", "ac3"}), 32000},
    {"VorbisMkv", "in.mkv", with_tone(44100, 2, {"-c:v", "libx264", "-c:a", "libvorbis"})},
    // A P and a B picture in one packet, then a placeholder the index marks as key.
    {"XvidPackedBFrames", "in.avi", video_only({"-c:v", "libxvid", "-bf", "2", "-vtag", "XVID"})},
    {"H264TenBit", "in.mp4", video_only({"-c:v", "libx264", "-pix_fmt", "yuv420p10le"})},
    {"H264FourTwoTwo", "in.mkv", video_only({"-c:v", "libx264", "-pix_fmt", "yuv422p"})},
    {"HevcTenBit", "in.mkv", video_only({"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p10le"})},
    {"HevcFourTwoTwo", "in.mp4", video_only({"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv422p"})},
    // An encoder that writes no 4:2:0: its pictures keep a form of its own.
    {"ProResMov", "in.mov", video_only({"-c:v", "prores_ks"})},
};

class ForeignFile : public ToolTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ForeignFile, EveryPictureOnceWithItsHeaderAndTheAudioMonoAtItsLowRate) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command at " << kFfmpeg;
  const foreign_clip& c = kClips[GetParam()];
  const std::string in = dir.file(c.file);
  std::vector<std::string> make = {kFfmpeg, "-v", "error", "-y"};
  make.insert(make.end(), c.args.begin(), c.args.end());
  make.push_back(in);
  const process_result made = run_process(make);
  ASSERT_EQ(made.status, 0) << made.err;

  const media_probe in_probe = probe_media(in);
  const std::vector<picture_planes> in_pictures = decode_pictures(in);
  ASSERT_FALSE(in_pictures.empty());
  const bool audio = in_probe.streams.size() > 1;
  const double in_audio_end = audio ? audio_end_after_video(in) : 0;
  const std::string ext = std::string(c.file).substr(3);

  const std::vector<std::vector<std::string>> option_sets = {{}, {"-x"}, {"-n", "CAM 7", "-t", "2024-01-01 12:00"}};
  for (size_t k = 0; k < option_sets.size(); ++k) {
    SCOPED_TRACE(k == 0 ? "no options" : k == 1 ? "-x" : "overlays");
    const std::string out = dir.file("out" + std::to_string(k) + "." + ext);
    const process_result p = run(in, out, option_sets[k]);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "");

    const media_probe m = probe_media(out);
    ASSERT_EQ(m.streams.size(), audio ? 2u : 1u);
    expect_header_agrees(m.streams[0]);
    const std::vector<picture_planes> pictures = decode_pictures(out);
    expect_every_picture_once(in_pictures, pictures);
    if (k == 0) {
      // Nothing asks for the pictures: they are the input's, as they were.
      for (size_t i = 0; i < std::min(pictures.size(), in_pictures.size()); ++i) {
        EXPECT_TRUE(pictures[i].y == in_pictures[i].y && pictures[i].u == in_pictures[i].u) << "picture " << i;
      }
    }
    if (!audio) continue;
    const stream_probe& a = m.streams[1];
    EXPECT_EQ(a.codec_id, in_probe.streams[1].codec_id);
    EXPECT_EQ(a.sample_rate, c.audio_rate);
    EXPECT_EQ(a.channels, 1);
    EXPECT_GT(a.frames, 0);
    EXPECT_EQ(a.decode_errors, 0);
    EXPECT_NEAR(audio_end_after_video(out), in_audio_end, 0.1);
    if (k > 0 || a.codec_id != AV_CODEC_ID_AAC) continue;
    // The encoder's leading padding: the audio starts beside the video where ffmpeg's own
    // output of the same job has it.
    const std::string ref = dir.file("ffmpeg." + ext);
    const process_result r = run_process({kFfmpeg, "-v", "error", "-y", "-i", in, "-c:v", "copy", "-c:a", "aac", "-ar",
                                          "8000", "-ac", "1", "-b:a", "64k", ref});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(audio_start_after_video(out), audio_start_after_video(ref), 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(Made, ForeignFile, ::testing::Range(size_t{0}, std::size(kClips)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kClips[info.param].name; });

// The file's video stream alone in a new file of the same container, the generator's record
// in front of the packets `on` selects.
void remux_with_records(const std::string& in, const std::string& out, const std::function<bool(int)>& on) {
  AVFormatContext* raw = nullptr;
  ASSERT_EQ(avformat_open_input(&raw, in.c_str(), nullptr, nullptr), 0);
  input_ctx_ptr ic(raw);
  ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);
  const int v = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(v, 0);
  AVFormatContext* oc_raw = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc_raw, nullptr, nullptr, out.c_str()), 0);
  output_ctx_ptr oc(oc_raw);
  AVStream* os = avformat_new_stream(oc_raw, nullptr);
  ASSERT_NE(os, nullptr);
  ASSERT_GE(avcodec_parameters_copy(os->codecpar, raw->streams[v]->codecpar), 0);
  os->time_base = raw->streams[v]->time_base;
  for (int k = 0; k < raw->streams[v]->nb_side_data; ++k) {
    const AVPacketSideData& sd = raw->streams[v]->side_data[k];
    uint8_t* copy = av_stream_new_side_data(os, sd.type, sd.size);
    ASSERT_NE(copy, nullptr);
    memcpy(copy, sd.data, sd.size);
  }
  ASSERT_GE(avio_open(&oc_raw->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc_raw, nullptr), 0);
  packet_ptr pkt(av_packet_alloc());
  // Records go into the start-code form; length-prefixed packets go back to theirs.
  const bool length_form = stored_with_four_byte_lengths(raw->streams[v]->codecpar);
  for (int i = 0; av_read_frame(raw, pkt.get()) >= 0;) {
    if (pkt->stream_index == v) {
      if (on(i)) {
        std::vector<uint8_t> rec = record_bytes(clip_record{}, i);
        ASSERT_GE(av_packet_make_writable(pkt.get()), 0);
        if (length_form) length_prefix_to_start_codes(pkt->data, pkt->size);
        b2_insert(pkt.get(), rec.data(), static_cast<int32_t>(rec.size()), raw->streams[v]->codecpar->codec_id);
        if (length_form) to_length_units(pkt.get());
      }
      ++i;
      pkt->stream_index = 0;
      av_packet_rescale_ts(pkt.get(), raw->streams[v]->time_base, os->time_base);
      ASSERT_GE(av_interleaved_write_frame(oc_raw, pkt.get()), 0);
    }
    av_packet_unref(pkt.get());
  }
  ASSERT_GE(av_write_trailer(oc_raw), 0);
  avio_closep(&oc_raw->pb);
}

// Packed B-frames with records on some packets: the copied groups and the re-encoded runs
// between them keep every picture, each once.
TEST_F(ToolTest, PackedBFramesWithRecordsKeepEveryPicture) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command at " << kFfmpeg;
  const std::string xvid = dir.file("xvid.avi"), in = dir.file("in.avi");
  std::vector<std::string> make = {kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=128x96:rate=30:duration=2", "-c:v", "libxvid", "-bf", "2",
                                   "-g", "12", "-vtag", "XVID", xvid};
  const process_result made = run_process(make);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_NO_FATAL_FAILURE(remux_with_records(xvid, in, [](int i) { return i == 5 || i == 14 || i == 40; }));
  const std::vector<picture_planes> in_pictures = decode_pictures(in);
  ASSERT_GT(in_pictures.size(), 40u);
  const std::string out = dir.file("out.avi");
  const process_result p = run(in, out);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  const media_probe m = probe_media(out);
  ASSERT_EQ(m.streams.size(), 1u);
  expect_header_agrees(m.streams[0]);
  expect_every_picture_once(in_pictures, decode_pictures(out));
}

// 4:2:2 pictures with records: the encoders write that form, so the re-encoded pictures
// join copied ones in it under the encoder's header.
TEST_F(ToolTest, FourTwoTwoPicturesWithRecordsKeepTheirFormBesideCopies) {
  struct row {
    const char* name;
    clip_video video;
    const char* container;
  };
  const row rows[] = {{"hevc", clip_video::hevc, "mkv"}, {"h264", clip_video::h264, "mp4"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clip_options o = clip(r.video, r.container, 12, clip_audio::none, [](int i) { return i % 5 == 3; });
    o.pix_fmt = AV_PIX_FMT_YUV422P;
    const transcoded t = transcode(std::string(r.name) + "." + r.container, o, r.container);
    ASSERT_EQ(t.res.status, 0) << t.res.out << t.res.err;
    const media_probe m = probe_media(t.out);
    ASSERT_EQ(m.streams.size(), 1u);
    expect_header_agrees(m.streams[0]);
    EXPECT_EQ(m.streams[0].decoded_pix_fmt, AV_PIX_FMT_YUV422P);
    const std::vector<picture_planes> in_pictures = decode_pictures(t.in), out_pictures = decode_pictures(t.out);
    expect_every_picture_once(in_pictures, out_pictures);
    // The pictures before the first record are copies, as read.
    for (size_t i = 0; i < 3 && i < out_pictures.size(); ++i) EXPECT_TRUE(out_pictures[i].y == in_pictures[i].y) << i;
    // Every record went back in front of its picture.
    auto records = [](const std::string& path) {
      int n = 0;
      for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
        AVPacket* copy = av_packet_clone(pkt);
        // Length prefixes such as 00 00 01 B2 would read as records.
        if (copy && ic->streams[pkt->stream_index]->codecpar->extradata_size > 0 && av_packet_make_writable(copy) >= 0) {
          length_prefix_to_start_codes(copy->data, copy->size);
        }
        n += copy && b2_find(copy) >= 0;
        av_packet_free(&copy);
      });
      return n;
    };
    EXPECT_EQ(records(t.out), 2);
    EXPECT_EQ(records(t.in), 2);
  }
}

// ---- what players read beside the pictures -------------------------------------------------

// A picture as a player shows it: its form as decoded and the mean luma of a band above its
// centre (where no text is drawn) on the full 8-bit scale, a limited-range picture's
// stretched and a 10-bit one's brought to 8 bits.
struct shown_picture {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  double luma = NAN;
  bool mastering_display = false;  // the picture states its mastering display (HEVC: SEI)
};

struct shown_stream {
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  int profile = FF_PROFILE_UNKNOWN;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic trc = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
  double rotation = NAN;  // the display matrix's; NAN: none
  bool mastering_display = false, light_level = false;  // stated beside the stream
  std::vector<shown_picture> pictures;
};

double band_luma(const AVFrame* f, AVColorRange range) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB)) return NAN;
  const int depth = d->comp[0].depth;
  double sum = 0;
  int n = 0;
  for (int y = f->height / 4; y < f->height / 2; ++y) {
    const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    for (int x = f->width / 4; x < 3 * f->width / 4; ++x, ++n) {
      sum += depth > 8 ? reinterpret_cast<const uint16_t*>(row)[x] / static_cast<double>(1 << (depth - 8)) : row[x];
    }
  }
  const double mean = n > 0 ? sum / n : NAN;
  const bool full = range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P || f->format == AV_PIX_FMT_YUVJ422P;
  return full ? mean : (mean - 16) * 255 / 219;
}

shown_stream show(const std::string& path) {
  shown_stream s;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) return s;
  input_ctx_ptr ic(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return s;
  const int v = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (v < 0) return s;
  const AVStream* st = raw->streams[v];
  const AVCodecParameters* par = st->codecpar;
  s.pix_fmt = static_cast<AVPixelFormat>(par->format);
  s.profile = par->profile;
  s.range = par->color_range;
  s.primaries = par->color_primaries;
  s.trc = par->color_trc;
  s.space = par->color_space;
  size_t size = 0;
  if (const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size); m && size >= 36) {
    s.rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  }
  s.mastering_display = av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size) != nullptr;
  s.light_level = av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size) != nullptr;

  codec_ctx_ptr dec(avcodec_alloc_context3(avcodec_find_decoder(par->codec_id)));
  if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0 || avcodec_open2(dec.get(), nullptr, nullptr) < 0) {
    return s;
  }
  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  auto receive = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      shown_picture p;
      p.format = static_cast<AVPixelFormat>(frame->format);
      p.luma = band_luma(frame.get(), frame->color_range);
      p.mastering_display = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) != nullptr;
      s.pictures.push_back(p);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(raw, pkt.get()) >= 0) {
    if (pkt->stream_index == v && avcodec_send_packet(dec.get(), pkt.get()) >= 0) receive();
    av_packet_unref(pkt.get());
  }
  if (avcodec_send_packet(dec.get(), nullptr) >= 0) receive();
  return s;
}

struct described_clip {
  const char* name;
  const char* file;                 // its extension picks the container
  std::vector<std::string> codecs;  // ffmpeg's codec, form, tags
  std::vector<const char*> outputs;  // the containers the tool writes it into
  const char* rotate = nullptr;  // set on the made file, as `ffmpeg -c copy -metadata:s:v:0 rotate=` does
  bool luma = true;  // its pictures' luma as shown is compared (not for rotation alone)
};

const std::vector<std::string> kPlainArea = {"-f", "lavfi", "-i", "color=c=0x8C6E50:size=192x144:rate=25:duration=0.64"};
const std::vector<std::string> kHevc = {"-c:v", "libx265", "-g", "8"};

std::vector<std::string> hevc(std::vector<std::string> more) {
  std::vector<std::string> a = kHevc;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

const described_clip kDescribedClips[] = {
    // A phone's portrait clip, stored landscape with a display matrix.
    {"RotatedMp4", "in.mp4", {"-c:v", "libx264", "-g", "8"}, {"mp4", "mov"}, "rotate=90", false},
    {"RotatedHevcMov", "in.mov", hevc({"-x265-params", "log-level=none"}), {"mp4"}, "rotate=270", false},
    // HDR10 as a phone writes it.
    {"Hdr10HevcMp4",
     "in.mp4",
     hevc({"-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc",
           "-x265-params",
           "log-level=none:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
           ":max-cll=1000,400"}),
     {"mp4", "mkv"}},
    // Full range, as IP cameras write it.
    {"FullRangeH264", "in.mp4", {"-c:v", "libx264", "-g", "8", "-pix_fmt", "yuvj420p"}, {"mp4", "mkv"}},
    {"FullRangeHevc", "in.mkv", hevc({"-x265-params", "log-level=none", "-color_range", "pc"}), {"mkv"}},
    {"Bt709H264", "in.mkv",
     {"-c:v", "libx264", "-g", "8", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"},
     {"mkv", "ts"}},
    // A form the encoder writes: the file needs no decoding whole.
    {"TenBitFourTwoTwoH264", "in.mp4", {"-c:v", "libx264", "-g", "8", "-pix_fmt", "yuv422p10le"}, {"mp4"}},
};

class DescribedClip : public ToolTest, public ::testing::WithParamInterface<size_t> {};

// Copied or re-encoded, whole or in runs beside copies, scaled or not: every picture keeps
// its form and its colours as a player shows them, and the stream its colour description,
// its display matrix and its HDR description where the container can carry them.
TEST_P(DescribedClip, OutputsKeepRotationFormColoursAndHdr) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command at " << kFfmpeg;
  const described_clip& c = kDescribedClips[GetParam()];
  av_log_set_level(AV_LOG_FATAL);  // the decoder reports every record's SEI as truncated
  const std::string plain = dir.file(c.file), with_records = dir.file(std::string("rec-") + c.file);
  const std::string made_file = c.rotate ? dir.file(std::string("made-") + c.file) : plain;
  std::vector<std::string> make = {kFfmpeg, "-v", "error", "-y"};
  make.insert(make.end(), kPlainArea.begin(), kPlainArea.end());
  make.insert(make.end(), c.codecs.begin(), c.codecs.end());
  make.push_back(made_file);
  const process_result made = run_process(make);
  ASSERT_EQ(made.status, 0) << made.err;
  if (c.rotate) {
    const process_result turned =
        run_process({kFfmpeg, "-v", "error", "-y", "-i", made_file, "-c", "copy", "-metadata:s:v:0", c.rotate, plain});
    ASSERT_EQ(turned.status, 0) << turned.err;
  }
  // Records on some pictures of every group of 8: its first pictures stay copies.
  ASSERT_NO_FATAL_FAILURE(remux_with_records(plain, with_records, [](int i) { return i % 8 == 5; }));

  const shown_stream in = show(plain);
  ASSERT_EQ(in.pictures.size(), 16u);
  ASSERT_EQ(std::isnan(in.rotation), c.rotate == nullptr);
  const bool hdr = in.pictures[0].mastering_display;

  struct run_kind {
    const char* name;
    bool records;
    std::vector<std::string> options;
    bool every_container;  // else into the first only
  };
  // Into every container the two roads: runs beside copies, and every picture re-encoded.
  const run_kind kinds[] = {{"copy", false, {}, false},
                            {"records on some pictures", true, {}, true},
                            {"-x", true, {"-x"}, true},
                            {"overlays", true, {"-n", "CAM 7"}, false},
                            {"-H", true, {"-H", "72"}, false}};
  for (const char* ext : c.outputs) {
    for (const run_kind& k : kinds) {
      if (ext != c.outputs[0] && !k.every_container) continue;
      SCOPED_TRACE(std::string(k.name) + " into ." + ext);
      const std::string out = dir.file(std::string("out-") + k.name + "." + ext);
      const process_result p = run(k.records ? with_records : plain, out, k.options);
      ASSERT_EQ(p.status, 0) << p.out << p.err;
      const shown_stream o = show(out);
      ASSERT_EQ(o.pictures.size(), in.pictures.size());
      EXPECT_EQ(o.pix_fmt, in.pix_fmt);
      EXPECT_EQ(o.profile, in.profile);
      EXPECT_EQ(o.range, in.range);
      EXPECT_EQ(o.primaries, in.primaries);
      EXPECT_EQ(o.trc, in.trc);
      EXPECT_EQ(o.space, in.space);
      for (size_t i = 0; i < o.pictures.size(); ++i) {
        EXPECT_EQ(o.pictures[i].format, in.pictures[i].format) << "picture " << i;
        if (c.luma) {
          EXPECT_NEAR(o.pictures[i].luma, in.pictures[i].luma, 1.0) << "picture " << i;
        }
      }
      // The muxers of FFmpeg 5.1 write a display matrix into MP4 and MOV only.
      const bool carries_matrix = !strcmp(ext, "mp4") || !strcmp(ext, "mov");
      if (!std::isnan(in.rotation) && carries_matrix) {
        EXPECT_EQ(o.rotation, in.rotation);
      }
      if (hdr) {
        EXPECT_TRUE(o.pictures[0].mastering_display);
        EXPECT_TRUE(o.mastering_display && o.light_level);
      }
      if (k.name == std::string("records on some pictures")) {
        // The group's first pictures are copies, as read.
        const std::vector<picture_planes> a = decode_pictures(plain), b = decode_pictures(out);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_TRUE(a[0].y == b[0].y && a[0].u == b[0].u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Made, DescribedClip, ::testing::Range(size_t{0}, std::size(kDescribedClips)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kDescribedClips[info.param].name; });

// ---- damaged clips -------------------------------------------------------------------------

void put_le32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

struct damaged_clip {
  const char* name;
  const char* file;
  clip_options clip;
  std::function<void(std::string&)> damage;  // the bytes of the clip, changed in place
  const char* reproducer;                      // the shared copy of such a file
};

std::vector<damaged_clip> damaged_clips() {
  std::vector<damaged_clip> d;
  {
    // MPEG-4 whose video stream header says a picture lasts 40000000 s: the encoder
    // counts at most an hour between pictures.
    clip_options o = clip(clip_video::mpeg4, "avi", 30, clip_audio::mp3, [](int i) { return i % 3 == 0; });
    o.width = 176;
    o.height = 144;
    o.max_b_frames = 2;
    d.push_back({"AviTimeBase", "in.avi", o,
                 [](std::string& b) {
                   // The chunk: "strh", its size, then "vids", handler, flags, priority,
                   // language and initial frames before the scale and the rate.
                   const size_t at = b.find("strh");
                   ASSERT_NE(at, std::string::npos);
                   ASSERT_EQ(b.substr(at + 8, 4), "vids");
                   put_le32(b, at + 28, 40000000);  // scale
                   put_le32(b, at + 32, 1);         // rate
                 },
                 "avi-damaged-time-base.avi"});
  }
  {
    // MJPEG with a status entry on every record and a damaged timecode scale: one re-encoded
    // picture's hash block holds FF DB, a JPEG marker in front of the picture.
    clip_options o = clip(clip_video::mjpeg, "mkv", 16, clip_audio::pcm_s16le, [](int) { return true; });
    o.width = 176;
    o.height = 144;
    o.record.ext2 = true;
    o.record.status = "Y-ABCDE~R-FGHIJ";
    d.push_back({"MjpegTimecodeScale", "in.mkv", o,
                 [](std::string& b) {
                   const std::string scale("\x2A\xD7\xB1\x83\x0F\x42\x40", 7);
                   const size_t at = b.find(scale);
                   ASSERT_NE(at, std::string::npos);
                   b.replace(at + 4, 3, std::string("\x80\xFF\x7F", 3));
                 },
                 "mjpeg-damaged-timecode-scale.mkv"});
  }
  {
    // HEVC whose records lost their escaping and entry counts: restored, a record holds
    // 00 00 01 00 01, which reads as a start code and a slice.
    clip_options o = clip(clip_video::hevc, "mkv", 30, clip_audio::none, [](int) { return true; });
    o.record.ext1 = true;
    d.push_back({"HevcRecords", "in.mkv", o,
                 [](std::string& b) {
                   for (int k : {3, 8, 21}) {
                     const std::string name = "CAM-" + std::to_string(k) + std::string(1, '\0');
                     const size_t at = b.find(name);
                     ASSERT_NE(at, std::string::npos) << name;
                     b.replace(at + 32, 15, std::string("\x00\x00\xAA\xAA\xAB\x00\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 15));
                   }
                 },
                 "hevc-damaged-records.mkv"});
  }
  return d;
}

class DamagedClip : public ToolTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // The tool with and without -x keeps every picture the input's decoder gives, and
  // every one decodes.
  void expect_all_pictures_kept(const std::string& in, const std::string& ext) {
    const size_t held = decode_pictures(in).size();
    ASSERT_GT(held, 0u);
    for (const bool x : {false, true}) {
      SCOPED_TRACE(in + (x ? " -x" : ""));
      const std::string out = dir.file(std::string("out") + (x ? "x" : "") + ext);
      const process_result p = run(in, out, x ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
      ASSERT_EQ(p.status, 0) << p.out << p.err;
      const media_probe m = probe_media(out);
      ASSERT_FALSE(m.streams.empty());
      EXPECT_EQ(m.streams[0].decode_errors, 0);
      EXPECT_EQ(decode_pictures(out).size(), held);
    }
  }
};

TEST_P(DamagedClip, KeepsEveryPictureTheInputHolds) {
  const damaged_clip c = damaged_clips()[GetParam()];
  const std::string path = make(c.file, c.clip);
  std::string bytes = read_file(path);
  ASSERT_NO_FATAL_FAILURE(c.damage(bytes));
  const std::string damaged = dir.file(std::string("damaged-") + c.file);
  std::ofstream(damaged, std::ios::binary) << bytes;
  const std::string ext = std::string(c.file).substr(2);
  expect_all_pictures_kept(damaged, ext);

  const std::string shared = std::string(STELLWICK_REPRODUCERS "/") + c.reproducer;
  if (access(shared.c_str(), R_OK) == 0) expect_all_pictures_kept(shared, ext);
}

INSTANTIATE_TEST_SUITE_P(Regression, DamagedClip, ::testing::Range(size_t{0}, damaged_clips().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return damaged_clips()[info.param].name; });

}  // namespace
}  // namespace stellwick::test
