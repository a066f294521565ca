// Files as other encoders and muxers write them (made at test time by the ffmpeg command):
// AAC and 8-bit PCM audio, packed B-frames, pictures of a form our encoders do not write.
// Each runs through the tool with no options, with -x and with overlays, and the output is
// checked as a player reads it. Behind them, damaged clips that once lost pictures.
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
#include "metadata/record_locate.h"
#include "metadata/record_reinsertion.h"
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
  ASSERT_GE(avio_open(&oc_raw->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc_raw, nullptr), 0);
  packet_ptr pkt(av_packet_alloc());
  for (int i = 0; av_read_frame(raw, pkt.get()) >= 0;) {
    if (pkt->stream_index == v) {
      if (on(i)) {
        std::vector<uint8_t> rec = record_bytes(clip_record{}, i);
        ASSERT_GE(av_packet_make_writable(pkt.get()), 0);
        b2_insert(pkt.get(), rec.data(), static_cast<int32_t>(rec.size()), raw->streams[v]->codecpar->codec_id);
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

// Pictures of a form the encoder does not write, with records: a re-encoded picture
// cannot join copied ones, so the whole stream is decoded and re-encoded, and the header
// is the encoder's.
TEST_F(ToolTest, PicturesOfAnotherFormWithRecordsAreReencodedWhole) {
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
    EXPECT_EQ(m.streams[0].decoded_pix_fmt, AV_PIX_FMT_YUV420P);
    expect_every_picture_once(decode_pictures(t.in), decode_pictures(t.out));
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
