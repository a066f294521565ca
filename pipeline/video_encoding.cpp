#include "pipeline/video_encoding.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/log.h"
#include "common/options.h"
#include "pipeline/mux_guard.h"
#include "pipeline/picture_steps.h"
#include "pipeline/copy_policy.h"
#include "pipeline/hevc_reordering.h"
#include "pipeline/stored_form.h"
#include "pipeline/stream_headers.h"

namespace stellwick {

namespace {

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
  if (road.length_output) to_length_units(pkt);  // the output's header says length prefixes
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

}  // namespace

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

}  // namespace stellwick
