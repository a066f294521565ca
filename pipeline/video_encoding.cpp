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
#include "pipeline/output_queue.h"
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

// A packet of the run's encoder, to its place in the output.
void write_encoded_packet(run_state& st, video_road& road, reencoded_run& run, AVPacket* pkt) {
  picture_entry e = leave_encoder(road.pictures, run.in_encoder, pkt->pts);
  take_earliest_decode_stamp(run.in_encoder, e);
  const int64_t decode_stamp = road.cuts.out_dts(e.stamps.decode_stamp);
  pkt->pts = av_rescale_q(e.stamps.frame_stamp, road.enc_time_base, road.out_time_base);
  pkt->dts = av_rescale_q(decode_stamp, road.enc_time_base, road.out_time_base);
  pkt->stream_index = 0;
  if (road.vol_delay_open && (pkt->flags & AV_PKT_FLAG_KEY) && av_packet_make_writable(pkt) >= 0) {
    clear_vol_low_delay(pkt->data, pkt->size);
  }
  const bool headers = run.headers_due;
  run.headers_due = false;
  if (headers) put_encoder_headers(road, pkt);
  if (road.widen_start_codes) widen_start_codes(pkt);
  record_reinsertion(pkt, e.record, road.enc_codec);
  if (road.length_output) to_length_units(pkt);  // the output's header says length prefixes
  if (&run == road.lone_run.get()) {
    // Pictures that stand alone: each packet takes its place among the copies as it comes.
    put_video(st.output, st.output_ctx.get(), road.mux, pkt);
  } else {
    put_run_packet(st.output, run, st.output_ctx.get(), road.mux, pkt);
  }
  ++st.video_counts.encoded;
  release_entry(e);
}

// An encoder that fails stops the run: nothing more is sent to it, the loop reads no
// further, and the run ends with the failure's line once the output is finished.
void stop_at_encoder_failure(run_state& st, reencoded_run& run, const char* what, int err) {
  print_av_error(what, err);
  run.failed = true;
  if (st.stop_line.empty()) st.stop_line = "ERROR: Cannot encode video frame\n";
}

// Writes every packet the run's encoder has ready; returns the code that stopped it, or 0
// when the encoder has nothing more for now. An encoder error stops the run.
int receive_packets(run_state& st, video_road& road, reencoded_run& run) {
  AVPacket* pkt = road.enc_pkt.get();
  for (;;) {
    const int err = avcodec_receive_packet(run.enc.get(), pkt);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) {
      stop_at_encoder_failure(st, run, "avcodec_receive_packet", err);
      return err;
    }
    write_encoded_packet(st, road, run, pkt);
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

void stop_at_open_failure(run_state& st, reencoded_run& run, int err) {
  print_av_error("avcodec_open2 output", err);
  run.failed = true;
  if (st.stop_line.empty()) {
    char line[64];
    snprintf(line, sizeof line, "ERROR: Cannot open encoder codec %d\n", err);
    st.stop_line = line;
  }
}

// The run takes an encoder opened after the set-up's as its own: its stream headers as
// copies between runs need them.
void adopt_encoder(run_state& st, video_road& road, reencoded_run& run, codec_ctx_ptr enc) {
  run.enc = std::move(enc);
  AVCodecContext* ctx = run.enc.get();
  if (road.vol_delay_open && ctx->extradata) clear_vol_low_delay(ctx->extradata, ctx->extradata_size);
  declare_reordering(ctx, reordering_to_declare(st.in_video_stream->codecpar, road.enc_codec));
  road.enc_headers = headers_from_start_code_extradata(ctx->extradata, ctx->extradata_size, road.enc_codec);
  ++st.video_counts.encoder_reopens;
}

// The opener: the next encoder, opened beside the spent one while that one drains.
void open_next(encoder_opening* o, const AVCodec* codec, const encoder_settings* settings) {
  o->next = open_encoder(codec, *settings, &o->open_error);
}

// The next encoder, opened beside the road, or here without a thread to be had.
void start_opening(run_state& st, video_road& road) {
  road.opening = std::make_unique<encoder_opening>();
  encoder_opening* o = road.opening.get();
  try {
    o->opener = std::thread(open_next, o, road.encoder, &st.video_enc_settings);
  } catch (const std::system_error&) {
    open_next(o, road.encoder, &st.video_enc_settings);
  }
}

// The run's encoder for its first picture: the set-up's while no run has used it, else the
// one opened beside the road, else one opened now. One that does not open stops the run.
void give_encoder(run_state& st, video_road& road, reencoded_run& run) {
  if (st.video_enc_ctx) {
    run.enc = std::move(st.video_enc_ctx);
    return;
  }
  int err = 0;
  codec_ctx_ptr next;
  if (road.opening) {
    std::unique_ptr<encoder_opening> o = std::move(road.opening);
    if (o->opener.joinable()) o->opener.join();
    err = o->open_error;
    next = std::move(o->next);
    if (err >= 0 && !next) err = AVERROR(ENOMEM);
  } else {
    next = open_encoder(road.encoder, st.video_enc_settings, &err);
  }
  if (err < 0) {
    stop_at_open_failure(st, run, err);
    return;
  }
  adopt_encoder(st, road, run, std::move(next));
}

// The run's worker, started with its first picture; null in debug mode, where the
// encoder's messages keep their place between the record dumps, and for pictures written
// between copies one by one, which must come out before the next copy.
encoder_worker* worker_for(video_road& road, reencoded_run& run) {
  if (!run.worker && !opt_debug && !road.intra_only) run.worker = start_encoder_worker(run.enc.get());
  return run.worker.get();
}

// Takes the packets the run's worker has given to their place; with `wait`, every packet
// until it has finished. A failure it stopped at stops the run; a draining run whose
// worker has finished is written.
void take_worker_packets(run_state& st, video_road& road, reencoded_run& run, bool wait) {
  if (!run.worker) return;
  std::vector<packet_ptr> taken;
  const worker_state ws = take_packets(*run.worker, taken, wait);
  for (packet_ptr& pkt : taken) write_encoded_packet(st, road, run, pkt.get());
  if (ws.failed_call && !run.failed) stop_at_encoder_failure(st, run, ws.failed_call, ws.error);
  if (ws.finished && run.status == run_status::draining) {
    release_encoder_queue(run.in_encoder);  // pictures it dropped
    move_run(run, run_event::drained);
  }
}

// Drains the run's encoder on the road's thread.
void drain_here(run_state& st, video_road& road, reencoded_run& run) {
  if (run.worker) {
    finish_pictures(*run.worker);
    take_worker_packets(st, road, run, true);
    return;
  }
  if (!run.failed && run.enc) {
    const int err = avcodec_send_frame(run.enc.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF) {
      stop_at_encoder_failure(st, run, "avcodec_send_frame", err);
    } else {
      receive_packets(st, road, run);
    }
  }
  release_encoder_queue(run.in_encoder);
  move_run(run, run_event::drained);
}

}  // namespace

void begin_run(run_state& st, video_road& road) {
  auto run = std::make_unique<reencoded_run>();
  run->first_seq = road.pictures.next_seq;
  run->headers_due = st.output.copied_since_run && !road.enc_headers.empty();
  put_run(st.output, std::move(run));
}

reencoded_run* taking_run(run_state& st, video_road& road) {
  if (road.intra_only) {
    if (!road.lone_run) road.lone_run = std::make_unique<reencoded_run>();
    return road.lone_run.get();
  }
  output_queue& q = st.output;
  for (size_t i = 0; i < q.count; ++i) {
    reencoded_run* run = output_at(q, i).run.get();
    if (run && (run->status == run_status::closing || run->status == run_status::open)) return run;
  }
  return nullptr;
}

int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e) {
  reencoded_run* run = taking_run(st, road);
  if (run && !run->enc && !run->failed) give_encoder(st, road, *run);
  if (!run || run->failed) {
    release_entry(e);
    return AVERROR_EXTERNAL;
  }
  e.stamps.frame_stamp = stamp_after(e.stamps.frame_stamp, road.pictures.last_frame_stamp);
  pic->pts = e.stamps.frame_stamp;
  // The camera's picture types are no orders for our encoder: only a run's start needs a
  // key picture, and a freshly opened encoder begins with one.
  pic->pict_type = AV_PICTURE_TYPE_NONE;
  if (encoder_worker* w = worker_for(road, *run)) {
    take_worker_packets(st, road, *run, false);
    if (run->failed || !queue_picture(*w, pic)) {
      release_entry(e);
      return AVERROR_EXTERNAL;
    }
    enter_encoder(road.pictures, run->in_encoder, std::move(e));
    return 0;
  }
  AVCodecContext* enc = run->enc.get();
  int err = avcodec_send_frame(enc, pic);
  if (err == AVERROR(EAGAIN) && receive_packets(st, road, *run) == 0) err = avcodec_send_frame(enc, pic);
  if (err < 0 && err != AVERROR(EAGAIN) && !run->failed) stop_at_encoder_failure(st, *run, "avcodec_send_frame", err);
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
  enter_encoder(road.pictures, run->in_encoder, std::move(e));
  receive_packets(st, road, *run);
  return 0;
}

encoder_opening::~encoder_opening() {
  if (opener.joinable()) opener.join();
}

void run_pictures_out(run_state& st, video_road& road, reencoded_run& run) {
  if (!move_run(run, run_event::pictures_out)) return;
  // In debug mode the encoder's messages come from the loop's own thread, each in its place
  // between the record dumps: the run's end stays there.
  if (run.failed || !run.enc || opt_debug) {
    drain_here(st, road, run);
    write_ready(st.output, st.output_ctx.get(), road.mux);
    return;
  }
  // An encoder that never took a picture gets a worker to drain it all the same; without a
  // thread to be had it is drained here, as before there were any.
  if (!run.worker) run.worker = start_encoder_worker(run.enc.get());
  if (!run.worker) {
    drain_here(st, road, run);
    write_ready(st.output, st.output_ctx.get(), road.mux);
    return;
  }
  // One drain at a time: each holds a spent encoder's memory until it is done. Those
  // before this run are in front of it in the output.
  output_queue& q = st.output;
  for (size_t i = 0; i < q.count; ++i) {
    reencoded_run* before = output_at(q, i).run.get();
    if (before == &run) break;
    if (before && before->status == run_status::draining) take_worker_packets(st, road, *before, true);
  }
  write_ready(q, st.output_ctx.get(), road.mux);
  finish_pictures(*run.worker, std::move(run.enc));
  if (!road.input_ended) start_opening(st, road);
}

void write_run_packets(run_state& st, video_road& road, bool wait) {
  output_queue& q = st.output;
  for (size_t i = 0; i < q.count; ++i) {
    reencoded_run* run = output_at(q, i).run.get();
    if (run) take_worker_packets(st, road, *run, wait && run->status == run_status::draining);
  }
  write_ready(q, st.output_ctx.get(), road.mux);
}

void finish_lone_run(run_state& st, video_road& road) {
  if (!road.lone_run) return;
  reencoded_run& run = *road.lone_run;
  close_run(run, road.pictures.next_seq - 1);
  if (move_run(run, run_event::pictures_out)) drain_here(st, road, run);
}

}  // namespace stellwick
