#include "pipeline/video_decoder.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/options.h"

namespace stellwick {

namespace {

// The decoder shares the machine with the video encoder, whose own threads take every core:
// half of them keep the decoder ahead of the encoder, start sooner than one per core (each
// frame thread sets up its own copy of the decoder on its first picture) and hold fewer
// pictures.
int decoder_frame_threads() { return std::clamp(av_cpu_count() / 2, 2, 8); }

}  // namespace

int open_decoder(const AVCodec* decoder, const AVStream* stream, codec_ctx_ptr& ctx, bool frame_threads) {
  ctx.reset(avcodec_alloc_context3(decoder));
  if (!ctx) return AVERROR(ENOMEM);
  int err = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
  if (err < 0) return err;
  if (frame_threads) {
    ctx->thread_count = decoder_frame_threads();
    ctx->thread_type = FF_THREAD_FRAME;
  }
  return avcodec_open2(ctx.get(), decoder, nullptr);
}

int open_video_decoder(run_state& st) {
  const AVCodec* decoder = avcodec_find_decoder(st.in_video_stream->codecpar->codec_id);
  if (!decoder) return print_failure("ERROR: Cannot find decoder\n");
  // One thread until the decoder gets its first packet: a run that copies every packet
  // never starts the decoder's threads.
  const int err = open_decoder(decoder, st.in_video_stream, st.video_dec_ctx, false);
  if (err < 0) return print_failure("ERROR: Cannot open decoder codec\n", "avcodec_open2 input", err);
  // Stream parameters carry no frame rate, and the encoder's is taken from the decoder.
  st.video_dec_ctx->framerate = st.in_video_stream->avg_frame_rate;
  return 0;
}

void thread_video_decoder(run_state& st) {
  // In debug mode the decoder's messages come from the loop's own thread, each in its
  // place between the record dumps.
  if (opt_debug) return;
  codec_ctx_ptr threaded;
  if (open_decoder(st.video_dec_ctx->codec, st.in_video_stream, threaded, true) < 0) return;
  threaded->framerate = st.video_dec_ctx->framerate;
  st.video_dec_ctx = std::move(threaded);
}

}  // namespace stellwick
