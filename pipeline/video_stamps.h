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

// One unwrapper per kind of value cut on the encoder's side, kept for the whole run.
struct stamp_cuts {
  stamp_unwrapper frame, out_dts;
};

// The picture's stamps from its input packet's, on the output's timeline (timeline.h) in
// the input time base: the pts when positive (or 0 with a negative or unset dts), else
// the dts, rescaled into the encoder's time base and cut; the dts rescaled. An unset
// stamp counts as 0.
picture_stamps input_picture_stamps(int64_t pts, int64_t dts, AVRational in_time_base, AVRational enc_time_base,
                                    stamp_cuts& cuts);

// Presentation times for pictures whose packets carry no pts. A decoder hands its pictures
// out in presentation order, and a packet's dts says where in that order its picture
// belongs: the earliest dts still waiting is the time of the next picture to come out.
// Times are in the input stream's time base.
constexpr int kPresentationSlots = 64;
struct presentation_order {
  int64_t waiting[kPresentationSlots];  // ascending
  int count = 0;
  int64_t last_taken = AV_NOPTS_VALUE;
  // The dts of the packets sent last, by sequence number.
  struct sent_packet {
    int64_t seq = -1;
    int64_t dts = AV_NOPTS_VALUE;
  };
  sent_packet sent[kPresentationSlots];
};

// A packet without pts went to the decoder with this dts. When every slot is taken the
// earliest time is given up: its picture never came out.
void add_waiting_time(presentation_order& o, int64_t dts);

// Takes back a time whose packet the decoder refused.
void remove_waiting_time(presentation_order& o, int64_t dts);

// The time of the picture the decoder hands out next: the earliest waiting, or, with none
// waiting, one picture after the last time taken (frame_ticks in the input time base).
int64_t take_presentation_time(presentation_order& o, int64_t frame_ticks);

// The packet numbered seq went to the decoder with this dts (any packet, with or without
// a pts).
void note_sent_dts(presentation_order& o, int64_t seq, int64_t dts);

// The time of the picture the decoder hands out next, for dts the input gave (B-frames in
// AVI), as a player's decoder times it: a picture comes out while a packet is decoded and
// is shown at that packet's dts. brought_by is that packet's number (the picture's
// pkt_dts; unset for pictures drained at the end); without its dts known, one picture
// after the last time taken. The waiting times are taken in step.
int64_t take_decoder_time(presentation_order& o, int64_t brought_by, int64_t frame_ticks);

// A picture goes to the encoder only with a stamp after the one before it: an encoder
// refuses or reorders a stamp at or below the last. Such a stamp is placed one tick after
// the last; last is AV_NOPTS_VALUE before the first picture.
int64_t stamp_after(int64_t stamp, int64_t last);

}  // namespace stellwick
