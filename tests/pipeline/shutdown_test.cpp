#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "common/log.h"
#include "common/options.h"
#include "pipeline/interruption.h"
#include "pipeline/mux_guard.h"
#include "pipeline/packet_loop.h"
#include "pipeline/run_state.h"
#include "pipeline/setup.h"
#include "pipeline/shutdown.h"
#include "pipeline/stored_form.h"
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

// Sets up a run from in to out in this process, lets `spoil` break its video encoder, runs
// the loop and the shutdown: the run stops with `line` and still finishes its file.
void run_with_encoder_failure(const std::string& in, const std::string& out, const std::string& line,
                              const std::function<void(run_state&)>& spoil,
                              const std::function<void(const run_state&)>& after_loop = nullptr) {
  opt_input = in;
  opt_output = out;
  run_state st;
  st.pkt = packet_alloc_or_die();
  ASSERT_EQ(setup_input_output(st), 0);
  spoil(st);
  packet_loop(st);
  EXPECT_EQ(st.stop_line, line);
  if (after_loop) after_loop(st);
  EXPECT_EQ(shutdown_run(st), 0);
  opt_input.reset();
  opt_output.reset();
}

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
      // Length-prefixed units where the output's header says so, as the road writes them.
      const AVCodecParameters* par = st.out_video_stream->codecpar;
      if (par->extradata_size > 0 && par->extradata[0] == 1) to_length_units(pkt.get());
      write_video_packet(st.output_ctx.get(), g, pkt.get());
      ++written;
    }
  }
  fprintf(stderr, "wrote %d\n", written);
  end_run("ERROR: Cannot scale output frame\n");
}

// The tool reads its input from a pipe that gets the first half of a long clip; once it
// has written pictures it is sent signals, and only then gets the rest, so the signals
// always come while the run goes on. Returns the run's result.
test::process_result run_signalled(const std::string& clip, const std::string& out, const std::string& fifo,
                                   const std::vector<int>& signals) {
  const std::string bytes = test::read_file(clip);
  if (mkfifo(fifo.c_str(), 0600) != 0) return {};
  std::atomic<bool> signalled{false};
  auto old_pipe = signal(SIGPIPE, SIG_IGN);  // the tool may close the pipe before the rest
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    auto put = [&](size_t from, size_t to) {
      while (from < to) {
        const ssize_t n = write(fd, bytes.data() + from, to - from);
        if (n <= 0) return false;
        from += static_cast<size_t>(n);
      }
      return true;
    };
    if (put(0, bytes.size() / 2)) {
      while (!signalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      put(bytes.size() / 2, bytes.size());
    }
    close(fd);
  });
  // Pictures of -q 1 fill the output's first buffer well inside the first half; once it
  // reaches the file, the file holds more than its header.
  const std::vector<std::string> args = {STELLWICK_BIN_WITH_FONT, "-i", fifo, "-o", out, "-x", "-q", "1"};
  const auto res = test::run_process(args, "", 120, [&](int pid) {
    struct stat sb;
    if (signalled || stat(out.c_str(), &sb) != 0 || sb.st_size < 4096) return;
    for (const int sig : signals) kill(pid, sig);
    signalled = true;
  });
  signalled = true;
  // A writer still waiting for a reader is let through; its writes then fail.
  const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (unblock >= 0) close(unblock);
  writer.join();
  signal(SIGPIPE, old_pipe);
  return res;
}

// Interrupted, the run stops reading and ends as at the end of its input: the pictures
// it has read are written and the file is finished, so it plays up to there.
TEST_F(ShutdownTest, InterruptedRunFinishesItsOutputAndSaysSo) {
  constexpr int kFrames = 600;
  const std::string in = make("long.mkv", clip(clip_video::h264, "mkv", kFrames, clip_audio::mp3));
  const std::string out = dir.file("out.mp4");
  const auto res = run_signalled(in, out, dir.file("in.fifo"), {SIGINT});
  EXPECT_EQ(res.status, 1) << res.err;
  EXPECT_EQ(res.out, "ERROR: Run interrupted\n");

  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
  EXPECT_EQ(p.streams[1].decode_errors, 0);
  EXPECT_GT(p.streams[1].frames, 0);
  const auto pictures = test::decode_pictures(out);
  ASSERT_FALSE(pictures.empty());
  EXPECT_LT(pictures.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_NEAR(pictures[i].time - pictures[0].time, static_cast<double>(i) / 25, 1e-3) << i;
  }

  // A second signal, of either kind, ends the process at once.
  const auto twice = run_signalled(in, dir.file("twice.mp4"), dir.file("twice.fifo"), {SIGINT, SIGTERM});
  EXPECT_TRUE(twice.status == 128 + SIGINT || twice.status == 128 + SIGTERM) << twice.status;
}

// -r waits for its text on a standard input that stays open (a terminal, a pipe whose
// writer goes on): the first Ctrl-C ends the wait and the run as any interruption does,
// with a finished output that plays.
TEST_F(ShutdownTest, InterruptWhileWaitingForStandardInputEndsTheRun) {
  constexpr int kFrames = 100;
  const std::string in = make("in.mp4", clip(clip_video::h264, "mp4", kFrames, clip_audio::mp3));
  const std::string out = dir.file("out.mp4"), fifo = dir.file("text.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR);  // held open: the tool's read never sees the end
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "Gate", 4), 4);
  bool signalled = false;
  const std::vector<std::string> args = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", fifo,
                                         STELLWICK_BIN_WITH_FONT, "-i", in, "-o", out, "-r"};
  const auto res = test::run_process(args, "", 30, [&](int pid) {
    int unread = -1;
    // The text taken: the tool now waits for the rest.
    if (signalled || ioctl(writer, FIONREAD, &unread) != 0 || unread != 0) return;
    kill(pid, SIGINT);
    signalled = true;
  });
  close(writer);
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.status, 1) << res.err;
  EXPECT_EQ(res.out, "ERROR: Run interrupted\n");
  EXPECT_EQ(res.err, "");

  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
  EXPECT_EQ(p.streams[1].decode_errors, 0);
  const auto pictures = test::decode_pictures(out);
  ASSERT_FALSE(pictures.empty());
  EXPECT_LT(pictures.size(), static_cast<size_t>(kFrames));
}

// A closed standard input gives -r nothing to wait for, whatever descriptor the tool opens
// in its place: the run goes to the end.
TEST_F(ShutdownTest, ClosedStandardInputUnderRIsNotWaitedFor) {
  constexpr int kFrames = 10;
  const std::string in = make("in.mp4", clip(clip_video::h264, "mp4", kFrames));
  const std::string out = dir.file("out.mp4");
  const std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" <&-", "sh", STELLWICK_BIN_WITH_FONT,
                                         "-i", in, "-o", out, "-r"};
  const auto res = test::run_process(args, "", 60);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(test::decode_pictures(out).size(), static_cast<size_t>(kFrames));
}

// A signal after the input has been read to its end (while the encoders drain, or at the
// trailer) still ends the run as interrupted; the output is whole.
TEST_F(ShutdownDeathTest, SignalAfterTheLastReadEndsTheRunAsInterrupted) {
  GTEST_FLAG_SET(death_test_style, "fast");
  constexpr int kFrames = 20;
  const std::string in = make("in.mp4", clip(clip_video::h264, "mp4", kFrames));
  const std::string out = dir.file("out.mkv");
  EXPECT_EXIT(
      {
        av_log_set_level(AV_LOG_QUIET);
        opt_input = in;
        opt_output = out;
        run_state st;
        st.pkt = packet_alloc_or_die();
        catch_interruptions();
        if (setup_input_output(st) != 0) exit(2);
        packet_loop(st);
        raise(SIGINT);
        const int status = shutdown_run(st);
        fputs(st.stop_line.c_str(), stderr);
        exit(status);
      },
      testing::ExitedWithCode(0), "^ERROR: Run interrupted\n$");
  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].frames, kFrames);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
}

// An encoder that fails stops the run as a signal does: the copied pictures before the
// first re-encoded one stay, the file is finished, and the run ends with the failure's line.
TEST_F(ShutdownTest, EncoderFailureStopsTheRunWithAFinishedOutput) {
  av_log_set_level(AV_LOG_QUIET);
  const std::string in = make("records.mkv", clip(clip_video::h264, "mkv", 48, clip_audio::none, [](int i) { return i >= 24; }));
  const std::string out = dir.file("failed.mp4");
  // Never opened, it refuses every picture, as one that could not be opened again does.
  run_with_encoder_failure(in, out, "ERROR: Cannot encode video frame\n", [](run_state& st) {
    st.video_enc_ctx.reset(avcodec_alloc_context3(st.video_enc_ctx->codec));
  });

  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
  EXPECT_EQ(p.streams[0].frames, 24);  // two groups of twelve, copied
}

// An encoder that cannot be opened again after a run's end stops the run with the set-up's
// line: the pictures before stay, each at its own time, and the file is finished.
TEST_F(ShutdownTest, EncoderThatDoesNotOpenAgainStopsTheRunWithAFinishedOutput) {
  av_log_set_level(AV_LOG_QUIET);
  test::clip_options o = clip(clip_video::h264, "mkv", 96, clip_audio::none, [](int i) { return i % 24 >= 20; });
  o.gop_size = 24;
  const std::string in = make("tails.mkv", o);
  const std::string out = dir.file("reopen.mp4");
  // The set-up's encoder stays; every one opened after it is refused.
  run_with_encoder_failure(in, out, "ERROR: Cannot open encoder codec -22\n", [](run_state& st) {
    st.video_enc_settings.width = 0;
  }, [](const run_state& st) { EXPECT_EQ(st.video_counts.encoder_reopens, 0); });

  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
  // The first group's copies and its run, and the second group's copies: the run after
  // them found no encoder. Pictures the loop read before it stopped may follow.
  const auto pictures = test::decode_pictures(out);
  ASSERT_GE(pictures.size(), 44u);
  EXPECT_LT(pictures.size(), 96u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const double frame = pictures[i].time * 25;
    EXPECT_NEAR(frame, std::round(frame), 1e-3) << i;
    if (i < 44) {
      EXPECT_NEAR(pictures[i].time - pictures[0].time, static_cast<double>(i) / 25, 1e-3) << i;
    }
    if (i > 0) {
      EXPECT_GT(pictures[i].time, pictures[i - 1].time) << i;
    }
  }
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
