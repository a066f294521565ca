/*
 * Turns input packet stamps into the stamps a picture carries to the encoder. Values are cut to 32
 * bits and then unwrapped, and each picture's pts or dts is picked and rescaled. Pictures whose
 * packets lack a pts get a time made up from the dts of packets sent to the decoder.
 * presentation_order holds two things: a sorted list of waiting dts values, filled by
 * add_waiting_time and emptied from the front by take_presentation_time, and a ring of sent
 * packets' dts that take_decoder_time looks up by sequence number. stamp_after keeps the stamps
 * sent to the encoder strictly rising.
 */
#include "pipeline/video_stamps.h"

#include <algorithm>

namespace stellwick {

namespace {
// One full 32-bit wrap. A step between cut values larger than half a turn is read as a wrap, not
// as real movement.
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
    // Example: last is 2147483638, and the next raw value 2^31+5 cuts to -2147483643. The step is
    // -4294967281, below -2^31, so one turn is added and the result is 2147483653, still rising.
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
  // A pts of 0 counts only for the first picture of a reordered stream. Any other non-positive pts
  // falls back to the dts.
  const int64_t source = pts > 0 || first_of_reordered ? pts : dts;
  auto set = [](int64_t v) { return v == AV_NOPTS_VALUE ? 0 : v; };
  s.frame_stamp = cuts.frame(av_rescale_q(set(source), in_time_base, enc_time_base));
  // The dts is only rescaled here; the out_dts unwrapper cuts it later.
  s.decode_stamp = av_rescale_q(set(dts), in_time_base, enc_time_base);
  return s;
}

void add_waiting_time(presentation_order& o, int64_t dts) {
  if (o.count == kPresentationSlots) {
    // Full list: the smallest time is dropped by shifting the rest down one slot.
    std::copy(o.waiting + 1, o.waiting + o.count, o.waiting);
    --o.count;
  }
  int at = o.count;
  // Insertion step that keeps the list ascending. An equal dts goes after the ones already there.
  for (; at > 0 && o.waiting[at - 1] > dts; --at) o.waiting[at] = o.waiting[at - 1];
  o.waiting[at] = dts;
  ++o.count;
}

void remove_waiting_time(presentation_order& o, int64_t dts) {
  int64_t* end = o.waiting + o.count;
  int64_t* at = std::find(o.waiting, end, dts);
  // A dts not in the list changes nothing. Of duplicates, only the first is removed.
  if (at == end) return;
  std::copy(at + 1, end, at);
  --o.count;
}

int64_t take_presentation_time(presentation_order& o, int64_t frame_ticks) {
  int64_t t = 0;
  if (o.count > 0) {
    t = o.waiting[0];
    std::copy(o.waiting + 1, o.waiting + o.count, o.waiting);
    --o.count;
  } else if (o.last_taken != AV_NOPTS_VALUE && o.last_taken <= INT64_MAX - frame_ticks) {
    t = o.last_taken + frame_ticks;
  }
  o.last_taken = t;
  return t;
}

void note_sent_dts(presentation_order& o, int64_t seq, int64_t dts) {
  if (seq < 0) return;
  // A ring of 64 entries: a slot is overwritten 64 packets later. That is why take_decoder_time
  // checks that the stored seq still matches.
  presentation_order::sent_packet& p = o.sent[seq % kPresentationSlots];
  p.seq = seq;
  p.dts = dts;
}

int64_t take_decoder_time(presentation_order& o, int64_t brought_by, int64_t frame_ticks) {
  const presentation_order::sent_packet* p = brought_by >= 0 ? &o.sent[brought_by % kPresentationSlots] : nullptr;
  const bool known = p && p->seq == brought_by && p->dts != AV_NOPTS_VALUE;
  // Read before take_presentation_time overwrites it. That call still runs when its result is set
  // aside, so the waiting list drops one time per picture.
  const int64_t last = o.last_taken;
  const int64_t earliest = take_presentation_time(o, frame_ticks);
  int64_t t = earliest;
  if (known) {
    t = p->dts;
  } else if (last != AV_NOPTS_VALUE && last <= INT64_MAX - frame_ticks) {
    t = last + frame_ticks;
  }
  o.last_taken = t;
  return t;
}

int64_t stamp_after(int64_t stamp, int64_t last) {
  // Example: with last at 100, a stamp of 100 becomes 101 and a stamp of 150 stays. When last is
  // INT64_MAX the stamp is returned as is, since last + 1 would overflow.
  if (last == AV_NOPTS_VALUE || stamp > last || last == INT64_MAX) return stamp;
  return last + 1;
}

}  // namespace stellwick
