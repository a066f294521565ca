#include "pipeline/audio.h"

#include <cstdio>

#include "common/log.h"

namespace stellwick {

int setup_audio_output(run_state& st) {
  const AVCodec* encoder = avcodec_find_encoder(st.audio_dec_ctx->codec_id);
  if (!encoder) return print_failure("ERROR: Cannot find audio encoder\n");

  st.out_audio_stream = avformat_new_stream(st.output_ctx.get(), nullptr);
  if (!st.out_audio_stream) return print_failure("ERROR: Cannot create output audio stream\n");
  st.out_audio_stream->id = 1;

  st.audio_enc_ctx.reset(avcodec_alloc_context3(encoder));
  AVCodecContext* enc = st.audio_enc_ctx.get();
  if (!enc) return print_failure("ERROR: Cannot allocate audio encoder\n");
  enc->bit_rate = 64000;
  av_channel_layout_uninit(&enc->ch_layout);
  av_channel_layout_default(&enc->ch_layout, 1);
  enc->sample_rate = 8000;
  // Planar-only encoders turn this into S16P at the open: the same bytes for one channel.
  enc->sample_fmt = AV_SAMPLE_FMT_S16;

  AVDictionary* opts = nullptr;
  if (av_dict_set(&opts, "strict", "-1", 0) < 0) return print_failure("ERROR: Cannot set audio encoder options\n");
  int err = avcodec_open2(enc, encoder, &opts);
  av_dict_free(&opts);
  if (err < 0) return print_failure("ERROR: Cannot open audio encoder codec\n", "avcodec_open2 audio output", err);
  err = avcodec_parameters_from_context(st.out_audio_stream->codecpar, enc);
  if (err < 0) {
    return print_failure("ERROR: Cannot set output audio stream parameters\n", "avcodec_parameters_from_context audio",
                         err);
  }
  st.out_audio_stream->time_base = enc->time_base;

  st.audio_fifo.reset(av_fifo_alloc2(1024, 1, 0));
  if (!st.audio_fifo) return print_failure("ERROR: Cannot allocate audio fifo\n");

  // Lets the MP4 muxer take MP3 at 8000 Hz, which it refuses as non-standard otherwise.
  st.output_ctx->strict_std_compliance = -1;
  return 0;
}

}  // namespace stellwick
