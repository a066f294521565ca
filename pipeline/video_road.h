#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/copy_side.h"
#include "pipeline/group_road.h"
#include "pipeline/mux_guard.h"
#include "pipeline/picture_converter.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/reencoded_run.h"
#include "pipeline/run_state.h"
#include "pipeline/video_encoding.h"
#include "pipeline/video_stamps.h"

namespace stellwick {

// What the video road keeps from one packet to the next. Its stages (packet_loop.cpp)
// return 0 or the negative FFmpeg code that stopped them; their callers decide what follows.
struct video_road {
  // Input form and copy decision, fixed for the run.
  bool convert_h264 = false;      // H.264 stored with four-byte length prefixes (avcC)
  bool hevc_length_form = false;  // HEVC stored with four-byte length prefixes (hvcC)
  // The output's stream header holds length-prefixed units (avcC / hvcC): the muxer stores
  // packets as given, so every packet goes to it in that form.
  bool length_output = false;
  // No option needs the picture, and the output can take the input's packets: same codec,
  // stream headers that can travel in band.
  bool copy_allowed = false;
  bool intra_only = false;  // every picture stands alone: each packet decides for itself
  // Pictures are shown in another order than decoded: a key picture may have leading
  // pictures, after it in decode order and shown before it, that refer to the group before.
  bool reorders = false;
  AVRational in_time_base{0, 1}, enc_time_base{0, 1}, out_time_base{0, 1};
  AVCodecID in_codec = AV_CODEC_ID_NONE, enc_codec = AV_CODEC_ID_NONE;

  group_state group = group_state::copying;  // where the road stands in the groups
  // The runs themselves are in the output (st.output), each with its status.
  const AVCodec* encoder = nullptr;  // what every run's encoder is opened as
  // The next run's encoder, opened while the run before drains; taken by its first picture.
  std::unique_ptr<encoder_opening> opening;
  // Pictures that stand alone, re-encoded between copies one by one: one encoder for the
  // whole input, whose packets go out as they come.
  std::unique_ptr<reencoded_run> lone_run;
  bool input_ended = false;  // no run follows the ones there are
  std::vector<uint8_t> enc_headers;  // the encoder's stream headers in start-code form
  // H.264 and HEVC into a container that stores length prefixes.
  bool widen_start_codes = false;
  bool vol_delay_open = false;  // our MPEG-4 VOLs get their low_delay flag cleared
  // MPEG-4 part 2 input: bits of the VOP time increment as the stream's last VOL states
  // them (-1: none seen), to tell a VOP that codes nothing.
  int vop_time_bits = -1;

  int64_t next_dts = 0;     // input time base: where a packet without stamps goes
  bool dts_made_up = false;  // a packet came without stamps and went at next_dts
  int64_t frame_ticks = 1;  // input time base: one picture at the stream's frame rate

  // A length-prefixed packet in start-code form, for the record search. The view packet
  // borrows the scratch bytes.
  std::unique_ptr<uint8_t[], free_deleter> scratch;
  int scratch_size = 0;
  packet_ptr scratch_view;
  // The decoder takes packets as read; the record steps read a copy of their own, in
  // start-code form with the record SEI restored, from this pool.
  buffer_pool_ptr steps_pool;
  int64_t steps_pool_size = 0;
  packet_ptr steps_pkt;

  int first_width = -1, first_height = -1;
  stamp_cuts cuts;
  bool decoder_threaded = false;  // the decoder took a packet: it runs on its threads

  copy_side copy;
  pictures_in_flight pictures;
  picture_converter converter;
  mux_guard mux;
  packet_ptr enc_pkt;  // the encoder's output: the input packet may still wait for a resend
};

// The road's facts for the run, from the opened input and output.
void init_road(run_state& st, video_road& road);

// Readies a packet read, its bytes as they are; returns the record's offset or -1. The
// offset is the same in the packet's start-code form and with its record restored.
int32_t prepare_packet(AVPacket* pkt, video_road& road);

// The input stores H.264 or HEVC with four-byte length prefixes.
bool length_form_input(const video_road& road);

// A prepared packet still in its length-prefixed form: length-prefixed input into an
// output that stores that form, with units that come through the muxers' conversion as
// they are. Others are rewritten to start codes as read.
bool keeps_length_units(const video_road& road, const AVPacket* pkt);

// Whether the record steps read another form than the packet as read: length-prefixed
// input, or a record SEI whose record is escaped.
bool steps_form_differs(const video_road& road, const AVPacket* pkt);

// out gets the packet as the record steps read it: start codes, the record SEI restored,
// in a buffer of the road's pool (no allocation once the pool is as large as the largest
// packet). Returns 0, or AVERROR(ENOMEM) with out empty.
int fill_steps_form(video_road& road, const AVPacket* pkt, AVPacket* out);

// Fills the scratch with the start-code form of a packet stored with length prefixes, for
// the record search.
void fill_scratch(video_road& road, const AVPacket* pkt);

// The record's offset in a prepared packet, or -1. For length-prefixed input the scratch
// gets the packet's start-code form.
int32_t find_record(AVPacket* pkt, video_road& road);

// The packet as the record search reads it: itself, or for length-prefixed input its
// start-code form in the scratch, as find_record left it.
const AVPacket* start_code_view(video_road& road, const AVPacket* pkt);

// A found record that reads as one. MPEG-4 part 2 uses 00 00 01 B2 for its own user data
// (encoders write their names there on key pictures): only a record's versions count.
bool record_usable(video_road& road, const AVPacket* pkt, int32_t rec_pos);

}  // namespace stellwick
