/*
 * Puts every input stream's stamps onto one shared output timeline. start_timeline resets the
 * state and fixes the origin at the earlier known start of video and audio. timeline_stamp fixes
 * the origin from the first set stamp when neither start was known, converts it once into each
 * stream's own time base, then subtracts it modularly and passes the difference through that
 * stream's unwrapper. place_copied_packet does this for pts and dts before rescaling.
 */
#include "pipeline/timeline.h"

#include <initializer_list>

namespace stellwick {

namespace {

void fix_origin(output_timeline& t, int64_t origin, AVRational time_base) {
  t.fixed = true;
  t.origin = origin;
  t.origin_time_base = time_base;
}

}  // namespace

void start_timeline(output_timeline& t, const AVStream* video, const AVStream* audio) {
  t = output_timeline{};
  t.video.time_base = video->time_base;
  if (audio) t.audio.time_base = audio->time_base;
  for (const AVStream* s : {video, audio}) {
    if (!s || s->start_time == AV_NOPTS_VALUE || s->time_base.num <= 0 || s->time_base.den <= 0) continue;
    // Starts in different time bases are compared as times. For example, video 900000 at 1/90000
    // against audio 441000 at 1/44100 are both 10 s; that is not less, so the video start stays.
    if (!t.fixed || av_compare_ts(s->start_time, s->time_base, t.origin, t.origin_time_base) < 0) {
      fix_origin(t, s->start_time, s->time_base);
    }
  }
}

int64_t timeline_stamp(output_timeline& t, stream_clock& c, int64_t stamp) {
  if (stamp == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  if (!t.fixed) fix_origin(t, stamp, c.time_base);
  if (!c.placed) {
    c.placed = true;
    const bool valid = c.time_base.num > 0 && c.time_base.den > 0;
    // With an unusable time base the origin is taken unscaled.
    c.origin = valid ? av_rescale_q(t.origin, t.origin_time_base, c.time_base) : t.origin;
  }
  // Modular: no difference of two stamps is out of range before the cut.
  return c.cut(static_cast<int64_t>(static_cast<uint64_t>(stamp) - static_cast<uint64_t>(c.origin)));
}

void place_copied_packet(output_timeline& t, stream_clock& c, AVPacket* pkt, AVRational out_time_base) {
  pkt->pts = timeline_stamp(t, c, pkt->pts);
  pkt->dts = timeline_stamp(t, c, pkt->dts);
  av_packet_rescale_ts(pkt, c.time_base, out_time_base);
}

}  // namespace stellwick
