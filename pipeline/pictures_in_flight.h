#pragma once
#include <cstdint>
#include <utility>

#include "common/ffmpeg_ptr.h"
#include "pipeline/picture_steps.h"
#include "pipeline/video_stamps.h"

namespace stellwick {

constexpr int kDecoderSlots = 64;
constexpr int kEncoderSlots = 256;

// One picture on its way from its input packet, through the decoder's and the encoder's
// delay, to its encoded packet, with the record header that goes back in front of it.
struct picture_entry {
  int64_t seq = -1;  // decode order of the input packet; -1: no picture
  picture_stamps stamps;
  int32_t rec_pos = -1;  // in the input packet's start-code form
  picture_record record;
  bool copy_only = false;  // its packet was copied: decoded only as a reference, then dropped
  bool timed_by_order = false;  // its packet had no pts: timed by its place in presentation order
};

// Where a picture's road ends; its record header goes with it.
void release_entry(picture_entry& e);

// A bounded first-in first-out queue of pictures; nothing is allocated after construction.
template <int N>
struct picture_queue {
  picture_entry slots[N];
  int head = 0, count = 0;

  bool empty() const { return count == 0; }
  bool full() const { return count == N; }
  picture_entry& at(int i) { return slots[(head + i) % N]; }
  void push(picture_entry&& e) {
    slots[(head + count) % N] = std::move(e);
    ++count;
  }
  picture_entry pop() {
    picture_entry e = std::move(slots[head]);
    head = (head + 1) % N;
    --count;
    return e;
  }
};

// The pictures inside the decoder and the encoder, with their stamps and records.
struct pictures_in_flight {
  // Inside the decoder, by the sequence number that stands in for their pts, each with its
  // input packet (start-code form) for the steps that read the record.
  picture_entry in_decoder[kDecoderSlots];
  packet_ptr decoder_packets[kDecoderSlots];
  int64_t next_seq = 0;
  picture_stamps last_decoded;  // of the packet decoded last
  presentation_order order;     // times of the pictures whose packets have no pts

  // Of the pictures sent to an encoder (each run's own queue holds those inside its encoder).
  picture_stamps last_encoded;
  int64_t last_frame_stamp = AV_NOPTS_VALUE;  // of the picture sent last

  pictures_in_flight();
};

// Gives the entry the next sequence number and a decoder slot (a picture the decoder never
// returned from that slot is released). Returns the sequence number.
int64_t enter_decoder(pictures_in_flight& f, picture_entry&& e);

// The slot of a sequence number, and whether that picture still waits in it.
int decoder_slot(int64_t seq);
bool in_decoder(const pictures_in_flight& f, int64_t seq);

// Releases a slot's entry and input packet.
void release_decoder_slot(pictures_in_flight& f, int slot);

// The entry of the picture the decoder returned with pts (our sequence number), its slot
// emptied; *in_pkt is its input packet, owned by the slot until unreferenced. A picture
// without a known sequence number takes the stamps of the packet decoded last, no record,
// and a null packet.
picture_entry leave_decoder(pictures_in_flight& f, int64_t pts, AVPacket** in_pkt);

// The pictures inside one encoder, in the order they went in.
using encoder_queue = picture_queue<kEncoderSlots>;

// Queues a picture the encoder took; when the queue is full the oldest is released.
void enter_encoder(pictures_in_flight& f, encoder_queue& q, picture_entry&& e);

// The entry of the picture the encoder returned a packet for. Encoders give back the pts
// they were sent; entries in front of the match are pictures the encoder dropped.
// Without a match the oldest, or with none queued an entry with the last stamps sent.
picture_entry leave_encoder(const pictures_in_flight& f, encoder_queue& q, int64_t pts);

// Decoders and our encoder hand their pictures out in presentation order, while the
// input's decode stamps of the pictures they hold rise in decode order: the entry leaving
// takes the earliest of them, and its own stays with the picture that had that one. The
// written dts then rise as the input's did, never after their pictures' pts. Pictures
// decoded only as references, and those timed by their order, keep their own.
void take_earliest_decode_stamp(encoder_queue& q, picture_entry& e);  // in the encoder
void take_earliest_decoder_stamp(pictures_in_flight& f, picture_entry& e);  // in the decoder

// Releases the pictures left inside an encoder once it is drained (those it dropped).
void release_encoder_queue(encoder_queue& q);

}  // namespace stellwick
