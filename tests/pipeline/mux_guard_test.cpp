#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "common/options.h"
#include "pipeline/mux_guard.h"
#include "pipeline/output_queue.h"

namespace stellwick {
namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;

TEST(MuxGuard, GivesEachPacketADtsThatRisesAndNeverPassesItsPts) {
  struct row {
    const char* name;
    int64_t last_dts;
    int64_t pts, dts;
    int64_t want_pts, want_dts;
  };
  const row rows[] = {
      {"already muxable", 10, 20, 11, 20, 11},
      {"first packet", kNone, 5, 3, 5, 3},
      {"dts after the pts comes down to it", kNone, 5, 9, 5, 5},
      {"dts not rising is moved past the last", 10, 20, 10, 20, 11},
      {"and takes the pts along when it passes it", 10, 8, 8, 11, 11},
      {"no dts: the pts when nothing came before", kNone, 7, kNone, 7, 7},
      {"no dts: one past the last when the pts lies beyond it", 10, 20, kNone, 20, 11},
      {"no dts: a pts not beyond the last is moved past it", 10, 10, kNone, 11, 11},
      {"no stamps at all stay unset", 10, kNone, kNone, kNone, kNone},
      {"no pts: shown at its dts, which rises", 10, kNone, 4, 11, 11},
      {"no pts, dts already rising", 10, kNone, 12, 12, 12},
      {"the last dts at the top of the range is left", INT64_MAX, 5, 5, 5, 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mux_guard g;
    g.last_dts = r.last_dts;
    packet_ptr pkt(av_packet_alloc());
    ASSERT_NE(pkt, nullptr);
    pkt->pts = r.pts;
    pkt->dts = r.dts;
    make_dts_muxable(g, pkt.get());
    EXPECT_EQ(pkt->pts, r.want_pts);
    EXPECT_EQ(pkt->dts, r.want_dts);
    EXPECT_EQ(g.last_dts, r.last_dts);  // remembered only once written
  }
}

// A picture the encoder held back comes out behind packets copied meanwhile: the run of
// stamps stays muxable, and each picture keeps its pts unless its dts overtakes it.
TEST(MuxGuard, HeldBackPictureBehindCopiedOnesIsShownLate) {
  struct stamp {
    int64_t pts, dts;
  };
  const std::vector<stamp> in = {{0, 0}, {1, 1}, {4, 4}, {5, 5}, {2, 2}, {3, 3}, {6, 6}};
  const std::vector<stamp> want = {{0, 0}, {1, 1}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}};
  mux_guard g;
  packet_ptr pkt(av_packet_alloc());
  ASSERT_NE(pkt, nullptr);
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    pkt->pts = in[i].pts;
    pkt->dts = in[i].dts;
    make_dts_muxable(g, pkt.get());
    EXPECT_EQ(pkt->pts, want[i].pts);
    EXPECT_EQ(pkt->dts, want[i].dts);
    g.last_dts = pkt->dts;
  }
}

// A Matroska muxer over an I/O context whose device takes everything until `failing` is
// set, then refuses every write with EIO and reports each refused write on standard error.
class OutputWriteTest : public ::testing::Test {
 protected:
  static constexpr int kBufferSize = 4096;
  static inline bool failing = false;
  AVFormatContext* oc = nullptr;
  AVIOContext* pb = nullptr;

  static int device_write(void*, uint8_t*, int size) {
    if (!failing) return size;
    fputs("device write refused\n", stderr);
    return AVERROR(EIO);
  }

  void SetUp() override {
    failing = false;
    av_log_set_level(AV_LOG_QUIET);
    ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", nullptr), 0);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    pb = avio_alloc_context(buffer, kBufferSize, 1, nullptr, nullptr, device_write, nullptr);
    ASSERT_NE(pb, nullptr);
    oc->pb = pb;
    AVStream* st = avformat_new_stream(oc, nullptr);
    ASSERT_NE(st, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    st->codecpar->width = 160;
    st->codecpar->height = 120;
    st->time_base = AVRational{1, 25};
    ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  }

  void TearDown() override {
    if (pb) av_freep(&pb->buffer);
    avio_context_free(&pb);
    if (oc) oc->pb = nullptr;
    avformat_free_context(oc);
  }

  // A 1000-byte key picture stamped with dts = pts = stamp.
  packet_ptr picture(int64_t stamp) {
    packet_ptr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), 1000) < 0) return nullptr;
    memset(pkt->data, 0x5a, 1000);
    pkt->pts = pkt->dts = stamp;
    pkt->flags = AV_PKT_FLAG_KEY;
    return pkt;
  }
};

TEST_F(OutputWriteTest, PacketRefusedForItsStampsIsPassedOver) {
  for (int64_t stamp : {10, 5, 11}) {  // 5 goes back in time: the muxer refuses it
    packet_ptr pkt = picture(stamp);
    ASSERT_NE(pkt, nullptr);
    write_output_packet(oc, pkt.get());
  }
  EXPECT_EQ(pb->error, 0);
  EXPECT_FALSE(output_write_failed(oc, AVERROR(EINVAL)));
  EXPECT_TRUE(output_write_failed(oc, AVERROR(ENOSPC)));
}

// The guard mends stamps a picture apart; a stamp it must move further shows a fault
// upstream, and debug mode names it.
TEST_F(OutputWriteTest, StampMovedByMoreThanAPictureIsNamedInDebugMode) {
  struct row {
    int64_t pts, dts;
    const char* named;  // the debug line, or null
  };
  const row rows[] = {
      {10, 10, nullptr},
      {11, 10, nullptr},  // one picture: mended quietly
      {5, 5, "main: Video packet with pts 5 dts 5 moved to pts 12 dts 12\n"},
      {20, kNone, nullptr},  // a missing dts is filled in, not moved
  };
  const int saved = opt_debug;
  opt_debug = 1;
  mux_guard g;
  g.frame_ticks = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.pts);
    packet_ptr pkt = picture(r.pts);
    ASSERT_NE(pkt, nullptr);
    pkt->dts = r.dts;
    testing::internal::CaptureStderr();
    write_video_packet(oc, g, pkt.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, r.named ? r.named : "");
  }
  opt_debug = saved;
}

// The muxer's input in order, as a frame checksum muxer lists it: stream index and dts of
// every packet, over a video stream 0 and an audio stream 1 with the same time base.
class HeldWrites : public ::testing::Test {
 protected:
  AVFormatContext* oc = nullptr;
  mux_guard g;
  output_queue q;

  void SetUp() override {
    ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "framecrc", nullptr), 0);
    ASSERT_GE(avio_open_dyn_buf(&oc->pb), 0);
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
      AVStream* st = avformat_new_stream(oc, nullptr);
      ASSERT_NE(st, nullptr);
      st->codecpar->codec_type = type;
      st->codecpar->codec_id = type == AVMEDIA_TYPE_VIDEO ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_PCM_S16LE;
      st->codecpar->width = st->codecpar->height = 16;
      st->codecpar->sample_rate = 8000;
      st->codecpar->ch_layout = AV_CHANNEL_LAYOUT_MONO;
      st->time_base = AVRational{1, 100};
    }
    ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  }

  void TearDown() override {
    if (!oc) return;
    uint8_t* text = nullptr;
    if (oc->pb) avio_close_dyn_buf(oc->pb, &text);
    av_free(text);
    oc->pb = nullptr;
    avformat_free_context(oc);
  }

  packet_ptr packet(int stream, int64_t stamp) {
    packet_ptr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), 8) < 0) return nullptr;
    memset(pkt->data, 0, 8);
    pkt->stream_index = stream;
    pkt->pts = pkt->dts = stamp;
    pkt->duration = 1;
    pkt->flags = AV_PKT_FLAG_KEY;
    return pkt;
  }

  // "stream:dts" of every packet the muxer took, in its order.
  std::vector<std::string> written() {
    av_write_trailer(oc);
    uint8_t* text = nullptr;
    const int size = avio_close_dyn_buf(oc->pb, &text);
    oc->pb = nullptr;
    std::vector<std::string> lines;
    std::string all(reinterpret_cast<char*>(text), static_cast<size_t>(std::max(size, 0)));
    av_free(text);
    size_t at = 0;
    for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = all.substr(at, end - at);
      int stream = 0;
      long long dts = 0;
      if (line[0] != '#' && sscanf(line.c_str(), "%d, %lld", &stream, &dts) == 2) {
        lines.push_back(std::to_string(stream) + ":" + std::to_string(dts));
      }
    }
    return lines;
  }
};

// While the encoder of the run before drains, the copies after it and the next run's
// packets wait, and so do the copies behind that run once it ends: each run's packets go
// behind the copies in front of it and in front of those behind it, whenever the encoder
// gives them. Audio read while a run takes pictures goes with the run's packets. The
// muxer takes every packet once, each at its own stamp.
TEST_F(HeldWrites, RunPacketsGoBetweenTheCopiesAroundTheirRun) {
  auto video = [&](int64_t stamp) { return packet(0, stamp); };
  auto run_of = [](run_status status) {
    auto run = std::make_unique<reencoded_run>();
    run->status = status;
    return run;
  };
  reencoded_run* before = put_run(q, run_of(run_status::draining));  // the run before drains
  put_video_copy(q, oc, g, video(20).get());  // copies between the runs
  put_video_copy(q, oc, g, video(21).get());
  put_audio(q, oc, packet(1, 20).get());  // audio read meanwhile
  EXPECT_TRUE(q.copied_since_run);
  reencoded_run* run = put_run(q, run_of(run_status::open));  // the next run starts
  EXPECT_FALSE(q.copied_since_run);
  put_run_packet(q, *run, oc, g, video(22).get());
  put_audio(q, oc, packet(1, 21).get());  // goes with the run
  EXPECT_TRUE(close_run(*run, 7));
  put_video_copy(q, oc, g, video(25).get());  // the run has ended: a copy behind it
  put_audio(q, oc, packet(1, 23).get());
  put_run_packet(q, *run, oc, g, video(23).get());  // the run's encoder gives more
  put_run_packet(q, *before, oc, g, video(10).get());  // the drained packets go first
  put_run_packet(q, *before, oc, g, video(11).get());
  EXPECT_EQ(q.count, 7u);
  EXPECT_TRUE(move_run(*before, run_event::drained));
  write_ready(q, oc, g);  // then what waited up to the run that is not written
  EXPECT_EQ(q.count, 3u);
  put_run_packet(q, *run, oc, g, video(24).get());  // first in the output: written
  EXPECT_TRUE(run->waiting.empty());
  EXPECT_TRUE(move_run(*run, run_event::pictures_out));
  EXPECT_TRUE(move_run(*run, run_event::drained));
  write_ready(q, oc, g);  // the run's encoder drained: the rest
  EXPECT_EQ(q.count, 0u);
  put_video_copy(q, oc, g, video(26).get());

  std::vector<std::string> video_order, audio_order;
  for (const std::string& w : written()) (w[0] == '0' ? video_order : audio_order).push_back(w);
  EXPECT_EQ(video_order, (std::vector<std::string>{"0:10", "0:11", "0:20", "0:21", "0:22", "0:23", "0:24", "0:25", "0:26"}));
  EXPECT_EQ(audio_order, (std::vector<std::string>{"1:20", "1:21", "1:23"}));
}

using OutputWriteDeathTest = OutputWriteTest;

// The packet whose bytes the device refuses ends the run: none is handed over after it.
TEST_F(OutputWriteDeathTest, FailedDeviceWriteEndsTheRunAtThatPacket) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(2, 1);  // the failure line is matched on standard error
        failing = true;
        mux_guard g;
        for (int i = 0; i < 1000; ++i) {
          packet_ptr pkt = picture(i);
          if (!pkt) break;
          fprintf(stderr, "handing packet %d\n", i);
          write_video_packet(oc, g, pkt.get());
        }
        fputs("every packet was handed over\n", stderr);
        exit(0);
      },
      testing::ExitedWithCode(1), "handing packet [0-9]+\ndevice write refused\nERROR: Cannot write output file\n$");
}

}  // namespace
}  // namespace stellwick
