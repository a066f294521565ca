#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/timeline.h"

namespace stellwick {
namespace {

constexpr int64_t kTwo31 = int64_t{1} << 31, kTwo32 = int64_t{1} << 32;
constexpr AVRational kTs{1, 90000}, kAudio{1, 44100};

AVStream stream(AVRational time_base, int64_t start) {
  AVStream s{};
  s.time_base = time_base;
  s.start_time = start;
  return s;
}

// The origin is the earliest start of the two streams, and every stamp of either stream
// is taken from it, whatever the stamps' size.
TEST(Timeline, StampsCountFromTheEarliestStart) {
  struct row {
    const char* name;
    AVStream video, audio;
    bool has_audio;
    std::vector<int64_t> video_in, video_want;
    int64_t audio_in, audio_want;
  };
  const int64_t big = 30000 * int64_t{90000};  // a transport stream's clock after 8.3 hours
  const row rows[] = {
      {"audio first", stream(kTs, big + 2250), stream(kTs, big), true, {big + 2250, big + 3600 + 2250}, {2250, 5850}, big, 0},
      {"video first, audio in its own time base", stream(kTs, big), stream(kAudio, 30001 * int64_t{44100}), true,
       {big, big - 3600}, {0, -3600}, 30001 * int64_t{44100}, 44100},
      {"no audio", stream(kTs, big), {}, false, {big + 3600, big}, {3600, 0}, 0, 0},
      {"starting at zero keeps the stamps", stream(kTs, 0), stream(kAudio, 0), true, {0, 3600, 7200}, {0, 3600, 7200}, 441, 441},
      {"unset stays unset", stream(kTs, 0), {}, false, {AV_NOPTS_VALUE, 5}, {AV_NOPTS_VALUE, 5}, 0, 0},
      // Neither stream knows its start: the first stamp to arrive fixes the origin.
      {"unknown start", stream(kTs, AV_NOPTS_VALUE), stream(kTs, AV_NOPTS_VALUE), true, {big + 90, big + 3690}, {90, 3690}, big, 0},
      // Content longer than 2^31 ticks keeps rising through the cut.
      {"through the cut", stream(kTs, big), {}, false,
       {big + kTwo31 - 10, big + kTwo31 + 10, big + kTwo32 + 5, big + kTwo32 + kTwo31 - 5, big + kTwo32 + kTwo31 + 5},
       {kTwo31 - 10, kTwo31 + 10, kTwo32 + 5, kTwo32 + kTwo31 - 5, kTwo32 + kTwo31 + 5}, 0, 0},
      // Hostile stamps far apart: modular arithmetic, no overflow.
      {"extremes", stream(kTs, INT64_MAX - 1), {}, false, {INT64_MIN + 1, INT64_MAX}, {3, 1}, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    output_timeline t;
    start_timeline(t, &r.video, r.has_audio ? &r.audio : nullptr);
    // The audio's stamp first: with no start known, it fixes the origin.
    if (r.has_audio) {
      EXPECT_EQ(timeline_stamp(t, t.audio, r.audio_in), r.audio_want);
    }
    std::vector<int64_t> got;
    for (const int64_t v : r.video_in) got.push_back(timeline_stamp(t, t.video, v));
    EXPECT_EQ(got, r.video_want);
  }
}

// A copied packet: pts and dts on the timeline, then in the output's time base with its
// duration.
TEST(Timeline, CopiedPacketsArePlacedAndRescaled) {
  const int64_t big = 30000 * int64_t{90000};
  const AVStream video = stream(kTs, big);
  output_timeline t;
  start_timeline(t, &video, nullptr);
  AVPacket pkt{};
  pkt.pts = big + 7200;
  pkt.dts = big + 3600;
  pkt.duration = 3600;
  place_copied_packet(t, t.video, &pkt, AVRational{1, 1000});
  EXPECT_EQ(pkt.pts, 80);
  EXPECT_EQ(pkt.dts, 40);
  EXPECT_EQ(pkt.duration, 40);
  pkt.pts = AV_NOPTS_VALUE;
  pkt.dts = big;
  place_copied_packet(t, t.video, &pkt, AVRational{1, 1000});
  EXPECT_EQ(pkt.pts, AV_NOPTS_VALUE);
  EXPECT_EQ(pkt.dts, 0);
}

}  // namespace
}  // namespace stellwick
