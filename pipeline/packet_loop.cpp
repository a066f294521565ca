#include "pipeline/packet_loop.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/options.h"
#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "pipeline/audio.h"
#include "pipeline/copy_side.h"
#include "pipeline/mux_guard.h"
#include "pipeline/picture_converter.h"
#include "pipeline/picture_steps.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/video_stamps.h"

namespace stellwick {

namespace {

// Consecutive failed pictures tolerated while draining the decoder before giving up on it.
constexpr int kMaxDrainErrors = 64;

// What the video road keeps from one packet to the next. The stages below return 0 or
// the negative FFmpeg code that stopped them; their callers decide what follows.
struct video_road {
  // Input form and copy decision, fixed for the run.
  bool convert_h264 = false;      // H.264 stored with four-byte length prefixes (avcC)
  bool hevc_length_form = false;  // HEVC stored with four-byte length prefixes (hvcC)
  bool copy_allowed = false;      // no option needs the picture
  // A packet took the decode road: from then on copied packets go to the decoder as well,
  // since the decoded ones refer to their pictures.
  bool mixed = false;
  AVRational in_time_base{0, 1}, enc_time_base{0, 1}, out_time_base{0, 1};
  AVCodecID enc_codec = AV_CODEC_ID_NONE;

  int64_t next_dts = 0;     // input time base: where a packet without stamps goes
  int64_t frame_ticks = 1;  // input time base: one picture at the stream's frame rate

  // An HEVC packet in start-code form: the decoder wants the packet as read. The view
  // packet borrows the scratch bytes for the record steps.
  std::unique_ptr<uint8_t[], free_deleter> scratch;
  int scratch_size = 0;
  packet_ptr scratch_view;

  int first_width = -1, first_height = -1;
  stamp_cuts cuts;

  copy_side copy;
  pictures_in_flight pictures;
  picture_converter converter;
  mux_guard mux;
  packet_ptr enc_pkt;  // the encoder's output: the input packet may still wait for a resend
};

// ---- preparation ---------------------------------------------------------------------

// Start-code form with an escaped record restored; returns the record's offset or -1.
int32_t prepare_packet(AVPacket* pkt, video_road& road) {
  pkt->stream_index = 0;
  if (road.convert_h264) length_prefix_to_start_codes(pkt->data, pkt->size);
  sei_unescape_b2(pkt->data, pkt->size);
  if (!road.hevc_length_form) return b2_find(pkt);

  // The search must see the start-code form: a length prefix such as 00 00 01 B2 reads as
  // a record.
  if (pkt->size > road.scratch_size) {
    const int size = static_cast<int>(std::min<int64_t>(INT_MAX, std::max<int64_t>(pkt->size, 2 * int64_t{road.scratch_size})));
    road.scratch.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(size))));
    road.scratch_size = size;
  }
  if (pkt->size > 0) memcpy(road.scratch.get(), pkt->data, static_cast<size_t>(pkt->size));
  length_prefix_to_start_codes(road.scratch.get(), pkt->size);
  return b2_find(road.scratch.get(), pkt->size);
}

// The packet as the record steps read it: itself, or for HEVC stored with length
// prefixes, its start-code form in the scratch.
const AVPacket* start_code_view(video_road& road, const AVPacket* pkt) {
  if (!road.hevc_length_form) return pkt;
  AVPacket* view = road.scratch_view.get();
  view->data = pkt->size > 0 ? road.scratch.get() : nullptr;
  view->size = std::max(pkt->size, 0);
  return view;
}

// Puts the scratch's start-code form into the packet's own bytes (same size).
void take_scratch_form(video_road& road, AVPacket* pkt) {
  if (!road.hevc_length_form || pkt->size <= 0) return;
  if (av_packet_make_writable(pkt) < 0) return;  // the decoder may still hold the buffer
  memcpy(pkt->data, road.scratch.get(), static_cast<size_t>(pkt->size));
}

// ---- encoding --------------------------------------------------------------------------

void write_encoded_packet(run_state& st, video_road& road, AVPacket* pkt) {
  picture_entry e = leave_encoder(road.pictures, pkt->pts);
  const int64_t decode_stamp = road.cuts.out_dts(e.stamps.decode_stamp);
  pkt->pts = av_rescale_q(e.stamps.frame_stamp, road.enc_time_base, road.out_time_base);
  pkt->dts = av_rescale_q(decode_stamp, road.enc_time_base, road.out_time_base);
  pkt->stream_index = 0;
  record_reinsertion(pkt, e.record, road.enc_codec);
  write_video_packet(st.output_ctx.get(), road.mux, pkt);
  release_entry(e);
}

// Writes every packet the encoder has ready; returns the code that stopped it.
int receive_packets(run_state& st, video_road& road) {
  AVPacket* pkt = road.enc_pkt.get();
  for (;;) {
    const int err = avcodec_receive_packet(st.video_enc_ctx.get(), pkt);
    if (err < 0) return err;
    write_encoded_packet(st, road, pkt);
  }
}

// Sends the picture to the encoder with the entry's stamps. A picture the encoder refuses
// is released and its code returned.
int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e) {
  e.stamps.frame_stamp = stamp_after(e.stamps.frame_stamp, road.pictures.last_frame_stamp);
  pic->pts = e.stamps.frame_stamp;
  AVCodecContext* enc = st.video_enc_ctx.get();
  int err = avcodec_send_frame(enc, pic);
  if (err == AVERROR(EAGAIN)) {
    receive_packets(st, road);
    err = avcodec_send_frame(enc, pic);
  }
  if (err < 0) {
    if (opt_debug) {
      char text[AV_ERROR_MAX_STRING_SIZE];
      av_strerror(err, text, sizeof text);
      log_msg(6, 0, "%s: Picture with pts %" PRId64 " not encoded: %s", "main", pic->pts, text);
    }
    release_entry(e);
    return err;
  }
  // Queued once the encoder has it, so packets of earlier pictures never take it.
  enter_encoder(road.pictures, std::move(e));
  receive_packets(st, road);
  return 0;
}

// ---- pictures --------------------------------------------------------------------------

// One picture from the decoder, in decoded_frame, down the rest of the road; decoded_frame
// is empty again on every way out. Returns 0 once the encoder has it, AVERROR(EAGAIN) for
// a picture that goes no further by design, or the encoder's code.
int take_picture(run_state& st, video_road& road) {
  AVFrame* frame = st.decoded_frame.get();
  // The decoder carries our sequence number through its reordering as the pts. A picture
  // without a known one takes the stamps of the packet decoded last, and no record.
  AVPacket* in_pkt = nullptr;  // the picture's input packet, held until the overlay is done
  picture_entry e = leave_decoder(road.pictures, frame->pts, &in_pkt);
  if (e.timed_by_order) {
    const int64_t t = take_presentation_time(road.pictures.order, road.frame_ticks);
    e.stamps = input_picture_stamps(t, t, road.in_time_base, road.enc_time_base, road.cuts);
  }
  auto drop_input = [&] {
    if (in_pkt) av_packet_unref(in_pkt);
  };
  // The way out for a picture that goes no further.
  auto drop_picture = [&] {
    av_frame_unref(frame);
    drop_input();
    release_entry(e);
    return AVERROR(EAGAIN);
  };

  if (e.copy_only) return drop_picture();

  const AVCodecContext* dec = st.video_dec_ctx.get();
  if (road.first_width < 0) {
    road.first_width = dec->width;
    road.first_height = dec->height;
  } else if (dec->width != road.first_width || dec->height != road.first_height) {
    printf("DEBUG: Skipping frame with wrong size (Got %dx%d, expected %dx%d)\n", dec->width, dec->height,
           road.first_width, road.first_height);
    return drop_picture();
  }

  overlay_picture(st, in_pkt, frame, e.rec_pos, e.record);
  drop_input();

  AVFrame* pic = frame;
  switch (convert_picture(road.converter, frame)) {
    case convert_result::no_scaler: return drop_picture();
    case convert_result::converted:
      av_frame_unref(frame);
      pic = road.converter.out.get();
      break;
    case convert_result::as_is: break;
  }
  const int err = encode_picture(st, road, pic, std::move(e));
  av_frame_unref(frame);  // the encoder keeps its own reference
  return err;
}

// Takes every picture the decoder has ready down the road; returns the code that stopped
// it. A picture that goes no further leaves the ones behind it to come.
int receive_pictures(run_state& st, video_road& road) {
  for (;;) {
    const int err = avcodec_receive_frame(st.video_dec_ctx.get(), st.decoded_frame.get());
    if (err < 0) return err;
    take_picture(st, road);
  }
}

// Sends a non-empty packet to the decoder under the next sequence number, with the entry
// its picture takes; the packet keeps its bytes and stamps. Returns the entry's slot while
// the decoder holds the picture, else the negative code of the send (AVERROR(EAGAIN)
// when the picture came out at once).
int send_to_decoder(run_state& st, video_road& road, AVPacket* pkt, picture_entry&& entry) {
  const int64_t pts = pkt->pts, dts = pkt->dts;
  // Without a pts the picture's time is only known once it leaves the decoder.
  entry.timed_by_order = pts == AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE;
  if (entry.timed_by_order) add_waiting_time(road.pictures.order, dts);
  const int64_t seq = enter_decoder(road.pictures, std::move(entry));
  const int slot = decoder_slot(seq);

  pkt->pts = seq;
  pkt->dts = seq;
  AVCodecContext* dec = st.video_dec_ctx.get();
  int err = avcodec_send_packet(dec, pkt);
  if (err == AVERROR(EAGAIN)) {
    receive_pictures(st, road);
    err = avcodec_send_packet(dec, pkt);
  }
  pkt->pts = pts;
  pkt->dts = dts;
  if (!in_decoder(road.pictures, seq)) return err < 0 ? err : AVERROR(EAGAIN);
  if (err < 0) {
    if (road.pictures.in_decoder[slot].timed_by_order) remove_waiting_time(road.pictures.order, dts);
    release_decoder_slot(road.pictures, slot);
    return err;
  }
  return slot;
}

// The decode road: the packet's record is read, the packet goes to the decoder and stays
// with its picture. The packet is released or kept on every way out.
int decode_packet(run_state& st, video_road& road, AVPacket* pkt, int32_t rec_pos) {
  picture_record record = record_intake(start_code_view(road, pkt), rec_pos);
  // An empty packet would put the decoder into draining.
  if (pkt->size <= 0) {
    record_release(record);
    av_packet_unref(pkt);
    return AVERROR_INVALIDDATA;
  }
  picture_entry e;
  e.stamps = input_picture_stamps(pkt->pts, pkt->dts, road.in_time_base, road.enc_time_base, road.cuts);
  e.rec_pos = rec_pos;
  e.record = std::move(record);
  road.pictures.last_decoded = e.stamps;
  const int slot = send_to_decoder(st, road, pkt, std::move(e));
  if (slot >= 0) {
    take_scratch_form(road, pkt);
    av_packet_move_ref(road.pictures.decoder_packets[slot].get(), pkt);
  } else {
    av_packet_unref(pkt);
  }
  receive_pictures(st, road);
  return slot >= 0 || slot == AVERROR(EAGAIN) ? 0 : slot;
}

// The first decoded packet's group so far goes to the decoder, its pictures dropped, and
// the kept bytes are freed: from now on copied packets go to the decoder as they come.
void replay_group(run_state& st, video_road& road, const AVPacket* pkt) {
  copy_side& side = road.copy;
  if (side.group_open && !(pkt->flags & AV_PKT_FLAG_KEY)) {
    packet_ptr kept = packet_alloc_or_die();
    size_t at = 0;
    for (const int size : side.group_sizes) {
      kept->data = side.group_bytes.data() + at;  // borrowed: the decoder takes its own copy
      kept->size = size;
      at += static_cast<size_t>(size);
      picture_entry e;
      e.copy_only = true;
      send_to_decoder(st, road, kept.get(), std::move(e));
      receive_pictures(st, road);
    }
    kept->data = nullptr;
    kept->size = 0;
  }
  drop_group(side);
}

// The copy road: the packet goes to the muxer as read, in start-code form.
int copy_packet(run_state& st, video_road& road, AVPacket* pkt) {
  // In a stream that mixes the roads the decoder needs every picture as a reference; it
  // gets the packet as read (HEVC still in its length form), and the picture is dropped.
  if (!road.mixed) keep_for_group(road.copy, pkt);
  const bool to_decoder = road.mixed && pkt->size > 0;
  if (to_decoder) {
    picture_entry e;
    e.copy_only = true;
    send_to_decoder(st, road, pkt, std::move(e));
  }
  // The output's parameter sets come from our encoder in start-code form, and the muxer
  // expects the packets in that form too.
  take_scratch_form(road, pkt);
  if (road.copy.param_sets_size > 0 && (pkt->flags & AV_PKT_FLAG_KEY)) put_parameter_sets(road.copy, pkt);
  av_packet_rescale_ts(pkt, road.in_time_base, road.out_time_base);
  write_video_packet(st.output_ctx.get(), road.mux, pkt);
  if (to_decoder) receive_pictures(st, road);
  return 0;
}

void init_road(run_state& st, video_road& road) {
  const AVCodecParameters* par = st.in_video_stream->codecpar;
  const AVCodecContext* enc = st.video_enc_ctx.get();
  road.convert_h264 = enc->codec_id == AV_CODEC_ID_H264 && stored_with_four_byte_lengths(par);
  road.hevc_length_form = par->codec_id == AV_CODEC_ID_HEVC && stored_with_four_byte_lengths(par);
  road.copy_allowed = copy_road_open();
  road.in_time_base = st.in_video_stream->time_base;
  road.enc_time_base = enc->time_base;
  road.out_time_base = st.out_video_stream->time_base;
  road.enc_codec = enc->codec_id;
  init_converter(road.converter, st.scaler_ctx.get(), st.video_dec_ctx.get(), enc);
  if (road.convert_h264 || road.hevc_length_form) load_parameter_sets(road.copy, par);
  const AVRational rate = st.in_video_stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) road.frame_ticks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), road.in_time_base));
  road.scratch_view = packet_alloc_or_die();
  road.enc_pkt = packet_alloc_or_die();
}

// The road of the video packet in st.pkt, which is released on every way out. Returns 0,
// or the negative code of the stage that passed the packet over.
int handle_video_packet(run_state& st, video_road& road) {
  AVPacket* pkt = st.pkt.get();
  // The preparation rewrites the bytes in place; a buffer shared with the demuxer is copied.
  const int err = av_packet_make_writable(pkt);
  if (err < 0) {
    av_packet_unref(pkt);
    return err;
  }
  // Raw streams give packets without stamps: each goes where the one before it ended.
  if (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE) pkt->dts = road.next_dts;
  const int64_t step = pkt->duration > 0 ? pkt->duration : road.frame_ticks;
  if (pkt->dts != AV_NOPTS_VALUE && pkt->dts <= INT64_MAX - step) road.next_dts = pkt->dts + step;
  const int32_t rec_pos = prepare_packet(pkt, road);
  if (rec_pos < 0 && road.copy_allowed) return copy_packet(st, road, pkt);
  if (!road.mixed) replay_group(st, road, pkt);
  road.mixed = true;
  return decode_packet(st, road, pkt, rec_pos);
}

// Drains the video decoder and encoder at the end of the input and writes what they held.
void flush_video(run_state& st, video_road& road) {
  if (avcodec_send_packet(st.video_dec_ctx.get(), nullptr) >= 0) {
    for (int errors = 0; errors < kMaxDrainErrors;) {
      const int err = receive_pictures(st, road);
      if (err == AVERROR_EOF || err == AVERROR(EAGAIN)) break;
      ++errors;  // one failed picture; the ones behind it may still come
    }
  }
  if (avcodec_send_frame(st.video_enc_ctx.get(), nullptr) >= 0) receive_packets(st, road);
  release_all(road.pictures);
}

}  // namespace

bool copy_road_open() {
  return !opt_camera_name && !opt_dtime && opt_read_stdin == 0 && opt_no_overlay == 0 && opt_scale_height == 0;
}

bool stored_with_four_byte_lengths(const AVCodecParameters* par) {
  const uint8_t* x = par->extradata;
  if (!x || par->extradata_size < 1 || x[0] != 1) return false;
  if (par->codec_id == AV_CODEC_ID_H264) return par->extradata_size >= 5 && (x[4] & 3) == 3;
  if (par->codec_id == AV_CODEC_ID_HEVC) return par->extradata_size >= 23 && (x[21] & 3) == 3;
  return false;
}

int packet_loop(run_state& st) {
  auto road = std::make_unique<video_road>();
  init_road(st, *road);
  AVPacket* pkt = st.pkt.get();
  while (av_read_frame(st.input_ctx.get(), pkt) >= 0) {
    if (pkt->stream_index == st.video_index) {
      // A packet the road passes over leaves the ones behind it to come.
      handle_video_packet(st, *road);
    } else if (pkt->stream_index == st.audio_index) {
      handle_audio_packet(st, pkt);
      av_packet_unref(pkt);
    } else {
      av_packet_unref(pkt);
    }
  }
  flush_video(st, *road);
  flush_audio(st);
  return 0;
}

}  // namespace stellwick
