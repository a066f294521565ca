#pragma once
#include <cstdint>

#include "common/ffmpeg.h"
#include "pipeline/video_stamps.h"

namespace stellwick {

// One input stream's way onto the output's timeline.
struct stream_clock {
  AVRational time_base{0, 1};  // of the input stream's stamps
  bool placed = false;         // origin holds the run's origin in time_base
  int64_t origin = 0;
  stamp_unwrapper cut;  // every stamp of the stream, pts and dts alike
};

// The output's timeline: every stamp written, copied, re-encoded or audio, is the input's
// stamp less one origin fixed for the run, cut to 32 bits and unwrapped. Input stamps may
// start anywhere (a transport stream's 33-bit clock, hours into an MP4's 90 kHz scale);
// taken from the origin, a wrap of the cut comes only after 2^31 ticks of content, and
// it is undone alike for every packet of a stream.
struct output_timeline {
  bool fixed = false;
  int64_t origin = 0;
  AVRational origin_time_base{1, AV_TIME_BASE};
  stream_clock video, audio;
};

// Takes the streams' time bases and fixes the origin at the earliest start of the two
// (audio may be null). When neither knows its start, the first stamp that reaches the
// timeline fixes it.
void start_timeline(output_timeline& t, const AVStream* video, const AVStream* audio);

// A stamp of the clock's stream on the output's timeline, in the stream's time base.
// An unset stamp stays unset.
int64_t timeline_stamp(output_timeline& t, stream_clock& c, int64_t stamp);

// A copied packet's pts, dts and duration on the output's timeline, in out_time_base.
void place_copied_packet(output_timeline& t, stream_clock& c, AVPacket* pkt, AVRational out_time_base);

}  // namespace stellwick
