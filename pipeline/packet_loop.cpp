#include "pipeline/packet_loop.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/options.h"
#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "pipeline/audio.h"
#include "pipeline/copy_policy.h"
#include "pipeline/copy_side.h"
#include "pipeline/hevc_reordering.h"
#include "pipeline/interruption.h"
#include "pipeline/mux_guard.h"
#include "pipeline/picture_converter.h"
#include "pipeline/picture_steps.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/stream_headers.h"
#include "pipeline/timeline.h"
#include "pipeline/video_decoder.h"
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
  // No option needs the picture, and the output can take the input's packets: same codec,
  // stream headers that can travel in band.
  bool copy_allowed = false;
  bool intra_only = false;  // every picture stands alone: each packet decides for itself
  // Pictures are shown in another order than decoded: a key picture may have leading
  // pictures, after it in decode order and shown before it, that refer to the group before.
  bool reorders = false;
  AVRational in_time_base{0, 1}, enc_time_base{0, 1}, out_time_base{0, 1};
  AVCodecID in_codec = AV_CODEC_ID_NONE, enc_codec = AV_CODEC_ID_NONE;

  // Pictures that refer to others are copied or re-encoded a group at a time: a group runs
  // from a key packet to the next one in decode order, and once one of its pictures is
  // re-encoded, the rest of it is too (a copied picture would refer to camera pictures
  // the output no longer holds).
  bool in_run = false;          // re-encoding up to the next key packet that needs nothing
  // A key packet that needs nothing is held in a run, with the packets behind it, until
  // they tell whether the run goes on through its group: when the key picture has leading
  // pictures (they refer to the run's pictures), or when one of the first packets needs
  // its picture.
  bool run_ending = false;
  bool feeding = false;         // the group was too long to keep: the decoder takes it as it comes
  bool encoder_spent = false;   // drained at the end of a run: opened again before the next
  bool copied_since_run = false;
  // The first packet of a run that follows copied ones carries the encoder's stream headers:
  // a decoder coming from camera pictures holds the camera's.
  bool headers_due = false;
  std::vector<uint8_t> enc_headers;  // the encoder's stream headers in start-code form
  // H.264 and HEVC into a container that stores length prefixes.
  bool widen_start_codes = false;
  bool vol_delay_open = false;  // our MPEG-4 VOLs get their low_delay flag cleared
  // MPEG-4 part 2 input: bits of the VOP time increment as the stream's last VOL states
  // them (-1: none seen), to tell a VOP that codes nothing.
  int vop_time_bits = -1;

  int64_t next_dts = 0;     // input time base: where a packet without stamps goes
  int64_t frame_ticks = 1;  // input time base: one picture at the stream's frame rate

  // An HEVC packet in start-code form: the decoder wants the packet as read. The view
  // packet borrows the scratch bytes for the record steps.
  std::unique_ptr<uint8_t[], free_deleter> scratch;
  int scratch_size = 0;
  packet_ptr scratch_view;

  int first_width = -1, first_height = -1;
  stamp_cuts cuts;
  bool decoder_threaded = false;  // the decoder took a packet: it runs on its threads
  bool encoder_failed = false;    // the run stops; pictures go no further

  copy_side copy;
  pictures_in_flight pictures;
  picture_converter converter;
  mux_guard mux;
  packet_ptr enc_pkt;  // the encoder's output: the input packet may still wait for a resend
};

// ---- preparation ---------------------------------------------------------------------

// The record's offset in a prepared packet, or -1. For HEVC stored with length prefixes
// the scratch gets the packet's start-code form.
int32_t find_record(AVPacket* pkt, video_road& road) {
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

// MPEG-4 part 2: a packet is a key packet when its first VOP is a coded intra picture,
// whatever the container says. Packed B-VOPs leave a placeholder VOP of intra type that
// codes nothing, which containers mark as key: stream headers in front of it, or a
// group starting there, would lose the picture packed in the packet before.
void mark_intra_vop(AVPacket* pkt, video_road& road) {
  if (road.in_codec != AV_CODEC_ID_MPEG4) return;
  const int bits = vop_time_increment_bits(pkt->data, pkt->size);
  if (bits > 0) road.vop_time_bits = bits;
  const int intra = first_vop_is_coded_intra(pkt->data, pkt->size, road.vop_time_bits);
  if (intra == 1) pkt->flags |= AV_PKT_FLAG_KEY;
  if (intra == 0) pkt->flags &= ~AV_PKT_FLAG_KEY;
}

// Start-code form with an escaped record restored; returns the record's offset or -1.
int32_t prepare_packet(AVPacket* pkt, video_road& road) {
  pkt->stream_index = 0;
  if (road.convert_h264) length_prefix_to_start_codes(pkt->data, pkt->size);
  mark_intra_vop(pkt, road);
  sei_unescape_b2(pkt->data, pkt->size);
  return find_record(pkt, road);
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

// The encoder's stream headers in front of the packet, and behind the record that goes in
// front of them: readers look for the record first in the packet (for H.264 and HEVC as
// its leading SEI).
void put_encoder_headers(const video_road& road, AVPacket* pkt) {
  const int n = static_cast<int>(road.enc_headers.size());
  put_into_packet(pkt, headers_offset(pkt->data, pkt->size, road.enc_codec), road.enc_headers.data(), n);
}

void write_encoded_packet(run_state& st, video_road& road, AVPacket* pkt) {
  picture_entry e = leave_encoder(road.pictures, pkt->pts);
  take_earliest_decode_stamp(road.pictures, e);
  const int64_t decode_stamp = road.cuts.out_dts(e.stamps.decode_stamp);
  pkt->pts = av_rescale_q(e.stamps.frame_stamp, road.enc_time_base, road.out_time_base);
  pkt->dts = av_rescale_q(decode_stamp, road.enc_time_base, road.out_time_base);
  pkt->stream_index = 0;
  if (road.vol_delay_open && (pkt->flags & AV_PKT_FLAG_KEY) && av_packet_make_writable(pkt) >= 0) {
    clear_vol_low_delay(pkt->data, pkt->size);
  }
  const bool headers = road.headers_due;
  road.headers_due = false;
  if (headers) put_encoder_headers(road, pkt);
  if (road.widen_start_codes) widen_start_codes(pkt);
  record_reinsertion(pkt, e.record, road.enc_codec);
  write_video_packet(st.output_ctx.get(), road.mux, pkt);
  ++st.video_counts.encoded;
  release_entry(e);
}

// An encoder that fails stops the run: nothing more is sent to it, the loop reads no
// further, and the run ends with the failure's line once the output is finished.
void stop_at_encoder_failure(run_state& st, video_road& road, const char* what, int err) {
  print_av_error(what, err);
  road.encoder_failed = true;
  if (st.stop_line.empty()) st.stop_line = "ERROR: Cannot encode video frame\n";
}

// Writes every packet the encoder has ready; returns the code that stopped it, or 0 when
// the encoder has nothing more for now. An encoder error stops the run.
int receive_packets(run_state& st, video_road& road) {
  AVPacket* pkt = road.enc_pkt.get();
  for (;;) {
    const int err = avcodec_receive_packet(st.video_enc_ctx.get(), pkt);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) {
      stop_at_encoder_failure(st, road, "avcodec_receive_packet", err);
      return err;
    }
    write_encoded_packet(st, road, pkt);
  }
}

// Sends the picture to the encoder with the entry's stamps. A picture the encoder refuses
// is released and its code returned.
int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e) {
  e.stamps.frame_stamp = stamp_after(e.stamps.frame_stamp, road.pictures.last_frame_stamp);
  pic->pts = e.stamps.frame_stamp;
  // The camera's picture types are no orders for our encoder: only a run's start needs a
  // key picture, and a freshly opened encoder begins with one.
  pic->pict_type = AV_PICTURE_TYPE_NONE;
  AVCodecContext* enc = st.video_enc_ctx.get();
  int err = avcodec_send_frame(enc, pic);
  if (err == AVERROR(EAGAIN) && receive_packets(st, road) == 0) err = avcodec_send_frame(enc, pic);
  if (err < 0 && err != AVERROR(EAGAIN) && !road.encoder_failed) stop_at_encoder_failure(st, road, "avcodec_send_frame", err);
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
    int64_t t = take_presentation_time(road.pictures.order, road.frame_ticks);
    t = timeline_stamp(st.timeline, st.timeline.video, t);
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

  if (e.copy_only || road.encoder_failed) return drop_picture();
  take_earliest_decoder_stamp(road.pictures, e);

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
  if (!road.decoder_threaded) {
    thread_video_decoder(st);
    road.decoder_threaded = true;
  }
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
  output_timeline& tl = st.timeline;
  e.stamps = input_picture_stamps(timeline_stamp(tl, tl.video, pkt->pts), timeline_stamp(tl, tl.video, pkt->dts),
                                  road.in_time_base, road.enc_time_base, road.cuts);
  e.rec_pos = rec_pos;
  e.record = std::move(record);
  road.pictures.last_decoded = e.stamps;
  // The decoder gets the record's SEI as read: restored, the record's start code (and
  // any 00 00 01 a damaged record holds) would read as the start of further units, which
  // can pass for a slice and cost the picture.
  const bool escaped = (road.in_codec == AV_CODEC_ID_H264 || road.in_codec == AV_CODEC_ID_HEVC) &&
                       sei_escape_b2(pkt->data, pkt->size) == 1;
  const int slot = send_to_decoder(st, road, pkt, std::move(e));
  if (slot >= 0) {
    // The picture steps read the record in the kept packet: restored again, in a copy of
    // its own while the decoder reads the one it was sent.
    if (escaped && !road.hevc_length_form && av_packet_make_writable(pkt) >= 0) {
      sei_unescape_b2(pkt->data, pkt->size);
    }
    take_scratch_form(road, pkt);
    av_packet_move_ref(road.pictures.decoder_packets[slot].get(), pkt);
  } else {
    av_packet_unref(pkt);
  }
  receive_pictures(st, road);
  return slot >= 0 || slot == AVERROR(EAGAIN) ? 0 : slot;
}

// A copied packet to the decoder as a reference; its picture is dropped.
void send_reference(run_state& st, video_road& road, AVPacket* pkt) {
  if (pkt->size <= 0) return;
  picture_entry e;
  e.copy_only = true;
  send_to_decoder(st, road, pkt, std::move(e));
  receive_pictures(st, road);
}

// Writes a copied packet in start-code form; the packet is released. The output's stream
// headers are our encoder's: a key packet that lacks the input's gets them, behind a
// leading access unit delimiter.
void write_copy(run_state& st, video_road& road, AVPacket* pkt) {
  if (road.hevc_length_form && pkt->size > 0 && av_packet_make_writable(pkt) >= 0) {
    length_prefix_to_start_codes(pkt->data, pkt->size);
  }
  if ((pkt->flags & AV_PKT_FLAG_KEY) && road.copy.param_sets_size > 0 &&
      !carries_stream_headers(pkt->data, pkt->size, road.in_codec)) {
    put_parameter_sets(road.copy, pkt, headers_offset(pkt->data, pkt->size, road.in_codec));
  }
  place_copied_packet(st.timeline, st.timeline.video, pkt, road.out_time_base);
  write_video_packet(st.output_ctx.get(), road.mux, pkt);
  road.copied_since_run = true;
  ++st.video_counts.copied;
}

// Writes the held packets of the group as copies, the first `references` of them also to
// the decoder; with keep, the group is kept as the one before the next.
void write_group(run_state& st, video_road& road, int references, bool keep = false) {
  copy_side& side = road.copy;
  clear_previous(side);
  for (int i = 0; i < side.group_count; ++i) {
    AVPacket* held = side.group[static_cast<size_t>(i)].get();
    if (i < references) send_reference(st, road, held);
    if (keep) keep = keep_previous(side, held);
    write_copy(st, road, held);
  }
  side.group_count = 0;
  side.group_bytes = 0;
}

// Takes every picture still inside the decoder down the road and readies the decoder for
// a new start at a key packet.
void drain_decoder(run_state& st, video_road& road) {
  if (avcodec_send_packet(st.video_dec_ctx.get(), nullptr) >= 0) {
    for (int errors = 0; errors < kMaxDrainErrors;) {
      const int err = receive_pictures(st, road);
      if (err == AVERROR_EOF || err == AVERROR(EAGAIN)) break;
      ++errors;  // one failed picture; the ones behind it may still come
    }
  }
  avcodec_flush_buffers(st.video_dec_ctx.get());
  for (int slot = 0; slot < kDecoderSlots; ++slot) release_decoder_slot(road.pictures, slot);
}

// Writes every packet the encoder still holds; the encoder takes no more pictures after.
void drain_encoder(run_state& st, video_road& road) {
  if (!road.encoder_failed) {
    const int err = avcodec_send_frame(st.video_enc_ctx.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF) {
      stop_at_encoder_failure(st, road, "avcodec_send_frame", err);
    } else {
      receive_packets(st, road);
    }
  }
  release_all(road.pictures);
  road.encoder_spent = true;
}

// A drained encoder cannot go on: a new one with the set-up's settings takes its place.
// When it does not open, the run stops as at an encoder failure.
void reopen_encoder(run_state& st, video_road& road) {
  const AVCodec* codec = st.video_enc_ctx->codec;
  codec_ctx_ptr enc(avcodec_alloc_context3(codec));
  int err = AVERROR(ENOMEM);
  if (enc) {
    apply_encoder_settings(st.video_enc_settings, enc.get(), nullptr);
    // The drained encoder goes first: its threads and pictures beside the new one's would
    // double the peak memory.
    st.video_enc_ctx = std::move(enc);
    err = avcodec_open2(st.video_enc_ctx.get(), codec, nullptr);
  }
  if (err < 0) {
    print_av_error("avcodec_open2 output", err);
    road.encoder_failed = true;
    if (st.stop_line.empty()) {
      char line[64];
      snprintf(line, sizeof line, "ERROR: Cannot open encoder codec %d\n", err);
      st.stop_line = line;
    }
    return;
  }
  if (road.vol_delay_open && st.video_enc_ctx->extradata) {
    clear_vol_low_delay(st.video_enc_ctx->extradata, st.video_enc_ctx->extradata_size);
  }
  declare_reordering(st.video_enc_ctx.get(), reordering_to_declare(st.in_video_stream->codecpar, road.enc_codec));
  road.enc_headers = headers_from_start_code_extradata(st.video_enc_ctx->extradata, st.video_enc_ctx->extradata_size,
                                                       road.enc_codec);
  road.encoder_spent = false;
  ++st.video_counts.encoder_reopens;
}

// The presentation stamp that orders a packet's picture among its group's.
int64_t shown_at(const AVPacket* pkt) { return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; }

// The held packets from `from` on down the decode road; the group is empty after.
void decode_held(run_state& st, video_road& road, int from, int held) {
  copy_side& side = road.copy;
  for (int i = from; i < held; ++i) {
    AVPacket* rest = side.group[static_cast<size_t>(i)].get();
    decode_packet(st, road, rest, find_record(rest, road));
  }
  side.group_count = 0;
  side.group_bytes = 0;
  side.group_open = false;
}

// The first packet of the group that needs its picture: from here to the group's end every
// picture is re-encoded, and so is every held one shown after a picture of the run (a
// decoder starting on our key picture shows all it holds first). The held packets in
// front of those stay copies and go to the decoder first as references.
void start_reencoded_run(run_state& st, video_road& road, const AVPacket* pkt) {
  copy_side& side = road.copy;
  int copies = side.group_count, held = side.group_count;
  if (pkt->flags & AV_PKT_FLAG_KEY) {
    // A new group: the one before stays copied. The key picture's leading pictures may
    // refer to it, so in a reordering stream the decoder takes it as references (a fed
    // group it has already); else the decoder starts afresh.
    if (road.reorders) {
      write_group(st, road, road.feeding ? 0 : held);
    } else {
      write_group(st, road, 0);
      if (road.feeding) drain_decoder(st, road);
    }
    copies = held = 0;
  } else if (held > 0) {
    std::vector<int64_t> stamps;
    for (int i = 0; i < held; ++i) stamps.push_back(shown_at(side.group[static_cast<size_t>(i)].get()));
    stamps.push_back(shown_at(pkt));
    copies = static_cast<int>(copyable_prefix(stamps));
    // Re-encoded leading pictures of the group's key picture refer to the group before.
    const bool leading = copies == 0 && std::any_of(stamps.begin() + 1, stamps.end(), [&](int64_t t) { return t < stamps[0]; });
    if (leading) {
      for (int i = 0; i < side.previous_count; ++i) send_reference(st, road, side.previous[static_cast<size_t>(i)].get());
    }
    side.group_count = copies;
    write_group(st, road, copies);
  }
  road.feeding = false;

  if (road.encoder_spent) reopen_encoder(st, road);
  road.headers_due = road.copied_since_run && !road.enc_headers.empty();
  road.copied_since_run = false;
  road.in_run = true;
  ++st.video_counts.reencoded_runs;
  decode_held(st, road, copies, held);
}

// A key packet that needs nothing, in a run: held until the packets after it show whether
// the run ends there. False when it cannot be held.
bool hold_run_end(video_road& road, AVPacket* pkt) {
  if (!keep_for_group(road.copy, pkt)) return false;
  road.run_ending = true;
  return true;
}

// A key packet that needs nothing ends the run: every picture of the run is written before
// the copied packets that follow.
void end_reencoded_run(run_state& st, video_road& road) {
  drain_decoder(st, road);
  drain_encoder(st, road);
  road.in_run = false;
}

// The packet after a held run end: true when it went on in the run or was held; false
// when the run has ended and the packet is still to be taken.
bool settle_run_end(run_state& st, video_road& road, AVPacket* pkt, bool needs_picture, int32_t rec_pos) {
  copy_side& side = road.copy;
  const bool key = pkt->flags & AV_PKT_FLAG_KEY;
  const bool leading = !key && side.group_count == 1 && shown_at(pkt) < shown_at(side.group[0].get());
  if (leading || (needs_picture && !key)) {
    road.run_ending = false;
    decode_held(st, road, 0, side.group_count);
    if (road.hevc_length_form) rec_pos = find_record(pkt, road);  // the held packets had the scratch
    decode_packet(st, road, pkt, rec_pos);
    return true;
  }
  if (!key && side.group_count < kPacketsToEndARun && keep_for_group(side, pkt)) return true;
  road.run_ending = false;
  end_reencoded_run(st, road);
  return false;
}

// The copy road: the packet goes to the muxer as read, in start-code form; in a stream of
// pictures that refer to others, once its group is settled.
int copy_packet(run_state& st, video_road& road, AVPacket* pkt) {
  if (road.intra_only) {
    write_copy(st, road, pkt);
    return 0;
  }
  if (pkt->flags & AV_PKT_FLAG_KEY) {
    // The group before is settled: all of it stays copied.
    write_group(st, road, 0, road.reorders && !road.feeding);
    if (road.feeding) drain_decoder(st, road);
    road.feeding = false;
  }
  if (!road.feeding && keep_for_group(road.copy, pkt)) return 0;
  if (road.copy.group_open && !road.feeding) {
    // Too long to hold back: the decoder takes the group's pictures as references as they
    // come, in case a later packet of it needs its picture.
    write_group(st, road, road.copy.group_count);
    road.feeding = true;
  }
  if (road.feeding) send_reference(st, road, pkt);
  write_copy(st, road, pkt);
  return 0;
}

// A found record that reads as one. MPEG-4 part 2 uses 00 00 01 B2 for its own user data
// (encoders write their names there on key pictures): only a record's versions count.
bool record_usable(video_road& road, const AVPacket* pkt, int32_t rec_pos) {
  if (rec_pos < 0) return false;
  if (road.in_codec != AV_CODEC_ID_MPEG4) return true;
  const AVPacket* view = start_code_view(road, pkt);
  if (int64_t{rec_pos} + 4 >= view->size) return false;
  const uint8_t version = view->data[rec_pos + 4];
  return version == 1 || version == 2;
}

void init_road(run_state& st, video_road& road) {
  const AVCodecParameters* par = st.in_video_stream->codecpar;
  const AVCodecContext* enc = st.video_enc_ctx.get();
  road.convert_h264 = enc->codec_id == AV_CODEC_ID_H264 && stored_with_four_byte_lengths(par);
  road.hevc_length_form = par->codec_id == AV_CODEC_ID_HEVC && stored_with_four_byte_lengths(par);
  const bool length_form = road.convert_h264 || road.hevc_length_form;
  road.copy_allowed =
      copy_road_open() && packets_can_be_copied(par, enc->codec_id, length_form) && !st.decode_whole_stream;
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  road.intra_only = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
  road.reorders = par->video_delay > 0;
  road.in_time_base = st.in_video_stream->time_base;
  start_timeline(st.timeline, st.in_video_stream, st.audio_index >= 0 ? st.input_ctx->streams[st.audio_index] : nullptr);
  road.enc_time_base = st.video_enc_settings.time_base;  // the stamps', not always the encoder's
  road.out_time_base = st.out_video_stream->time_base;
  road.in_codec = par->codec_id;
  road.enc_codec = enc->codec_id;
  init_converter(road.converter, st.scaler_ctx.get(), st.video_dec_ctx.get(), enc);
  if (headers_go_in_band(par->codec_id)) load_parameter_sets(road.copy, par, length_form);
  if (par->codec_id == AV_CODEC_ID_MPEG4) road.vop_time_bits = vop_time_increment_bits(par->extradata, par->extradata_size);
  road.enc_headers = headers_from_start_code_extradata(enc->extradata, enc->extradata_size, enc->codec_id);
  road.vol_delay_open = vol_delay_left_open(par, enc->codec_id);
  road.widen_start_codes = (enc->codec_id == AV_CODEC_ID_H264 || enc->codec_id == AV_CODEC_ID_HEVC) &&
                           (enc->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  const AVRational rate = st.in_video_stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) road.frame_ticks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), road.in_time_base));
  road.mux.frame_ticks = std::max<int64_t>(1, av_rescale_q(road.frame_ticks, road.in_time_base, road.out_time_base));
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
  // A reordered picture copied without its pts would be shown in decode order: such a
  // stream is timed by its decoder.
  if (road.reorders && pkt->pts == AV_NOPTS_VALUE) road.copy_allowed = false;
  // Raw streams give packets without stamps: each goes where the one before it ended.
  if (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE) pkt->dts = road.next_dts;
  const int64_t step = pkt->duration > 0 ? pkt->duration : road.frame_ticks;
  if (pkt->dts != AV_NOPTS_VALUE && pkt->dts <= INT64_MAX - step) road.next_dts = pkt->dts + step;
  int32_t rec_pos = prepare_packet(pkt, road);
  const bool needs_picture = !road.copy_allowed || record_usable(road, pkt, rec_pos);
  if (road.intra_only) return needs_picture ? decode_packet(st, road, pkt, rec_pos) : copy_packet(st, road, pkt);

  if (road.run_ending && settle_run_end(st, road, pkt, needs_picture, rec_pos)) return 0;
  if (road.in_run && !needs_picture && (pkt->flags & AV_PKT_FLAG_KEY)) {
    if (hold_run_end(road, pkt)) return 0;
    end_reencoded_run(st, road);
  }
  if (!road.in_run && !needs_picture) return copy_packet(st, road, pkt);
  if (!road.in_run) {
    start_reencoded_run(st, road, pkt);
    // The held packets decoded in between had the scratch.
    if (road.hevc_length_form) rec_pos = find_record(pkt, road);
  }
  return decode_packet(st, road, pkt, rec_pos);
}

// Drains the video decoder and encoder at the end of the input and writes what they held.
void flush_video(run_state& st, video_road& road) {
  if (road.run_ending) end_reencoded_run(st, road);
  road.run_ending = false;
  write_group(st, road, 0);
  drain_decoder(st, road);
  drain_encoder(st, road);
}

}  // namespace

int packet_loop(run_state& st) {
  auto road = std::make_unique<video_road>();
  init_road(st, *road);
  AVPacket* pkt = st.pkt.get();
  // A signal or a failure stops the reading; what was read is finished below.
  while (st.stop_line.empty() && !run_interrupted() && av_read_frame(st.input_ctx.get(), pkt) >= 0) {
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
  // A signal during the last read stopped the run all the same.
  if (st.stop_line.empty() && run_interrupted()) st.stop_line = "ERROR: Run interrupted\n";
  flush_video(st, *road);
  flush_audio(st);
  return 0;
}

}  // namespace stellwick
