#include "pipeline/video_encoding.h"

#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/options.h"
#include "pipeline/copy_policy.h"
#include "pipeline/hevc_reordering.h"
#include "pipeline/mux_guard.h"
#include "pipeline/picture_steps.h"
#include "pipeline/stored_form.h"
#include "pipeline/stream_headers.h"
#include "pipeline/video_road.h"

namespace stellwick {

namespace {

// The encoder's stream headers in front of the packet, and behind the record that goes in
// front of them: readers look for the record first in the packet (for H.264 and HEVC as
// its leading SEI).
void put_encoder_headers(const video_road& road, AVPacket* pkt) {
  const int n = static_cast<int>(road.enc_headers.size());
  put_into_packet(pkt, headers_offset(pkt->data, pkt->size, road.enc_codec), road.enc_headers.data(), n);
}

// A packet of the encoder in use, or with `drained` of the spent one, whose packets go
// first.
void write_encoded_packet(run_state& st, video_road& road, AVPacket* pkt, bool drained) {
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
  if (road.length_output) to_length_units(pkt);  // the output's header says length prefixes
  if (drained) {
    write_video_packet(st.output_ctx.get(), road.mux, pkt);
  } else {
    write_run_packet_or_hold(st.held_writes, st.output_ctx.get(), road.mux, pkt, road.drain != nullptr);
  }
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
    write_encoded_packet(st, road, pkt, false);
  }
}

// An encoder with the set-up's settings, open, or null with *err set.
codec_ctx_ptr open_encoder(const AVCodec* codec, const encoder_settings& settings, int* err) {
  codec_ctx_ptr enc(avcodec_alloc_context3(codec));
  if (!enc) {
    *err = AVERROR(ENOMEM);
    return nullptr;
  }
  apply_encoder_settings(settings, enc.get(), nullptr);
  *err = avcodec_open2(enc.get(), codec, nullptr);
  if (*err < 0) enc.reset();
  return enc;
}

void stop_at_open_failure(run_state& st, video_road& road, int err) {
  print_av_error("avcodec_open2 output", err);
  road.encoder_failed = true;
  if (st.stop_line.empty()) {
    char line[64];
    snprintf(line, sizeof line, "ERROR: Cannot open encoder codec %d\n", err);
    st.stop_line = line;
  }
}

// The road takes the opened encoder in st.video_enc_ctx as its own: its stream headers as
// copies between runs need them.
void adopt_encoder(run_state& st, video_road& road) {
  if (road.vol_delay_open && st.video_enc_ctx->extradata) {
    clear_vol_low_delay(st.video_enc_ctx->extradata, st.video_enc_ctx->extradata_size);
  }
  declare_reordering(st.video_enc_ctx.get(), reordering_to_declare(st.in_video_stream->codecpar, road.enc_codec));
  road.enc_headers = headers_from_start_code_extradata(st.video_enc_ctx->extradata, st.video_enc_ctx->extradata_size,
                                                       road.enc_codec);
  road.encoder_spent = false;
  ++st.video_counts.encoder_reopens;
}

// The opener: the next encoder, opened beside the spent one while that one drains.
void open_next(encoder_opening* o, const AVCodec* codec, const encoder_settings* settings) {
  o->next = open_encoder(codec, *settings, &o->open_error);
}

// Writes the packets taken from a worker; a failure it stopped at stops the run.
void write_taken(run_state& st, video_road& road, std::vector<packet_ptr>& taken, const worker_state& ws, bool drained) {
  for (packet_ptr& pkt : taken) write_encoded_packet(st, road, pkt.get(), drained);
  taken.clear();
  if (ws.failed_call && !road.encoder_failed) stop_at_encoder_failure(st, road, ws.failed_call, ws.error);
}

// The worker of the encoder in st.video_enc_ctx, started with its first picture; null in
// debug mode, where the encoder's messages keep their place between the record dumps, and
// for pictures written between copies one by one, which must come out before the next copy.
encoder_worker* worker_for(run_state& st, video_road& road) {
  if (!road.worker && !opt_debug && !road.intra_only) road.worker = start_encoder_worker(st.video_enc_ctx.get());
  return road.worker.get();
}

}  // namespace

int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e) {
  take_next_encoder(st, road);
  if (road.encoder_failed) {
    release_entry(e);
    return AVERROR_EXTERNAL;
  }
  e.stamps.frame_stamp = stamp_after(e.stamps.frame_stamp, road.pictures.last_frame_stamp);
  pic->pts = e.stamps.frame_stamp;
  // The camera's picture types are no orders for our encoder: only a run's start needs a
  // key picture, and a freshly opened encoder begins with one.
  pic->pict_type = AV_PICTURE_TYPE_NONE;
  if (encoder_worker* w = worker_for(st, road)) {
    write_worker_packets(st, road);
    if (road.encoder_failed || !queue_picture(*w, pic)) {
      release_entry(e);
      return AVERROR_EXTERNAL;
    }
    enter_encoder(road.pictures, std::move(e));
    return 0;
  }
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

void drain_encoder(run_state& st, video_road& road) {
  // An encoder opened beside the road and not yet used is the one drained, once the drain
  // before it is written.
  take_next_encoder(st, road, false);
  write_drained_packets(st, road, true);
  if (road.worker) {
    finish_pictures(*road.worker);
    write_worker_packets(st, road, true);
    road.worker.reset();
  } else if (!road.encoder_failed && st.video_enc_ctx) {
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

void reopen_encoder(run_state& st, video_road& road) {
  if (!st.video_enc_ctx) return;  // one that failed to open stopped the run
  const AVCodec* codec = st.video_enc_ctx->codec;
  // The drained encoder goes first: its threads and pictures beside the new one's would
  // double the peak memory.
  st.video_enc_ctx.reset();
  int err = 0;
  st.video_enc_ctx = open_encoder(codec, st.video_enc_settings, &err);
  if (err < 0) {
    stop_at_open_failure(st, road, err);
    return;
  }
  adopt_encoder(st, road);
}

encoder_opening::~encoder_opening() {
  if (opener.joinable()) opener.join();
}

namespace {

// The next encoder, opened beside the road, or here without a thread to be had.
void start_opening(run_state& st, video_road& road, const AVCodec* codec) {
  road.opening = std::make_unique<encoder_opening>();
  encoder_opening* o = road.opening.get();
  try {
    o->opener = std::thread(open_next, o, codec, &st.video_enc_settings);
  } catch (const std::system_error&) {
    open_next(o, codec, &st.video_enc_settings);
  }
}

}  // namespace

void hand_over_encoder(run_state& st, video_road& road) {
  take_next_encoder(st, road);  // an encoder that never took a picture is handed over again
  // In debug mode the encoder's messages come from the loop's own thread, each in its place
  // between the record dumps: the run's end stays there.
  if (road.encoder_failed || !st.video_enc_ctx || opt_debug) {
    drain_encoder(st, road);
    return;
  }
  // An encoder that never took a picture gets a worker to drain it all the same; without a
  // thread to be had it is drained here, as before there were any.
  std::unique_ptr<encoder_worker> spent = std::move(road.worker);
  if (!spent) spent = start_encoder_worker(st.video_enc_ctx.get());
  if (!spent) {
    drain_encoder(st, road);
    return;
  }
  // One drain at a time: each holds a spent encoder's memory until it is done.
  write_drained_packets(st, road, true);
  auto d = std::make_unique<encoder_drain>();
  std::swap(d->entries, road.pictures.in_encoder);
  const AVCodec* codec = st.video_enc_ctx->codec;
  finish_pictures(*spent, std::move(st.video_enc_ctx));
  d->spent = std::move(spent);
  // The drained encoder's first packet may still owe the stream headers; the next run sets
  // its own before its first picture.
  d->headers_due = road.headers_due;
  road.headers_due = false;
  road.drain = std::move(d);
  road.encoder_spent = true;
  st.held_writes.holding = true;
  start_opening(st, road, codec);
}

void write_drained_packets(run_state& st, video_road& road, bool wait) {
  encoder_drain* d = road.drain.get();
  if (!d) return;
  std::vector<packet_ptr> taken;
  const worker_state ws = take_packets(*d->spent, taken, wait);
  // The spent encoder's packets owe their own stream headers, not the next run's, and
  // belong to its own pictures.
  std::swap(road.headers_due, d->headers_due);
  std::swap(road.pictures.in_encoder, d->entries);
  write_taken(st, road, taken, ws, true);
  if (ws.finished) release_encoder_queue(road.pictures);  // pictures it dropped
  std::swap(road.pictures.in_encoder, d->entries);
  std::swap(road.headers_due, d->headers_due);
  if (!ws.finished) return;
  road.freeing = std::move(d->spent->thread);  // still freeing the encoder; the one before is joined
  road.drain.reset();
  // A run still closing keeps what follows it held.
  release_held(st.held_writes, st.output_ctx.get(), road.mux, !road.run_closing);
}

void write_worker_packets(run_state& st, video_road& road, bool wait) {
  if (!road.worker) return;
  std::vector<packet_ptr> taken;
  const worker_state ws = take_packets(*road.worker, taken, wait);
  write_taken(st, road, taken, ws, false);
}

void take_next_encoder(run_state& st, video_road& road, bool needed) {
  if (!road.opening) return;
  std::unique_ptr<encoder_opening> o = std::move(road.opening);
  if (o->opener.joinable()) o->opener.join();
  const int err = o->open_error;
  codec_ctx_ptr next = std::move(o->next);
  if (err < 0 || !next) {
    if (needed) stop_at_open_failure(st, road, err < 0 ? err : AVERROR(ENOMEM));
    return;
  }
  st.video_enc_ctx = std::move(next);
  adopt_encoder(st, road);
}

}  // namespace stellwick
