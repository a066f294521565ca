#pragma once
#include <cstdint>

#include "pipeline/run_state.h"

namespace stellwick {

// The stamps one picture carries from its input packet, through the decoder's and the
// encoder's delay, to its encoded packet. The record header joins them here, so that it
// too goes back in front of its own picture.
struct picture_entry {
  int64_t seq = -1;          // decode order of the input packet; -1: no picture
  int64_t frame_stamp = 0;   // encoder time base, cut to 32 bits
  int64_t decode_stamp = 0;  // encoder time base
};

// A bounded first-in first-out queue of pictures; nothing is allocated after construction.
template <int N>
struct picture_queue {
  picture_entry slots[N];
  int head = 0, count = 0;

  bool empty() const { return count == 0; }
  bool full() const { return count == N; }
  picture_entry& at(int i) { return slots[(head + i) % N]; }
  void push(const picture_entry& e) {
    slots[(head + count) % N] = e;
    ++count;
  }
  void drop_last() { --count; }
  picture_entry pop() {
    picture_entry e = slots[head];
    head = (head + 1) % N;
    --count;
    return e;
  }
};

// What the video road keeps from one packet to the next.
struct video_road {
  // Input form and copy decision, fixed for the run.
  bool convert_h264 = false;      // H.264 stored with length prefixes (avcC)
  bool hevc_length_form = false;  // HEVC stored with length prefixes (hvcC)
  bool copy_allowed = false;      // no option needs the picture
  AVRational in_time_base{0, 1}, enc_time_base{0, 1}, out_time_base{0, 1};

  // The input's parameter sets in start-code form, put in front of copied key packets:
  // a length-prefixed input keeps them in its extradata, and the output's are our encoder's.
  std::unique_ptr<uint8_t[], free_deleter> param_sets;
  int param_sets_size = 0;
  int64_t next_dts = 0;      // input time base: where a packet without stamps goes
  int64_t frame_ticks = 1;   // input time base: one picture at the stream's frame rate

  // Scratch copy of an HEVC packet in start-code form; grows to the largest packet.
  std::unique_ptr<uint8_t[], free_deleter> scratch;
  int scratch_size = 0;

  int first_width = -1, first_height = -1;
  // The picture the set-up built the scaler and encoder for; anything else is converted.
  int src_width = 0, src_height = 0;
  AVPixelFormat src_format = AV_PIX_FMT_NONE;
  sws_ptr fallback_scaler;

  // Pictures inside the decoder, by the sequence number that stands in for their pts.
  static constexpr int decoder_slots = 64;
  picture_entry in_decoder[decoder_slots];
  int64_t next_seq = 0;
  picture_entry last_decoded;  // the stamps of the packet decoded last

  // Pictures inside the encoder, in the order they went in.
  picture_queue<256> in_encoder;
  picture_entry last_encoded;

  int64_t last_dts = AV_NOPTS_VALUE;  // of the last video packet handed to the muxer
};

// Low 32 bits as a signed value, widened back; an unset stamp becomes 0.
int64_t cut_stamp(int64_t v);

// Reads and dispatches packets until the input ends or cannot be read, then drains the
// video decoder and encoder. Returns 0; ends the process with status 1 on the scaling
// failures.
int packet_loop(run_state& st);

// The road of the video packet in st.pkt, which is released on every way out.
void handle_video_packet(run_state& st, video_road& road);

// Drains the video decoder and encoder at the end of the input and writes what they held.
void flush_video(run_state& st, video_road& road);

}  // namespace stellwick
