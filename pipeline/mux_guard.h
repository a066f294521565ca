#pragma once
#include <cstdint>

#include "common/ffmpeg.h"
#include "common/ffmpeg_ptr.h"

namespace stellwick {

// The dts of the last video packet handed to the muxer, and what a packet needs to
// follow it.
struct mux_guard {
  int64_t last_dts = AV_NOPTS_VALUE;
  // One picture in the output's time base: the guard only mends stamps that are at most
  // this far off; a longer move shows a fault upstream and is named in debug mode.
  int64_t frame_ticks = 1;
};

// Muxers refuse a packet whose dts does not rise or lies after its pts. Pictures leave a
// reordering decoder in presentation order with their own packets' dts, and demuxers give
// the first packets of a reordered stream no dts at all; our encoder reorders nothing. A
// picture the encoder held back while later packets were copied comes out behind them: it
// is shown late rather than refused. A packet without pts is shown at its dts. Sets the
// stamps of pkt; the guard is not changed.
void make_dts_muxable(const mux_guard& g, AVPacket* pkt);

// True when the output can take nothing more: its file reported a failed write, or the
// muxer returned a device's code (err, the result of the muxer call).
bool output_write_failed(const AVFormatContext* oc, int err);
// The code that tells why: the file's own when it reported one, else err.
int output_write_error(const AVFormatContext* oc, int err);

// Hands the packet to the muxer and returns its result. A packet the muxer refuses for its
// stamps is lost and the run goes on; a failed write to the output ends the run with
// status 1.
int write_output_packet(AVFormatContext* oc, AVPacket* pkt);

// Makes the packet's dts muxable, remembers it, and writes the packet as
// write_output_packet does; the packet is unreferenced. A refused packet, and one whose
// stamps had to move by more than a picture, are named in debug mode.
void write_video_packet(AVFormatContext* oc, mux_guard& g, AVPacket* pkt);

}  // namespace stellwick
