#include "pipeline/app.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pipeline/command_line.h"
#include "common/ffmpeg.h"
#include "common/font_path.h"
#include "common/log.h"
#include "common/options.h"
#include "overlay/bitmap_font.h"
#include "pipeline/interruption.h"
#include "pipeline/packet_loop.h"
#include "pipeline/run_state.h"
#include "pipeline/setup.h"
#include "pipeline/shutdown.h"

namespace stellwick {

int stellwick_main(int argc, char** argv) {
#ifdef __GLIBC__
  // Picture-sized blocks straight from the system and back to it when freed. By default
  // the allocator keeps such blocks in its heaps once the first one is freed, and every
  // encoder freed and opened again at a run's end leaves some of its pictures' blocks
  // there: the process grew with the length of the input.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  if (parse_options(argc, argv) != 0) exit(1);

  // The font is needed by every run, so it is checked before anything else.
  if (access(font_file_path, R_OK) != 0) {
    printf("ERROR: Cannot access font file [%s]\n", font_file_path);
    return 1;
  }
  if (!opt_input || !opt_output) {
    show_usage();
    return 1;
  }

  if (opt_debug) av_log_set_level(AV_LOG_DEBUG);
  av_log_set_callback(ffmpeg_log_callback);
  font_init();

  run_state st;
  st.pkt = packet_alloc_or_die();

  catch_interruptions();
  if (setup_input_output(st) != 0) return 1;
  finish_output_at_end_run(st);
  packet_loop(st);

  const int status = shutdown_run(st);
  // A run stopped early is finished first, then says why.
  if (!st.stop_line.empty()) return print_failure(st.stop_line.c_str());
  return status;
}

}  // namespace stellwick
