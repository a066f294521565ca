#include "pipeline/shutdown.h"

#include "common/log.h"
#include "overlay/drawtext_graph.h"
#include "pipeline/interruption.h"
#include "pipeline/mux_guard.h"

namespace stellwick {

namespace {

run_state* run_to_finish = nullptr;

// Trailer and close; the trailer is left out once a write has failed, since nothing more
// reaches the file. A trailer the muxer itself cannot make is passed over like a refused
// packet. Returns false when the file did not take what was written.
bool close_output(AVFormatContext* oc) {
  const bool failed_before = output_write_failed(oc, 0);
  bool written = !failed_before;
  if (written) {
    const int err = av_write_trailer(oc);
    if (output_write_failed(oc, err)) {
      print_av_error("av_write_trailer", output_write_error(oc, err));
      written = false;
    }
  }
  const int closed = avio_closep(&oc->pb);
  if (written && closed < 0) {
    print_av_error("avio_close", closed);
    written = false;
  }
  return written;
}

void finish_armed_run() {
  run_state* st = run_to_finish;
  run_to_finish = nullptr;
  if (st && st->output_ctx) close_output(st->output_ctx.get());
}

}  // namespace

void finish_output_at_end_run(run_state& st) {
  run_to_finish = &st;
  set_end_run_hook(finish_armed_run);
}

int shutdown_run(run_state& st) {
  // From here the output is finished below; a failure on the way must not finish it twice.
  set_end_run_hook(nullptr);
  run_to_finish = nullptr;
  bool written = true;
  if (st.output_ctx) written = close_output(st.output_ctx.get());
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
  // A signal after the last read (during the drains or the trailer) was a request to stop
  // all the same; the output is whole, the run still ends as interrupted.
  if (st.stop_line.empty() && run_interrupted()) st.stop_line = "ERROR: Run interrupted\n";
  return written ? 0 : print_failure("ERROR: Cannot write output file\n");
}

}  // namespace stellwick
