#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/media_probe.h"

namespace stellwick {
namespace {

using test::clip;
using test::clip_options;
using test::clip_video;

// One decoded picture: its time as the decoder gives it (NAN: none) and its luma.
struct timed_picture {
  double time = NAN;
  std::vector<uint8_t> y;
};

// Every picture of the file's video stream in the decoder's output order, the decoder
// drained, each with its best-effort time in seconds.
std::vector<timed_picture> decode_timed(const std::string& path) {
  std::vector<timed_picture> out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) return out;
  input_ctx_ptr ic(raw);
  if (avformat_find_stream_info(ic.get(), nullptr) < 0) return out;
  const int index = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return out;
  const AVStream* st = ic->streams[index];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  codec_ctx_ptr dec(avcodec_alloc_context3(codec));
  dec->thread_count = 1;
  if (avcodec_parameters_to_context(dec.get(), st->codecpar) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0) {
    return out;
  }
  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  auto feed = [&](const AVPacket* p) {
    if (avcodec_send_packet(dec.get(), p) < 0) return;
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      timed_picture t;
      const int64_t ts = frame->best_effort_timestamp;
      if (ts != AV_NOPTS_VALUE) t.time = static_cast<double>(ts) * av_q2d(st->time_base);
      for (int row = 0; row < frame->height; ++row) {
        const uint8_t* line = frame->data[0] + row * frame->linesize[0];
        t.y.insert(t.y.end(), line, line + frame->width);
      }
      out.push_back(std::move(t));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(ic.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) feed(pkt.get());
    av_packet_unref(pkt.get());
  }
  feed(nullptr);
  return out;
}

double luma_difference(const timed_picture& a, const timed_picture& b) {
  if (a.y.size() != b.y.size() || a.y.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.y.size(); ++i) sum += std::abs(int{a.y[i]} - int{b.y[i]});
  return sum / static_cast<double>(a.y.size());
}

class PictureTimesTest : public test::ToolTest {};

// Inputs whose pictures are decoded in another order than they are shown, some without any
// presentation stamps: whether copied or re-encoded, every picture is written once, in the
// order it is shown, at its own time.
TEST_F(PictureTimesTest, ReorderedPicturesKeepTheirPlaceAndTime) {
  struct row {
    const char* name;
    clip_video video;
    int b_frames;
    const char* out;
  };
  const row rows[] = {
      {"h264.h264", clip_video::h264, 3, "mkv"},  // no stamps at all
      {"hevc.hevc", clip_video::hevc, 3, "mp4"},
      {"mpeg4.avi", clip_video::mpeg4, 2, "avi"},  // dts only, pts on the B-pictures
      {"h264.mp4", clip_video::h264, 2, "mkv"},
      {"h264.mkv", clip_video::h264, 3, "mp4"},
      {"hevc.mkv", clip_video::hevc, 3, "mkv"},
  };
  const double frame = 1.0 / 25;
  for (const row& r : rows) {
    clip_options o = clip(r.video, "", 36);
    o.max_b_frames = r.b_frames;
    const std::string in = make(r.name, o);
    const auto want = decode_timed(in);
    ASSERT_EQ(want.size(), 36u) << r.name;
    for (const bool reencode : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (reencode ? " -x" : " copied"));
      const std::string out = dir.file(std::string(r.name) + (reencode ? ".x." : ".c.") + r.out);
      const auto res = run(in, out, reencode ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
      ASSERT_EQ(res.status, 0) << res.out << res.err;
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(test::probe_media(out).streams[0].decode_errors, 0);
      // Read back, the stamps rise in decode order: the stream declares its reordering.
      int64_t last_dts = AV_NOPTS_VALUE;
      int falling = 0;
      test::for_each_packet(out, [&](const AVFormatContext*, const AVPacket* pkt) {
        if (pkt->dts == AV_NOPTS_VALUE) return;
        falling += last_dts != AV_NOPTS_VALUE && pkt->dts <= last_dts;
        falling += pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts;
        last_dts = pkt->dts;
      });
      EXPECT_EQ(falling, 0);

      const auto got = decode_timed(out);
      ASSERT_EQ(got.size(), want.size());
      // A raw input has no times of its own: it is shown at the frame rate from where the
      // output starts.
      const double start = std::isnan(want[0].time) ? got[0].time : 0;
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // Each written picture is its own input picture, not a neighbour.
        const double own = luma_difference(got[i], want[i]);
        if (i > 0) {
          EXPECT_LT(own, luma_difference(got[i], want[i - 1]));
        }
        if (i + 1 < got.size()) {
          EXPECT_LT(own, luma_difference(got[i], want[i + 1]));
        }
        const double at = std::isnan(want[i].time) ? start + static_cast<double>(i) * frame : want[i].time;
        ASSERT_FALSE(std::isnan(got[i].time));
        EXPECT_NEAR(got[i].time, at, frame / 2);
      }
    }
  }
}

}  // namespace
}  // namespace stellwick
