#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "common/log.h"
#include "common/options.h"
#include "pipeline/mux_guard.h"
#include "pipeline/run_state.h"
#include "pipeline/setup.h"
#include "pipeline/shutdown.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/media_probe.h"

namespace stellwick {
namespace {

using test::clip;
using test::clip_audio;
using test::clip_video;

class ShutdownTest : public test::ToolTest {};
using ShutdownDeathTest = ShutdownTest;

constexpr int kPictures = 20;

// Sets up a run from in to out as the tool does, writes kPictures grey pictures through
// its encoder and muxer, then ends the run as a failure inside the loop does.
[[noreturn]] void write_pictures_then_fail(const std::string& in, const std::string& out) {
  av_log_set_level(AV_LOG_QUIET);
  opt_input = in;
  opt_output = out;
  run_state st;
  if (setup_input_output(st) != 0) exit(2);
  finish_output_at_end_run(st);

  AVCodecContext* enc = st.video_enc_ctx.get();
  frame_ptr pic(av_frame_alloc());
  packet_ptr pkt(av_packet_alloc());
  if (!pic || !pkt) exit(3);
  pic->format = enc->pix_fmt;
  pic->width = enc->width;
  pic->height = enc->height;
  if (av_frame_get_buffer(pic.get(), 0) < 0) exit(3);
  for (int p = 0; p < 3; ++p) memset(pic->data[p], 128, static_cast<size_t>(pic->linesize[p]) * pic->height / (p ? 2 : 1));

  mux_guard g;
  int written = 0;
  for (int i = 0; i <= kPictures; ++i) {
    if (i < kPictures) pic->pts = i;
    if (avcodec_send_frame(enc, i < kPictures ? pic.get() : nullptr) < 0) exit(4);
    while (avcodec_receive_packet(enc, pkt.get()) == 0) {
      av_packet_rescale_ts(pkt.get(), enc->time_base, st.out_video_stream->time_base);
      pkt->stream_index = 0;
      write_video_packet(st.output_ctx.get(), g, pkt.get());
      ++written;
    }
  }
  fprintf(stderr, "wrote %d\n", written);
  end_run("ERROR: Cannot scale output frame\n");
}

// Without its trailer an MP4 has no index and does not open at all, and a Matroska file
// has neither its duration nor its cues.
TEST_F(ShutdownDeathTest, RunEndingFailureStillFinishesTheOutput) {
  // Forked, so that the child writes where this process made its folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string in = make("in.mkv", clip(clip_video::h264, "mkv", 5));
  for (const char* ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir.file(std::string("out.") + ext);
    EXPECT_EXIT(
        {
          fflush(stdout);
          dup2(2, 1);  // the failure line is matched on standard error
          write_pictures_then_fail(in, out);
        },
        testing::ExitedWithCode(1), "(^|\n)wrote " + std::to_string(kPictures) + "\nERROR: Cannot scale output frame\n$");

    const test::media_probe p = test::probe_media(out);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].frames, kPictures);
    EXPECT_EQ(p.streams[0].decode_errors, 0);

    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, out.c_str(), nullptr, nullptr), 0);
    input_ctx_ptr ic(raw);
    EXPECT_GT(ic->duration, 0);
    // Matroska reads its cues at the first seek.
    EXPECT_GE(av_seek_frame(ic.get(), 0, 0, AVSEEK_FLAG_BACKWARD), 0);
    EXPECT_GT(avformat_index_get_entries_count(ic->streams[0]), 0);
  }
}

TEST(EndRunHookDeathTest, RunsOnceAndAFailureInsideItEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(2, 1);
        set_end_run_hook([] {
          fputs("finishing\n", stderr);
          end_run("ERROR: inner\n");  // such as an allocation failure while finishing
        });
        end_run("ERROR: outer\n");
      },
      testing::ExitedWithCode(1), "^ERROR: outer\nfinishing\nERROR: inner\n$");
}

// An output name that points at a full device: the header, a packet or the trailer is
// the first write the device refuses, depending on how much the run writes.
TEST_F(ShutdownTest, FullDeviceEndsTheRunWithTheWriteFailureLine) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string small = make("small.mp4", clip(clip_video::h264, "mp4", 5, clip_audio::mp3));
  const std::string large = make("large.mp4", clip(clip_video::h264, "mp4", 200, clip_audio::mp3));
  struct row {
    const char* name;
    std::string in;
    const char* out;
    std::vector<std::string> extra;
    const char* failed_call;
  };
  // MP4 writes its first box at once; Matroska keeps a cluster in memory until it closes
  // one, after 5 s of content: 8 s of -q 1 pictures close one inside the loop, however
  // many pictures the encoder's threads hold back.
  const row rows[] = {
      {"header", small, "full.mp4", {}, "avformat_write_header"},
      {"packet", large, "full.mkv", {"-x", "-q", "1"}, "av_interleaved_write_frame"},
      {"trailer", small, "full2.mkv", {}, "av_write_trailer"},
  };
  const std::string no_space = std::string(": ") + strerror(ENOSPC);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = dir.file(r.out);
    ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
    std::vector<std::string> args = r.extra;
    const auto res = run(r.in, out, args);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "ERROR: Cannot write output file\n");
    EXPECT_EQ(res.err, "");

    // In debug mode FFmpeg's report names the call that met the full device.
    args.insert(args.end(), {"-d", "1"});
    const auto debug = run(r.in, out, args);
    EXPECT_EQ(debug.status, 1);
    EXPECT_NE(debug.out.find("ERROR: Cannot write output file\n"), std::string::npos) << debug.out;
    EXPECT_NE(debug.err.find(r.failed_call + no_space), std::string::npos);
  }
}

}  // namespace
}  // namespace stellwick
