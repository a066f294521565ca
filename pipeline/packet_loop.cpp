#include "pipeline/packet_loop.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "common/log.h"
#include "common/options.h"
#include "pipeline/audio.h"
#include "pipeline/picture_steps.h"
#include "pipeline/video_stamps.h"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace stellwick {

namespace {

// Consecutive failed pictures tolerated while draining the decoder before giving up on it.
constexpr int kMaxDrainErrors = 64;
constexpr int kDecoderSlots = 64;
constexpr int kEncoderSlots = 256;
// Copied bytes kept since the last key packet; a longer group is not kept.
constexpr size_t kMaxGroupBytes = size_t{32} << 20;

[[noreturn]] void fatal(const char* line) {
  fputs(line, stdout);
  exit(1);
}

struct buffer_pool_deleter {
  // Buffers still held by the muxer keep the pool alive until they come back.
  void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};

// One picture on its way from its input packet, through the decoder's and the encoder's
// delay, to its encoded packet, with the record header that goes back in front of it.
struct picture_entry {
  int64_t seq = -1;  // decode order of the input packet; -1: no picture
  picture_stamps stamps;
  int32_t rec_pos = -1;  // in the input packet's start-code form
  picture_record record;
  bool copy_only = false;  // its packet was copied: decoded only as a reference, then dropped
};

// Where a picture's road ends; its record header goes with it.
void release_entry(picture_entry& e) {
  record_release(e.record);
  e.seq = -1;
}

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

// What the video road keeps from one packet to the next.
struct video_road {
  // Input form and copy decision, fixed for the run.
  bool convert_h264 = false;      // H.264 stored with four-byte length prefixes (avcC)
  bool hevc_length_form = false;  // HEVC stored with four-byte length prefixes (hvcC)
  bool copy_allowed = false;      // no option needs the picture
  // A packet took the decode road: from then on copied packets go to the decoder as well,
  // since the decoded ones refer to their pictures.
  bool mixed = false;
  // Before that, the copied packets since the last key packet, as the decoder takes them
  // (bytes back to back, and their sizes): the first decoded packet may refer to them.
  // Cleared, not freed, at each key packet.
  std::vector<uint8_t> group_bytes;
  std::vector<int> group_sizes;
  bool group_open = false;  // a key packet started the group and it fits
  AVRational in_time_base{0, 1}, enc_time_base{0, 1}, out_time_base{0, 1};
  AVCodecID enc_codec = AV_CODEC_ID_NONE;

  // The input's parameter sets in start-code form, put in front of copied key packets:
  // a length-prefixed input keeps them in its extradata, and the output's are our encoder's.
  std::unique_ptr<uint8_t[], free_deleter> param_sets;
  int param_sets_size = 0;
  // Buffers for those key packets, each as large as the largest one so far needed.
  std::unique_ptr<AVBufferPool, buffer_pool_deleter> key_pool;
  int64_t key_pool_size = 0;  // payload bytes of each pool buffer, padding not counted

  int64_t next_dts = 0;     // input time base: where a packet without stamps goes
  int64_t frame_ticks = 1;  // input time base: one picture at the stream's frame rate

  // An HEVC packet in start-code form: the decoder wants the packet as read. The view
  // packet borrows the scratch bytes for the record steps.
  std::unique_ptr<uint8_t[], free_deleter> scratch;
  int scratch_size = 0;
  packet_ptr scratch_view;

  int first_width = -1, first_height = -1;
  // The picture the set-up built the scaler and encoder for; anything else is converted.
  int src_width = 0, src_height = 0;
  AVPixelFormat src_format = AV_PIX_FMT_NONE;
  sws_ptr fallback_scaler;

  stamp_cuts cuts;

  // Pictures inside the decoder, by the sequence number that stands in for their pts,
  // each with its input packet (start-code form) for the steps that read the record.
  picture_entry in_decoder[kDecoderSlots];
  packet_ptr decoder_packets[kDecoderSlots];
  int64_t next_seq = 0;
  picture_stamps last_decoded;  // of the packet decoded last

  // Pictures inside the encoder, in the order they went in.
  picture_queue<kEncoderSlots> in_encoder;
  picture_stamps last_encoded;
  packet_ptr enc_pkt;  // the encoder's output: the input packet may still wait for a resend

  int64_t last_dts = AV_NOPTS_VALUE;  // of the last video packet handed to the muxer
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

// ---- muxing ----------------------------------------------------------------------------

// Muxers refuse a packet whose dts does not rise or lies after its pts. Pictures leave a
// reordering decoder in presentation order with their own packets' dts, and demuxers give
// the first packets of a reordered stream no dts at all; our encoder reorders nothing. A
// picture the encoder held back while later packets were copied comes out behind them: it
// is shown late rather than refused.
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
    if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
  }
}

void write_video_packet(run_state& st, video_road& road, AVPacket* pkt) {
  make_dts_muxable(road, pkt);
  if (pkt->dts != AV_NOPTS_VALUE) road.last_dts = pkt->dts;
  av_interleaved_write_frame(st.output_ctx.get(), pkt);  // a refused packet is simply lost
  av_packet_unref(pkt);
}

// The input's parameter sets and the packet's bytes in a pool buffer, which the muxer
// hands back when done: copied key packets cost no allocation once the pool is as large as
// the largest of them.
void put_parameter_sets(video_road& road, AVPacket* pkt) {
  const int64_t need = int64_t{road.param_sets_size} + pkt->size;
  if (need > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return;
  if (!road.key_pool || need > road.key_pool_size) {
    const int64_t size = std::min<int64_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE, std::max(need, 2 * road.key_pool_size));
    road.key_pool.reset(av_buffer_pool_init(static_cast<size_t>(size + AV_INPUT_BUFFER_PADDING_SIZE), nullptr));
    road.key_pool_size = road.key_pool ? size : 0;
    if (!road.key_pool) return;
  }
  AVBufferRef* buf = av_buffer_pool_get(road.key_pool.get());
  if (!buf) return;
  uint8_t* d = buf->data;
  memcpy(d, road.param_sets.get(), static_cast<size_t>(road.param_sets_size));
  if (pkt->size > 0) memcpy(d + road.param_sets_size, pkt->data, static_cast<size_t>(pkt->size));
  memset(d + need, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&pkt->buf);
  pkt->buf = buf;
  pkt->data = d;
  pkt->size = static_cast<int>(need);
}

// ---- encoding --------------------------------------------------------------------------

// The entry of the picture the encoder returned a packet for. Encoders give back the pts
// they were sent; entries in front of the match are pictures the encoder dropped.
picture_entry take_encoded_entry(video_road& road, int64_t pts) {
  picture_queue<kEncoderSlots>& q = road.in_encoder;
  for (int i = 0; i < q.count; ++i) {
    if (q.at(i).stamps.frame_stamp != pts) continue;
    for (int k = 0; k < i; ++k) {
      picture_entry dropped = q.pop();
      release_entry(dropped);
    }
    return q.pop();
  }
  if (!q.empty()) return q.pop();
  picture_entry e;
  e.stamps = road.last_encoded;
  return e;
}

void write_encoded_packet(run_state& st, video_road& road, AVPacket* pkt) {
  picture_entry e = take_encoded_entry(road, pkt->pts);
  const int64_t decode_stamp = road.cuts.out_dts(e.stamps.decode_stamp);
  pkt->pts = av_rescale_q(e.stamps.frame_stamp, road.enc_time_base, road.out_time_base);
  pkt->dts = av_rescale_q(decode_stamp, road.enc_time_base, road.out_time_base);
  pkt->stream_index = 0;
  record_reinsertion(pkt, e.record, road.enc_codec);
  write_video_packet(st, road, pkt);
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

void encode_picture(run_state& st, video_road& road, picture_entry&& e) {
  AVFrame* frame = st.decoded_frame.get();
  frame->pts = e.stamps.frame_stamp;
  AVCodecContext* enc = st.video_enc_ctx.get();
  int err = avcodec_send_frame(enc, frame);
  if (err == AVERROR(EAGAIN)) {
    receive_packets(st, road);
    err = avcodec_send_frame(enc, frame);
  }
  av_frame_unref(frame);  // the encoder keeps its own reference
  if (err < 0) {
    release_entry(e);
    return;
  }
  // Queued once the encoder has it, so packets of earlier pictures never take it.
  if (road.in_encoder.full()) {
    picture_entry oldest = road.in_encoder.pop();
    release_entry(oldest);
  }
  road.last_encoded = e.stamps;
  road.in_encoder.push(std::move(e));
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
  // without a known one takes the stamps of the packet decoded last, and no record.
  picture_entry e;
  e.stamps = road.last_decoded;
  AVPacket* in_pkt = nullptr;  // the picture's input packet, held until the overlay is done
  if (frame->pts >= 0) {
    const int slot = static_cast<int>(frame->pts % kDecoderSlots);
    if (road.in_decoder[slot].seq == frame->pts) {
      e = std::move(road.in_decoder[slot]);
      road.in_decoder[slot].seq = -1;
      in_pkt = road.decoder_packets[slot].get();
    }
  }
  auto drop_input = [&] {
    if (in_pkt) av_packet_unref(in_pkt);
  };
  // The way out for a picture that goes no further.
  auto drop_picture = [&] {
    av_frame_unref(frame);
    drop_input();
    release_entry(e);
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

  // overlay_picture: the texts and status boxes are drawn here, at the decoder's size,
  // from in_pkt (null: no record) at e.rec_pos and e.record's header length.
  drop_input();

  bool ok = true;
  SwsContext* sws = scaler_for(st, road, frame, &ok);
  if (!ok) return drop_picture();
  if (sws) scale_picture(st, sws);
  encode_picture(st, road, std::move(e));
}

// Takes every picture the decoder has ready down the road; returns the code that stopped it.
int receive_pictures(run_state& st, video_road& road) {
  for (;;) {
    const int err = avcodec_receive_frame(st.video_dec_ctx.get(), st.decoded_frame.get());
    if (err < 0) return err;
    take_picture(st, road);
  }
}

void release_decoder_slot(video_road& road, int slot) {
  release_entry(road.in_decoder[slot]);
  av_packet_unref(road.decoder_packets[slot].get());
}

// Sends a non-empty packet to the decoder under the next sequence number, with the entry
// its picture takes; the packet keeps its bytes and stamps. Returns the entry's slot while
// the decoder holds the picture, else -1.
int send_to_decoder(run_state& st, video_road& road, AVPacket* pkt, picture_entry&& entry) {
  const int64_t seq = road.next_seq++;
  const int slot = static_cast<int>(seq % kDecoderSlots);
  if (road.in_decoder[slot].seq >= 0) release_decoder_slot(road, slot);  // a picture the decoder never returned
  entry.seq = seq;
  road.in_decoder[slot] = std::move(entry);

  const int64_t pts = pkt->pts, dts = pkt->dts;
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
  if (road.in_decoder[slot].seq != seq) return -1;
  if (err < 0) {
    release_decoder_slot(road, slot);
    return -1;
  }
  return slot;
}

void decode_packet(run_state& st, video_road& road, AVPacket* pkt, int32_t rec_pos) {
  picture_record record = record_intake(start_code_view(road, pkt), rec_pos);
  // An empty packet would put the decoder into draining.
  if (pkt->size <= 0) {
    record_release(record);
    av_packet_unref(pkt);
    return;
  }
  picture_entry e;
  e.stamps = input_picture_stamps(pkt->pts, pkt->dts, road.in_time_base, road.enc_time_base, road.cuts);
  e.rec_pos = rec_pos;
  e.record = std::move(record);
  road.last_decoded = e.stamps;
  const int slot = send_to_decoder(st, road, pkt, std::move(e));
  if (slot >= 0) {
    take_scratch_form(road, pkt);
    av_packet_move_ref(road.decoder_packets[slot].get(), pkt);
  } else {
    av_packet_unref(pkt);
  }
  receive_pictures(st, road);
}

// Keeps a copied packet's bytes for the decoder, in case a later packet of its group is
// decoded.
void keep_for_group(video_road& road, const AVPacket* pkt) {
  if (pkt->flags & AV_PKT_FLAG_KEY) {
    road.group_bytes.clear();
    road.group_sizes.clear();
    road.group_open = true;
  }
  if (!road.group_open || pkt->size <= 0) return;
  if (road.group_bytes.size() + static_cast<size_t>(pkt->size) > kMaxGroupBytes) {
    road.group_open = false;  // too long to replay; wait for the next key packet
    return;
  }
  road.group_bytes.insert(road.group_bytes.end(), pkt->data, pkt->data + pkt->size);
  road.group_sizes.push_back(pkt->size);
}

// The first decoded packet's group so far goes to the decoder, its pictures dropped, and
// the kept bytes are freed: from now on copied packets go to the decoder as they come.
void replay_group(run_state& st, video_road& road, const AVPacket* pkt) {
  if (road.group_open && !(pkt->flags & AV_PKT_FLAG_KEY)) {
    packet_ptr kept = packet_alloc_or_die();
    size_t at = 0;
    for (const int size : road.group_sizes) {
      kept->data = road.group_bytes.data() + at;  // borrowed: the decoder takes its own copy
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
  road.group_bytes = {};
  road.group_sizes = {};
  road.group_open = false;
}

void copy_packet(run_state& st, video_road& road, AVPacket* pkt) {
  // In a stream that mixes the roads the decoder needs every picture as a reference; it
  // gets the packet as read (HEVC still in its length form), and the picture is dropped.
  if (!road.mixed) keep_for_group(road, pkt);
  const bool to_decoder = road.mixed && pkt->size > 0;
  if (to_decoder) {
    picture_entry e;
    e.copy_only = true;
    send_to_decoder(st, road, pkt, std::move(e));
  }
  // The output's parameter sets come from our encoder in start-code form, and the muxer
  // expects the packets in that form too.
  take_scratch_form(road, pkt);
  if (road.param_sets_size > 0 && (pkt->flags & AV_PKT_FLAG_KEY)) put_parameter_sets(road, pkt);
  av_packet_rescale_ts(pkt, road.in_time_base, road.out_time_base);
  write_video_packet(st, road, pkt);
  if (to_decoder) receive_pictures(st, road);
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
  road.convert_h264 = enc->codec_id == AV_CODEC_ID_H264 && stored_with_four_byte_lengths(par);
  road.hevc_length_form = par->codec_id == AV_CODEC_ID_HEVC && stored_with_four_byte_lengths(par);
  road.copy_allowed = !opt_camera_name && !opt_dtime && opt_read_stdin == 0 && opt_no_overlay == 0 &&
                      opt_scale_height == 0;
  road.in_time_base = st.in_video_stream->time_base;
  road.enc_time_base = enc->time_base;
  road.out_time_base = st.out_video_stream->time_base;
  road.enc_codec = enc->codec_id;
  road.src_width = dec->width;
  road.src_height = dec->height;
  road.src_format = dec->pix_fmt;
  if (road.convert_h264 || road.hevc_length_form) load_parameter_sets(par, road);
  const AVRational rate = st.in_video_stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) road.frame_ticks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), road.in_time_base));
  road.scratch_view = packet_alloc_or_die();
  road.enc_pkt = packet_alloc_or_die();
  for (packet_ptr& p : road.decoder_packets) p = packet_alloc_or_die();
}

// The road of the video packet in st.pkt, which is released on every way out.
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
    if (!road.mixed) replay_group(st, road, pkt);
    road.mixed = true;
    decode_packet(st, road, pkt, rec_pos);
  }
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

  for (int slot = 0; slot < kDecoderSlots; ++slot) release_decoder_slot(road, slot);
  while (!road.in_encoder.empty()) {
    picture_entry e = road.in_encoder.pop();
    release_entry(e);
  }
}

}  // namespace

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
