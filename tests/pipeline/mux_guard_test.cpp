#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/mux_guard.h"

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

}  // namespace
}  // namespace stellwick
