#include "pipeline/packet_loop.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "pipeline/log.h"
#include "pipeline/options.h"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace stellwick {

namespace {

// Consecutive failed pictures tolerated while draining the decoder before giving up on it.
constexpr int kMaxDrainErrors = 64;

[[noreturn]] void fatal(const char* line) {
  fputs(line, stdout);
  exit(1);
}

// avcC / hvcC extradata (first byte 1): the packets hold length prefixes, not start codes.
bool stored_with_length_prefixes(const AVCodecParameters* par) {
  return par->extradata != nullptr && par->extradata_size > 0 && par->extradata[0] == 1;
}

// Where a picture's road ends without a written packet; its record header will go too.
void release_entry(picture_entry& e) { e.seq = -1; }

// ---- preparation ---------------------------------------------------------------------

// Start-code form with an escaped record restored; returns the record's offset or -1.
int32_t prepare_packet(AVPacket* pkt, video_road& road) {
  pkt->stream_index = 0;
  if (road.convert_h264) length_prefix_to_start_codes(pkt->data, pkt->size);
  sei_unescape_b2(pkt->data, pkt->size);
  if (!road.hevc_length_form) return b2_find(pkt);

  // The HEVC decoder wants the packet as read, so the start-code form is a scratch copy.
  // The search must see that form: a length prefix such as 00 00 01 B2 reads as a record.
  if (pkt->size > road.scratch_size) {
    road.scratch.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(pkt->size))));
    road.scratch_size = pkt->size;
  }
  if (pkt->size > 0) memcpy(road.scratch.get(), pkt->data, static_cast<size_t>(pkt->size));
  length_prefix_to_start_codes(road.scratch.get(), pkt->size);
  return b2_find(road.scratch.get(), pkt->size);
}

// ---- muxing ----------------------------------------------------------------------------

// Muxers refuse a packet whose dts does not rise or lies after its pts. Pictures leave a
// reordering decoder in presentation order with their own packets' dts, and demuxers give
// the first packets of a reordered stream no dts at all; our encoder reorders nothing.
void make_dts_muxable(video_road& road, AVPacket* pkt) {
  if (pkt->dts == AV_NOPTS_VALUE) {
    if (pkt->pts == AV_NOPTS_VALUE) return;
    // As early as the packets before allow: later ones may carry lower dts of their own.
    const bool after_last = road.last_dts != AV_NOPTS_VALUE && pkt->pts > road.last_dts;
    pkt->dts = after_last ? road.last_dts + 1 : pkt->pts;
  }
  if (pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) pkt->dts = pkt->pts;
  if (road.last_dts != AV_NOPTS_VALUE && pkt->dts <= road.last_dts && road.last_dts < INT64_MAX) {
    pkt->dts = road.last_dts + 1;
  }
}

void write_video_packet(run_state& st, video_road& road, AVPacket* pkt) {
  make_dts_muxable(road, pkt);
  if (pkt->dts != AV_NOPTS_VALUE) road.last_dts = pkt->dts;
  av_interleaved_write_frame(st.output_ctx.get(), pkt);  // a refused packet is simply lost
  av_packet_unref(pkt);
}

void copy_packet(run_state& st, video_road& road, AVPacket* pkt) {
  // The output's parameter sets come from our encoder in start-code form, and the muxer
  // expects the packets in that form too.
  if (road.hevc_length_form) memcpy(pkt->data, road.scratch.get(), static_cast<size_t>(pkt->size));
  if (road.param_sets_size > 0 && (pkt->flags & AV_PKT_FLAG_KEY)) {
    const int size = pkt->size;
    if (av_grow_packet(pkt, road.param_sets_size) == 0) {
      memmove(pkt->data + road.param_sets_size, pkt->data, static_cast<size_t>(size));
      memcpy(pkt->data, road.param_sets.get(), static_cast<size_t>(road.param_sets_size));
    }
  }
  av_packet_rescale_ts(pkt, road.in_time_base, road.out_time_base);
  write_video_packet(st, road, pkt);
}

// ---- encoding --------------------------------------------------------------------------

// The entry of the picture the encoder returned a packet for. Encoders give back the pts
// they were sent; entries in front of the match are pictures the encoder dropped.
picture_entry take_encoded_entry(video_road& road, int64_t pts) {
  picture_queue<256>& q = road.in_encoder;
  for (int i = 0; i < q.count; ++i) {
    if (q.at(i).frame_stamp != pts) continue;
    for (int k = 0; k < i; ++k) {
      picture_entry dropped = q.pop();
      release_entry(dropped);
    }
    return q.pop();
  }
  if (!q.empty()) return q.pop();
  picture_entry e = road.last_encoded;
  e.seq = -1;
  return e;
}

void write_encoded_packet(run_state& st, video_road& road, AVPacket* pkt) {
  picture_entry e = take_encoded_entry(road, pkt->pts);
  const int64_t pts = av_rescale_q(e.frame_stamp, road.enc_time_base, road.out_time_base);
  const int64_t dts = av_rescale_q(cut_stamp(e.decode_stamp), road.enc_time_base, road.out_time_base);
  pkt->pts = pts;
  pkt->dts = dts;
  pkt->stream_index = 0;
  // record_reinsertion: the entry's record header goes in front of the packet here.
  write_video_packet(st, road, pkt);
  release_entry(e);
}

// Writes every packet the encoder has ready; returns the code that stopped it.
int receive_packets(run_state& st, video_road& road) {
  AVPacket* pkt = st.pkt.get();
  for (;;) {
    const int err = avcodec_receive_packet(st.video_enc_ctx.get(), pkt);
    if (err < 0) return err;
    write_encoded_packet(st, road, pkt);
  }
}

void encode_picture(run_state& st, video_road& road, const picture_entry& e) {
  AVFrame* frame = st.decoded_frame.get();
  frame->pts = e.frame_stamp;
  if (road.in_encoder.full()) {
    picture_entry oldest = road.in_encoder.pop();
    release_entry(oldest);
  }
  road.in_encoder.push(e);
  road.last_encoded = e;

  AVCodecContext* enc = st.video_enc_ctx.get();
  int err = avcodec_send_frame(enc, frame);
  if (err == AVERROR(EAGAIN)) {
    receive_packets(st, road);
    err = avcodec_send_frame(enc, frame);
  }
  av_frame_unref(frame);  // the encoder keeps its own reference
  if (err < 0) {
    road.in_encoder.drop_last();
    picture_entry refused = e;
    release_entry(refused);
    return;
  }
  receive_packets(st, road);
}

// ---- pictures --------------------------------------------------------------------------

// The set-up's scaler, or none, for the picture it planned for. Any other picture (a
// decoder that changed its pixel format, or a size the check let through) is converted
// on a scaler of our own: handed on as it is, the encoder would read past its planes.
SwsContext* scaler_for(run_state& st, video_road& road, const AVFrame* f, bool* ok) {
  *ok = true;
  if (f->width == road.src_width && f->height == road.src_height && f->format == road.src_format) {
    return st.scaler_ctx.get();
  }
  const AVCodecContext* enc = st.video_enc_ctx.get();
  road.fallback_scaler.reset(sws_getCachedContext(road.fallback_scaler.release(), f->width, f->height,
                                                  static_cast<AVPixelFormat>(f->format), enc->width, enc->height,
                                                  enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
  *ok = road.fallback_scaler != nullptr;
  return road.fallback_scaler.get();
}

// Replaces decoded_frame by its scaled copy. The failures end the run at once.
void scale_picture(run_state& st, SwsContext* sws) {
  const AVCodecContext* enc = st.video_enc_ctx.get();
  AVFrame* scaled = av_frame_alloc();
  if (!scaled) fatal("ERROR: Could not alloc output frame\n");
  scaled->format = enc->pix_fmt;
  scaled->width = enc->width;
  scaled->height = enc->height;
  if (av_frame_get_buffer(scaled, 1) < 0) {
    av_frame_free(&scaled);
    fatal("ERROR: Could not initialize output frame\n");
  }
  const AVFrame* src = st.decoded_frame.get();
  const int rows = sws_scale(sws, src->data, src->linesize, 0, src->height, scaled->data, scaled->linesize);
  if (rows != enc->height) {
    av_frame_free(&scaled);
    fatal("ERROR: Cannot scale output frame\n");
  }
  st.decoded_frame.reset(scaled);
}

// One picture from the decoder, in decoded_frame, down the rest of the road.
void take_picture(run_state& st, video_road& road) {
  AVFrame* frame = st.decoded_frame.get();
  // The decoder carries our sequence number through its reordering as the pts. A picture
  // without a known one takes the stamps of the packet decoded last.
  picture_entry e = road.last_decoded;
  e.seq = -1;
  if (frame->pts >= 0) {
    picture_entry& slot = road.in_decoder[frame->pts % video_road::decoder_slots];
    if (slot.seq == frame->pts) {
      e = slot;
      slot.seq = -1;
    }
  }

  const AVCodecContext* dec = st.video_dec_ctx.get();
  if (road.first_width < 0) {
    road.first_width = dec->width;
    road.first_height = dec->height;
  } else if (dec->width != road.first_width || dec->height != road.first_height) {
    printf("DEBUG: Skipping frame with wrong size (Got %dx%d, expected %dx%d)\n", dec->width, dec->height,
           road.first_width, road.first_height);
    av_frame_unref(frame);
    release_entry(e);
    return;
  }

  // overlay_picture: the texts and status boxes are drawn here, at the decoder's size.

  bool ok = true;
  SwsContext* sws = scaler_for(st, road, frame, &ok);
  if (!ok) {
    av_frame_unref(frame);
    release_entry(e);
    return;
  }
  if (sws) scale_picture(st, sws);
  encode_picture(st, road, e);
}

// Takes every picture the decoder has ready down the road; returns the code that stopped it.
int receive_pictures(run_state& st, video_road& road) {
  for (;;) {
    const int err = avcodec_receive_frame(st.video_dec_ctx.get(), st.decoded_frame.get());
    if (err < 0) return err;
    take_picture(st, road);
  }
}

void decode_packet(run_state& st, video_road& road, AVPacket* pkt) {
  // An empty packet would put the decoder into draining.
  if (pkt->size <= 0) {
    av_packet_unref(pkt);
    return;
  }
  // record_intake: the packet's record header joins its entry here.
  picture_entry e;
  e.seq = road.next_seq++;
  const int64_t source = pkt->pts > 0 ? pkt->pts : pkt->dts;
  e.frame_stamp = cut_stamp(av_rescale_q(cut_stamp(source), road.in_time_base, road.enc_time_base));
  e.decode_stamp = av_rescale_q(cut_stamp(pkt->dts), road.in_time_base, road.enc_time_base);
  picture_entry& slot = road.in_decoder[e.seq % video_road::decoder_slots];
  if (slot.seq >= 0) release_entry(slot);  // a picture the decoder never returned
  slot = e;
  road.last_decoded = e;

  pkt->pts = e.seq;
  pkt->dts = e.seq;
  AVCodecContext* dec = st.video_dec_ctx.get();
  int err = avcodec_send_packet(dec, pkt);
  if (err == AVERROR(EAGAIN)) {
    receive_pictures(st, road);
    err = avcodec_send_packet(dec, pkt);
  }
  av_packet_unref(pkt);
  if (err < 0) {
    if (slot.seq == e.seq) release_entry(slot);
    return;
  }
  receive_pictures(st, road);
}

// The parameter sets of avcC / hvcC extradata in start-code form, as FFmpeg's own
// converting filter lays them out.
void load_parameter_sets(const AVCodecParameters* par, video_road& road) {
  const AVBitStreamFilter* filter =
      av_bsf_get_by_name(par->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
  AVBSFContext* bsf = nullptr;
  if (!filter || av_bsf_alloc(filter, &bsf) < 0) return;
  if (avcodec_parameters_copy(bsf->par_in, par) >= 0 && av_bsf_init(bsf) >= 0 && bsf->par_out->extradata_size > 0) {
    const int size = bsf->par_out->extradata_size;
    road.param_sets.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(size))));
    memcpy(road.param_sets.get(), bsf->par_out->extradata, static_cast<size_t>(size));
    road.param_sets_size = size;
  }
  av_bsf_free(&bsf);
}

void init_road(run_state& st, video_road& road) {
  const AVCodecParameters* par = st.in_video_stream->codecpar;
  const AVCodecContext* dec = st.video_dec_ctx.get();
  const AVCodecContext* enc = st.video_enc_ctx.get();
  road.convert_h264 = enc->codec_id == AV_CODEC_ID_H264 && stored_with_length_prefixes(par);
  road.hevc_length_form = par->codec_id == AV_CODEC_ID_HEVC && stored_with_length_prefixes(par);
  road.copy_allowed = !opt_camera_name && !opt_dtime && opt_read_stdin == 0 && opt_no_overlay == 0 &&
                      opt_scale_height == 0;
  road.in_time_base = st.in_video_stream->time_base;
  road.enc_time_base = enc->time_base;
  road.out_time_base = st.out_video_stream->time_base;
  road.src_width = dec->width;
  road.src_height = dec->height;
  road.src_format = dec->pix_fmt;
  if (road.convert_h264 || road.hevc_length_form) load_parameter_sets(par, road);
  const AVRational rate = st.in_video_stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) road.frame_ticks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), road.in_time_base));
}

}  // namespace

int64_t cut_stamp(int64_t v) {
  // Modular conversions both ways, so no value is out of range.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

void handle_video_packet(run_state& st, video_road& road) {
  AVPacket* pkt = st.pkt.get();
  // The preparation rewrites the bytes in place; a buffer shared with the demuxer is copied.
  if (av_packet_make_writable(pkt) < 0) {
    av_packet_unref(pkt);
    return;
  }
  // Raw streams give packets without stamps: each goes where the one before it ended.
  if (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE) pkt->dts = road.next_dts;
  const int64_t step = pkt->duration > 0 ? pkt->duration : road.frame_ticks;
  if (pkt->dts != AV_NOPTS_VALUE && pkt->dts <= INT64_MAX - step) road.next_dts = pkt->dts + step;
  const int32_t rec_pos = prepare_packet(pkt, road);
  if (rec_pos < 0 && road.copy_allowed) {
    copy_packet(st, road, pkt);
  } else {
    decode_packet(st, road, pkt);
  }
}

void flush_video(run_state& st, video_road& road) {
  if (avcodec_send_packet(st.video_dec_ctx.get(), nullptr) >= 0) {
    for (int errors = 0; errors < kMaxDrainErrors;) {
      const int err = receive_pictures(st, road);
      if (err == AVERROR_EOF || err == AVERROR(EAGAIN)) break;
      ++errors;  // one failed picture; the ones behind it may still come
    }
  }
  if (avcodec_send_frame(st.video_enc_ctx.get(), nullptr) >= 0) receive_packets(st, road);

  for (picture_entry& e : road.in_decoder) release_entry(e);
  while (!road.in_encoder.empty()) {
    picture_entry e = road.in_encoder.pop();
    release_entry(e);
  }
}

int packet_loop(run_state& st) {
  video_road road;
  init_road(st, road);
  AVPacket* pkt = st.pkt.get();
  while (av_read_frame(st.input_ctx.get(), pkt) >= 0) {
    if (pkt->stream_index == st.video_index) {
      handle_video_packet(st, road);
    } else if (pkt->stream_index == st.audio_index) {
      // handle_audio_packet: the audio path takes its packets here.
      av_packet_unref(pkt);
    } else {
      av_packet_unref(pkt);
    }
  }
  flush_video(st, road);
  return 0;
}

}  // namespace stellwick
