#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/video_stamps.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/media_probe.h"
#include "tests/support/row_name.h"
#include "tests/support/shared_clips.h"
#include "tests/support/run_process.h"

namespace stellwick {
namespace {

using test::clip;
using test::clip_options;
using test::clip_video;
using test::picture_planes;

double luma_difference(const picture_planes& a, const picture_planes& b) {
  if (a.y.size() != b.y.size() || a.y.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.y.size(); ++i) sum += std::abs(int{a.y[i]} - int{b.y[i]});
  return sum / static_cast<double>(a.y.size());
}

class PictureTimesTest : public test::ToolTest {};

// Inputs whose pictures are decoded in another order than they are shown, some without any
// presentation stamps: whether copied or re-encoded, every picture is written once, in the
// order it is shown, at its own time.
struct reorder_row {
  const char* name;  // the shared clip "reordered-<name>"
  // Matroska keeps no dts: a reader derives them from the pts and the reordering that the
  // stream's header declares.
  const char* out;
};

struct reorder_case {
  reorder_row row;
  bool reencode;
  std::string name;
};
void PrintTo(const reorder_case& c, std::ostream* os) { *os << c.name; }

std::vector<reorder_case> reorder_cases() {
  const reorder_row rows[] = {
      {"h264.h264", "mkv"},  // no stamps at all
      {"hevc.hevc", "mp4"},
      {"mpeg4.avi", "mkv"},  // dts only, pts on the B-pictures
      {"h264.mp4", "mkv"},
      {"h264.mkv", "mp4"},
      {"hevc.mkv", "mkv"},
  };
  std::vector<reorder_case> cases;
  for (const reorder_row& r : rows) {
    for (const bool reencode : {true, false}) cases.push_back({r, reencode, std::string(r.name) + (reencode ? " -x" : " copied")});
  }
  return cases;
}

class ReorderedPictures : public PictureTimesTest, public ::testing::WithParamInterface<reorder_case> {};

TEST_P(ReorderedPictures, KeepTheirPlaceAndTime) {
  const reorder_row& r = GetParam().row;
  const bool reencode = GetParam().reencode;
  const double frame = 1.0 / 25;
  const std::string in = test::shared_clip_path(std::string("reordered-") + r.name);
  const auto want = test::decode_pictures(in);
  ASSERT_EQ(want.size(), 36u) << r.name;
  const std::string out = dir.file(std::string(r.name) + (reencode ? ".x." : ".c.") + r.out);
  const auto res = run(in, out, reencode ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(test::probe_media(out).streams[0].decode_errors, 0);
  // Read back, the stamps rise in decode order: the stream declares its reordering.
  std::vector<std::pair<double, double>> stamps;  // pts, dts in seconds
  test::for_each_packet(out, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const double tb = av_q2d(ic->streams[pkt->stream_index]->time_base);
    stamps.emplace_back(pkt->pts == AV_NOPTS_VALUE ? NAN : static_cast<double>(pkt->pts) * tb,
                        pkt->dts == AV_NOPTS_VALUE ? NAN : static_cast<double>(pkt->dts) * tb);
  });
  double last_dts = NAN;  // a reader may give the first packets of a reordered stream none
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (std::isnan(stamps[i].second)) continue;
    EXPECT_FALSE(stamps[i].second <= last_dts) << i;
    EXPECT_FALSE(stamps[i].first < stamps[i].second) << i;
    last_dts = stamps[i].second;
  }

  const auto got = test::decode_pictures(out);
  ASSERT_EQ(got.size(), want.size());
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
  }

  const bool raw = std::isnan(want[0].time);
  if (raw && !reencode) {
    // Nothing tells a copy when a raw stream's pictures are shown: they keep their
    // decode order on the frame-rate timeline, each shown at its dts.
    ASSERT_EQ(stamps.size(), want.size());
    for (size_t i = 0; i < stamps.size(); ++i) EXPECT_NEAR(stamps[i].first, static_cast<double>(i) * frame, 1e-3) << i;
    return;
  }
  // A raw input has no times of its own: it is shown at the frame rate from where the
  // output starts; a picture the input's decoder gives no time (the last one, drained)
  // follows the one before it.
  double at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    at = !std::isnan(want[i].time) ? want[i].time : i == 0 ? got[0].time : at + frame;
    if (std::isnan(got[i].time) && !raw && std::isnan(want[i].time)) continue;  // neither has one
    ASSERT_FALSE(std::isnan(got[i].time));
    EXPECT_NEAR(got[i].time, at, frame / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(SharedClips, ReorderedPictures, ::testing::ValuesIn(reorder_cases()), test::row_names());

// Where a file's video and audio streams start, in seconds, as a reader finds them.
struct stream_starts {
  double video = NAN, audio = NAN;
};
stream_starts starts_of(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) return {};
  input_ctx_ptr ic(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return {};
  stream_starts s;
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* st = raw->streams[i];
    if (st->start_time == AV_NOPTS_VALUE) continue;
    const double t = static_cast<double>(st->start_time) * av_q2d(st->time_base);
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) s.video = t;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) s.audio = t;
  }
  return s;
}

// Inputs whose stamps start far above 2^31 ticks: a transport stream's 90 kHz clock, an
// MP4 on a 90 kHz scale, hours in. Copied and re-encoded pictures and the audio share one
// timeline: every picture once, at its own time from the first, the audio where the input
// has it beside the video.
TEST_F(PictureTimesTest, StampsStartingAnywhereKeepOneTimeline) {
  const clip_options base_clip =
      clip(clip_video::h264, "mp4", 36, test::clip_audio::mp3, [](int i) { return i % 12 == 5 || i == 20; });
  const std::string base = make("base.mp4", base_clip);
  struct input {
    const char* name;
    std::vector<std::string> remux;  // the ffmpeg command's options behind its input
  };
  const input inputs[] = {
      {"big.ts", {"-output_ts_offset", "30000"}},
      {"big.mp4", {"-output_ts_offset", "30000", "-video_track_timescale", "90000"}},
  };
  const std::vector<std::string> options[] = {{}, {"-x"}, {"-n", "CAM"}};
  const double frame = 1.0 / 25;
  // libmp3lame's leading samples: MP4 tells a reader to skip them; a transport stream and
  // Matroska start the audio's time with them, so its content comes that much later.
  const double lame_delay = 1105.0 / 8000;
  for (const input& i : inputs) {
    const std::string in = dir.file(i.name);
    std::vector<std::string> remux = {"ffmpeg", "-v", "error", "-i", base, "-c", "copy"};
    remux.insert(remux.end(), i.remux.begin(), i.remux.end());
    remux.push_back(in);
    const auto made = test::run_process(remux);
    ASSERT_EQ(made.status, 0) << made.err;
    const auto want = test::decode_pictures(in);
    ASSERT_EQ(want.size(), 36u);
    ASSERT_GE(want[0].time, 30000.0);  // on the 90 kHz clock: past 2^31 ticks
    const stream_starts in_starts = starts_of(in);
    // Each input into each container, the options taking turns.
    const char* const outs[] = {"ts", "mp4", "mkv"};
    for (size_t o = 0; o < 3; ++o) {
      const char* ext = outs[o];
      const auto& opts = options[(o + static_cast<size_t>(&i - inputs)) % 3];
      const std::string name = std::string(i.name) + (opts.empty() ? "" : " " + opts[0]) + " to " + ext;
      SCOPED_TRACE(name);
      const std::string out = dir.file(std::string(i.name) + "." + ext);
      const auto res = run(in, out, opts);
      ASSERT_EQ(res.status, 0) << res.out << res.err;
      EXPECT_EQ(res.out, "");
      const test::media_probe p = test::probe_media(out);
      ASSERT_EQ(p.streams.size(), 2u);
      for (const auto& s : p.streams) EXPECT_EQ(s.decode_errors, 0);

      const auto got = test::decode_pictures(out);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_FALSE(std::isnan(got[k].time)) << k;
        EXPECT_NEAR(got[k].time - got[0].time, want[k].time - want[0].time, frame) << k;
        if (k > 0) {
          EXPECT_GT(got[k].time, got[k - 1].time) << k;
        }
      }
      const stream_starts starts = starts_of(out);
      const double delay = std::string(ext) == "mp4" ? 0 : lame_delay;
      EXPECT_NEAR(starts.audio + delay - got[0].time, in_starts.audio - want[0].time, 0.05);
    }
  }
}

// Decode order I0 P3 B1 B2 P6 B4 B5: the pictures come out I0 B1 B2 P3 B4 B5 P6, each
// taking the earliest dts still waiting.
TEST(PresentationOrder, PicturesWithoutPtsTakeTheEarliestWaitingTime) {
  presentation_order o;
  std::vector<int64_t> got;
  for (const int64_t dts : {0, 10, 20}) add_waiting_time(o, dts);
  got.push_back(take_presentation_time(o, 10));  // I0, once B1 is in
  add_waiting_time(o, 30);
  got.push_back(take_presentation_time(o, 10));
  add_waiting_time(o, 40);
  add_waiting_time(o, 50);
  remove_waiting_time(o, 50);  // refused by the decoder
  got.push_back(take_presentation_time(o, 10));
  got.push_back(take_presentation_time(o, 10));
  got.push_back(take_presentation_time(o, 10));
  got.push_back(take_presentation_time(o, 10));  // nothing waiting: one picture on
  EXPECT_EQ(got, (std::vector<int64_t>{0, 10, 20, 30, 40, 50}));
  EXPECT_EQ(o.count, 0);

  // A decoder that never hands some pictures out leaves their times behind; the earliest
  // go once every slot is taken.
  presentation_order full;
  for (int64_t i = 0; i < kPresentationSlots + 3; ++i) add_waiting_time(full, i);
  EXPECT_EQ(full.count, kPresentationSlots);
  EXPECT_EQ(take_presentation_time(full, 1), 3);
}

// Decode order I0 P3 B1 B2 P6 (dts 0 10 20 30 40) through a decoder that holds two
// packets back: I0 comes out while B1 is decoded, B1 with B2, and so on. Each picture is
// shown at the dts of the packet that brought it out, as a player's decoder times it.
TEST(PresentationOrder, PicturesWithoutPtsTakeTheDtsOfThePacketThatBroughtThemOut) {
  presentation_order o;
  for (int64_t seq = 0; seq < 5; ++seq) note_sent_dts(o, seq, seq * 10);
  std::vector<int64_t> got;
  for (const int64_t brought_by : {2, 3, 4}) got.push_back(take_decoder_time(o, brought_by, 10));
  // Drained at the end, no packet brought them out: one picture on each.
  got.push_back(take_decoder_time(o, AV_NOPTS_VALUE, 10));
  got.push_back(take_decoder_time(o, AV_NOPTS_VALUE, 10));
  EXPECT_EQ(got, (std::vector<int64_t>{20, 30, 40, 50, 60}));

  // A packet whose slot a later one took, and one never sent, are not known.
  for (int64_t seq = 5; seq < 5 + kPresentationSlots; ++seq) note_sent_dts(o, seq, seq * 10);
  EXPECT_EQ(take_decoder_time(o, 4, 10), 70);
  EXPECT_EQ(take_decoder_time(o, 5 + kPresentationSlots, 10), 80);
  EXPECT_EQ(take_decoder_time(o, 5 + kPresentationSlots - 1, 10), (4 + kPresentationSlots) * 10);
}

// Decoded I0 P3 B1 B2 (decode stamps -1 0 1 2), our encoder hands them back in the order
// shown: each packet takes the earliest decode stamp the encoder holds, so they rise.
TEST(PresentationOrder, EncodedPicturesTakeTheEarliestDecodeStamps) {
  auto picture = [](int64_t shown, int64_t decoded) {
    picture_entry e;
    e.seq = shown;
    e.stamps.frame_stamp = shown;
    e.stamps.decode_stamp = decoded;
    return e;
  };
  auto f = std::make_unique<pictures_in_flight>();
  auto q = std::make_unique<encoder_queue>();
  std::vector<int64_t> got;
  auto leave = [&](int64_t pts) {
    picture_entry e = leave_encoder(*f, *q, pts);
    take_earliest_decode_stamp(*q, e);
    got.push_back(e.stamps.decode_stamp);
    EXPECT_LE(e.stamps.decode_stamp, e.stamps.frame_stamp);
    release_entry(e);
  };
  enter_encoder(*f, *q, picture(0, -1));
  enter_encoder(*f, *q, picture(1, 1));
  leave(0);
  enter_encoder(*f, *q, picture(2, 2));
  enter_encoder(*f, *q, picture(3, 0));
  leave(1);
  leave(2);
  leave(3);
  EXPECT_EQ(got, (std::vector<int64_t>{-1, 0, 1, 2}));
}

TEST(PresentationOrder, EncoderStampsOnlyRise) {
  struct row {
    int64_t stamp, last, want;
  };
  const row rows[] = {
      {5, AV_NOPTS_VALUE, 5}, {-7, AV_NOPTS_VALUE, -7}, {6, 5, 6}, {5, 5, 6},
      {2, 5, 6},  // a stamp from the past is placed just after the last, not dropped
      {3, INT64_MAX, 3},
  };
  for (const row& r : rows) EXPECT_EQ(stamp_after(r.stamp, r.last), r.want) << r.stamp << " after " << r.last;
}

}  // namespace
}  // namespace stellwick
