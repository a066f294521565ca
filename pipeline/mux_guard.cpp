#include "pipeline/mux_guard.h"

namespace stellwick {

void make_dts_muxable(const mux_guard& g, AVPacket* pkt) {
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

void write_video_packet(AVFormatContext* oc, mux_guard& g, AVPacket* pkt) {
  make_dts_muxable(g, pkt);
  if (pkt->dts != AV_NOPTS_VALUE) g.last_dts = pkt->dts;
  av_interleaved_write_frame(oc, pkt);
  av_packet_unref(pkt);
}

}  // namespace stellwick
