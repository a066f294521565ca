#include "pipeline/mux_guard.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "common/log.h"
#include "common/options.h"

namespace stellwick {

void make_dts_muxable(const mux_guard& g, AVPacket* pkt) {
  // A packet without pts is shown at its dts: a stream that declares reordering cannot be
  // written without one, and the dts is where the input put the picture.
  if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
  if (pkt->dts == AV_NOPTS_VALUE) {
    if (pkt->pts == AV_NOPTS_VALUE) return;
    // As early as the packets before allow: later ones may carry lower dts of their own.
    const bool after_last = g.last_dts != AV_NOPTS_VALUE && pkt->pts > g.last_dts;
    pkt->dts = after_last ? g.last_dts + 1 : pkt->pts;
  }
  if (pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) pkt->dts = pkt->pts;
  if (g.last_dts != AV_NOPTS_VALUE && pkt->dts <= g.last_dts && g.last_dts < INT64_MAX) {
    pkt->dts = g.last_dts + 1;
    if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
  }
}

bool output_write_failed(const AVFormatContext* oc, int err) {
  if (oc->pb && oc->pb->error < 0) return true;
  // A muxer that writes through files of its own passes the device's code on.
  return err == AVERROR(EIO) || err == AVERROR(ENOSPC);
}

int output_write_error(const AVFormatContext* oc, int err) {
  return oc->pb && oc->pb->error < 0 ? oc->pb->error : err;
}

int write_output_packet(AVFormatContext* oc, AVPacket* pkt) {
  const int err = av_interleaved_write_frame(oc, pkt);
  if (!output_write_failed(oc, err)) return err;
  print_av_error("av_interleaved_write_frame", output_write_error(oc, err));
  end_run("ERROR: Cannot write output file\n");
}

void write_video_packet(AVFormatContext* oc, mux_guard& g, AVPacket* pkt) {
  const int64_t in_pts = pkt->pts, in_dts = pkt->dts;
  make_dts_muxable(g, pkt);
  if (opt_debug) {
    auto moved = [&](int64_t from, int64_t to) {
      int64_t d = 0;
      if (from == AV_NOPTS_VALUE || __builtin_sub_overflow(to, from, &d)) return from != AV_NOPTS_VALUE;
      return d > g.frame_ticks || d < -g.frame_ticks;
    };
    if (moved(in_pts, pkt->pts) || moved(in_dts, pkt->dts)) {
      log_msg(6, 0, "%s: Video packet with pts %" PRId64 " dts %" PRId64 " moved to pts %" PRId64 " dts %" PRId64,
              "main", in_pts, in_dts, pkt->pts, pkt->dts);
    }
  }
  if (pkt->dts != AV_NOPTS_VALUE) g.last_dts = pkt->dts;
  const int64_t pts = pkt->pts, dts = pkt->dts;  // the muxer takes the packet
  const int err = write_output_packet(oc, pkt);
  if (err < 0 && opt_debug) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, text, sizeof text);
    log_msg(6, 0, "%s: Video packet with pts %" PRId64 " dts %" PRId64 " not written: %s", "main", pts, dts, text);
  }
  av_packet_unref(pkt);
}

}  // namespace stellwick
