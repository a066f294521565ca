/*
 * Tracks each picture from its input packet through the decoder's and the encoder's delay to its
 * encoded packet. enter_decoder numbers entries in decode order and parks them in a ring of
 * kDecoderSlots slots keyed by that number; leave_decoder finds them again by the pts the decoder
 * returns. Each encoder then keeps them in its own bounded queue, which leave_encoder matches by
 * frame stamp. Entries dropped along the way go through release_entry, which frees their record
 * header.
 */
#include "pipeline/pictures_in_flight.h"

#include <utility>

namespace stellwick {

void release_entry(picture_entry& e) {
  record_release(e.record);
  e.seq = -1;
}

pictures_in_flight::pictures_in_flight() {
  for (packet_ptr& p : decoder_packets) p = packet_alloc_or_die();
}

// Sequence numbers 64 apart share a slot: seq 6 and seq 70 both land in slot 6.
int decoder_slot(int64_t seq) { return static_cast<int>(seq % kDecoderSlots); }

bool in_decoder(const pictures_in_flight& f, int64_t seq) { return f.in_decoder[decoder_slot(seq)].seq == seq; }

void release_decoder_slot(pictures_in_flight& f, int slot) {
  release_entry(f.in_decoder[slot]);
  av_packet_unref(f.decoder_packets[slot].get());
}

int64_t enter_decoder(pictures_in_flight& f, picture_entry&& e) {
  const int64_t seq = f.next_seq++;
  const int slot = decoder_slot(seq);
  // A still-occupied slot holds a picture the decoder never returned in 64 packets; its header and
  // packet are freed before the slot is reused.
  if (f.in_decoder[slot].seq >= 0) release_decoder_slot(f, slot);
  e.seq = seq;
  f.in_decoder[slot] = std::move(e);
  return seq;
}

picture_entry leave_decoder(pictures_in_flight& f, int64_t pts, AVPacket** in_pkt) {
  *in_pkt = nullptr;
  picture_entry e;
  e.stamps = f.last_decoded;
  // A negative pts, or a number whose slot was since reused, yields the default entry with the
  // last decoded stamps.
  if (pts >= 0 && in_decoder(f, pts)) {
    const int slot = decoder_slot(pts);
    e = std::move(f.in_decoder[slot]);
    // Emptied so a later enter_decoder does not release the moved-out record; the input packet
    // stays referenced for the caller.
    f.in_decoder[slot].seq = -1;
    *in_pkt = f.decoder_packets[slot].get();
  }
  return e;
}

void enter_encoder(pictures_in_flight& f, encoder_queue& q, picture_entry&& e) {
  if (q.full()) {
    picture_entry oldest = q.pop();
    release_entry(oldest);
  }
  f.last_encoded = e.stamps;
  f.last_frame_stamp = e.stamps.frame_stamp;
  q.push(std::move(e));
}

picture_entry leave_encoder(const pictures_in_flight& f, encoder_queue& q, int64_t pts) {
  for (int i = 0; i < q.count; ++i) {
    if (q.at(i).stamps.frame_stamp != pts) continue;
    // Queue entries ahead of the match are pictures the encoder dropped.
    for (int k = 0; k < i; ++k) {
      picture_entry dropped = q.pop();
      release_entry(dropped);
    }
    return q.pop();
  }
  if (!q.empty()) return q.pop();
  picture_entry e;
  e.stamps = f.last_encoded;
  return e;
}

void take_earliest_decode_stamp(encoder_queue& q, picture_entry& e) {
  for (int i = 0; i < q.count; ++i) {
    int64_t& other = q.at(i).stamps.decode_stamp;
    // Example: queued 10 and 20 with e at 30 gives e 10, the queue 30 and 20.
    if (other < e.stamps.decode_stamp) std::swap(other, e.stamps.decode_stamp);
  }
}

void take_earliest_decoder_stamp(pictures_in_flight& f, picture_entry& e) {
  if (e.copy_only || e.timed_by_order) return;
  for (picture_entry& other : f.in_decoder) {
    // Empty slots and pictures that keep their own stamps are skipped.
    if (other.seq < 0 || other.copy_only || other.timed_by_order) continue;
    if (other.stamps.decode_stamp < e.stamps.decode_stamp) std::swap(other.stamps.decode_stamp, e.stamps.decode_stamp);
  }
}

void release_encoder_queue(encoder_queue& q) {
  while (!q.empty()) {
    picture_entry e = q.pop();
    release_entry(e);
  }
}

}  // namespace stellwick
