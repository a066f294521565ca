#include "pipeline/video_stamps.h"

namespace stellwick {

namespace {
constexpr int64_t kTurn = int64_t{1} << 32;
constexpr int64_t kHalfTurn = int64_t{1} << 31;
}  // namespace

int64_t cut_stamp(int64_t v) {
  // Modular conversions both ways, so no value is out of range.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

int64_t stamp_unwrapper::operator()(int64_t v) {
  const int64_t c = cut_stamp(v);
  if (started) {
    const int64_t step = c - last;
    if (step < -kHalfTurn) {
      offset += kTurn;
    } else if (step > kHalfTurn) {
      offset -= kTurn;
    }
  }
  started = true;
  last = c;
  return c + offset;
}

picture_stamps input_picture_stamps(int64_t pts, int64_t dts, AVRational in_time_base, AVRational enc_time_base,
                                    stamp_cuts& cuts) {
  picture_stamps s;
  // A reordered stream's first key picture has pts 0 and a dts before it: it presents at
  // 0, and timed by its dts it would land before the start of the timeline.
  const bool first_of_reordered = pts == 0 && (dts < 0 || dts == AV_NOPTS_VALUE);
  const int64_t source = pts > 0 || first_of_reordered ? pts : dts;
  s.frame_stamp = cuts.frame(av_rescale_q(cuts.source(source), in_time_base, enc_time_base));
  s.decode_stamp = av_rescale_q(cuts.dts(dts), in_time_base, enc_time_base);
  return s;
}

}  // namespace stellwick
