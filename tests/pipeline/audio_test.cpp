#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ffmpeg.h"
#include "common/ffmpeg_ptr.h"
#include "common/options.h"
#include "pipeline/audio.h"
#include "pipeline/run_state.h"
#include "pipeline/setup.h"
#include "pipeline/shutdown.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/run_process.h"
#include "tests/support/row_name.h"

namespace stellwick {
namespace {

using test::clip_audio;
using test::clip_options;
using test::clip_video;

constexpr double kEncoderFrame = 576.0 / 8000;  // one libmp3lame frame at 8000 Hz, seconds
constexpr double kSlack = 0.002;                // stamps rounded to milliseconds (MKV)

double seconds(int64_t t, AVRational tb) { return static_cast<double>(t) * av_q2d(tb); }

// The audio stream of a file as its packets give it, and where its video starts.
struct audio_track {
  std::vector<int64_t> pts, dts;
  std::vector<bool> key;
  AVRational time_base{0, 1};
  double end = 0;          // last packet's pts plus its duration, seconds
  double video_start = 1e9;  // earliest video stamp, seconds
};

audio_track read_audio(const std::string& path) {
  audio_track a;
  test::for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const AVStream* s = ic->streams[pkt->stream_index];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;  // AVI stores no video pts
      if (t != AV_NOPTS_VALUE) a.video_start = std::min(a.video_start, seconds(t, s->time_base));
      return;
    }
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return;
    a.time_base = s->time_base;
    a.pts.push_back(pkt->pts);
    a.dts.push_back(pkt->dts);
    a.key.push_back(pkt->flags & AV_PKT_FLAG_KEY);
    a.end = seconds(pkt->pts + pkt->duration, s->time_base);
  });
  return a;
}

// A file's first audio stream with its decoder opened, as a player reads it.
struct audio_reader {
  input_ctx_ptr ic;
  int index = -1;
  const AVStream* st = nullptr;
  codec_ctx_ptr dec;
  packet_ptr pkt{av_packet_alloc()};
  frame_ptr frame{av_frame_alloc()};
};

audio_reader open_audio(const std::string& path) {
  audio_reader r;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) throw std::runtime_error("cannot open " + path);
  r.ic.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) throw std::runtime_error("no stream info");
  r.index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (r.index < 0) throw std::runtime_error("no audio in " + path);
  const AVStream* st = r.st = raw->streams[r.index];
  r.dec.reset(avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id)));
  avcodec_parameters_to_context(r.dec.get(), st->codecpar);
  r.dec->pkt_timebase = st->time_base;
  if (avcodec_open2(r.dec.get(), nullptr, nullptr) < 0) throw std::runtime_error("no audio decoder");
  return r;
}

// Where the file's audio starts once the decoder has skipped the samples the container
// marks as padding, in seconds.
double decoded_audio_start(const std::string& path) {
  audio_reader in = open_audio(path);
  auto& [ic, index, st, dec, pkt, frame] = in;
  AVFormatContext* raw = ic.get();
  while (av_read_frame(raw, pkt.get()) >= 0) {
    const bool ours = pkt->stream_index == index;
    if (ours && avcodec_send_packet(dec.get(), pkt.get()) >= 0 && avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      return seconds(frame->best_effort_timestamp, st->time_base);
    }
    av_packet_unref(pkt.get());
  }
  throw std::runtime_error("no audio frame in " + path);
}

// ToolTest holds FFmpeg's own log at errors, so the clip encoders stay quiet.
class AudioPathTest : public test::ToolTest {};

clip_options clip(clip_video v, const char* container, clip_audio a, int rate = 44100, int channels = 2) {
  clip_options o;
  o.video = v;
  o.container = container;
  o.audio = a;
  o.sample_rate = rate;
  o.channels = channels;
  o.frames = 50;  // two seconds
  return o;
}

// ---- end to end --------------------------------------------------------------------------

struct audio_row {
  const char* name;
  clip_options in;
  const char* out;
  std::vector<std::string> args;
  AVCodecID codec;
  const char* resampling;  // the debug line's values, null: the direct road
  bool gapless;            // the container tells the decoder where the audio starts
  bool timed;              // the container keeps each stream's start
};
void PrintTo(const audio_row& r, std::ostream* os) { *os << r.name; }

std::vector<audio_row> audio_rows() {
  clip_options first = clip(clip_video::h264, "mkv", clip_audio::mp3);
  first.audio_first = true;
  const char* stereo_mp3 = "rate:44100 fmt:fltp ch:2 to rate:8000 fmt:s16p ch:1";
  // AVI keeps no start offset per stream, so the encoder's leading padding delays its audio.
  return {
      {"mp3 stereo, mp4", clip(clip_video::h264, "mp4", clip_audio::mp3), "o.mp4", {"-x"}, AV_CODEC_ID_MP3,
       stereo_mp3, true, true},
      {"mp3 stereo, copied video, mkv", clip(clip_video::h264, "mp4", clip_audio::mp3), "o.mkv", {}, AV_CODEC_ID_MP3,
       stereo_mp3, false, true},
      {"mp3 stereo, avi", clip(clip_video::mpeg4, "avi", clip_audio::mp3), "o.avi", {"-x"}, AV_CODEC_ID_MP3,
       stereo_mp3, false, false},
      {"mp3 mono 8 kHz, direct", clip(clip_video::h264, "mkv", clip_audio::mp3, 8000, 1), "o.mp4", {},
       AV_CODEC_ID_MP3, nullptr, true, true},
      {"audio as stream 0", first, "o.mp4", {"-x"}, AV_CODEC_ID_MP3, stereo_mp3, true, true},
      {"pcm, avi", clip(clip_video::mpeg4, "avi", clip_audio::pcm_s16le), "o.avi", {}, AV_CODEC_ID_PCM_S16LE,
       "rate:44100 fmt:s16 ch:2 to rate:8000 fmt:s16 ch:1", true, true},
      {"pcm mono 8 kHz, mkv, direct", clip(clip_video::h264, "mkv", clip_audio::pcm_s16le, 8000, 1), "o.mkv",
       {"-x"}, AV_CODEC_ID_PCM_S16LE, nullptr, true, true},
  };
}

class AudioRoad : public AudioPathTest, public ::testing::WithParamInterface<audio_row> {};

TEST_P(AudioRoad, CarriesTheFirstAudioStreamAsEightKilohertzMonoInTime) {
  const audio_row& r = GetParam();
  const std::string in = make("in." + r.in.container, r.in);
  const std::string out = dir.file(r.out);
  std::vector<std::string> args = {"-d", "1"};
  args.insert(args.end(), r.args.begin(), r.args.end());
  const test::process_result p = run(in, out, args);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(p.out.find("ERROR"), std::string::npos) << p.out;

  // One resampling line for the run, or none on the direct road.
  const std::string line = "main: resampling from ";
  size_t lines = 0;
  for (size_t at = p.err.find(line); at != std::string::npos; at = p.err.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, r.resampling ? 1u : 0u);
  if (r.resampling) {
    EXPECT_NE(p.err.find(line + r.resampling + ": "), std::string::npos) << p.err;
  }
  EXPECT_NE(p.err.find("main: Encoded frame ["), std::string::npos);

  const test::media_probe m = test::probe_media(out);
  ASSERT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[0].type, AVMEDIA_TYPE_VIDEO);
  const test::stream_probe& s = m.streams[1];
  EXPECT_EQ(s.codec_id, r.codec);
  EXPECT_EQ(s.sample_rate, 8000);
  EXPECT_EQ(s.channels, 1);
  EXPECT_GT(s.frames, 0);
  EXPECT_EQ(s.decode_errors, 0);

  const audio_track a = read_audio(out);
  ASSERT_FALSE(a.pts.empty());
  for (size_t i = 0; i < a.pts.size(); ++i) {
    ASSERT_NE(a.pts[i], AV_NOPTS_VALUE) << i;
    EXPECT_EQ(a.dts[i], a.pts[i]) << i;
    EXPECT_TRUE(a.key[i]) << i;
    if (i > 0) {
      ASSERT_GT(a.pts[i], a.pts[i - 1]) << i;
    }
  }
  if (!r.timed) return;
  // Nothing lost at the end and the audio where the video has it: both its ends keep
  // their place beside the video, within one encoder frame.
  const audio_track ia = read_audio(in);
  EXPECT_NEAR(a.end - a.video_start, ia.end - ia.video_start, kEncoderFrame + kSlack);
  if (r.gapless) {
    EXPECT_NEAR(decoded_audio_start(out) - a.video_start, decoded_audio_start(in) - ia.video_start,
                kEncoderFrame + kSlack);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AudioRoad, ::testing::ValuesIn(audio_rows()), test::row_names());

// ---- the input's own times: holes, overlaps, continuous tracks ---------------------------

// Where a file's audio sounds, in seconds: decoded as a player decodes it, each sample at
// its frame's stamp plus its place in the frame, in cells of 10 ms that hold a loud sample;
// runs of such cells with less than 30 ms of quiet between them make one span.
struct sound_span {
  double start, end;
};

std::vector<sound_span> sound_spans(const std::string& path) {
  audio_reader in = open_audio(path);
  auto& [ic, index, st, dec, pkt, frame] = in;
  AVFormatContext* raw = ic.get();
  std::vector<bool> loud;  // by 10 ms cell
  std::vector<float> mono;
  const auto take = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      AVFrame* f = frame.get();
      if (f->best_effort_timestamp == AV_NOPTS_VALUE) continue;
      const double t0 = seconds(f->best_effort_timestamp, st->time_base);
      SwrContext* swr = nullptr;
      AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_MONO;
      swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &f->ch_layout,
                          static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      swr_ptr owner(swr);
      if (!swr || swr_init(swr) < 0) throw std::runtime_error("no converter");
      mono.resize(static_cast<size_t>(f->nb_samples) + 64);
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(mono.data())};
      const int n = swr_convert(swr, out, static_cast<int>(mono.size()), const_cast<const uint8_t**>(f->extended_data),
                                f->nb_samples);
      for (int i = 0; i < n; ++i) {
        if (std::abs(mono[static_cast<size_t>(i)]) < 0.05f) continue;
        const double t = t0 + static_cast<double>(i) / f->sample_rate;
        if (t < 0 || t > 600) continue;
        const size_t cell = static_cast<size_t>(t * 100);
        if (loud.size() <= cell) loud.resize(cell + 1);
        loud[cell] = true;
      }
    }
  };
  while (av_read_frame(raw, pkt.get()) >= 0) {
    if (pkt->stream_index == index && avcodec_send_packet(dec.get(), pkt.get()) >= 0) take();
    av_packet_unref(pkt.get());
  }
  if (avcodec_send_packet(dec.get(), nullptr) >= 0) take();
  std::vector<sound_span> spans;
  for (size_t c = 0; c < loud.size(); ++c) {
    if (!loud[c]) continue;
    const double t = static_cast<double>(c) / 100;
    if (!spans.empty() && t - spans.back().end < 0.03) {
      spans.back().end = t + 0.01;
    } else {
      spans.push_back({t, t + 0.01});
    }
  }
  return spans;
}

// Decoded frames whose stamps follow one another with no jump: the track in one piece.
bool frames_in_one_piece(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) return false;
  input_ctx_ptr ic(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return false;
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return false;
  const AVStream* st = raw->streams[index];
  codec_ctx_ptr dec(avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id)));
  avcodec_parameters_to_context(dec.get(), st->codecpar);
  dec->pkt_timebase = st->time_base;
  if (avcodec_open2(dec.get(), nullptr, nullptr) < 0) return false;
  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  double next = NAN;
  bool whole = true;
  while (av_read_frame(raw, pkt.get()) >= 0) {
    if (pkt->stream_index == index && avcodec_send_packet(dec.get(), pkt.get()) >= 0) {
      while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
        if (frame->best_effort_timestamp == AV_NOPTS_VALUE) continue;
        const double t = seconds(frame->best_effort_timestamp, st->time_base);
        // Stamps rounded to the container's milliseconds.
        if (!std::isnan(next) && std::abs(t - next) > kSlack) whole = false;
        next = t + static_cast<double>(frame->nb_samples) / frame->sample_rate;
      }
    }
    av_packet_unref(pkt.get());
  }
  return whole;
}

struct timing_row {
  const char* name;
  std::vector<std::vector<std::string>> make;  // ffmpeg commands, run in the test's folder
  const char* in;                              // what they leave
  const char* out;
  bool continuous;  // the input's audio has neither hole nor overlap
};
void PrintTo(const timing_row& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> ffmpeg_args(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-y"});
  return args;
}

// A clip with 440 Hz sound in it, three seconds, with this audio codec and any arguments
// that follow.
std::vector<std::string> clip_command(const std::string& file, const std::string& codec, int rate,
                                      std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                "sine=f=440:r=" + std::to_string(rate), "-t", "3", "-c:v", "libx264", "-g", "25",
                                "-c:a", codec};
  a.insert(a.end(), more.begin(), more.end());
  a.push_back(file);
  return ffmpeg_args(a);
}

// The sound drops out between from and to (seconds).
std::vector<std::string> hole(const char* from, const char* to) {
  return {"-af", std::string("aselect='not(between(t,") + from + "," + to + "))'"};
}

std::vector<timing_row> timing_rows() {
  return {
      // The microphone drops out for two seconds (as a camera writes it).
      {"hole, mp2 in mkv",
       {ffmpeg_args({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=f=440:r=48000",
                     "-t", "10", "-af", "aselect='not(between(t,3,5))'", "-c:v", "libx264", "-g", "25", "-c:a", "mp2",
                     "-f", "matroska", "gap.mkv"})},
       "gap.mkv", "o.mkv", false},
      {"hole, aac in mp4", {clip_command("in.mp4", "aac", 48000, hole("1", "1.7"))}, "in.mp4", "o.mp4", false},
      {"hole, mp3 into avi, kept as silence", {clip_command("in.mkv", "libmp3lame", 44100, hole("1", "1.7"))}, "in.mkv",
       "o.avi", false},
      {"hole shorter than a frame, mp3 in mkv", {clip_command("in.mkv", "libmp3lame", 44100, hole("1", "1.06"))},
       "in.mkv", "o.mkv", false},
      {"two holes half a second apart, vorbis in mkv",
       {clip_command("in.mkv", "libvorbis", 44100, {"-af", "aselect='not(between(t,1,1.5)+between(t,2,2.4))'"})},
       "in.mkv", "o.mkv", false},
      {"hole, pcm into mov, kept as silence", {clip_command("in.mkv", "pcm_s16le", 44100, hole("1", "1.5"))}, "in.mkv",
       "o.mov", false},
      // Two transport streams one after the other, the second's audio starting 0.6 s before
      // the first's ends.
      {"overlap, aac in ts",
       {clip_command("a.ts", "aac", 48000),
        ffmpeg_args({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-itsoffset", "-0.5", "-f", "lavfi", "-i",
                     "sine=f=440:r=48000", "-t", "3", "-c:v", "libx264", "-g", "25", "-c:a", "aac",
                     "-output_ts_offset", "3", "b.ts"}),
        {"/bin/sh", "-c", "cat a.ts b.ts > in.ts"}},
       "in.ts", "o.mkv", false},
      {"aac in mp4", {clip_command("in.mp4", "aac", 48000)}, "in.mp4", "o.mp4", true},
      {"mp3 in mp4", {clip_command("in.mp4", "libmp3lame", 44100)}, "in.mp4", "o.mp4", true},
      {"mp3 in avi", {clip_command("in.avi", "libmp3lame", 44100)}, "in.avi", "o.avi", true},
      {"vorbis in mkv", {clip_command("in.mkv", "libvorbis", 44100)}, "in.mkv", "o.mkv", true},
      {"opus in mkv", {clip_command("in.mkv", "libopus", 48000)}, "in.mkv", "o.mkv", true},
      {"ac3 in mkv", {clip_command("in.mkv", "ac3", 48000)}, "in.mkv", "o.mkv", true},
      {"g711 in mov", {clip_command("in.mov", "pcm_alaw", 8000)}, "in.mov", "o.mov", true},
  };
}

class AudioTiming : public AudioPathTest, public ::testing::WithParamInterface<timing_row> {};

// Every sound of the input where the input's stamps put it, within one frame of the
// output's encoder: holes stay, an overlap does not push what follows late, and a
// continuous track stays in one piece.
TEST_P(AudioTiming, SoundsWhereTheInputsStampsPutIt) {
  const timing_row& r = GetParam();
  for (std::vector<std::string> cmd : r.make) {
    cmd.insert(cmd.begin(), {"/usr/bin/env", "-C", dir.path});
    const test::process_result made = test::run_process(cmd);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const std::string in = dir.file(r.in), out = dir.file(r.out);
  const test::process_result p = run(in, out);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(p.out, "");

  const std::vector<sound_span> want = sound_spans(in), got = sound_spans(out);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(got.size(), want.size()) << got.front().start << ".." << got.front().end;
  const test::stream_probe a = test::probe_media(out).streams[1];
  EXPECT_EQ(a.decode_errors, 0);
  // One encoder frame, and the 10 ms cells and the resampler's edges on either side. Times
  // are taken from the first sound's start: where the container does not say how long the
  // encoder's leading padding is, the decoder plays it, and the start moves by up to a
  // frame.
  double frame = 0;
  {
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, out.c_str(), nullptr, nullptr), 0);
    input_ctx_ptr ic(raw);
    ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);  // Matroska stores no frame size
    const AVCodecParameters* par = raw->streams[1]->codecpar;
    if (par->frame_size > 0) frame = static_cast<double>(par->frame_size) / par->sample_rate;
  }
  const double within = frame + 0.025;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_NEAR(got[i].start - got[0].start, want[i].start - want[0].start, within);
    }
    EXPECT_NEAR(got[i].end - got[0].start, want[i].end - want[0].start, within);
  }
  if (r.continuous) {
    EXPECT_TRUE(frames_in_one_piece(in));
    EXPECT_TRUE(frames_in_one_piece(out));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AudioTiming, ::testing::ValuesIn(timing_rows()), test::row_names());

// Moves the presentation stamps of the audio packets of a transport stream as ffmpeg
// writes it (audio on PID 0x101) by shift (90 kHz ticks, modulo 2^33): of the packet
// numbered first, and of all after it when every is set.
std::string shift_ts_audio_stamps(std::string ts, int first, bool every, int64_t shift) {
  int n = 0;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    auto* p = reinterpret_cast<uint8_t*>(&ts[off]);
    if (p[0] != 0x47 || (((p[1] & 0x1f) << 8) | p[2]) != 0x101 || !(p[1] & 0x40)) continue;
    size_t i = 4;
    if (p[3] & 0x20) i += 1 + p[4];
    if (i + 14 > 188 || p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || !(p[i + 7] & 0x80)) continue;
    uint8_t* b = p + i + 9;
    int64_t pts = (int64_t{b[0] >> 1 & 7} << 30) | (int64_t{b[1]} << 22) | (int64_t{b[2] >> 1} << 15) |
                  (int64_t{b[3]} << 7) | (b[4] >> 1);
    const int at = n++;
    if (at != first && !(every && at > first)) continue;
    pts = (pts + shift) & ((int64_t{1} << 33) - 1);
    b[0] = static_cast<uint8_t>((b[0] & 0xf1) | (pts >> 29 & 0x0e));
    b[1] = static_cast<uint8_t>(pts >> 22);
    b[2] = static_cast<uint8_t>((pts >> 14 & 0xfe) | 1);
    b[3] = static_cast<uint8_t>(pts >> 7);
    b[4] = static_cast<uint8_t>((pts << 1 & 0xfe) | 1);
  }
  return ts;
}

// The audio packets of a file: stamps, durations and bytes.
std::vector<std::string> audio_packets(const std::string& path) {
  std::vector<std::string> packets;
  test::for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    if (ic->streams[pkt->stream_index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return;
    packets.push_back(std::to_string(pkt->pts) + "+" + std::to_string(pkt->duration) + ":" +
                      std::string(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size)));
  });
  return packets;
}

// Damaged stamps move no audio: a stretch of them that the input turns away from again
// (one transport packet's frames, a minute ahead or a second back) is taken by count, and
// a jump of hours, even one the input goes on from, is taken for a broken clock. The
// output's audio is the one the undamaged input gives.
TEST_F(AudioPathTest, DamagedStampsMoveNoAudio) {
  std::vector<std::string> cmd = clip_command("in.ts", "aac", 48000);
  cmd.insert(cmd.begin(), {"/usr/bin/env", "-C", dir.path});
  ASSERT_EQ(test::run_process(cmd).status, 0);
  const std::string clean = test::read_file(dir.file("in.ts"));
  const std::string clean_out = dir.file("clean.mkv");
  ASSERT_EQ(run(dir.file("in.ts"), clean_out).status, 0);
  const std::vector<std::string> want = audio_packets(clean_out);
  ASSERT_GT(want.size(), 20u);

  struct row {
    const char* name;
    bool every;
    int64_t shift;  // 90 kHz ticks
  };
  const row rows[] = {
      {"one packet a minute ahead", false, 60 * 90000},
      {"one packet a second back", false, -90000},
      {"ten hours ahead from one packet on", true, int64_t{36000} * 90000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string damaged = shift_ts_audio_stamps(clean, 3, r.every, r.shift);
    ASSERT_NE(damaged, clean);
    const std::string in = dir.file("damaged.ts"), out = dir.file("damaged.mkv");
    {
      FILE* f = fopen(in.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(damaged.data(), 1, damaged.size(), f);
      fclose(f);
    }
    const test::process_result p = run(in, out);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_TRUE(audio_packets(out) == want);
  }
}

// A damaged audio packet is reported and passed over; the video and the rest of the audio
// go on.
TEST_F(AudioPathTest, DamagedAudioPacketIsReportedOnceAndSkipped) {
  const std::string in = make("in.mkv", clip(clip_video::h264, "mkv", clip_audio::mp3));
  // The sync word of the tenth audio packet, found in the file's bytes and cleared.
  std::string head;
  int audio = 0;
  test::for_each_packet(in, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    if (ic->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && audio++ == 10) {
      head.assign(reinterpret_cast<const char*>(pkt->data), 32);
    }
  });
  std::string bytes = test::read_file(in);
  const size_t at = bytes.find(head);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = bytes[at + 1] = 0;
  const std::string damaged = dir.file("damaged.mkv");
  {
    FILE* f = fopen(damaged.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }

  // The demuxer's parser may lose the frame boundaries around the damage: one line for
  // each packet that does not decode.
  const int bad_packets = test::probe_media(damaged).streams[1].decode_errors;
  ASSERT_GE(bad_packets, 1);
  std::string lines;
  for (int i = 0; i < bad_packets; ++i) lines += "ERROR: while decoding audio frame\n";

  const std::string clean_out = dir.file("clean.mp4"), out = dir.file("out.mp4");
  ASSERT_EQ(run(in, clean_out, {"-x"}).status, 0);
  const test::process_result p = run(damaged, out, {"-x"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(p.out, lines);

  const test::media_probe clean = test::probe_media(clean_out), m = test::probe_media(out);
  ASSERT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[0].frames, clean.streams[0].frames);
  EXPECT_EQ(m.streams[1].decode_errors, 0);
  // An input frame of 1152 samples at 44100 Hz is about 209 samples at 8000 Hz: only the
  // bad packets' samples are missing.
  EXPECT_LE(m.streams[1].frames, clean.streams[1].frames);
  EXPECT_GE(m.streams[1].frames, clean.streams[1].frames - bad_packets);
}

// More channels than the resampler takes: the audio is given up once, with its line, and
// the video goes on.
TEST_F(AudioPathTest, ResamplerThatCannotBeMadeGivesUpTheAudioOnce) {
  clip_options o = clip(clip_video::h264, "mkv", clip_audio::pcm_s16le, 8000, 100);
  o.frames = 25;
  const std::string in = make("in.mkv", o), out = dir.file("out.mkv");
  const test::process_result p = run(in, out, {"-x", "-d", "1"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(p.out, "");
  const std::string line = "main: swr_init() failed: ";
  const size_t at = p.err.find(line);
  ASSERT_NE(at, std::string::npos) << p.err;
  EXPECT_EQ(p.err.find(line, at + 1), std::string::npos);
  EXPECT_EQ(p.err.find("main: resampling from "), p.err.rfind("main: resampling from "));

  const test::media_probe m = test::probe_media(out);
  ASSERT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[0].frames, 25);
  EXPECT_EQ(m.streams[1].packets, 0);
}

// ---- the FIFO, in process -----------------------------------------------------------------

class AudioFifo : public AudioPathTest {
 protected:
  int saved_level = av_log_get_level();
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
  void TearDown() override {
    av_log_set_level(saved_level);
    opt_input.reset();
    opt_output.reset();
  }
};

TEST_F(AudioFifo, CutsQueuedBytesIntoEncoderFramesAndWritesTheRestAtTheEnd) {
  struct row {
    const char* name;
    clip_audio codec;
    const char* out;
    int queued_left;   // after 2500 bytes
    int samples_sent;  // the chunks they gave
  };
  const row rows[] = {
      {"mp3: chunks of 576 samples", clip_audio::mp3, "o.mp4", 196, 1152},
      {"pcm: everything queued", clip_audio::pcm_s16le, "o.avi", 0, 1250},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_state st;
    opt_input = make(std::string("in-") + r.out, clip(clip_video::h264, "mkv", r.codec));
    opt_output = dir.file(r.out);
    ASSERT_EQ(setup_input_output(st), 0);
    AVFifo* fifo = st.audio_fifo.get();

    const std::vector<uint8_t> silence(4096, 0);
    queue_audio_samples(st, silence.data(), 2500);
    EXPECT_EQ(av_fifo_can_read(fifo), static_cast<size_t>(r.queued_left));
    EXPECT_EQ(st.audio.samples_sent, r.samples_sent);
    if (r.queued_left > 0) {
      // 1150 bytes queued: still short of a chunk.
      queue_audio_samples(st, silence.data(), 1150 - r.queued_left);
      EXPECT_EQ(av_fifo_can_read(fifo), 1150u);
      EXPECT_EQ(st.audio.samples_sent, r.samples_sent);
    }

    // The end: the 575 samples left go out as a short last frame, and the encoder gives
    // back everything it held.
    flush_audio(st);
    EXPECT_EQ(av_fifo_can_read(fifo), 0u);
    const int64_t total = r.samples_sent + (r.queued_left > 0 ? 575 : 0);
    EXPECT_EQ(st.audio.samples_sent, total);
    shutdown_run(st);

    // The audio ends where the samples handed over end (libmp3lame's last packet may be
    // a few samples off); an encoder's leading padding comes before the start.
    int64_t end = 0;
    test::for_each_packet(dir.file(r.out), [&](const AVFormatContext* ic, const AVPacket* pkt) {
      const AVStream* s = ic->streams[pkt->stream_index];
      if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        end = av_rescale_q(pkt->pts + pkt->duration, s->time_base, AVRational{1, 8000});
      }
    });
    EXPECT_NEAR(end, total, 16);
  }
}

}  // namespace
}  // namespace stellwick
