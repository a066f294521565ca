#pragma once
#include <cstdint>

#include "common/ffmpeg.h"

namespace stellwick {

// The dts of the last video packet handed to the muxer, and what a packet needs to
// follow it.
struct mux_guard {
  int64_t last_dts = AV_NOPTS_VALUE;
};

// Muxers refuse a packet whose dts does not rise or lies after its pts. Pictures leave a
// reordering decoder in presentation order with their own packets' dts, and demuxers give
// the first packets of a reordered stream no dts at all; our encoder reorders nothing. A
// picture the encoder held back while later packets were copied comes out behind them: it
// is shown late rather than refused. A packet without pts is shown at its dts. Sets the
// stamps of pkt; the guard is not changed.
void make_dts_muxable(const mux_guard& g, AVPacket* pkt);

// Makes the packet's dts muxable, remembers it, and hands the packet to the muxer; the
// packet is unreferenced. A packet the muxer refuses is lost, and named in debug mode.
void write_video_packet(AVFormatContext* oc, mux_guard& g, AVPacket* pkt);

}  // namespace stellwick
