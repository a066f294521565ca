#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Packets kept from the muxer while packets that go in front of them are still being made
// on another thread: the muxer then takes the same packets in the same order as if they
// had all been written at once. A run's encoded packets go in front of what was held
// behind the run (copies after it, audio read meanwhile) and behind what was held before
// them: they take the place `run_place`, which moves on with each.
struct mux_hold {
  bool holding = false;
  std::vector<packet_ptr> packets;  // the first count are held, in the order they go out
  size_t count = 0;
  size_t run_place = 0;  // where the run's next encoded packet goes among the held ones
};

// Writes the packet as write_output_packet does, or while holding keeps it (moved out of
// pkt) until release_held.
void write_or_hold(mux_hold& hold, AVFormatContext* oc, AVPacket* pkt);
// The same for a video packet, written as write_video_packet does.
void write_video_or_hold(mux_hold& hold, AVFormatContext* oc, mux_guard& g, AVPacket* pkt);
// A run's encoded packet: written as write_video_packet does when nothing waits in front
// of it (`waits_behind`: packets still being made go before it), else held at run_place.
void write_run_packet_or_hold(mux_hold& hold, AVFormatContext* oc, mux_guard& g, AVPacket* pkt, bool waits_behind);

// A run starts: its packets go behind every packet held so far, the copies in front of it.
void place_run_behind_held(mux_hold& hold);

// The held packets in front of run_place go to the muxer in their order, those of output
// stream 0 (video) through its guard; with `all` the rest follow and the hold ends.
void release_held(mux_hold& hold, AVFormatContext* oc, mux_guard& g, bool all = true);

}  // namespace stellwick
