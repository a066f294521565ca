#pragma once
#include <cstdint>

#include "common/ffmpeg.h"

namespace stellwick {

// Low 32 bits as a signed value, widened back; an unset stamp (INT64_MIN) becomes 0.
int64_t cut_stamp(int64_t v);

// Cuts like cut_stamp, then undoes the wrap against the previous value it cut: a jump back
// by more than 2^31 counts as one turn forward, a jump forward by more than 2^31 as one
// turn back. A stream that never crosses a 2^31 boundary keeps exactly the cut values; one
// that does keeps rising instead of falling back 2^32, which muxers refuse.
struct stamp_unwrapper {
  bool started = false;
  int64_t last = 0;    // the previous cut value
  int64_t offset = 0;  // whole turns of 2^32 added so far
  int64_t operator()(int64_t v);
};

// The stamps a decoded picture carries to its encoded packet, in the encoder's time base.
struct picture_stamps {
  int64_t frame_stamp = 0;   // becomes the written pts
  int64_t decode_stamp = 0;  // cut once more, becomes the written dts
};

// One unwrapper per kind of cut value, kept for the whole run.
struct stamp_cuts {
  stamp_unwrapper source, frame, dts, out_dts;
};

// The picture's stamps from its input packet: the pts when positive (or 0 with a negative
// or unset dts), else the dts, cut, rescaled into the encoder's time base and cut again;
// the dts cut and rescaled.
picture_stamps input_picture_stamps(int64_t pts, int64_t dts, AVRational in_time_base, AVRational enc_time_base,
                                    stamp_cuts& cuts);

}  // namespace stellwick
