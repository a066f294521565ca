#include "pipeline/shutdown.h"

#include "overlay/drawtext_graph.h"

namespace stellwick {

int shutdown_run(run_state& st) {
  if (st.output_ctx) {
    av_write_trailer(st.output_ctx.get());  // result not examined
    avio_closep(&st.output_ctx->pb);
  }
  st.output_ctx.reset();
  st.video_enc_ctx.reset();
  st.audio_enc_ctx.reset();
  st.resampler_ctx.reset();
  st.scaler_ctx.reset();

  // The input side and the loop's buffers would go with the process; releasing them
  // here keeps leak checkers quiet and writes nothing.
  st.input_ctx.reset();
  st.video_dec_ctx.reset();
  st.audio_dec_ctx.reset();
  st.decoded_frame.reset();
  st.pic_pool.reset();
  st.pic_buf_size = 0;
  st.audio_fifo.reset();
  st.pkt.reset();
  release_drawtext_overlay();
  return 0;
}

}  // namespace stellwick
