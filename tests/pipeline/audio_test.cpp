#include <gtest/gtest.h>

#include <algorithm>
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

// Where the file's audio starts once the decoder has skipped the samples the container
// marks as padding, in seconds.
double decoded_audio_start(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) throw std::runtime_error("cannot open " + path);
  input_ctx_ptr ic(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) throw std::runtime_error("no stream info");
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) throw std::runtime_error("no audio in " + path);
  const AVStream* st = raw->streams[index];
  codec_ctx_ptr dec(avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id)));
  avcodec_parameters_to_context(dec.get(), st->codecpar);
  dec->pkt_timebase = st->time_base;
  if (avcodec_open2(dec.get(), nullptr, nullptr) < 0) throw std::runtime_error("no audio decoder");
  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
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
